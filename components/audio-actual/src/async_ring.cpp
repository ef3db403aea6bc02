/*
 * Turns the samples a producer leaves in a ring into chunks at the target rate, for a task that
 * polls. next_chunk drives it all: it takes a finished chunk from the stage, else lets the stage
 * work on queued input, else refills read_buffer_ through poll_next and feeds the stage sample by
 * sample. The producer's side is seen through shared_: its drop counter, read limit, alive flag
 * and waker. A pending answer promises no wake-up for new samples, so a caller waits through
 * wait_for_more, as next_item does, or looks again by itself.
 */
#include "quon_audio_actual/async_ring.h"

#include "quon_base/log.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace quon_audio_actual::async_ring {

// Poll and Item share their first three alternatives by index: 0 a chunk, 1 an error, 2 the end.
// Index 3, pending, becomes nullopt, which tells the caller to wait.
std::optional<Item> ready_item(Poll poll) {
  switch (poll.index()) {
    case 0:
      return Item(std::in_place_index<0>, std::get<0>(std::move(poll)));
    case 1:
      return Item(std::in_place_index<1>, std::get<1>(std::move(poll)));
    case 2:
      return Item(std::in_place_index<2>);
    default:
      return std::nullopt;
  }
}

// Enough only for a stream that notifies the waker for new data; AsyncRing does not, so its own
// version adds an alarm.
asio::awaitable<void> SourceStream::wait_for_more(const std::shared_ptr<quon_base::sync::Notify>& waker) {
  co_await waker->wait();
}

asio::awaitable<Item> next_item(SourceStream& stream, std::shared_ptr<quon_base::sync::Notify> waker) {
  for (;;) {
    if (auto item = ready_item(stream.next_chunk(waker))) co_return std::move(*item);
    co_await stream.wait_for_more(waker);
  }
}

void log_drop_report(std::string_view counter_name, std::uint64_t total) {
  quon_base::log::warn("quon_audio_actual::async_ring", counter_name, {{"dropped", std::to_string(total)}});
}

// The stage handed in must already be set up for initial_rate: next_chunk switches it only when a
// batch arrives at a rate other than current_rate_.
AsyncRing::AsyncRing(AsyncRingParts parts)
    : handle_(std::move(parts.handle)),
      consumer_(std::move(parts.consumer)),
      counter_name_(parts.counter_name),
      shared_(std::move(parts.shared)),
      rate_(std::move(parts.rate)),
      chunk_frames_(parts.chunk_frames),
      target_rate_(parts.target_rate),
      current_rate_(parts.initial_rate),
      stage_(std::move(parts.stage)),
      clock_(std::move(parts.clock)),
      report_(std::move(parts.report)) {}

// The consumer half goes first (members are destroyed in reverse order), then the source's handle stops it.
AsyncRing::~AsyncRing() = default;

std::uint32_t AsyncRing::current_source_rate() const {
  if (const auto* fixed = std::get_if<std::uint32_t>(&rate_)) return *fixed;
  return std::get<1>(rate_)->load(std::memory_order_acquire);
}

// The exchange empties the shared counter in one step, so a drop counted meanwhile is left for the
// next call. Reports are at least a second apart: 3 drops at 0.4 s and 4 at 1.1 s after a report
// make one report of 7.
void AsyncRing::report_drops() {
  const std::uint64_t fresh = shared_->dropped.exchange(0, std::memory_order_acq_rel);
  if (fresh == 0) return;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  dropped_total_ = fresh > max - dropped_total_ ? max : dropped_total_ + fresh;
  const quon_base::clock::Instant now = clock_->now();
  if (last_report_ && (now < *last_report_ || now - *last_report_ < std::chrono::seconds(1))) return;
  report_(counter_name_, dropped_total_);
  dropped_total_ = 0;
  last_report_ = now;
}

// Overwrites read_buffer_, so next_chunk gets here only once consumed_ has reached filled_.
std::size_t AsyncRing::read() {
  // What the ring holds is looked at before its limit: a limit set meanwhile is then seen too.
  std::size_t want = std::min(consumer_.available(), read_buffer_.size());
  const std::uint64_t limit = shared_->read_limit.load(std::memory_order_acquire);
  if (limit != rt_ring::kNoLimit) {
    const std::uint64_t taken = consumer_.taken();
    // With a limit of 1,000, 990 taken and 64 available, 10 are read; from then on the answer is 0
    // even if the ring holds more. Comparing first keeps the unsigned subtraction from wrapping.
    want = limit > taken ? static_cast<std::size_t>(std::min<std::uint64_t>(want, limit - taken)) : 0;
  }
  if (want == 0) return 0;
  const std::size_t count = consumer_.pop(read_buffer_.data(), want);
  if (count > 0) {
    filled_ = count;
    consumed_ = 0;
  }
  return count;
}

