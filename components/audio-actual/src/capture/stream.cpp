/*
 * Runs a capture with a microphone and a speaker side: two supervised sources send events into one
 * bounded channel, and a joiner pairs their chunks and forwards them, with status messages, to the
 * consumer's channel. While both sources are down after audio has gone out, the joiner sends
 * silence measured by the clock, so the consumer's timeline goes on. Cancelling the token stops
 * the loops without sending what is queued, whereas a finish request lets the stream end only
 * after its remaining audio is sent. A simpler path captures one source without a supervisor and
 * pairs each chunk with silence of equal length.
 */
#include "quon_audio_actual/capture/stream.h"

#include "quon_audio_actual/capture/joiner.h"
#include "quon_base/log.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <cmath>
#include <limits>

namespace quon_audio_actual::capture::stream {

using namespace asio::experimental::awaitable_operators;
using quon_audio::SourceCommand;
using quon_audio::SourceEvent;
using quon_base::clock::Instant;
namespace channel = quon_base::channel;
namespace event = quon_audio::source_event;

namespace {

constexpr std::string_view kTarget = "quon_audio_actual::capture::stream";
constexpr std::string_view kJoinerTarget = "quon_audio_actual::capture::joiner";

// Waits for room in the capture channel; false when the capture is cancelled first or the recorder is gone.
// With room, it sends at once without racing the token: a race's losing side ends by throwing.
asio::awaitable<bool> send(const CaptureSender& capture, CaptureMessage message,
                           const quon_base::sync::CancellationToken& token) {
  if (token.is_cancelled()) co_return false;
  // The message is needed again below when the channel is full, so it is passed without a move
  // here and moved only into the waiting send.
  auto queued = capture.try_send_keep(message);
  if (queued) co_return true;
  if (queued.error() == channel::SendError::Closed) co_return false;
  auto result = co_await (capture.send(std::move(message)) || token.cancelled());
  // Index 0 means the send ended first, and its own result tells whether the message was taken;
  // index 1 means the cancellation won.
  co_return result.index() == 0 && std::get<0>(result);
}

// Turns elapsed time into whole frames, rounding down: 250 ms at 48000 Hz gives 12000, and a frame
// that has only partly elapsed is not yet due.
std::uint64_t frames_due(std::uint32_t sample_rate, quon_base::clock::Duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double due = static_cast<double>(sample_rate) * seconds;
  if (!(due > 0.0)) return 0;  // negative or NaN
  // As a double the 64-bit maximum rounds up to 2^64, so this comparison catches each value whose
  // cast below would be undefined.
  if (due >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(due);
}

// State of the joiner's single coroutine. The clock is only a reference, so whoever creates the
// loop must keep the clock alive until run() has ended.
struct JoinerLoop {
  channel::Receiver<SourceEvent> events;
  CaptureSender capture;
  quon_base::sync::CancellationToken token;
  std::size_t chunk_frames;
  std::uint32_t sample_rate;
  quon_base::clock::Clock& clock;

  joiner::Joiner joiner;
  // Time of the last paired chunk, taken before its send, so time spent waiting for room counts
  // towards a gap that follows. Empty until the first chunk, which keeps a gap from opening before
  // any audio went out.
  std::optional<Instant> last_emit;
  // Set while both sources are down, and the reason run() ticks; the first Ready event clears it.
  std::optional<GapClock> gap;

  // Both supervisors are gone (a finish has them end once their sources delivered everything up to the
  // stop): what the queues still hold goes out, paired side by side.
  asio::awaitable<void> send_remaining() {
    while (auto chunk = joiner.next_remaining()) {
      last_emit = clock.now();
      CaptureMessage message = std::move(*chunk);
      if (!co_await send(capture, std::move(message), token)) co_return;
    }
  }

  // Sends the pairs that the joiner can form now. False means the capture was cancelled or its
  // receiver is gone, and handle() passes that on so that run() ends.
  asio::awaitable<bool> drain() {
    while (auto chunk = joiner.next_pair()) {
      last_emit = clock.now();
      CaptureMessage message = std::move(*chunk);
      if (!co_await send(capture, std::move(message), token)) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> handle(SourceEvent event) {
    if (auto* chunk = std::get_if<event::Chunk>(&event)) {
      if (joiner.push(chunk->source, std::move(chunk->samples)) == joiner::Joiner::Push::DroppedOldest) {
        quon_base::log::warn(kJoinerTarget, chunk->source == SourceKind::Mic ? "mic_queue_overflow"
                                                                             : "speaker_queue_overflow");
      }
      const bool go_on = co_await drain();
      co_return go_on;
    }
    if (auto* opened = std::get_if<event::Opened>(&event)) {
      joiner.opened(opened->source);
      co_return true;
    }
    if (auto* ready = std::get_if<event::Ready>(&event)) {
      // The first source to come back closes the gap. The silence still owed goes out before the
      // ready message, so the consumer gets it ahead of the new audio. The copy carries the count
      // already emitted, so no silence is sent twice.
      if (gap) {
        GapClock owed = *gap;
        gap.reset();
        if (!co_await fill_gap(owed, capture, token, sample_rate, chunk_frames, clock)) co_return false;
      }
      joiner.set_active(ready->source, true);
      CaptureMessage message = quon_audio::SourceReady{ready->source, std::move(ready->device)};
      if (!co_await send(capture, std::move(message), token)) co_return false;
      const bool go_on = co_await drain();
      co_return go_on;
    }
    auto& failed = std::get<event::Failed>(event);
    // Marked inactive before the check below, which has to see both sources as they stand after
    // this failure.
    joiner.set_active(failed.source, false);
    joiner.clear(failed.source);
    // A gap opens only when both sources are down and audio has gone out before; one already open
    // keeps its start. It counts from the last chunk, not from the failure: with a chunk at 10.0 s
    // and the failure at 10.5 s, 24000 frames are already due at 48000 Hz.
    if (!joiner.active(SourceKind::Mic) && !joiner.active(SourceKind::Speaker) && !gap && last_emit) {
      gap = GapClock{*last_emit, 0};
    }
    CaptureMessage message = quon_audio::SourceFailed{failed.source, std::move(failed.error)};
    if (!co_await send(capture, std::move(message), token)) co_return false;
    const bool go_on = co_await drain();
    co_return go_on;
  }

  asio::awaitable<void> run() {
    // The duration of one chunk: 480 frames at 48000 Hz make a tick of 10 ms.
    const auto period = std::chrono::duration_cast<quon_base::clock::Duration>(
        std::chrono::duration<double>(static_cast<double>(chunk_frames) / static_cast<double>(sample_rate)));
    quon_base::clock::Interval tick(clock, period);
    auto wake = std::make_shared<quon_base::sync::Notify>();
    // Both are attached to the signal before the loop starts: what came earlier is found by the
    // first check, and what comes later raises the signal.
    token.wake_on_cancel(wake);
    events.set_waker(wake);
    for (;;) {
      std::optional<SourceEvent> event;
      if (gap) {
        // Only an open gap needs the timer, so only here are three waits raced. The result's index
        // follows their order: 0 for cancelled, 1 for a tick, 2 for an event, which is empty once
        // the channel has closed.
        auto woke = co_await (token.cancelled() || tick.tick() || events.receive());
        if (woke.index() == 0) co_return;
        if (woke.index() == 1) {
          if (!co_await fill_gap(*gap, capture, token, sample_rate, chunk_frames, clock)) co_return;
          continue;
        }
        event = std::get<2>(std::move(woke));
      } else {
        // The token and the events wake one signal: nothing is raced while the sources deliver.
        if (token.is_cancelled()) co_return;
        auto next = events.try_receive();
        // Empty means that senders remain, so the loop waits and looks again. Any other error
        // leaves the event unset, which the check below takes as the end.
        if (!next && next.error() == channel::RecvError::Empty) {
          co_await wake->wait();
          continue;
        }
        if (next) event = std::move(*next);
      }
      if (!event) {  // both supervisors are gone
        // Both sources were down: the gap's silence reaches the end, not only the last tick before it (a
        // finish ends a supervisor whose source is down at once).
        if (gap && !co_await fill_gap(*gap, capture, token, sample_rate, chunk_frames, clock)) co_return;
        co_await send_remaining();
        co_return;
      }
      if (!co_await handle(std::move(*event))) co_return;
    }
  }
};

// The parameters are taken by value so that they live in the coroutine frame; the shared clock
// stays alive there for as long as the loop refers to it.
asio::awaitable<void> run_joiner(channel::Receiver<SourceEvent> events, CaptureSender capture,
                                 quon_base::sync::CancellationToken token, std::size_t chunk_frames,
                                 std::uint32_t sample_rate, std::shared_ptr<quon_base::clock::Clock> clock) {
  JoinerLoop loop{
      std::move(events), std::move(capture), std::move(token), chunk_frames, sample_rate, *clock, {}, {}, {}};
  co_await loop.run();
}

}  // namespace

std::pair<CaptureSender, CaptureReceiver> capture_channel(std::size_t capacity) {
  return channel::bounded<CaptureMessage>(capacity);
}

// Brings the silence sent up to what the clock says is due since the gap began. With 48000 Hz,
// 480-frame chunks and 25 ms elapsed, 1200 frames are due and go out as 480, 480 and 240; at 35 ms
// the next call sends another 480. The chunk size must be above zero, because empty chunks would
// never bring the count up to the due value.
asio::awaitable<bool> fill_gap(GapClock& gap, const CaptureSender& capture,
                               const quon_base::sync::CancellationToken& token, std::uint32_t sample_rate,
                               std::size_t chunk_frames, quon_base::clock::Clock& clock) {
  // What is due now, read once: a fill that chased the clock while it sends could run for ever where a
  // send takes longer than the silence it carries. The next tick sends what came due meanwhile.
  const std::uint64_t due = frames_due(sample_rate, clock.now() - gap.start);
  while (gap.emitted < due) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(due - gap.emitted, chunk_frames));
    // One read-only buffer serves both sides of the chunk.
    auto silence = std::make_shared<const std::vector<float>>(n, 0.0f);
    CaptureMessage message = quon_audio::Chunk{true, silence, silence, 0};
    if (!co_await send(capture, std::move(message), token)) co_return false;
    // Counted only after a successful send, so the count covers just the frames that were
    // accepted.
    gap.emitted += n;
  }
  co_return true;
}

// Owns the whole two-sided capture and completes when both supervisors and the joiner have. Only
// the microphone is given the configured device; the speaker starts with none requested.
asio::awaitable<void> run(std::optional<std::string> device, std::size_t chunk_frames,
                          std::uint32_t sample_rate, channel::Receiver<SourceCommand> mic_commands,
                          channel::Receiver<SourceCommand> speaker_commands,
                          quon_base::sync::CancellationToken token, CaptureSender capture,
                          recovery::OpenFunction mic_open, recovery::OpenFunction speaker_open,
                          recovery::Environment environment, std::shared_ptr<const recovery::Finish> finish) {
  auto [events_tx, events_rx] = channel::bounded<SourceEvent>(kInternalChannelCapacity);
  auto mic_opener = std::make_shared<const recovery::SourceOpener>(
      recovery::SourceOpener{chunk_frames, sample_rate, std::move(mic_open)});
  auto speaker_opener = std::make_shared<const recovery::SourceOpener>(
      recovery::SourceOpener{chunk_frames, sample_rate, std::move(speaker_open)});
  auto clock = environment.clock;
  auto mic_changes = std::make_shared<recovery::DeviceChanges>();
  auto speaker_changes = std::make_shared<recovery::DeviceChanges>();
  // Held until both supervisors and the joiner have finished.
  std::unique_ptr<recovery::DeviceWatch> watch;
  // The callback shares ownership of both change objects and reports each change to both sides,
  // since it does not say which side is affected.
  if (environment.watch_devices) {
    watch = environment.watch_devices([mic_changes, speaker_changes] {
      mic_changes->changed();
      speaker_changes->changed();
    });
  }
  // Each supervisor sends on a sender of its own.
  auto mic_events = events_tx;
  // Both event senders are moved into the supervisors and none stays usable here. The channel
  // therefore closes when the supervisors end, which is how the joiner learns to send the rest and
  // stop.
  co_await (recovery::supervise(SourceKind::Mic, std::move(mic_opener), std::move(device),
                                std::move(mic_commands), std::move(mic_events), token, environment,
                                mic_changes, finish) &&
            recovery::supervise(SourceKind::Speaker, std::move(speaker_opener), std::nullopt,
                                std::move(speaker_commands), std::move(events_tx), token, environment,
                                speaker_changes, finish) &&
            run_joiner(std::move(events_rx), std::move(capture), token, chunk_frames, sample_rate, clock));
}

CaptureHandle start(quon_base::runtime::Executor executor, const CaptureConfig& config,
                    recovery::OpenFunction mic_open, recovery::OpenFunction speaker_open,
                    recovery::Environment environment) {
  quon_base::sync::CancellationToken token;
  auto [capture_tx, capture_rx] = capture_channel(kCaptureChannelCapacity);
  auto [mic_tx, mic_rx] = channel::unbounded<SourceCommand>();
  auto [speaker_tx, speaker_rx] = channel::unbounded<SourceCommand>();
  if (config.echo_cancellation) quon_base::log::warn(kTarget, "aec_requested_but_not_ported");
  auto finish = std::make_shared<recovery::Finish>();

  auto task =
      quon_base::runtime::spawn(executor,
                                run(config.device, config.chunk_frames, config.sample_rate, std::move(mic_rx),
                                    std::move(speaker_rx), token, std::move(capture_tx), std::move(mic_open),
                                    std::move(speaker_open), std::move(environment), finish),
                                "capture");

  // Copied before the device callback below takes the original by move; both callbacks feed the
  // speaker's command queue.
  auto restart_tx = speaker_tx;
  // A device change reaches both sides, but the caller's force flag applies to the microphone
  // alone. The second callback forces the speaker with no device named. The queues are unbounded,
  // so a full queue cannot lose a command, and the results are ignored.
  CaptureHandle handle{
      quon_audio::CaptureMessages(std::move(capture_rx), token, std::move(task)),
      [mic_tx = std::move(mic_tx), speaker_tx = std::move(speaker_tx)](std::optional<std::string> device,
                                                                       bool force) {
        (void)mic_tx.try_send(SourceCommand{device, force});
        (void)speaker_tx.try_send(SourceCommand{std::move(device), false});
      },
      [restart_tx = std::move(restart_tx)] {
        (void)restart_tx.try_send(SourceCommand{std::nullopt, true});
      },
  };
  // The request goes to the same object that both supervisors hold, so the stop reaches them
  // without cancelling the token.
  handle.messages.set_finisher([finish] { finish->request(); });
  return handle;
}

// Opens, starts and wraps the microphone on the caller's side before any task is spawned, so a
// failure comes back as the return value rather than as a message. Only the start step passes on
// its own error; the other two report a general kind.
std::expected<CaptureHandle, CaptureError> start_mic_only(quon_base::runtime::Executor executor,
                                                          const CaptureConfig& config, MicSteps& mic) {
  auto input = mic.init_input(config.device, {});
  if (!input) return std::unexpected(CaptureError(CaptureError::Kind::MicOpenFailed));
  auto running = mic.start_stream(std::move(*input));
  if (!running) return std::unexpected(std::move(running.error()));
  // The chunk size is the fixed one of this path, not the configured chunk_frames; the sample rate
  // does follow the configuration.
  auto stream = mic.build_source_stream(std::move(*running), config.sample_rate, kMicOnlyChunkFrames);
  if (!stream) return std::unexpected(CaptureError(CaptureError::Kind::MicStreamSetupFailed));

  quon_base::sync::CancellationToken token;
  auto finish = std::make_shared<recovery::Finish>();
  auto [capture_tx, capture_rx] = capture_channel(kCaptureChannelCapacity);
  auto task = quon_base::runtime::spawn(
      executor, run_mic_only(std::move(*stream), std::move(capture_tx), token, SourceKind::Mic, finish),
      "capture-mic-only");
  CaptureHandle handle = mic_only_handle(std::move(capture_rx), std::move(token), std::move(task));
  handle.messages.set_finisher([finish] { finish->request(); });
  return handle;
}

// Forwards one stream until it ends, fails, or the capture is cancelled. Without a finish object,
// the orderly stop is not available.
asio::awaitable<void> run_mic_only(std::unique_ptr<async_ring::SourceStream> stream, CaptureSender capture,
                                   quon_base::sync::CancellationToken token, SourceKind source,
                                   std::shared_ptr<const recovery::Finish> finish) {
  // The tokens and the stream wake one signal: nothing is raced while the microphone delivers.
  auto waker = std::make_shared<quon_base::sync::Notify>();
  token.wake_on_cancel(waker);
  if (finish) finish->asked().wake_on_cancel(waker);
  bool finishing = false;
  for (;;) {
    if (token.is_cancelled()) co_return;
    // The flag makes the stream hear of the stop only once. The loop then goes on reading until
    // the stream reports its end.
    if (finish && finish->requested() && !finishing) {
      finishing = true;
      stream->finish(finish->at());
    }
    std::optional<async_ring::Item> ready = async_ring::ready_item(stream->next_chunk(waker));
    if (!ready) {
      co_await stream->wait_for_more(waker);
      continue;
    }
    async_ring::Item item = std::move(*ready);
    // The end of the stream is expected only after a finish; otherwise the consumer is told with a
    // fatal message before the channel closes.
    if (item.index() == 2) {
      if (finishing) co_return;  // everything captured has been sent: the channel closes
      CaptureMessage message = quon_audio::Fatal{CaptureError::stream_ended(source)};
      co_await send(capture, std::move(message), token);
      co_return;
    }
    if (item.index() == 1) {
      CaptureMessage message = quon_audio::Fatal{CaptureError::resample_failed(source)};
      co_await send(capture, std::move(message), token);
      co_return;
    }
    auto samples = std::make_shared<const std::vector<float>>(std::get<0>(std::move(item)));
    // Same length as the samples, so both sides of the chunk cover the same stretch of time.
    auto silence = std::make_shared<const std::vector<float>>(samples->size(), 0.0f);
    quon_audio::Chunk chunk{false, samples, silence, 0};
    // The chunk is built as for a microphone; for a speaker source the samples and the silence
    // trade places.
    if (source == SourceKind::Speaker) std::swap(chunk.mic, chunk.system);
    CaptureMessage message = std::move(chunk);
    if (!co_await send(capture, std::move(message), token)) co_return;
  }
}

// Both control callbacks stay null, as this path has no supervisor to take device or restart
// commands.
CaptureHandle mic_only_handle(CaptureReceiver receiver, quon_base::sync::CancellationToken token,
                              quon_base::runtime::TaskHandle task) {
  return CaptureHandle{quon_audio::CaptureMessages(std::move(receiver), std::move(token), std::move(task)),
                       nullptr, nullptr};
}

}  // namespace quon_audio_actual::capture::stream
