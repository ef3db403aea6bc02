// Stand-ins for the recording, permission, upload-folder and tray services the commands call, with the
// signatures those modules will have. They keep the commands buildable and testable until the recording
// engine and the tray land; this file and engine_interim.cpp go away then.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quon_base/json.h"
#include "quon_base/runtime.h"
#include "quon_base/sync.h"
#include "quon_platform/shell.h"
#include "quon_recorder/manifest.h"
#include "quon_recorder/records.h"

namespace quon_desktop_lib::recording {

// The recording to continue (`into` of `start_recording`).
struct Into {
  std::string recording_id;
  std::uint16_t run = 0;
  std::string key;
  std::uint64_t from_ms = 0;
  std::string title;
};

inline auto json_fields(std::type_identity<Into>) {
  namespace json = quon_base::json;
  return json::record("Into", json::field("recordingId", &Into::recording_id), json::field("run", &Into::run),
                      json::field("key", &Into::key), json::field("fromMs", &Into::from_ms),
                      json::field("title", &Into::title));
}

// The handle of a running recorder task.
struct Recorder {
  std::filesystem::path dir;
  std::shared_ptr<std::atomic<bool>> pause = std::make_shared<std::atomic<bool>>(false);
  quon_base::runtime::TaskHandle task;
  // Hands a sealed key to the run's piece writer, which keeps it in its copy of the manifest and saves at
  // once; the writer's save outcome, or nothing when the writer has already finished.
  std::function<std::optional<std::expected<void, std::string>>(const quon_recorder::SealedKey&)>
      keep_sealed_key;
};

struct Recordings {
  static constexpr std::string_view type_path = "quon_desktop_lib::recording::Recordings";

  quon_base::sync::AsyncMutex active_lock;
  std::optional<Recorder> active;  // guarded by active_lock

  mutable std::mutex status_lock;
  std::optional<quon_recorder::Started> status_record;  // guarded by status_lock

  // A copy of the live recording's status, taken under its ordinary lock.
  std::optional<quon_recorder::Started> status() const {
    const std::lock_guard lock(status_lock);
    return status_record;
  }
};

// The `recordings` folder in the application data folder (not created), or the resolver's text.
std::expected<std::filesystem::path, std::string> recordings_root(const quon_platform::Shell& app);

asio::awaitable<std::expected<quon_recorder::Started, std::string>> start(quon_platform::Shell& app,
                                                                          quon_recorder::Source source,
                                                                          std::optional<std::string> device,
                                                                          quon_recorder::Origin origin,
                                                                          std::optional<Into> into);

asio::awaitable<std::expected<quon_recorder::Stopped, std::string>> stop(
    quon_platform::Shell& app, std::optional<std::string> recording_id);

// Hands `key` to the piece writer of the running recording when its folder is `canonical_dir`: the
// writer's save outcome. Nothing when no running writer owns that folder.
std::optional<std::expected<void, std::string>> keep_sealed_key(quon_platform::Shell& app,
                                                                const std::filesystem::path& canonical_dir,
                                                                const quon_recorder::SealedKey& key);

}  // namespace quon_desktop_lib::recording

namespace quon_desktop_lib::upload {

// The canonical folder when its canonical parent is the canonical recordings root; "Not a recording
// folder.", the resolver's or the system's text otherwise.
std::expected<std::filesystem::path, std::string> recording_folder(const quon_platform::Shell& app,
                                                                   std::string_view dir);

}  // namespace quon_desktop_lib::upload

namespace quon_desktop_lib::permissions {

// Whether the system's consent store denies the microphone. Linux keeps no such store: never denied.
bool microphone_denied();

// Opens the system's microphone privacy page; a failure is logged, never reported.
void open_microphone_settings(quon_platform::Shell& app);

}  // namespace quon_desktop_lib::permissions

namespace quon_desktop_lib::tray {

// The tray menu's rebuild, registered by whoever builds the tray icon.
struct TrayMenu {
  static constexpr std::string_view type_path = "quon_desktop_lib::tray::TrayMenu";
  std::function<std::expected<void, std::string>()> rebuild;
};

// Posts a rebuild of the tray menu to the main thread and returns at once; without a tray, nothing.
void refresh(quon_platform::Shell& app);

}  // namespace quon_desktop_lib::tray