asio::awaitable<void> AsyncRing::wait_for_more(const std::shared_ptr<quon_base::sync::Notify>& waker) {
  // The next look is an alarm on the waker the end wakes too: one wait, nothing raced, so nothing ends by
  // throwing. The alarm lives only as long as the wait, on the waiting task's executor: a ring may outlive
  // the run time that last waited on it.
  auto alarm = clock_->alarm(co_await asio::this_coro::executor, waker);
  alarm->arm(clock_->now() + kDrainPeriod);
  co_await waker->wait();
}

AsyncRing::Ring AsyncRing::poll_next(const std::shared_ptr<quon_base::sync::Notify>& waker) {
  report_drops();
  if (read() > 0) return Ring::Data;
  if (!shared_->alive.load(std::memory_order_acquire)) return Ring::Ended;
  // Park, then look once more: an end between the first look and the registration is either seen now or
  // wakes the waker. New samples wake nobody: see wait_for_more.
  shared_->waker.register_waker(waker);
  if (read() > 0) return Ring::Data;
  if (!shared_->alive.load(std::memory_order_acquire)) return Ring::Ended;
  return Ring::Pending;
}

std::optional<ResampleError> AsyncRing::finish_stage() {
  auto drained = stage_.drain();
  if (!drained) return drained.error();
  return std::nullopt;
}

// Once the source has ended, cuts the resampler's output to what the input accounts for: 441
// frames in at 44,100 Hz allow 160 out at 16,000 Hz, so with 150 already out a chunk of 20 keeps
// 10. Answers nullopt when nothing is left to keep.
std::optional<std::vector<float>> AsyncRing::counted(std::vector<float> chunk) {
  if (ended_ && stage_.is_resampling()) {
    const double made = std::ceil(static_cast<double>(stage_in_) * static_cast<double>(target_rate_) /
                                  static_cast<double>(current_rate_));
    const auto allowed = static_cast<std::uint64_t>(made);
    const std::uint64_t room = allowed > stage_out_ ? allowed - stage_out_ : 0;
    if (chunk.size() > room) chunk.resize(static_cast<std::size_t>(room));
    if (chunk.empty()) return std::nullopt;
  }
  stage_out_ += chunk.size();
  return chunk;
}

Poll AsyncRing::next_chunk(const std::shared_ptr<quon_base::sync::Notify>& waker) {
  for (;;) {
    if (pending_) {
      // Copied before the reset, because the sample is put back below if the old rate's output is
      // not all out yet.
      const auto [sample, rate] = *pending_;
      pending_.reset();
      auto drained = stage_.drain();
      if (!drained) return Poll(std::in_place_index<1>, drained.error());
      if (*drained) {
        auto switched = stage_.switch_rate(rate, target_rate_, chunk_frames_);
        if (!switched) return Poll(std::in_place_index<1>, switched.error());
        current_rate_ = rate;
        // The counts start afresh with each rate, since counted() works with current_rate_ alone;
        // the 1 is the parked sample pushed below.
        stage_in_ = 1;
        stage_out_ = 0;
        stage_.push_sample(sample);
        continue;
      }
      // The old rate's remainder goes out first, as a short chunk if need be, and the sample stays
      // parked for the next call. A drain() that answers false must leave something to take, as
      // the chunk is used unchecked.
      auto chunk = stage_.take_chunk(true);
      pending_.emplace(sample, rate);
      stage_out_ += chunk->size();
      return Poll(std::in_place_index<0>, std::move(*chunk));
    }

    if (auto chunk = stage_.take_chunk(ended_)) {
      if (auto kept = counted(std::move(*chunk))) return Poll(std::in_place_index<0>, std::move(*kept));
      // The allowance is spent: the rest of the stage is thrown away so that the next round
      // reaches the end.
      while (stage_.take_chunk(true)) {
      }
      continue;
    }
    if (ended_) return Poll(std::in_place_index<2>);
    if (stage_.is_resampling()) {
      auto produced = stage_.process_queued();
      if (!produced) return Poll(std::in_place_index<1>, produced.error());
      if (*produced) continue;
    }

    if (consumed_ >= filled_) {
      switch (poll_next(waker)) {
        case Ring::Ended:
          if (auto error = finish_stage()) return Poll(std::in_place_index<1>, std::move(*error));
          ended_ = true;
          continue;
        case Ring::Pending:
          return Poll(std::in_place_index<3>);
        case Ring::Data:
          // One rate is read per batch, after its samples were popped, and holds for all of them.
          batch_rate_ = current_source_rate();
          break;
      }
    }
    const float sample = read_buffer_[consumed_++];
    if (batch_rate_ == current_rate_) {
      ++stage_in_;
      stage_.push_sample(sample);
    } else {
      // The first sample at a new rate waits here until the stage is drained and switched; the
      // rest of its batch stays in read_buffer_.
      pending_.emplace(sample, batch_rate_);
    }
  }
}

}  // namespace quon_audio_actual::async_ring
