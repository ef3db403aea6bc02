/*
 * Carries mono float samples from an audio callback to a reader through a lock-free ring with one
 * producer and one consumer, and settles where a recording ends once it is stopped. Blocks arrive
 * through on_data, are scaled and mixed down to one channel, and go on through RtProducer into the
 * ring. The two ring halves share one state with two running counters: each side advances its own
 * and reads the other's to learn how much it may copy. On a stop, finish_at records the moment and
 * a provisional read limit, and end_at_stop then refines that limit and ends the producer side.
 */
#include "quon_audio_actual/rt_ring.h"

#include "quon_base/log.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

namespace quon_audio_actual::rt_ring {

namespace detail {

// Rounds the size up to a power of two, so that push and pop can turn a counter into a slot with a
// mask: 1000 becomes 1024, and 0 becomes 1. The buffer is sized from the member `capacity`, which
// must therefore be declared before `data`.
RingState::RingState(std::size_t capacity_wanted)
    : capacity(std::bit_ceil(std::max<std::size_t>(capacity_wanted, 1))), data(new float[capacity]()) {}

}  // namespace detail

std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity) {
  auto state = std::make_shared<detail::RingState>(capacity);
  return {RingProducer(state), RingConsumer(state)};
}

std::size_t RingProducer::free() const {
  const std::uint64_t written = state_->written.load(std::memory_order_relaxed);
  // Acquire pairs with the release store in pop: once the reader's new count is visible, its copy
  // out of those slots is finished and they may be overwritten.
  const std::uint64_t read = state_->read.load(std::memory_order_acquire);
  return state_->capacity - static_cast<std::size_t>(written - read);
}

std::size_t RingProducer::push(const float* samples, std::size_t count) {
  const auto role = enter_role();
  detail::RingState& ring = *state_;
  const std::uint64_t written = ring.written.load(std::memory_order_relaxed);
  // A full ring never blocks the caller: only what fits is taken, and the return value tells how
  // much that was.
  count = std::min(count, free());
  const std::size_t mask = ring.capacity - 1;
  const std::size_t start = static_cast<std::size_t>(written) & mask;
  // Splits the copy at the end of the buffer. With capacity 8, an empty ring, `written` at 14 and
  // 5 samples, `start` is 6: two samples go to slots 6 and 7, the other three to slots 0 to 2.
  const std::size_t first = std::min(count, ring.capacity - start);
  std::memcpy(ring.data.get() + start, samples, first * sizeof(float));
  std::memcpy(ring.data.get(), samples + first, (count - first) * sizeof(float));
  // Stored after both copies, with release, so a reader that sees the new count also sees the
  // samples behind it.
  ring.written.store(written + count, std::memory_order_release);
  return count;
}

std::uint64_t RingProducer::written() const {
  return state_->written.load(std::memory_order_relaxed);
}

std::uint64_t RingConsumer::taken() const {
  return state_->read.load(std::memory_order_relaxed);
}

std::size_t RingConsumer::available() const {
  const std::uint64_t written = state_->written.load(std::memory_order_acquire);
  const std::uint64_t read = state_->read.load(std::memory_order_relaxed);
  return static_cast<std::size_t>(written - read);
}

std::size_t RingConsumer::pop(float* out, std::size_t count) {
  const auto role = enter_role();
  detail::RingState& ring = *state_;
  const std::uint64_t read = ring.read.load(std::memory_order_relaxed);
  count = std::min(count, available());
  const std::size_t mask = ring.capacity - 1;
  const std::size_t start = static_cast<std::size_t>(read) & mask;
  const std::size_t first = std::min(count, ring.capacity - start);
  std::memcpy(out, ring.data.get() + start, first * sizeof(float));
  std::memcpy(out + first, ring.data.get(), (count - first) * sizeof(float));
  // Hands the slots back only after the copies; stored earlier, it would let push overwrite
  // samples still being read.
  ring.read.store(read + count, std::memory_order_release);
  return count;
}

RtProducer::RtProducer(RingProducer ring, std::size_t channels, std::shared_ptr<Shared> shared)
    : scratch_(kScratchSamples), ring_(std::move(ring)), channels_(channels), shared_(std::move(shared)) {}

namespace {

template <typename Sample>
void push_block(RtProducer& producer, std::span<const Sample> block, float scale, Captured captured) {
  const std::size_t c = producer.channels();
  // Guards the divisions by the channel count and skips a block without one whole frame. Leftover
  // samples are dropped too: 7 samples in 2 channels make 3 frames.
  if (c == 0 || block.size() < c) return;
  const std::size_t frames = block.size() / c;
  // The conversion is passed as a callback that writes `count` mono samples, starting at frame
  // `first`, so a block can be converted in pieces.
  producer.push_frames(frames, captured, [&](std::size_t first, std::size_t count, float* out) {
    const Sample* in = block.data() + first * c;
    if (c == 1) {
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]) * scale;
      return;
    }
    // Channels are averaged, not just summed, which keeps the mix within the range of its inputs:
    // 0.5 and 0.0 give 0.25.
    const float channels = static_cast<float>(c);
    for (std::size_t i = 0; i < count; ++i) {
      float sum = 0.0f;
      for (std::size_t ch = 0; ch < c; ++ch) sum += static_cast<float>(in[i * c + ch]) * scale;
      out[i] = sum / channels;
    }
  });
}

}  // namespace

