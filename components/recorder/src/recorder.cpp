#include "quon_recorder/recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <quon_base/base64.h>
#include <quon_base/fatal.h>

namespace quon_recorder {

namespace {

constexpr std::size_t kPreviewValues = 1'600;
// A stop takes what the capture channel (32 messages) held when it was asked, and never more than this.
constexpr std::size_t kMostTakenAfterStop = 64;
// How long a stop waits for a capture that finishes to hand over what it still held (its last fragment
// from the server and the part-filled chunk), before it stops it as it is.
constexpr std::chrono::milliseconds kFinishDeadline{300};

// The largest absolute sample, samples that are not numbers skipped, at most 1.
float peak_of(const quon_audio::Samples& samples) {
  float peak = 0;
  if (!samples) return peak;
  for (float sample : *samples) {
    if (std::isnan(sample)) continue;
    peak = std::max(peak, std::abs(sample));
  }
  return std::min(peak, 1.0f);
}

std::size_t length_of(const quon_audio::Samples& samples) {
  return samples ? samples->size() : 0;
}

Channel channel_of(quon_audio::SourceKind source) {
  return source == quon_audio::SourceKind::Mic ? Channel::Mic : Channel::System;
}

// The preview: the sides mixed, averaged down to 16 kHz, 16-bit, sent every 1,600 values.
struct Preview {
  std::vector<std::int16_t> buffer;
  std::size_t decimation = 1;
  float sum = 0;
  std::size_t count = 0;

