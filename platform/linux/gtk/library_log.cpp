/*
 * Sends the log records of GLib-based libraries to the program's own log. Once the writer is
 * installed, GLib calls it with a record's fields; it picks out domain and message, maps the flags
 * to a level and the domain to a log target, and writes one entry.
 */
#include "quon_platform/gtk/library_log.h"

#include <glib.h>

#include <mutex>

#include "quon_base/log.h"

namespace quon_platform::gtk {
namespace {

using quon_base::log::Level;

// The flags are a bit set that may carry extra bits such as the fatal flag, so bits are tested
// from most to least severe instead of comparing values.
Level level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return Level::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return Level::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return Level::Info;
  return Level::Debug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  // A negative length marks a NUL-terminated string; otherwise the text may lack a terminator.
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput forward(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  // Copied because library_target needs a terminated string; the message can stay a view for the
  // length of this call.
  std::string domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") domain = std::string(field_text(fields[i]));
    if (key == "MESSAGE") message = field_text(fields[i]);
  }
  quon_base::log::write(level_of(flags), library_target(domain.c_str()), message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// "GLib-GIO" becomes "glib::gio".
std::string library_target(const char* domain) {
  if (domain == nullptr || domain[0] == '\0') return "glib";
  std::string target;
  for (const char* at = domain; *at != '\0'; ++at) {
    const char c = *at;
    if (c == '-') {
      target += "::";
    } else if (c >= 'A' && c <= 'Z') {
      target += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.') {
      target += c;
    } else {
      target += '_';
    }
  }
  return target;
}

void forward_library_logs() {
  // GLib allows one writer per process; a second shell in the same process keeps the first.
  static std::once_flag installed;
  std::call_once(installed, [] { g_log_set_writer_func(forward, nullptr, nullptr); });
}

}  // namespace quon_platform::gtk
