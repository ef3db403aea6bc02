// The logging facility: one line per event with a level, a target (the module path of the code that
// logged, e.g. "quon_desktop_lib::recording"), a stable snake_case message code and name=value fields.
//
//   quon_base::log::warn("quon_audio_actual::capture::stream", "capture_queue_full",
//                        {{"channel", "mic"}, {"dropped", std::to_string(n)}});
//
// Until `install` runs, events at info and above go to stdout uncoloured.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quon_base::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  std::string value;
};

// True when an event of this level and target would be written; lets callers skip costly fields.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}

}  // namespace quon_base::log
