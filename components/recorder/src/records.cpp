#include "quon_recorder/records.h"

#include <fmt/format.h>

namespace quon_recorder {

namespace {

// Quoted and escaped as a debug form shows text.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string_view to_json_text(Source source) {
  return source == Source::Mic ? "mic" : "mic_and_system";
}

std::expected<Source, std::string> source_variant_from_str(std::string_view text) {
  if (text == "mic") return Source::Mic;
  if (text == "mic_and_system") return Source::MicAndSystem;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `mic` or `mic_and_system`", text));
}

std::string_view to_json_text(Channel channel) {
  return channel == Channel::Mic ? "mic" : "system";
}

std::string_view debug_text(Channel channel) {
  return channel == Channel::Mic ? "Mic" : "System";
}

std::string debug_text(const InstalledApp& app) {
  return fmt::format("InstalledApp {{ id: {}, name: {} }}", quoted(app.id), quoted(app.name));
}

std::string debug_text(const Origin& origin) {
  if (origin.kind == Origin::Kind::Manual) return "Manual";
  std::string apps;
  for (const InstalledApp& app : origin.apps) {
    if (!apps.empty()) apps += ", ";
    apps += debug_text(app);
  }
  return fmt::format("Meeting {{ apps: [{}] }}", apps);
}

}  // namespace quon_recorder
