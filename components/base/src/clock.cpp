#include "quon_base/clock.h"

#include "quon_base/sync.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

namespace quon_base::clock {

namespace {

std::uint64_t ticks_of(Instant instant) {
  auto count = instant.time_since_epoch().count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

asio::awaitable<void> Clock::sleep_for(Duration duration) {
  co_await sleep_until(now() + duration);
}

// ---- SteadyClock

Instant SteadyClock::now() const {
  return std::chrono::steady_clock::now();
}

asio::awaitable<void> SteadyClock::sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

void SteadyClock::block_until(Instant deadline) {
  std::this_thread::sleep_until(deadline);
}

std::shared_ptr<Clock> steady() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

// ---- ManualClock

struct ManualClock::State {
  mutable std::mutex mutex;
  std::condition_variable moved;
  Instant now = Instant{} + std::chrono::hours(1);
  sync::detail::WaitQueue sleepers;  // keyed by deadline ticks
  std::vector<Instant> blocked;      // deadlines of threads in block_until
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}

ManualClock::~ManualClock() = default;

Instant ManualClock::now() const {
  std::lock_guard guard(state_->mutex);
  return state_->now;
}

asio::awaitable<void> ManualClock::sleep_until(Instant deadline) {
  std::shared_ptr<State> state = state_;
  std::unique_lock lock(state->mutex);
  if (state->now >= deadline) co_return;
  co_await sync::detail::park(lock, std::shared_ptr<sync::detail::WaitQueue>(state, &state->sleepers),
                              ticks_of(deadline));
}

void ManualClock::block_until(Instant deadline) {
  std::unique_lock lock(state_->mutex);
  if (state_->now >= deadline) return;
  // The clock takes the entry out when it passes the deadline, so a thread it releases stops counting as
  // blocked at once, before it even runs.
  state_->blocked.push_back(deadline);
  state_->moved.wait(lock, [&] { return state_->now >= deadline; });
}

void ManualClock::advance(Duration duration) {
  Instant target;
  {
    std::lock_guard guard(state_->mutex);
    target = state_->now + duration;
  }
  advance_to(target);
}

void ManualClock::advance_to(Instant instant) {
  sync::detail::Completions done;
  std::lock_guard guard(state_->mutex);
  if (instant > state_->now) state_->now = instant;
  state_->sleepers.wake_up_to(ticks_of(state_->now), done);
  std::erase_if(state_->blocked, [&](Instant deadline) { return deadline <= state_->now; });
  state_->moved.notify_all();
}

std::optional<Instant> ManualClock::next_deadline() const {
  std::lock_guard guard(state_->mutex);
  std::optional<Instant> next;
  if (!state_->sleepers.empty()) {
    next = Instant(Duration(static_cast<Duration::rep>(state_->sleepers.smallest_key())));
  }
  for (Instant deadline : state_->blocked) {
    if (!next || deadline < *next) next = deadline;
  }
  return next;
}

std::size_t ManualClock::blocked_threads() const {
  std::lock_guard guard(state_->mutex);
  return state_->blocked.size();
}

// ---- Interval

Interval::Interval(Clock& clock, Duration period) : clock_(clock), period_(period), next_(clock.now()) {}

asio::awaitable<Instant> Interval::tick() {
  co_await clock_.sleep_until(next_);
  if (sync::detail::cancel_requested(co_await asio::this_coro::cancellation_state)) {
    throw std::system_error(asio::error::operation_aborted);
  }
  Instant scheduled = next_;
  Instant now = clock_.now();
  next_ += period_;
  if (next_ <= now) {
    // Late by a period or more: skip to the next tick after now.
    auto missed = (now - next_) / period_ + 1;
    next_ += missed * period_;
  }
  co_return scheduled;
}

void Interval::reset() {
  next_ = clock_.now() + period_;
}

}  // namespace quon_base::clock
