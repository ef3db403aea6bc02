// The real-time side of a capture source: a lock-free single-producer single-consumer ring of mono float
// samples, and the producer that turns blocks of interleaved device samples into mono and pushes them.
//
// Guarantees: capacity 65,536 samples, fixed at creation, the only allocation (besides the producer's
// 8,192-sample scratch, also made once). Exactly one thread pushes and one task reads. Pushing never
// allocates, locks, waits or wakes anyone: samples that find no room are counted in `dropped` and reported
// by the consumer, and the consumer drains the ring on a short timer of its own (async_ring::kDrainPeriod),
// since waking a task means taking a lock and posting to its executor. Only the end of the producer side
// (not a real-time path) wakes the consumer. Where quon_base/thread_role.h checks roles, a push or pop while
// another thread pushes or pops reports the broken role.
#pragma once

#include "quon_base/sync.h"
#include "quon_base/thread_role.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_audio_actual::rt_ring {

constexpr std::size_t kRingCapacity = 65'536;
constexpr std::size_t kScratchSamples = 8'192;

namespace detail {
struct RingState {
  explicit RingState(std::size_t capacity);
  std::size_t capacity;  // a power of two
  std::unique_ptr<float[]> data;
  alignas(64) std::atomic<std::uint64_t> written{0};
  alignas(64) std::atomic<std::uint64_t> read{0};
  quon_base::thread_role::Exclusive producer_role{"the ring's producer"};
  quon_base::thread_role::Exclusive consumer_role{"the ring's consumer"};
};
}  // namespace detail

class RingProducer {
 public:
  RingProducer() = default;
  // Free space now.
  std::size_t free() const;
  // Pushes up to `count` samples (as many as fit) and publishes them; answers how many.
  std::size_t push(const float* samples, std::size_t count);
  // Samples pushed since the ring was made.
  std::uint64_t written() const;
  // Plays the producer's role until the scope ends, as every push does while it runs.
  [[nodiscard]] quon_base::thread_role::Exclusive::Scope enter_role() {
    return state_->producer_role.enter();
  }

 private:
  friend std::pair<RingProducer, class RingConsumer> make_ring(std::size_t);
  explicit RingProducer(std::shared_ptr<detail::RingState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::RingState> state_;
};

class RingConsumer {
 public:
  RingConsumer() = default;
  std::size_t available() const;
  // Samples read since the ring was made.
  std::uint64_t taken() const;
  // Copies up to `count` samples in ring order into `out` and publishes the new read position.
  std::size_t pop(float* out, std::size_t count);
  // Plays the consumer's role until the scope ends, as every pop does while it runs.
  [[nodiscard]] quon_base::thread_role::Exclusive::Scope enter_role() {
    return state_->consumer_role.enter();
  }

 private:
  friend std::pair<RingProducer, RingConsumer> make_ring(std::size_t);
  explicit RingConsumer(std::shared_ptr<detail::RingState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::RingState> state_;
};

// An empty ring split into its two halves. The capacity is rounded up to a power of two.
std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity = kRingCapacity);

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// Held by both sides of one source.
struct Shared {
  quon_base::sync::AtomicWaker waker;     // the consumer task's waker, woken at the end only
  std::atomic<bool> alive{true};          // false once the producer side has ended for good
  std::atomic<std::uint64_t> dropped{0};  // samples that found no room since the consumer last looked

  // For a finishing source (see finish_at and end_at_stop), on the steady clock: when the newest frame of
  // the latest block was captured, and when that block arrived; the ring's written count before and after
  // it; the stop's moment (0: none); the ring position the consumer reads up to and no further.
  std::atomic<std::int64_t> last_block_ns{0};
  std::atomic<std::int64_t> last_arrival_ns{0};
  std::atomic<std::uint64_t> written_before_last_block{0};
  std::atomic<std::uint64_t> written_at_last_block{0};
  std::atomic<std::int64_t> stop_ns{0};
  std::atomic<std::uint64_t> read_limit{kNoLimit};
};

// The producer half with its conversion scratch; owned by the device's data callback.
class RtProducer {
 public:
  RtProducer(RingProducer ring, std::size_t channels, std::shared_ptr<Shared> shared);

