// The capture a recording start opens: the joint capture (microphone and system audio, each kept alive by a
// supervisor, their chunks paired by the joiner, silence filling the time in which no source delivers) and
// the microphone-only capture (the microphone opened once, its chunks sent with a silent system side).
//
//   auto handle = quon_audio_actual::capture::stream::start(executor, config, mic_open, speaker_open);
//   while (auto message = co_await handle.messages.next()) { ... }
//
// The joint capture never fails and never ends by itself while the handle lives; source problems arrive as
// SourceFailed. The microphone-only capture sends at most one Fatal and then ends. Either, asked to finish
// (CaptureMessages::finish), sends what it captured up to that moment and then closes its channel.
#pragma once

#include "quon_audio/audio.h"
#include "quon_audio_actual/async_ring.h"
#include "quon_audio_actual/capture/recovery.h"
#include "quon_base/channel.h"
#include "quon_base/clock.h"
#include "quon_base/runtime.h"
#include "quon_base/sync.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quon_audio_actual::capture::stream {

using quon_audio::CaptureConfig;
using quon_audio::CaptureError;
using quon_audio::CaptureHandle;
using quon_audio::CaptureMessage;
using quon_audio::SourceKind;

constexpr std::size_t kCaptureChannelCapacity = 32;
constexpr std::size_t kInternalChannelCapacity = 32;
constexpr std::size_t kMicOnlyChunkFrames = 4'800;

using CaptureSender = quon_base::channel::Sender<CaptureMessage>;
using CaptureReceiver = quon_base::channel::Receiver<CaptureMessage>;

// The bounded channel of CaptureMessages from a capture to the recorder.
std::pair<CaptureSender, CaptureReceiver> capture_channel(std::size_t capacity = kCaptureChannelCapacity);

// The silence owed while no source delivers: frames sent since `start` (the instant of the last real chunk).
struct GapClock {
  quon_base::clock::Instant start;
  std::uint64_t emitted = 0;
};

// Sends zero chunks (at most chunk_frames each, one shared array for both sides) until the frames sent since
// the gap's start match sample_rate x the time elapsed when it began. False when the capture is to stop
// (token cancelled or the recorder gone).
asio::awaitable<bool> fill_gap(GapClock& gap, const CaptureSender& capture,
                               const quon_base::sync::CancellationToken& token, std::uint32_t sample_rate,
                               std::size_t chunk_frames, quon_base::clock::Clock& clock);

// The joint capture: starts its task on `executor` and returns at once.
CaptureHandle start(quon_base::runtime::Executor executor, const CaptureConfig& config,
                    recovery::OpenFunction mic_open, recovery::OpenFunction speaker_open,
                    recovery::Environment environment = {});

// The joint task: both supervisors and the joiner, until all three have finished. Once `finish` is
// requested each source delivers what it captured up to the stop and its supervisor ends; the joiner then
// sends what its queues still hold, paired side by side (the last chunk short, a side that has no more
// given zeros), and ends, closing the channel.
asio::awaitable<void> run(std::optional<std::string> device, std::size_t chunk_frames,
                          std::uint32_t sample_rate,
                          quon_base::channel::Receiver<quon_audio::SourceCommand> mic_commands,
                          quon_base::channel::Receiver<quon_audio::SourceCommand> speaker_commands,
                          quon_base::sync::CancellationToken token, CaptureSender capture,
                          recovery::OpenFunction mic_open, recovery::OpenFunction speaker_open,
                          recovery::Environment environment,
                          std::shared_ptr<const recovery::Finish> finish = nullptr);

// The microphone steps a microphone-only start takes, implemented over the audio device layer.
class MicSteps {
 public:
  // A chosen input device with its default configuration.
  class Input {
   public:
    virtual ~Input() = default;
  };
  // A started device stream feeding a sample ring; dropping it stops the capture thread.
  class Running {
   public:
    virtual ~Running() = default;
  };

  virtual ~MicSteps() = default;
  virtual std::expected<std::unique_ptr<Input>, CaptureError> init_input(
      const std::optional<std::string>& device, const std::vector<std::string>& avoid) = 0;
  virtual std::expected<std::unique_ptr<Running>, CaptureError> start_stream(
      std::unique_ptr<Input> input) = 0;
  virtual std::expected<std::unique_ptr<async_ring::SourceStream>, CaptureError> build_source_stream(
      std::unique_ptr<Running> running, std::uint32_t target_rate, std::size_t chunk_frames) = 0;
};

// The microphone-only capture: opens the microphone (blocking while it starts) and starts the task.
std::expected<CaptureHandle, CaptureError> start_mic_only(quon_base::runtime::Executor executor,
                                                          const CaptureConfig& config, MicSteps& mic);

// The microphone-only task: forwards the stream's chunks with zeros for the other side; its end or error
// becomes one Fatal. Once `finish` is requested it asks the stream to finish at the stop's moment and
// ends, closing the channel, after the stream's last chunk.
asio::awaitable<void> run_mic_only(std::unique_ptr<async_ring::SourceStream> stream, CaptureSender capture,
                                   quon_base::sync::CancellationToken token, SourceKind source,
                                   std::shared_ptr<const recovery::Finish> finish = nullptr);

// Wraps a microphone-only capture's parts as a handle without entry points.
CaptureHandle mic_only_handle(CaptureReceiver receiver, quon_base::sync::CancellationToken token,
                              quon_base::runtime::TaskHandle task);

}  // namespace quon_audio_actual::capture::stream
