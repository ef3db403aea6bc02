// The arms of the commands the dispatcher answers, shared between the commands*.cpp files.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quon_audio_actual/mic.h"
#include "quon_base/json.h"
#include "quon_base/text.h"
#include "quon_desktop_lib/commands.h"
#include "quon_platform/ipc.h"
#include "quon_platform/shell.h"

namespace quon_desktop_lib::commands {

// A sync arm's answer: JSON or raw bytes, or the error text.
using SyncOutcome = std::expected<quon_platform::ipc::Body, std::string>;
using SyncArm = SyncOutcome (*)(quon_platform::Shell& shell, const Args& args);
// A sync arm that answers through the responder itself, or not at all when the program restarts.
using SelfAnsweringArm = void (*)(quon_platform::Shell& shell, const Args& args,
                                  const quon_platform::ipc::Responder& responder);

// commands.cpp
SyncOutcome device_id(quon_platform::Shell& shell, const Args& args);
SyncOutcome recordings_dir(quon_platform::Shell& shell, const Args& args);
SyncOutcome permission_settings(quon_platform::Shell& shell, const Args& args);
asio::awaitable<Outcome> permission_request(quon_platform::Shell& shell, Args args);
asio::awaitable<Outcome> list_input_devices(quon_platform::Shell& shell, Args args);

// commands_upload.cpp
asio::awaitable<Outcome> seal_recording_key(quon_platform::Shell& shell, Args args);
SyncOutcome upload_piece(quon_platform::Shell& shell, const Args& args);

// commands_side.cpp
SyncOutcome upload_waiting(quon_platform::Shell& shell, const Args& args);
SyncOutcome upload_mark(quon_platform::Shell& shell, const Args& args);
SyncOutcome save_download(quon_platform::Shell& shell, const Args& args);
asio::awaitable<Outcome> upload_kept(quon_platform::Shell& shell, Args args);
asio::awaitable<Outcome> upload_forget(quon_platform::Shell& shell, Args args);
asio::awaitable<Outcome> location_now(quon_platform::Shell& shell, Args args);

// commands_recording.cpp
SyncOutcome recording_status(quon_platform::Shell& shell, const Args& args);
asio::awaitable<Outcome> start_recording(quon_platform::Shell& shell, Args args);
asio::awaitable<Outcome> stop_recording(quon_platform::Shell& shell, Args args);
asio::awaitable<Outcome> pause_recording(quon_platform::Shell& shell, Args args);

// commands_meeting.cpp
SyncOutcome meeting_settings(quon_platform::Shell& shell, const Args& args);
SyncOutcome set_meeting_settings(quon_platform::Shell& shell, const Args& args);
SyncOutcome prompt_state(quon_platform::Shell& shell, const Args& args);
SyncOutcome prompt_faded(quon_platform::Shell& shell, const Args& args);
SyncOutcome prompt_dismiss(quon_platform::Shell& shell, const Args& args);
SyncOutcome prompt_ignore_app(quon_platform::Shell& shell, const Args& args);
SyncOutcome prompt_open_app(quon_platform::Shell& shell, const Args& args);
SyncOutcome prompt_open_privacy(quon_platform::Shell& shell, const Args& args);
asio::awaitable<Outcome> prompt_record(quon_platform::Shell& shell, Args args);
asio::awaitable<Outcome> prompt_stop(quon_platform::Shell& shell, Args args);
// commands_updates.cpp
SyncOutcome update_status(quon_platform::Shell& shell, const Args& args);
void update_install(quon_platform::Shell& shell, const Args& args,
                    const quon_platform::ipc::Responder& responder);
// commands_windows.cpp
SyncOutcome prompt_fit(quon_platform::Shell& shell, const Args& args);
SyncOutcome island_fit(quon_platform::Shell& shell, const Args& args);
SyncOutcome island_faded(quon_platform::Shell& shell, const Args& args);
SyncOutcome island_open(quon_platform::Shell& shell, const Args& args);

}  // namespace quon_desktop_lib::commands

namespace quon_desktop_lib {

// The body of `list_input_devices`: the listing runs on the pool for blocking work; the error text only
// when that job itself fails.
asio::awaitable<std::expected<quon_audio_actual::mic::InputDevices, std::string>> list_input_devices(
    quon_platform::Shell& shell);

}  // namespace quon_desktop_lib
