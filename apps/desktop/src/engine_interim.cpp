/*
 * Refuses every start of a recording, while stopping, key hand-over and the folder check work on
 * whatever the shell's shared `Recordings` state holds. That state has two locks: the awaited
 * `active_lock` guards the recorder slot and the plain `status_lock` guards the status record, and
 * `stop` takes the second while it holds the first. Folders are compared by their canonical paths,
 * and the tray menu is rebuilt on the main thread.
 */
#include "engine_interim.h"

#include <system_error>

#include "quon_base/files.h"
#include "quon_base/log.h"

namespace quon_desktop_lib::recording {

std::expected<std::filesystem::path, std::string> recordings_root(const quon_platform::Shell& app) {
  auto data = app.data_folder();
  if (!data) return std::unexpected(std::move(data.error()));
  return *data / "recordings";
}

asio::awaitable<std::expected<quon_recorder::Started, std::string>> start(quon_platform::Shell& app,
                                                                          quon_recorder::Source,
                                                                          std::optional<std::string>,
                                                                          quon_recorder::Origin,
                                                                          std::optional<Into>) {
  auto& recordings = app.state<Recordings>();
  // A `stop` holds this lock until its recorder task has been joined, so a start issued meanwhile
  // waits here and then sees an empty slot.
  auto guard = co_await recordings.active_lock.lock();
  // A recorder whose task has finished by itself may still sit in the slot; it does not count as
  // running.
  if (recordings.active && !recordings.active->task.is_finished()) {
    co_return std::unexpected(std::string("Already recording."));
  }
  co_return std::unexpected(std::string("Recording is not available in this build."));
}

asio::awaitable<std::expected<quon_recorder::Stopped, std::string>> stop(quon_platform::Shell& app,
                                                                         std::optional<std::string>) {
  auto& recordings = app.state<Recordings>();
  auto guard = co_await recordings.active_lock.lock();
  if (!recordings.active) co_return std::unexpected(std::string("Not recording."));
  // Moving out of the optional leaves it engaged, so the reset is what makes the slot read as
  // empty afterwards.
  Recorder recorder = std::move(*recordings.active);
  recordings.active.reset();
  recorder.task.abort();
  // The status record is cleared only after this wait, so it stays readable until the task is
  // over.
  co_await recorder.task.join();
  quon_recorder::Stopped stopped;
  {
    const std::lock_guard lock(recordings.status_lock);
    // Only the folder and the source come from the record. The other fields of `stopped` keep
    // their defaults, and without a record so do these two.
    if (recordings.status_record) {
      stopped.dir = recordings.status_record->dir;
      stopped.source = recordings.status_record->source;
    }
    recordings.status_record.reset();
  }
  co_return stopped;
}

std::optional<std::expected<void, std::string>> keep_sealed_key(quon_platform::Shell& app,
                                                                const std::filesystem::path& canonical_dir,
                                                                const quon_recorder::SealedKey& key) {
  auto& recordings = app.state<Recordings>();
  const auto status = recordings.status();
  if (!status) return std::nullopt;
  std::error_code error;
  // `canonical_dir` has its links and dots resolved, so the recorded folder needs the same
  // treatment or equal folders would compare unequal.
  const auto running = std::filesystem::canonical(status->dir, error);
  if (error || running != canonical_dir) return std::nullopt;
  // The slot may be held by a start or a stop across its waits; the writer's entry point is copied out
  // only when the slot is free now.
  auto guard = recordings.active_lock.try_lock();
  if (!guard.owns_lock() || !recordings.active || !recordings.active->keep_sealed_key) return std::nullopt;
  // The copy outlives the unlock, after which a `stop` may destroy the recorder, and the save then
  // runs without holding up a start or a stop.
  auto keep = recordings.active->keep_sealed_key;
  guard.unlock();
  return keep(key);
}

}  // namespace quon_desktop_lib::recording

namespace quon_desktop_lib::upload {

std::expected<std::filesystem::path, std::string> recording_folder(const quon_platform::Shell& app,
                                                                   std::string_view dir) {
  auto root = recording::recordings_root(app);
  if (!root) return std::unexpected(std::move(root.error()));
  std::error_code error;
  // This fails when the recordings folder does not exist yet, so the check needs a root on disk.
  const auto canonical_root = std::filesystem::canonical(*root, error);
  if (error) return std::unexpected(quon_base::files::Error{error.value()}.text());
  const auto folder = std::filesystem::canonical(std::filesystem::path(dir), error);
  if (error) return std::unexpected(quon_base::files::Error{error.value()}.text());
  // Only a direct child passes: with the root /data/recordings, /data/recordings/a is accepted,
  // while /data/recordings/a/b and the root itself are refused. A link inside the root has been
  // resolved by now, so its target's parent counts.
  if (folder.parent_path() != canonical_root) return std::unexpected(std::string("Not a recording folder."));
  return folder;
}

}  // namespace quon_desktop_lib::upload

namespace quon_desktop_lib::permissions {

bool microphone_denied() {
  return false;
}

void open_microphone_settings(quon_platform::Shell& app) {
  if (auto opened = app.open_url("ms-settings:privacy-microphone"); !opened) {
    quon_base::log::warn("quon_desktop_lib::permissions", "microphone_settings_not_opened",
                         {{"error", opened.error()}});
  }
}

}  // namespace quon_desktop_lib::permissions

namespace quon_desktop_lib::tray {

void refresh(quon_platform::Shell& app) {
  app.post_to_main([&app] {
    // Looked up when the posted call runs, so a menu registered after the posting is still found.
    // The shell is captured by reference and must outlive the call.
    auto* menu = app.try_state<TrayMenu>();
    if (menu == nullptr || !menu->rebuild) return;
    if (auto rebuilt = menu->rebuild(); !rebuilt) {
      quon_base::log::warn("quon_desktop_lib::tray", "tray_refresh_failed", {{"error", rebuilt.error()}});
    }
  });
}

}  // namespace quon_desktop_lib::tray
