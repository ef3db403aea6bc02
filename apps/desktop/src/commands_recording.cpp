// The recording commands: start, stop and pause a recording by hand, and read its status.

#include <utility>

#include "commands_arms.h"
#include "quon_desktop_lib/recording.h"

namespace quon_desktop_lib::commands {

namespace json = quon_base::json;

SyncOutcome recording_status(quon_platform::Shell& shell, const Args&) {
  // Only the status copy's ordinary lock: never waits for a start or a stop.
  const auto status = shell.state<recording::Recordings>().status();
  return status ? json::to_json(*status) : Json(nullptr);
}

asio::awaitable<Outcome> start_recording(quon_platform::Shell& shell, Args args) {
  auto source = args.get<quon_recorder::Source>("source");
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto device = args.get_optional<std::string>("device");
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto into = args.get_optional<recording::Into>("into");
  if (!into) co_return std::unexpected(std::move(into.error()));

  auto started = co_await recording::start(shell, *source, std::move(*device), std::move(*into),
                                           quon_recorder::Origin::manual());
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return json::to_json(*started);
}

asio::awaitable<Outcome> stop_recording(quon_platform::Shell& shell, Args) {
  auto stopped = co_await recording::stop(shell, std::nullopt);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  co_return json::to_json(*stopped);
}

asio::awaitable<Outcome> pause_recording(quon_platform::Shell& shell, Args args) {
  auto paused = args.get<bool>("paused");
  if (!paused) co_return std::unexpected(std::move(paused.error()));

  // The recording sets the switch and the status under the slot, then tells the windows and the tray.
  auto started = co_await recording::pause(shell, *paused);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return json::to_json(*started);
}

}  // namespace quon_desktop_lib::commands
