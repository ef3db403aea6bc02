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

}  // namespace

asio::awaitable<Stopped> run_recorder(RecorderInputs inputs) {
  const RecorderConfig& config = inputs.config;
  const EventSink& sink = inputs.sink;
  if (config.sample_rate == 0) quon_base::fatal("the recorder needs a sample rate");
  std::optional<quon_audio::CaptureHandle> capture(std::move(inputs.capture));
  std::optional<quon_base::channel::Sender<WriterMessage>> writer(std::move(inputs.writer));

  const bool has_system = config.source == Source::MicAndSystem;
  bool mic_ready_sent = false;
  const std::uint64_t level_period = config.sample_rate / 10;
  std::uint64_t frames_since_level = 0;
  float level_mic = 0, level_system = 0, peak_mic = 0, peak_system = 0;
  std::uint64_t elapsed_frames = 0, gap_frames = 0;
  std::optional<Preview> preview;
  if (config.preview) preview.emplace(config.sample_rate);
  bool ended = false;
  std::optional<std::string> error;

  // The stop and the capture's messages wake one signal: waiting on `stop || next` instead would end the
  // losing side by raising an exception for every chunk.
  const auto wake = std::make_shared<quon_base::sync::Notify>();
  capture->messages.set_waker(wake);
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
      finishing = capture->messages.finish();
      if (finishing) {
        finish_deadline->async_wait([wake](std::error_code failed) {
          if (!failed) wake->notify();
        });
      }
    }
    auto received = capture->messages.try_receive();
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
      error = "the capture ended";
      ended = true;
      break;
    }
    if (auto* fatal = std::get_if<quon_audio::Fatal>(&*message)) {
      if (stopping) break;
      error = fatal->error.fmt();
      ended = true;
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

    if (!has_system && !mic_ready_sent) {
      mic_ready_sent = true;
      sink(ChannelReady{Channel::Mic, config.device});
    }
    if (inputs.paused && inputs.paused->load()) continue;

    const std::size_t mic_length = length_of(chunk.mic);
    const std::size_t system_length = length_of(chunk.system);
    const std::size_t frames = std::max(mic_length, system_length);
    if (chunk.gap) gap_frames += frames;

    const float chunk_mic = peak_of(chunk.mic);
    level_mic = std::max(level_mic, chunk_mic);
    peak_mic = std::max(peak_mic, chunk_mic);
    if (has_system) {
      const float chunk_system = peak_of(chunk.system);
      level_system = std::max(level_system, chunk_system);
      peak_system = std::max(peak_system, chunk_system);
    }
    frames_since_level += mic_length;

    if (preview) {
      const std::size_t n = has_system ? frames : mic_length;
      for (std::size_t j = 0; j < n; ++j) {
        float value = j < mic_length ? (*chunk.mic)[j] : 0.0f;
        if (has_system) value += j < system_length ? (*chunk.system)[j] : 0.0f;
        preview->add(value, sink);
      }
    }

    elapsed_frames += frames;
    if (frames_since_level >= level_period) {
      sink(Level{elapsed_frames * 1000 / config.sample_rate, level_mic,
                 has_system ? std::optional<float>(level_system) : std::nullopt});
      frames_since_level = 0;
      level_mic = 0;
      level_system = 0;
    }

    if (!writer->try_send(SampleChunk{std::move(chunk.mic), std::move(chunk.system)})) {
      ended = true;
      break;
    }
  }

  // The capture stops, then the silent playback, then the writer sees its channel close.
  if (finish_deadline) finish_deadline->cancel();
  capture.reset();
  inputs.playback.reset();
  writer.reset();
  if (inputs.keys) inputs.keys->clear();

  auto outcome = co_await inputs.outcome.receive();
  std::vector<Piece> pieces;
  bool writer_failed = false;
  if (!outcome) {
    error = "the piece writer stopped unexpectedly";
  } else {
    pieces = std::move(outcome->pieces);
    if (outcome->error) {
      error = std::move(outcome->error);
      writer_failed = true;
    }
  }
  if (ended) sink(Ended{error});

  Stopped stopped;
  stopped.dir = config.dir.string();
  stopped.source = config.source;
  stopped.sample_rate = config.sample_rate;
  stopped.pieces = std::move(pieces);
  // A writer that failed kept its closed pieces only (chunks handed to it afterwards went nowhere).
  std::uint64_t kept_ms = 0;
  for (const Piece& piece : stopped.pieces) kept_ms += piece.duration_ms;
  stopped.duration_ms = writer_failed ? kept_ms : elapsed_frames * 1000 / config.sample_rate;
  stopped.gap_ms = gap_frames * 1000 / config.sample_rate;
  stopped.mic_peak = peak_mic;
  if (has_system) stopped.system_peak = peak_system;
  stopped.error = std::move(error);
  co_return stopped;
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