void on_data(RtProducer& producer, std::span<const std::int8_t> block, Captured captured) {
  push_block(producer, block, 0.0078125f, captured);
}

void on_data(RtProducer& producer, std::span<const std::int16_t> block, Captured captured) {
  push_block(producer, block, 1.0f / 32'768.0f, captured);
}

void on_data(RtProducer& producer, std::span<const std::int32_t> block, Captured captured) {
  // A float cannot hold every 32-bit value, so the largest positive samples round up to exactly
  // 1.0.
  push_block(producer, block, 1.0f / 2'147'483'648.0f, captured);
}

void on_data(RtProducer& producer, std::span<const float> block, Captured captured) {
  push_block(producer, block, 1.0f, captured);
}

void end_producer_side(Shared& shared) {
  // Cleared before the wake, so that a reader woken by it finds the side already ended.
  shared.alive.store(false);
  shared.waker.wake();
}

namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The server hands a fragment over in one burst of blocks; once none has come for this long it is all in.
constexpr std::chrono::milliseconds kBurstOver{3};
constexpr std::chrono::milliseconds kLook{1};

}  // namespace

void finish_at(Shared& shared, std::chrono::steady_clock::time_point stop) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(stop.time_since_epoch()).count();
  std::int64_t none = 0;
  // Zero means that no stop is set, hence the floor of 1. The first stop wins: a later call
  // changes nothing.
  if (!shared.stop_ns.compare_exchange_strong(none, std::max<std::int64_t>(ns, 1),
                                              std::memory_order_acq_rel)) {
    return;
  }
  // A block that came between the stop's moment and now is still unread: it is held back too.
  if (shared.last_block_ns.load(std::memory_order_acquire) >= ns) {
    // Withholds the whole last block for now; end_at_stop can move the limit forward into it. A
    // limit already set is kept.
    std::uint64_t no_limit = kNoLimit;
    (void)shared.read_limit.compare_exchange_strong(
        no_limit, shared.written_before_last_block.load(std::memory_order_relaxed),
        std::memory_order_acq_rel);
  }
}

// Blocks the calling thread, for about `most` at the longest, until the audio around the stop has
// arrived. Without a recorded stop it ends the producer side at once.
void end_at_stop(Shared& shared, std::uint32_t rate, std::chrono::milliseconds most) {
  const std::int64_t stop = shared.stop_ns.load(std::memory_order_acquire);
  if (stop != 0) {
    const std::int64_t deadline = steady_ns() + std::chrono::nanoseconds(most).count();
    for (;;) {
      const std::int64_t last = shared.last_block_ns.load(std::memory_order_acquire);
      const std::int64_t arrived = shared.last_arrival_ns.load(std::memory_order_relaxed);
      const std::int64_t now = steady_ns();
      if (last >= stop && now - arrived >= std::chrono::nanoseconds(kBurstOver).count()) break;
      if (now >= deadline) break;
      std::this_thread::sleep_for(kLook);
    }
    const std::uint64_t held_back = shared.read_limit.load(std::memory_order_acquire);
    if (held_back != kNoLimit) {
      // The newest frame was captured at `last`: the frames after the stop's moment are the last ones, and
      // what was captured before the moment stays whatever the estimate says.
      const std::int64_t last = shared.last_block_ns.load(std::memory_order_acquire);
      const std::uint64_t written = shared.written_at_last_block.load(std::memory_order_relaxed);
      const double late_seconds = static_cast<double>(std::max<std::int64_t>(last - stop, 0)) / 1e9;
      const auto over = static_cast<std::uint64_t>(std::llround(late_seconds * static_cast<double>(rate)));
      // If the last block is 10 ms past the stop at 48000 Hz, `over` is 480: with 96000 written
      // and 95000 held back, the end is 95520. The inner min keeps the unsigned subtraction from
      // wrapping.
      const std::uint64_t end = std::max(held_back, written - std::min(written, over));
      shared.read_limit.store(end, std::memory_order_release);
    }
  }
  // Comes after the limit is stored, so the reader is not woken to the end while the provisional
  // limit still stands.
  end_producer_side(shared);
}

void on_error(Shared& shared, std::string_view error_text) {
  quon_base::log::error("quon_audio_actual::mic", "mic_stream_error", {{"error", std::string(error_text)}});
  end_producer_side(shared);
}

}  // namespace quon_audio_actual::rt_ring
