/*
 * Adapts the platform's audio host to the interfaces that the capture code works with: a device
 * watcher, openers for microphone and speaker, and a microphone start split into steps. The
 * openers produce a finished source in one call. HostMicSteps instead goes through init_input,
 * start_stream and build_source_stream in that order, each later step consuming the object the one
 * before returned. Small wrapper structs carry the concrete microphone types through the abstract
 * step types.
 */
#include "quon_audio_actual/sources.h"

#include <utility>

#include "quon_audio_actual/mic.h"
#include "quon_audio_actual/speaker/windows.h"
#include "quon_base/log.h"

namespace quon_audio_actual::sources {

namespace audio = quon_platform::audio;
using quon_audio::CaptureError;

namespace {

constexpr std::string_view kTarget = "quon_audio_actual::sources";

// start_stream casts the abstract Input back to this type without a check, so it must be given an
// object made by init_input.
struct ChosenInput final : capture::stream::MicSteps::Input {
  std::unique_ptr<mic::MicCapture> capture;
};

struct RunningMic final : capture::stream::MicSteps::Running {
  std::unique_ptr<mic::OpenedMic> opened;
};

// Ties the platform watch to the lifetime of the handle given to the caller: dropping the handle
// ends the watch's ownership here.
struct HostWatch final : capture::recovery::DeviceWatch {
  std::unique_ptr<audio::DeviceWatch> watch;
};

}  // namespace

capture::recovery::WatchDevices device_watcher(std::shared_ptr<audio::Host> host) {
  return [host = std::move(host)](
             std::function<void()> changed) -> std::unique_ptr<capture::recovery::DeviceWatch> {
    // The kind of change goes only to the debug log; `changed` takes no argument, so its receiver
    // is told just that something changed.
    auto watch = host->watch_devices([changed = std::move(changed)](audio::DeviceChange change) {
      quon_base::log::debug(kTarget, "device_change",
                            {{"change", std::string(audio::device_change_name(change))}});
      changed();
    });
    if (!watch) {
      quon_base::log::warn(kTarget, "device_watch_failed", {{"error", audio::error_text(watch.error())}});
      // A failed watch is reported as null, not as an error, so the caller must be ready to go on
      // without one.
      return nullptr;
    }
    auto held = std::make_unique<HostWatch>();
    held->watch = std::move(*watch);
    return held;
  };
}

capture::recovery::OpenFunction mic_opener(std::shared_ptr<audio::Host> host, mic::StartupFlag startup) {
  return [host = std::move(host), startup = std::move(startup)](
             const std::optional<std::string>& device, const std::vector<std::string>& avoid,
             std::size_t chunk_frames, std::uint32_t sample_rate) -> capture::recovery::OpenResult {
    // The captured host and flag are passed on without being moved from, so the same opener can be
    // called again for a reopen.
    auto opened = mic::open(host, device, avoid, chunk_frames, sample_rate, startup);
    if (!opened) return std::unexpected(opened.error());
    return capture::recovery::OpenedSource{.device = std::move(opened->device),
                                           .stream = std::move(opened->stream)};
  };
}

capture::recovery::OpenFunction speaker_opener(std::shared_ptr<audio::Host> host) {
  return [host = std::move(host)](const std::optional<std::string>& device,
                                  const std::vector<std::string>& avoid, std::size_t chunk_frames,
                                  std::uint32_t sample_rate) -> capture::recovery::OpenResult {
    auto stream = speaker::windows::open(host, device, avoid, chunk_frames, sample_rate);
    if (!stream) return std::unexpected(stream.error());
    // No device name is given: the speaker's open ignores the requested device and the avoid list,
    // chooses an endpoint itself and may switch to another while running.
    return capture::recovery::OpenedSource{.device = std::nullopt, .stream = std::move(*stream)};
  };
}

std::expected<std::unique_ptr<capture::stream::MicSteps::Input>, CaptureError> HostMicSteps::init_input(
    const std::optional<std::string>& device, const std::vector<std::string>& avoid) {
  auto chosen = mic::init_input(host_, device, avoid);
  if (!chosen) return std::unexpected(chosen.error());
  auto input = std::make_unique<ChosenInput>();
  input->capture = std::move(*chosen);
  return input;
}

std::expected<std::unique_ptr<capture::stream::MicSteps::Running>, CaptureError> HostMicSteps::start_stream(
    std::unique_ptr<Input> input) {
  // Moves the capture out of the wrapper; the emptied Input is owned by this call, so a failed
  // start cannot be retried with it.
  auto started = mic::start_stream(std::move(static_cast<ChosenInput&>(*input).capture), startup_);
  if (!started) return std::unexpected(started.error());
  auto running = std::make_unique<RunningMic>();
  running->opened = std::move(*started);
  return running;
}

std::expected<std::unique_ptr<async_ring::SourceStream>, CaptureError> HostMicSteps::build_source_stream(
    std::unique_ptr<Running> running, std::uint32_t target_rate, std::size_t chunk_frames) {
  auto stream = mic::build_source_stream(std::move(static_cast<RunningMic&>(*running).opened), target_rate,
                                         chunk_frames);
  // Any failure of this step becomes MicStreamSetupFailed, whereas the two steps before it pass
  // their error on unchanged.
  if (!stream) return std::unexpected(CaptureError(CaptureError::Kind::MicStreamSetupFailed));
  return std::move(*stream);
}

}  // namespace quon_audio_actual::sources
