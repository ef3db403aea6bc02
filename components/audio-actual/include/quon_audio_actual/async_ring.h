// The asynchronous side of a capture source: the AsyncRing drains the source's ring, brings the samples to
// the capture rate through a ResampleStage and yields chunks of a fixed length. It is the source stream that
// an opener returns and that the capture stream polls.
//
// Guarantees: chunks are mono samples at the target rate, in order, without gaps or overlaps; a chunk holds
// exactly chunk_frames samples except the last one before a source-rate change and the last one before the
// end; no chunk is empty. The end comes only after the producer side has ended and every sample in the ring
// and in the stage has been delivered, and is answered again on every later call. Pending always leaves the
// caller's waker registered; it is woken by the end, not by new samples (see wait_for_more). Lost samples are
// reported as a warning: the first drops at once, later ones at most once a second, and nothing without new
// drops.
#pragma once

#include "quon_audio_actual/rt_ring.h"
#include "quon_base/clock.h"
#include "quon_base/sync.h"
#include "quon_resampler/driver.h"

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace quon_audio_actual::async_ring {

using quon_resampler::driver::ResampleError;
using quon_resampler::driver::ResampleStage;

constexpr std::size_t kReadBufferSamples = 256;
// How often a task waiting on an AsyncRing looks at its ring again: the real-time producer wakes nobody
// for new samples. The capture's fragment period (100 ms): looking more often finds nothing new, and a
// chunk waits at most one period more, far inside the ring's 1.3 s.
constexpr std::chrono::milliseconds kDrainPeriod{100};

struct StreamEnd {};
struct StreamPending {};

// One answer of a source stream: a chunk, the converter's error, the end, or pending.
using Poll = std::variant<std::vector<float>, ResampleError, StreamEnd, StreamPending>;
// One item of a source stream once it is ready.
using Item = std::variant<std::vector<float>, ResampleError, StreamEnd>;

// The type-erased source stream a SourceOpener returns. Polled by one task at a time; never blocks.
class SourceStream {
 public:
  virtual ~SourceStream() = default;
  // The next item, or pending with `waker` registered to be notified when there may be one.
  virtual Poll next_chunk(const std::shared_ptr<quon_base::sync::Notify>& waker) = 0;
  // After a pending answer: waits until there may be an item. The default waits for `waker`.
  virtual asio::awaitable<void> wait_for_more(const std::shared_ptr<quon_base::sync::Notify>& waker);
  // After a pending answer, for a task that waits for `waker` itself: how soon to ask again even when
  // nothing woke it (none: the waker alone is enough).
  virtual std::optional<quon_base::clock::Duration> look_again_after() const { return std::nullopt; }
  // Asks the source to end at `stop` (the moment a recording's stop was asked, on the steady clock) once
  // what it captured up to then is in: the end then follows the last of it.
  virtual void finish(std::chrono::steady_clock::time_point stop) { (void)stop; }
};

// The item a poll answered, or nullopt when it is pending.
std::optional<Item> ready_item(Poll poll);

// Awaits the next item of `stream`, parking (wait_for_more) while it is pending. Cancel-safe.
asio::awaitable<Item> next_item(SourceStream& stream, std::shared_ptr<quon_base::sync::Notify> waker);

// Something a source stream owns and drops with it (the capture thread's stop handle, the loopback thread).
class SourceHandle {
 public:
  virtual ~SourceHandle() = default;
  // Asks the source to end its producer side at `stop`, once what it captured up to then is in the ring.
  virtual void finish(std::chrono::steady_clock::time_point stop) { (void)stop; }
};

// The microphone's fixed device rate, or system audio's shared cell that its thread updates.
using RateSource = std::variant<std::uint32_t, std::shared_ptr<std::atomic<std::uint32_t>>>;

// Receives the dropped-samples warning: the counter name ("mic_samples_dropped" or "samples_dropped") and
// the total. The default logs WARN with target quon_audio_actual::async_ring and the field `dropped`.
using DropReport = std::function<void(std::string_view counter_name, std::uint64_t total)>;
void log_drop_report(std::string_view counter_name, std::uint64_t total);

struct AsyncRingParts {
  rt_ring::RingConsumer consumer;
  std::string_view counter_name;  // static text
  std::shared_ptr<rt_ring::Shared> shared;
  RateSource rate;
  std::size_t chunk_frames = 4'800;
  std::uint32_t target_rate = 48'000;
  std::uint32_t initial_rate = 48'000;
  ResampleStage stage;
  std::unique_ptr<SourceHandle> handle;  // dropped with the stream
  std::shared_ptr<quon_base::clock::Clock> clock = quon_base::clock::steady();
  DropReport report = log_drop_report;
};

class AsyncRing final : public SourceStream {
 public:
  enum class Ring { Data, Ended, Pending };

  explicit AsyncRing(AsyncRingParts parts);
  ~AsyncRing() override;

  Poll next_chunk(const std::shared_ptr<quon_base::sync::Notify>& waker) override;
  // Waits for the waker (the end) or kDrainPeriod on the ring's clock, whichever comes first, without
  // racing the two.
  asio::awaitable<void> wait_for_more(const std::shared_ptr<quon_base::sync::Notify>& waker) override;
  std::optional<quon_base::clock::Duration> look_again_after() const override { return kDrainPeriod; }
  void finish(std::chrono::steady_clock::time_point stop) override {
    if (handle_) handle_->finish(stop);
  }

  // One look at the ring: reports drops, then reads into the read buffer.
  Ring poll_next(const std::shared_ptr<quon_base::sync::Notify>& waker);
  // Copies up to 256 samples from the ring into the read buffer; answers how many.
  std::size_t read();

 private:
  std::uint32_t current_source_rate() const;
  void report_drops();
  std::optional<ResampleError> finish_stage();
  // A chunk the stage handed out, counted; at the end cut to what the converted samples make (the stage
  // completes its last input with zeros, whose output is no captured sound).
  std::optional<std::vector<float>> counted(std::vector<float> chunk);

  std::unique_ptr<SourceHandle> handle_;
  rt_ring::RingConsumer consumer_;
  std::string_view counter_name_;
  std::shared_ptr<rt_ring::Shared> shared_;
  RateSource rate_;
  std::size_t chunk_frames_;
  std::uint32_t target_rate_;
  std::uint32_t current_rate_;
  ResampleStage stage_;
  std::shared_ptr<quon_base::clock::Clock> clock_;
  DropReport report_;

  std::array<float, kReadBufferSamples> read_buffer_{};
  std::size_t filled_ = 0;
  std::size_t consumed_ = 0;
  std::uint32_t batch_rate_ = 0;  // the source rate when the read buffer was filled
  std::uint64_t stage_in_ = 0;    // samples into the stage since it was built for the current rate
  std::uint64_t stage_out_ = 0;   // and out of it
  std::uint64_t dropped_total_ = 0;
  std::optional<quon_base::clock::Instant> last_report_;
  std::optional<std::pair<float, std::uint32_t>> pending_;
  bool ended_ = false;
};

}  // namespace quon_audio_actual::async_ring
