/*
 * Plays silence from a thread of its own, steered only through a channel. `start` gives the thread
 * the receiving end and leaves the sending end in the `Player`. The thread opens a device, blocks
 * on the channel and closes the device itself, so the `Player` never touches the stream. A failed
 * open ends the thread early.
 */
#include "quon_audio_utils/playback.h"

#include <optional>
#include <utility>

#include "quon_base/log.h"
#include "quon_base/text.h"

namespace quon_audio_utils::playback {

namespace audio = quon_platform::audio;

namespace {

constexpr std::string_view kTarget = "quon_audio_utils::playback";

}  // namespace

bool is_null_or_dummy(std::string_view text) {
  std::string_view rest = quon_base::trim_white_space(text);
  // With neither separator `find_first_of` gives npos and the whole text stays. Trimming came
  // first, so "null ,x" leaves "null " and does not match.
  rest = rest.substr(0, rest.find_first_of(":,"));
  return rest == "null" || rest == "dummy";
}

void on_stream_error(const audio::Error& error) {
  quon_base::log::warn(kTarget, "audio output stream error", {{"error", audio::error_text(error)}});
}

std::expected<std::unique_ptr<audio::SilentPlayback>, audio::Error> open_output(audio::Host& host) {
  // Stands when there is no default device. Only a failed default replaces it; errors of the later
  // candidates are dropped.
  audio::Error first{audio::ErrorKind::DeviceNotAvailable, "no default output device"};
  if (std::optional<audio::OutputDevice> device = host.default_output_device()) {
    auto opened = host.open_silent_playback(&*device, on_stream_error);
    if (opened) return opened;
    first = opened.error();
  }
  auto devices = host.output_devices();
  if (!devices) {
    quon_base::log::warn(kTarget, "error getting list of output devices",
                         {{"error", audio::error_text(devices.error())}});
    return std::unexpected(first);
  }
  for (const audio::OutputDevice& device : *devices) {
    if (device.id && is_null_or_dummy(*device.id)) continue;
    if (!device.description) continue;
    const audio::OutputDescription& description = *device.description;
    if (is_null_or_dummy(description.name)) continue;
    if (description.interface_name && is_null_or_dummy(*description.interface_name)) continue;
    if (auto opened = host.open_silent_playback(&device, on_stream_error)) return opened;
  }
  return std::unexpected(first);
}

void run(audio::Host& host, StopReceiver stop) {
  auto output = open_output(host);
  // Returning destroys the receiver, so the sender then finds its channel closed.
  if (!output) return;
  // A stop message and the end of the channel mean the same.
  (void)stop.receive_blocking();
  output->reset();
}

void thread_main(std::shared_ptr<audio::Host> host, StopReceiver stop) {
  run(*host, std::move(stop));
}

Player::Player(StopSender stop_sender, quon_audio_actual::kept_threads::Watched playback_thread)
    : stop(std::move(stop_sender)), thread(std::move(playback_thread)) {}

Player::~Player() {
  // Must come before the hand-over: members outlive this body, so the keeper would otherwise get a
  // thread still waiting on an open channel.
  stop = StopSender();
  // A moved-from `Player` has no thread left to hand over.
  if (thread.thread.joinable()) quon_audio_actual::kept_threads::late_threads().keep(std::move(thread));
}

std::expected<Player, std::string> start(std::shared_ptr<audio::Host> host) {
  auto [sender, receiver] = quon_base::channel::unbounded<Stop>();
  auto thread = quon_audio_actual::kept_threads::spawn_watched(
      "", [host = std::move(host), receiver = std::move(receiver)]() mutable {
        thread_main(std::move(host), std::move(receiver));
      });
  if (!thread) return std::unexpected(thread.error());
  return Player(std::move(sender), std::move(*thread));
}

}  // namespace quon_audio_utils::playback
