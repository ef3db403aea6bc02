// The IPC command dispatcher: the one handler through which the pages of every window reach the native
// half. It matches the command name byte for byte, reads the command's arguments from the call and answers
// once: at once for a sync command, later from a task on the shared run time for an async one, and from the
// blocking pool for the upload bookkeeping's file work (`upload_waiting`, `upload_mark`, `upload_piece`),
// which runs there one call at a time in the order the calls came.
//
// Argument errors have one shape for every command:
//   invalid args `{key}` for command `{name}`: {reason}
// where the reason is "command {name} missing required key {key}", "command {name} expected a value for
// key {key} but the IPC call used a bytes payload", or the JSON reader's text ("invalid type: null,
// expected a boolean", "unknown variant `x`, expected `mic` or `mic_and_system`", "missing field `title`").
//
// Argument values can carry secrets (a recording key); nothing here ever logs them.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quon_base/json.h"
#include "quon_base/text.h"
#include "quon_platform/ipc.h"
#include "quon_platform/shell.h"

namespace quon_desktop_lib {

// Handles one call. True when the name is a command this program answers (the call is then answered, now
// or later); false, without answering, otherwise: the shell then rejects the call with
// "Command {name} not found". Runs on the main thread; keeps no state between calls.
bool invoke_handler(quon_platform::Shell& shell, quon_platform::ipc::Request request,
                    quon_platform::ipc::Responder responder);

}  // namespace quon_desktop_lib

namespace quon_desktop_lib::commands {

using quon_platform::Json;

// Every command name the pages may call, in the order of the command table.
inline constexpr std::array<std::string_view, 34> all_commands{
    "device_id",
    "recordings_dir",
    "recording_status",
    "seal_recording_key",
    "upload_piece",
    "permission_settings",
    "permission_request",
    "start_recording",
    "stop_recording",
    "pause_recording",
    "list_input_devices",
    "meeting_settings",
    "set_meeting_settings",
    "prompt_state",
    "prompt_fit",
    "prompt_faded",
    "prompt_dismiss",
    "prompt_ignore_app",
    "prompt_open_app",
    "prompt_open_privacy",
    "prompt_record",
    "prompt_stop",
    "island_fit",
    "island_faded",
    "island_open",
    "upload_waiting",
    "upload_mark",
    "save_download",
    "update_status",
    "update_install",
    "upload_kept",
    "upload_forget",
    "location_now",
    "permission_status",
};

// Every command the dispatcher answers.
inline constexpr std::array<std::string_view, 34> answered_commands{
    "device_id",       "recordings_dir",      "recording_status",   "seal_recording_key",
    "upload_piece",    "permission_settings", "permission_request", "start_recording",
    "stop_recording",  "pause_recording",     "list_input_devices", "upload_waiting",
    "upload_mark",     "save_download",       "upload_kept",        "upload_forget",
    "location_now",    "permission_status",   "meeting_settings",   "set_meeting_settings",
    "prompt_state",    "prompt_faded",        "prompt_dismiss",     "prompt_ignore_app",
    "prompt_open_app", "prompt_open_privacy", "prompt_record",      "prompt_stop",
    "update_status",   "update_install",      "prompt_fit",         "island_fit",
    "island_faded",    "island_open",
};

// `invoke_handler` bound to the application handle: what start-up installs as the shell's only command
// handler (the shell answers "Command {name} not found" when it returns false).
quon_platform::ipc::CommandHandler command_handler(quon_platform::Shell& shell);

// The arguments of one call, read by key from the top-level object of its JSON payload. Keys the command
// does not name are ignored. Owns the payload, so a task can carry it.
class Args {
 public:
  Args(std::string command, quon_platform::ipc::Body body, quon_platform::ipc::Headers headers = {});

  const std::string& command() const { return command_; }
  // The payload as sent: JSON or raw bytes.
  const quon_platform::ipc::Body& body() const { return body_; }
  // The request headers, as the shell delivered them.
  const quon_platform::ipc::Headers& headers() const { return headers_; }

  // A required argument: absent is an error.
  template <typename T>
  std::expected<T, std::string> get(std::string_view key) const {
    auto value = lookup(key, true);
    if (!value) return std::unexpected(std::move(value.error()));
    return decode<T>(key, **value);
  }

  // An argument that may be absent or null; both read as none.
  template <typename T>
  std::expected<std::optional<T>, std::string> get_optional(std::string_view key) const {
    auto value = lookup(key, false);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr || (*value)->is_null()) return std::optional<T>{};
    auto read = decode<T>(key, **value);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<T>{std::move(*read)};
  }

 private:
  // The value under `key`; null when absent and not `required`; the argument error otherwise.
  std::expected<const Json*, std::string> lookup(std::string_view key, bool required) const;

  template <typename T>
  std::expected<T, std::string> decode(std::string_view key, const Json& json) const {
    auto value = to_value(json);
    if (!value) return std::unexpected(quon_base::invalid_args(command_, key, value.error()));
    auto read = quon_base::json::read<T>(*value);
    if (!read) return std::unexpected(quon_base::invalid_args(command_, key, read.error().text()));
    return std::move(*read);
  }

  // The reader's form of a payload value; "recursion limit exceeded" beyond the reader's depth.
  static std::expected<quon_base::json::Value, std::string> to_value(const Json& json);

  std::string command_;
  quon_platform::ipc::Body body_;
  quon_platform::ipc::Headers headers_;
};

// What an async command's body gives: the answer (JSON, or the text of a JSON value), or its error text.
using Outcome = std::expected<quon_platform::ipc::Body, std::string>;
using AsyncBody = asio::awaitable<Outcome> (*)(quon_platform::Shell& shell, Args args);

// Runs `body` for the call as a detached task on the shared run time and returns at once. The task reads
// its own arguments, runs and answers exactly once through `responder`, also when the calling page has
// gone meanwhile.
void spawn_command(quon_platform::Shell& shell, quon_platform::ipc::Request request,
                   quon_platform::ipc::Responder responder, AsyncBody body);

}  // namespace quon_desktop_lib::commands
