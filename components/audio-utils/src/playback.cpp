#include "quon_audio_utils/playback.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "quon_base/log.h"
#include "quon_base/thread.h"

namespace quon_audio_utils::playback {

namespace audio = quon_platform::audio;

namespace {

constexpr std::string_view kTarget = "quon_audio_utils::playback";

bool is_unicode_space(char32_t c) {
  constexpr std::array<char32_t, 11> others = {0x20,   0x85,   0xA0,   0x1680, 0x2028, 0x2029,
                                               0x202F, 0x205F, 0x3000, 0x0B,   0x0C};
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A)) return true;
  for (char32_t other : others) {
    if (c == other) return true;
  }
  return false;
}

// The code point that starts at `at` and its length in bytes; a malformed byte counts as one non-space
// character.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = decode(text, begin);
    if (!is_unicode_space(c)) break;
    begin += length;
  }
  // Walk forward remembering where the last non-space character ended.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const auto [c, length] = decode(text, at);
    at += length;
    if (!is_unicode_space(c)) end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

bool is_null_or_dummy(std::string_view text) {
  std::string_view rest = trim(text);
  rest = rest.substr(0, rest.find_first_of(":,"));
  return rest == "null" || rest == "dummy";
}

void on_stream_error(const audio::Error& error) {
  quon_base::log::warn(kTarget, "audio output stream error", {{"error", audio::error_text(error)}});
}

std::expected<std::unique_ptr<audio::SilentPlayback>, audio::Error> open_output(audio::Host& host) {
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
  if (!output) return;
  // A stop message and the end of the channel mean the same.
  (void)stop.receive_blocking();
  output->reset();
}

void thread_main(std::shared_ptr<audio::Host> host, StopReceiver stop) {
  run(*host, std::move(stop));
}

Player::Player(StopSender stop_sender, std::thread playback_thread)
    : stop(std::move(stop_sender)), thread(std::move(playback_thread)) {}

Player::~Player() {
  stop = StopSender();
  if (thread.joinable()) thread.join();
}

std::expected<Player, std::string> start(std::shared_ptr<audio::Host> host) {
  auto [sender, receiver] = quon_base::channel::unbounded<Stop>();
  auto thread =
      quon_base::thread::spawn("", [host = std::move(host), receiver = std::move(receiver)]() mutable {
        thread_main(std::move(host), std::move(receiver));
      });
  if (!thread) return std::unexpected(thread.error());
  return Player(std::move(sender), std::move(*thread));
}

}  // namespace quon_audio_utils::playback
