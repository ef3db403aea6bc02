/*
 * Turns log events into single text lines on stdout, filtered by level and target. A filter text
 * is parsed into directives and joined with the colour choice in a Config, which install()
 * publishes once through an atomic pointer. Each event then passes through write(), which asks the
 * filter, builds the line with format_line() and sends it out under a mutex. Until install() has
 * run, events are judged by a built-in Config at Info level without colour.
 */
#include "quon_base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "quon_base/fatal.h"
#include "quon_base/text.h"

namespace quon_base::log {
namespace {

// Indexed by the numeric value of Level, as is kLevelColours, so both must keep the enum's order.
// No name may exceed five characters: format_line() computes the padding as 5 minus the length in
// unsigned arithmetic.
constexpr std::string_view kLevelNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
// red, yellow, green, blue, magenta
constexpr std::string_view kLevelColours[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A level name in any case into `level`; "off" leaves it empty. False for anything else.
bool parse_level(std::string_view text, std::optional<Level>& level) {
  const std::string lower = lower_ascii(text);
  constexpr std::pair<std::string_view, Level> names[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, value] : names) {
    if (lower == name) {
      level = value;
      return true;
    }
  }
  // Reached when no name matched. The reset matters for "off": an empty level is how a directive
  // silences its target in Filter::enabled().
  level.reset();
  return lower == "off";
}

// Module paths: letters, digits, "_", "-", "." and "::" separators.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// A directive covers its own module and those below it, but only at a "::" boundary: "net" matches
// "net" and "net::http", not "network". An empty directive matches every target.
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Installed once and never freed: threads may still log while the process exits.
std::atomic<const Config*> installed{nullptr};
std::mutex output_mutex;

const Config& current() {
  static const Config before_install{false, Filter{{Directive{"", Level::Info}}}};
  // Pairs with the release half of the exchange in install(), so a thread that sees the pointer
  // also sees the finished Config.
  const Config* config = installed.load(std::memory_order_acquire);
  return config ? *config : before_install;
}

void append_time(std::string& line, std::chrono::system_clock::time_point time) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(micros / 1'000'000);
  auto fraction = micros % 1'000'000;
  // Division truncates towards zero, so a time before 1970 can leave a negative fraction.
  // Borrowing a second repairs it: -1 microsecond becomes second -1 with fraction 999999, printed
  // as 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

// `text` with its control characters escaped as the debug texts write them (\n \r \t \0, others as
// \u{..}, the C1 range of UTF-8 too), so that whatever a field carries, one event stays one line and no byte
// reaches a terminal as a control sequence. Quotes and backslashes stay: a text the caller quoted reads
// as it did.
void append_escaped(std::string& line, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      fmt::format_to(std::back_inserter(line), "\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
      continue;
    }
    switch (byte) {
      case '\n':
        line.append("\\n");
        break;
      case '\r':
        line.append("\\r");
        break;
      case '\t':
        line.append("\\t");
        break;
      case '\0':
        line.append("\\0");
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          fmt::format_to(std::back_inserter(line), "\\u{{{:x}}}", byte);
        } else {
          line.push_back(static_cast<char>(byte));
        }
    }
  }
}

}  // namespace

// The longest matching directive decides alone. With info, net=off and net::http=debug, the target
// net::http::client logs up to Debug, net::dns logs nothing and targets outside net log up to
// Info. No match means disabled.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& directive : directives) {
    if (!target_matches(directive.target, target)) continue;
    // Equal targets: the later directive wins.
    if (!best || directive.target.size() >= best->target.size()) best = &directive;
  }
  return best && best->level && level <= *best->level;
}

// Reads each comma-separated item as a bare level or as target=level. Blank items are skipped, so
// "info,," is one directive, but a single malformed item such as "net=" or a bare "net" rejects
// the whole text. An empty text succeeds with no directives, which disables everything.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      const std::size_t equals = item.find('=');
      Directive directive;
      if (equals == std::string_view::npos) {
        if (!parse_level(item, directive.level)) return std::nullopt;
      } else {
        const std::string_view target = trim(item.substr(0, equals));
        if (!valid_target(target) || !parse_level(trim(item.substr(equals + 1)), directive.level)) {
          return std::nullopt;
        }
        directive.target = std::string(target);
      }
      filter.directives.push_back(std::move(directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

Config configure(std::optional<std::string_view> no_color, std::optional<std::string_view> filter_text,
                 Output output) {
  Config config;
  config.colour = output == Output::Terminal && (!no_color || no_color->empty() || !is_utf8(*no_color));
  std::optional<Filter> parsed;
  if (filter_text && is_utf8(*filter_text)) parsed = parse_filter(*filter_text);
  // An unset, non-UTF-8 or malformed filter is replaced as a whole. kDefaultFilter itself must
  // parse, since its result is dereferenced directly.
  config.filter = parsed ? std::move(*parsed) : *parse_filter(kDefaultFilter);
  return config;
}

Config configure_from_environment() {
  const auto read = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
  };
  return configure(read("NO_COLOR"), read(std::string(kFilterVariable).c_str()),
                   isatty(STDOUT_FILENO) == 1 ? Output::Terminal : Output::Other);
}

// Builds the complete line with its newline, for example "1970-01-01T00:00:00.000000Z  INFO net:
// started port=80". Colour codes only wrap these parts, so the visible text is the same with
// colour on or off.
std::string format_line(bool colour, std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, std::span<const Field> fields) {
  const auto index = static_cast<std::size_t>(level);
  std::string line;
  line.reserve(64 + target.size() + message.size());
  if (colour) line.append(kDim);
  append_time(line, time);
  if (colour) line.append(kReset);
  line.push_back(' ');
  if (colour) line.append(kLevelColours[index]);
  // Right-aligned to five columns so that the targets line up.
  line.append(5 - kLevelNames[index].size(), ' ').append(kLevelNames[index]);
  if (colour) line.append(kReset);
  line.push_back(' ');
  if (colour) line.append(kDim);
  append_escaped(line, target);
  line.push_back(':');
  if (colour) line.append(kReset);
  line.push_back(' ');
  append_escaped(line, message);
  for (const Field& field : fields) {
    line.push_back(' ');
    if (colour) line.append(kItalic);
    append_escaped(line, field.name);
    if (colour) line.append(kReset).append(kDim);
    line.push_back('=');
    if (colour) line.append(kReset);
    append_escaped(line, field.value);
  }
  line.push_back('\n');
  return line;
}

// The exchange succeeds only while the pointer is still null. On success the Config belongs to
// that pointer for good, so references from current() stay valid; on failure the new one is
// deleted before fatal().
void install(Config config) {
  const Config* fresh = new Config(std::move(config));
  const Config* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    fatal("Unable to install global subscriber: a logging facility is already installed");
  }
}

bool enabled(Level level, std::string_view target) {
  return current().filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const Config& config = current();
  if (!config.filter.enabled(level, target)) return;
  // Formatted before the lock is taken, so threads hold each other up only for the output.
  const std::string line = format_line(config.colour, std::chrono::system_clock::now(), level, target,
                                       message, std::span<const Field>(fields.begin(), fields.size()));
  // One write per line, so lines from several threads never interleave.
  const std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quon_base::log
