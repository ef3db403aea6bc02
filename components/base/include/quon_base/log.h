// The logging facility: one line per event with a level, a target (the module path of the code that
// logged, e.g. "quon_desktop_lib::recording"), a stable snake_case message code and name=value fields.
//
//   quon_base::log::warn("quon_audio_actual::capture::stream", "capture_queue_full",
//                        {{"channel", "mic"}, {"dropped", std::to_string(n)}});
//
// The program calls `install(configure_from_environment())` once, first thing at start-up. Until then,
// events at info and above go to stdout uncoloured. `write(level, target, message)` without fields is also
// the plain entry point through which records of libraries are forwarded; they pass the same filter. The
// shell forwards the GLib family's records (GLib, GIO, GTK, WebKit, ...) with their level under a target
// named after the library ("glib", "glib::gio", "gtk", "webkit"; quon_platform/gtk/library_log.h).
// libpulse offers no hook for its own records: it writes its errors to stderr itself.
//
// Every function here may be called from any thread.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon_base::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  std::string value;
};

// The environment variable holding the filter directives, and the filter used when it is absent or bad.
inline constexpr std::string_view kFilterVariable = "QUON_LOG";
inline constexpr std::string_view kDefaultFilter = "info";

// One filter directive: events of `target` (every target when empty) at `level` and more severe pass;
// with no level ("off") none of that target pass.
struct Directive {
  std::string target;
  std::optional<Level> level;

  friend bool operator==(const Directive&, const Directive&) = default;
};

// The filter: the directive with the longest target that matches an event decides; a target matches the
// event's target when equal to it or to one of its leading module paths ("quon_desktop_lib" matches
// "quon_desktop_lib::recording"). An event that no directive matches does not pass, so a filter without
// directives lets nothing through.
struct Filter {
  std::vector<Directive> directives;

  bool enabled(Level level, std::string_view target) const;
};

// Parses directive text: comma-separated items, each a level ("error", "warn", "info", "debug", "trace",
// "off"; any case) or a target and a level joined by "=" ("quon_desktop_lib=debug"). Blanks around items
// and empty items are skipped. Nothing when any item fails to parse.
std::optional<Filter> parse_filter(std::string_view text);

struct Config {
  bool colour = false;
  Filter filter;
};

// Where the lines go: colour codes are only written to a terminal.
enum class Output { Terminal, Other };

// Builds the configuration from the values of `NO_COLOR` and of the filter variable (nothing = absent):
// on a terminal colour unless NO_COLOR holds non-empty valid UTF-8 text, elsewhere never; the parsed
// directives when the filter value is valid UTF-8 and every item parses, else the default filter "info".
Config configure(std::optional<std::string_view> no_color, std::optional<std::string_view> filter_text,
                 Output output);

// `configure` with the process's environment and its standard output.
Config configure_from_environment();

// One log line, ending in a line feed: UTC time stamp, level, target and ":", message, fields as
// name=value. Control characters in the target, message and fields are written escaped ("\n", "\u{1b}"),
// so one event is always one line. With `colour`, ANSI sequences dim the time stamp and target and colour
// the level.
std::string format_line(bool colour, std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, std::span<const Field> fields);

// Makes `config` the process-wide facility for every thread. A second call is a fatal stop with
// "Unable to install global subscriber" and the reason.
void install(Config config);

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