  explicit Preview(std::uint32_t sample_rate) : decimation(std::max<std::size_t>(1, sample_rate / 16'000)) {
    buffer.reserve(kPreviewValues);
  }

  void add(float value, const EventSink& sink) {
    sum += value;
    if (++count < decimation) return;
    // A NaN from the device would pass the clamp and cannot be converted to an integer: it is silence.
    const float mean = sum / static_cast<float>(count);
    buffer.push_back(std::isnan(mean) ? 0
                                      : static_cast<std::int16_t>(std::clamp(mean, -1.0f, 1.0f) * 32'767.0f));
    sum = 0;
    count = 0;
    if (buffer.size() < kPreviewValues) return;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(buffer.size() * 2);
    for (std::int16_t level : buffer) {
      const auto bits = static_cast<std::uint16_t>(level);
      bytes.push_back(static_cast<std::uint8_t>(bits));
      bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    buffer.clear();
    sink(PreviewAudio{quon_base::base64::encode(bytes)});
  }
};

// What the task measures of the run: the levels of the current period, the peaks, the frames and gaps,
// and the preview.
struct Meter {
  bool has_system = false;
  std::uint64_t level_period = 0;
  std::uint64_t frames_since_level = 0;
  float level_mic = 0, level_system = 0, peak_mic = 0, peak_system = 0;
  std::uint64_t elapsed_frames = 0, gap_frames = 0;
  std::optional<Preview> preview;

  explicit Meter(const RecorderConfig& config)
      : has_system(config.source == Source::MicAndSystem), level_period(config.sample_rate / 10) {
    if (config.preview) preview.emplace(config.sample_rate);
  }
};

// How the loop was left: `ended` when by itself rather than by a stop, with its reason (if any) in `error`.
struct LoopExit {
  bool ended = false;
  std::optional<std::string> error;
};

// Adds the chunk's sides, mixed, to the preview.
void add_to_preview(Preview& preview, bool has_system, const quon_audio::Chunk& chunk,
                    const EventSink& sink) {
  const std::size_t mic_length = length_of(chunk.mic);
  const std::size_t system_length = length_of(chunk.system);
  const std::size_t n = has_system ? std::max(mic_length, system_length) : mic_length;
  for (std::size_t j = 0; j < n; ++j) {
    float value = j < mic_length ? (*chunk.mic)[j] : 0.0f;
    if (has_system) value += j < system_length ? (*chunk.system)[j] : 0.0f;
    preview.add(value, sink);
  }
}

// Measures one chunk: its gap, its peaks, the preview, and a level event at the end of each period.
void measure_chunk(Meter& meter, std::uint32_t sample_rate, const quon_audio::Chunk& chunk,
                   const EventSink& sink) {
  const std::size_t mic_length = length_of(chunk.mic);
  const std::size_t system_length = length_of(chunk.system);
  const std::size_t frames = std::max(mic_length, system_length);
  if (chunk.gap) meter.gap_frames += frames;

  const float chunk_mic = peak_of(chunk.mic);
  meter.level_mic = std::max(meter.level_mic, chunk_mic);
  meter.peak_mic = std::max(meter.peak_mic, chunk_mic);
  if (meter.has_system) {
    const float chunk_system = peak_of(chunk.system);
    meter.level_system = std::max(meter.level_system, chunk_system);
    meter.peak_system = std::max(meter.peak_system, chunk_system);
  }
  meter.frames_since_level += mic_length;

  if (meter.preview) add_to_preview(*meter.preview, meter.has_system, chunk, sink);

  meter.elapsed_frames += frames;
  if (meter.frames_since_level >= meter.level_period) {
    sink(Level{meter.elapsed_frames * 1000 / sample_rate, meter.level_mic,
               meter.has_system ? std::optional<float>(meter.level_system) : std::nullopt});
    meter.frames_since_level = 0;
    meter.level_mic = 0;
    meter.level_system = 0;
  }
}

// Takes the capture's messages until a stop (and what was queued before it), the end of the capture, a
// fatal capture error or the loss of the writer's channel: reports the sides' states, measures each chunk
// and hands it to the writer.
asio::awaitable<LoopExit> record_until_stopped(RecorderInputs& inputs, quon_audio::CaptureHandle& capture,
                                               quon_base::channel::Sender<WriterMessage>& writer,
                                               Meter& meter) {
  const RecorderConfig& config = inputs.config;
  const EventSink& sink = inputs.sink;
  bool mic_ready_sent = false;
  LoopExit exit;

  // The stop and the capture's messages wake one signal: waiting on `stop || next` instead would end the
  // losing side by raising an exception for every chunk.
  const auto wake = std::make_shared<quon_base::sync::Notify>();
  capture.messages.set_waker(wake);
  inputs.stop.wake_on_cancel(wake);
  // After a stop the messages already queued are still taken: they hold audio captured before the stop
  // was asked (the capture channel can hold seconds of it when the recorder fell behind).
  // A capture that can finish is asked to, and its messages are taken until it closes its channel.
  std::size_t taken_after_stop = 0;
  bool finishing = false;
  std::optional<asio::steady_timer> finish_deadline;
  for (;;) {
    const bool stopping = inputs.stop.is_cancelled();
    if (stopping && ++taken_after_stop > kMostTakenAfterStop) break;
    if (stopping && !finish_deadline) {
      finish_deadline.emplace(co_await asio::this_coro::executor, kFinishDeadline);
      finishing = capture.messages.finish();
      if (finishing) {
        finish_deadline->async_wait([wake](std::error_code failed) {
          if (!failed) wake->notify();
        });
      }
    }
    auto received = capture.messages.try_receive();
    if (!received && received.error() == quon_base::channel::RecvError::Empty) {
      if (stopping && (!finishing || finish_deadline->expiry() <= asio::steady_timer::clock_type::now())) {
        break;  // stopped, nothing left behind (or the capture did not finish in time)
      }
      co_await wake->wait();
      continue;
    }
    std::optional<quon_audio::CaptureMessage> message;
    if (received) message = std::move(*received);
    if (!message) {
      if (stopping) break;
      exit.error = "the capture ended";
      exit.ended = true;
      break;
    }
    if (auto* fatal = std::get_if<quon_audio::Fatal>(&*message)) {
      if (stopping) break;
      exit.error = fatal->error.fmt();
      exit.ended = true;
      break;
    }
    if (auto* ready = std::get_if<quon_audio::SourceReady>(&*message)) {
      if (ready->source == quon_audio::SourceKind::Mic) mic_ready_sent = true;
      sink(ChannelReady{channel_of(ready->source), ready->device});
      continue;
    }
    if (auto* failed = std::get_if<quon_audio::SourceFailed>(&*message)) {
      sink(ChannelFailed{channel_of(failed->source), failed->error.fmt()});
      continue;
    }
    auto& chunk = std::get<quon_audio::Chunk>(*message);

    if (!meter.has_system && !mic_ready_sent) {
      mic_ready_sent = true;
      sink(ChannelReady{Channel::Mic, config.device});
    }
    if (inputs.paused && inputs.paused->load()) continue;

    measure_chunk(meter, config.sample_rate, chunk, sink);

    if (!writer.try_send(SampleChunk{std::move(chunk.mic), std::move(chunk.system)})) {
      exit.ended = true;
      break;
    }
  }
  if (finish_deadline) finish_deadline->cancel();
  co_return exit;
}

// What the piece writer left: its closed pieces and, when it failed, its error.
struct WriterResult {
  std::vector<Piece> pieces;
  std::optional<std::string> error;
  bool failed = false;  // the writer itself failed (not merely vanished)
};

// Waits for the piece writer's outcome, once its channel has closed.
asio::awaitable<WriterResult> collect_writer_outcome(
    quon_base::channel::OneshotReceiver<WriterOutcome>& outcome) {
  auto received = co_await outcome.receive();
  WriterResult result;
  if (!received) {
    result.error = "the piece writer stopped unexpectedly";
  } else {
    result.pieces = std::move(received->pieces);
    if (received->error) {
      result.error = std::move(received->error);
      result.failed = true;
    }
  }
  co_return result;
}

// The recording's `Stopped` record from what the run measured and the writer kept.
Stopped stopped_record(const RecorderConfig& config, const Meter& meter, std::vector<Piece> pieces,
                       bool writer_failed, std::optional<std::string> error) {
  Stopped stopped;
  stopped.dir = config.dir.string();
  stopped.source = config.source;
  stopped.sample_rate = config.sample_rate;
  stopped.pieces = std::move(pieces);
  // A writer that failed kept its closed pieces only (chunks handed to it afterwards went nowhere).
  std::uint64_t kept_ms = 0;
  for (const Piece& piece : stopped.pieces) kept_ms += piece.duration_ms;
  stopped.duration_ms = writer_failed ? kept_ms : meter.elapsed_frames * 1000 / config.sample_rate;
  stopped.gap_ms = meter.gap_frames * 1000 / config.sample_rate;
  stopped.mic_peak = meter.peak_mic;
  if (meter.has_system) stopped.system_peak = meter.peak_system;
  stopped.error = std::move(error);
  return stopped;
}

}  // namespace

asio::awaitable<Stopped> run_recorder(RecorderInputs inputs) {
  const RecorderConfig& config = inputs.config;
  if (config.sample_rate == 0) quon_base::fatal("the recorder needs a sample rate");
  std::optional<quon_audio::CaptureHandle> capture(std::move(inputs.capture));
  std::optional<quon_base::channel::Sender<WriterMessage>> writer(std::move(inputs.writer));

  Meter meter(config);
  LoopExit exit = co_await record_until_stopped(inputs, *capture, *writer, meter);

  // The capture stops, then the silent playback, then the writer sees its channel close.
  capture.reset();
  inputs.playback.reset();
  writer.reset();
  if (inputs.keys) inputs.keys->clear();

  WriterResult written = co_await collect_writer_outcome(inputs.outcome);
  // The writer's word on its end replaces the loop's.
  std::optional<std::string> error = exit.error;
  if (written.error) error = std::move(written.error);
  if (exit.ended) inputs.sink(Ended{error});
  co_return stopped_record(config, meter, std::move(written.pieces), written.failed, std::move(error));
}

std::optional<quon_base::channel::Sender<WriterMessage>> KeySlot::get() {
  std::lock_guard guard(mutex);
  return sender;
}

void KeySlot::clear() {
  std::optional<quon_base::channel::Sender<WriterMessage>> dropped;
  std::lock_guard guard(mutex);
  dropped = std::move(sender);
  sender.reset();
}

Recorder spawn_recorder_task(quon_base::runtime::Executor executor, RecorderInputs inputs) {
  Recorder recorder;
  recorder.dir = inputs.config.dir;
  recorder.stop_token = inputs.stop;
  recorder.paused = inputs.paused;
  recorder.sample_rate = inputs.config.sample_rate;
  recorder.source = inputs.config.source;
  recorder.keys = inputs.keys;
  auto [result_tx, result_rx] = quon_base::channel::oneshot<Stopped>();
  recorder.result = std::move(result_rx);
  recorder.task = quon_base::runtime::spawn(
      executor,
      [](RecorderInputs task_inputs,
         quon_base::channel::OneshotSender<Stopped> result) -> asio::awaitable<void> {
        Stopped stopped = co_await run_recorder(std::move(task_inputs));
        std::move(result).send(std::move(stopped));
      }(std::move(inputs), std::move(result_tx)),
      "recorder");
  return recorder;
}

asio::awaitable<Stopped> Recorder::stop() {
  stop_token.cancel();
  auto stopped = co_await result.receive();
  if (stopped) co_return std::move(*stopped);
  // The task ended without a result: it failed or was aborted.
  Stopped failed;
  failed.dir = dir.string();
  failed.source = source;
  failed.sample_rate = sample_rate;
  failed.error = std::string("recording task failed: ") +
                 (task.is_finished() ? "the task failed or was cancelled" : "the task vanished");
  co_return failed;
}

}  // namespace quon_recorder
