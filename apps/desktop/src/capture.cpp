/*
 * Opens audio captures for the recorder on one shared audio host, either microphone and system
 * sound together or the microphone alone. The host and the microphone's start-up flag are handed
 * to the sources that each `open` builds, and silent playback runs on the same host as a separate
 * player that the caller keeps alive.
 */
#include "quon_desktop_lib/capture.h"

#include <utility>

#include "quon_audio_actual/capture/stream.h"
#include "quon_audio_actual/sources.h"
#include "quon_audio_utils/playback.h"

namespace quon_desktop_lib::capture {

namespace stream = quon_audio_actual::capture::stream;
namespace sources = quon_audio_actual::sources;

HostCapture::HostCapture(quon_base::runtime::Executor executor,
                         std::shared_ptr<quon_platform::audio::Host> host,
                         quon_audio_actual::mic::StartupFlag mic_startup)
    : executor_(std::move(executor)), host_(std::move(host)), mic_startup_(std::move(mic_startup)) {}

std::expected<quon_recorder::PlaybackKeeper, std::string> HostCapture::start_silent_playback() {
  auto started = quon_audio_utils::playback::start(host_);
  if (!started) return std::unexpected(std::move(started.error()));
  // The recorder task keeps this until it ends; dropping it ends the playback thread without waiting for it.
  return std::make_shared<quon_audio_utils::playback::Player>(std::move(*started));
}

std::expected<quon_audio::CaptureHandle, quon_audio::CaptureError> HostCapture::open(
    recording::Source source, const quon_audio::CaptureConfig& config) {
  // Only this branch opens the speaker and watches for device changes; any other source records
  // the microphone alone.
  if (source == recording::Source::MicAndSystem) {
    return stream::start(executor_, config, sources::mic_opener(host_, mic_startup_),
                         sources::speaker_opener(host_), {.watch_devices = sources::device_watcher(host_)});
  }
  // Uses the same start-up flag as the branch above, so both ways of recording share its state.
  sources::HostMicSteps mic(host_, mic_startup_);
  return stream::start_mic_only(executor_, config, mic);
}

}  // namespace quon_desktop_lib::capture
