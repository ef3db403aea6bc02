// The recording's audio over the audio device layer: the joint capture of the microphone and the system
// audio for "mic_and_system", the microphone alone for "mic", and the silent playback that keeps the output
// device running while a "mic_and_system" recording captures it.
#pragma once

#include <memory>

#include "quon_audio_actual/mic.h"
#include "quon_base/runtime.h"
#include "quon_desktop_lib/recording.h"
#include "quon_platform/audio.h"

namespace quon_desktop_lib::capture {

class HostCapture final : public recording::CaptureOpener {
 public:
  // The capture tasks run on `executor`; every device goes through `host`; microphone start-ups are
  // claimed on `mic_startup` (the process's flag unless a test gives its own).
  HostCapture(
      quon_base::runtime::Executor executor, std::shared_ptr<quon_platform::audio::Host> host,
      quon_audio_actual::mic::StartupFlag mic_startup = quon_audio_actual::mic::process_startup_flag());

  // Starts the playback thread; dropping the answer stops it and joins it. Fails only when no thread starts.
  std::expected<quon_recorder::PlaybackKeeper, std::string> start_silent_playback() override;

  // "mic_and_system": the joint capture, which never fails (its sources report their own failures and are
  // opened again). "mic": opens the microphone, blocking up to 5 s, and fails with the capture's error.
  std::expected<quon_audio::CaptureHandle, quon_audio::CaptureError> open(
      recording::Source source, const quon_audio::CaptureConfig& config) override;

 private:
  quon_base::runtime::Executor executor_;
  std::shared_ptr<quon_platform::audio::Host> host_;
  quon_audio_actual::mic::StartupFlag mic_startup_;
};

}  // namespace quon_desktop_lib::capture
