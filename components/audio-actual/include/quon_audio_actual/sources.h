// The capture sources over the audio device layer, in the forms the capture core takes them: the openers
// of the joint capture's supervisors and the steps of the microphone-only capture.
#pragma once

#include <memory>

#include "quon_audio_actual/capture/recovery.h"
#include "quon_audio_actual/capture/stream.h"
#include "quon_audio_actual/mic.h"
#include "quon_platform/audio.h"

namespace quon_audio_actual::sources {

// The microphone's opener (quon_audio_actual::mic::open) with its start-up flag; reports the opened
// device's name.
capture::recovery::OpenFunction mic_opener(std::shared_ptr<quon_platform::audio::Host> host,
                                           mic::StartupFlag startup = mic::process_startup_flag());

// The system audio's opener (quon_audio_actual::speaker::windows::open); reports no device name.
capture::recovery::OpenFunction speaker_opener(std::shared_ptr<quon_platform::audio::Host> host);

// The device watch of the joint capture: the host's watch, each change logged at debug level. A watch that
// cannot start is logged and leaves the capture without one.
capture::recovery::WatchDevices device_watcher(std::shared_ptr<quon_platform::audio::Host> host);

// init_input, start_stream and build_source_stream of quon_audio_actual::mic on a host, with the start-up
// flag of its starts.
class HostMicSteps final : public capture::stream::MicSteps {
 public:
  explicit HostMicSteps(std::shared_ptr<quon_platform::audio::Host> host,
                        mic::StartupFlag startup = mic::process_startup_flag())
      : host_(std::move(host)), startup_(std::move(startup)) {}

  std::expected<std::unique_ptr<Input>, quon_audio::CaptureError> init_input(
      const std::optional<std::string>& device, const std::vector<std::string>& avoid) override;
  std::expected<std::unique_ptr<Running>, quon_audio::CaptureError> start_stream(
      std::unique_ptr<Input> input) override;
  std::expected<std::unique_ptr<async_ring::SourceStream>, quon_audio::CaptureError> build_source_stream(
      std::unique_ptr<Running> running, std::uint32_t target_rate, std::size_t chunk_frames) override;

 private:
  std::shared_ptr<quon_platform::audio::Host> host_;
  mic::StartupFlag startup_;
};

}  // namespace quon_audio_actual::sources
