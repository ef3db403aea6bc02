#include "quon_base/log.h"

#include <cstdio>
#include <string>

namespace quon_base::log {

// Interim sink: info and above, plain, to stdout. The configurable facility replaces it.
bool enabled(Level level, std::string_view) {
  return level <= Level::Info;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  static constexpr const char* names[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::string line = names[static_cast<int>(level)];
  line.append(" ").append(target).append(": ").append(message);
  for (const Field& field : fields) line.append(" ").append(field.name).append("=").append(field.value);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace quon_base::log
