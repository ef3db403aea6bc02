// The recording commands: start, stop and pause a recording by hand, and read its status.

#include <utility>

#include "commands_arms.h"
#include "engine_interim.h"

namespace quon_desktop_lib::commands {

namespace json = quon_base::json;

SyncOutcome recording_status(quon_platform::Shell& app, const Args&) {
  // Only the status copy's ordinary lock: never waits for a start or a stop.
  const auto status = app.state<recording::Recordings>().status();
  return status ? json::to_json(*status) : Json(nullptr);
}

asio::awaitable<Outcome> start_recording(quon_platform::Shell& app, Args args) {
  auto source = args.get<quon_recorder::Source>("source");
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto device = args.get_optional<std::string>("device");
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto into = args.get_optional<recording::Into>("into");
  if (!into) co_return std::unexpected(std::move(into.error()));

  auto started = co_await recording::start(app, *source, std::move(*device), quon_recorder::Origin::manual(),
                                           std::move(*into));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return json::to_json(*started);
}

asio::awaitable<Outcome> stop_recording(quon_platform::Shell& app, Args) {
  auto stopped = co_await recording::stop(app, std::nullopt);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  co_return json::to_json(*stopped);
}

asio::awaitable<Outcome> pause_recording(quon_platform::Shell& app, Args args) {
  auto paused = args.get<bool>("paused");
  if (!paused) co_return std::unexpected(std::move(paused.error()));

  auto& recordings = app.state<recording::Recordings>();
  std::optional<quon_recorder::Started> started;
  {
    auto active = co_await recordings.active_lock.lock();
    if (!recordings.active || recordings.active->task.is_finished()) {
      co_return std::unexpected(std::string("Not recording."));
    }
    recordings.active->pause->store(*paused);
    const std::lock_guard status(recordings.status_lock);
    if (recordings.status_record) {
      recordings.status_record->paused = *paused;
      started = *recordings.status_record;
    }
  }
  // A start fills the status copy while it holds the slot, so a recorder without one cannot be.
  if (!started) co_return std::unexpected(std::string("Not recording."));

  // Neither lock is held while telling the windows and the tray; a failed emit changes nothing.
  (void)app.emit("recorder:paused", Json(*paused));
  tray::refresh(app);
  co_return json::to_json(*started);
}

}  // namespace quon_desktop_lib::commands