  // Pushes up to `frames` mono samples made by `convert(first_frame, count, out)` into the ring, in steps
  // of at most the scratch length; frames without room are counted as dropped. The newest of them was
  // captured at `captured`.
  template <typename Convert>
  void push_frames(std::size_t frames, std::chrono::steady_clock::time_point captured, Convert&& convert);

  std::size_t channels() const { return channels_; }

 private:
  std::vector<float> scratch_;
  RingProducer ring_;
  std::size_t channels_;
  std::shared_ptr<Shared> shared_;
};

// The data callbacks, one per device sample format: a block of interleaved samples becomes mono samples
// (each sample scaled into [-1, 1), the channels of a frame averaged; floats are taken as they are). The
// block's newest frame was captured at `captured` (when not given: now, as it arrives).
using Captured = std::chrono::steady_clock::time_point;
void on_data(RtProducer& producer, std::span<const std::int8_t> block,
             Captured captured = std::chrono::steady_clock::now());
void on_data(RtProducer& producer, std::span<const std::int16_t> block,
             Captured captured = std::chrono::steady_clock::now());
void on_data(RtProducer& producer, std::span<const std::int32_t> block,
             Captured captured = std::chrono::steady_clock::now());
void on_data(RtProducer& producer, std::span<const float> block,
             Captured captured = std::chrono::steady_clock::now());

// Ends the producer side for good and wakes the consumer whether or not it waits, so it sees the end.
void end_producer_side(Shared& shared);

// Marks the moment a finishing source stops at (on the steady clock, as the device layer's callbacks run);
// called on the consumer's side before it reads again. The first block captured past that moment (or the
// latest, when it came before the call) is held back from the consumer until end_at_stop has cut it.
void finish_at(Shared& shared, std::chrono::steady_clock::time_point stop);

// The end of a finishing source, run by the thread that owns it once finish_at was called: waits (at most
// `most`) for a block captured up to the stop's moment or past it, however late the server hands it over,
// and for the rest of the server's burst; cuts the ring at the frame that matches the moment (counted back
// from the newest frame of the latest block and its capture, `rate` frames a second); then ends the
// producer side. Without such a block it ends with what came before.
void end_at_stop(Shared& shared, std::uint32_t rate, std::chrono::milliseconds most);

// The error callback of a device stream: logs ERROR "mic_stream_error", ends the producer side and wakes the
// consumer whether or not it waits.
void on_error(Shared& shared, std::string_view error_text);

// ---- template definition

template <typename Convert>
void RtProducer::push_frames(std::size_t frames, std::chrono::steady_clock::time_point captured,
                             Convert&& convert) {
  if (scratch_.empty()) return;
  // Each block's capture and arrival are noted (reading the clock takes no lock and never waits), so that a
  // stop can be placed among the frames; the first block captured past a stop's moment is held back until
  // its owner cut it.
  const std::uint64_t before = ring_.written();
  const std::int64_t arrived = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
  const std::int64_t captured_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(captured.time_since_epoch()).count();
  const std::int64_t stop = shared_->stop_ns.load(std::memory_order_acquire);
  if (stop != 0 && captured_ns >= stop) {
    std::uint64_t none = kNoLimit;
    (void)shared_->read_limit.compare_exchange_strong(none, before, std::memory_order_acq_rel);
  }
  std::uint64_t dropped = 0;
  std::size_t frame = 0;
  while (frame < frames) {
    const std::size_t take = std::min(frames - frame, scratch_.size());
    const std::size_t room = ring_.free();
    if (room == 0) {
      dropped += frames - frame;
      break;
    }
    const std::size_t k = std::min(take, room);
    convert(frame, k, scratch_.data());
    const std::size_t now = ring_.push(scratch_.data(), k);
    dropped += take - now;
    frame += take;
  }
  if (dropped != 0) shared_->dropped.fetch_add(dropped, std::memory_order_relaxed);
  shared_->written_before_last_block.store(before, std::memory_order_relaxed);
  shared_->written_at_last_block.store(ring_.written(), std::memory_order_relaxed);
  shared_->last_arrival_ns.store(arrived, std::memory_order_relaxed);
  shared_->last_block_ns.store(captured_ns, std::memory_order_release);
}

}  // namespace quon_audio_actual::rt_ring
