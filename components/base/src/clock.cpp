/*
 * Provides time sources to wait on: one follows the steady clock, the other moves only when it is
 * told to. A coroutine suspends in sleep_until, a thread waits in block_until, and an alarm
 * notifies a sync::Notify at a deadline that can be moved. The manual clock keeps sleepers, armed
 * alarms and blocked threads in one shared State under one mutex, and advance_to releases those
 * that are due. Interval builds a steady series of ticks on top of a clock's sleep_until.
 */
#include "quon_base/clock.h"

#include "quon_base/sync.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

namespace quon_base::clock {

namespace {

// The wait queue's key for an instant. An instant before the epoch becomes 0, because its negative
// count would otherwise wrap to a huge key.
std::uint64_t ticks_of(Instant instant) {
  auto count = instant.time_since_epoch().count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// The default alarm: one sleep_until task per armed deadline, cancelled when the alarm moves. The signal
// travels with the task, which clears its slot when it ends.
asio::awaitable<void> sleep_then_notify(Clock& clock, Instant deadline, std::shared_ptr<sync::Notify> notify,
                                        std::shared_ptr<asio::cancellation_signal> /*signal*/) {
  // The notification is reached only when the sleep returns normally. A sleep that throws, as a
  // cancelled asio wait does, skips it.
  co_await clock.sleep_until(deadline);
  notify->notify();
}

// Holds the clock by reference, as its spawned task does, so the clock must outlive both.
class SleepingAlarm final : public Alarm {
 public:
  SleepingAlarm(Clock& clock, asio::any_io_executor executor, std::shared_ptr<sync::Notify> notify)
      : clock_(clock), executor_(std::move(executor)), notify_(std::move(notify)) {}
  ~SleepingAlarm() override { disarm(); }

  void arm(Instant deadline) override {
    // Without this the task of the earlier deadline would keep running and notify as well.
    disarm();
    signal_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor_, sleep_then_notify(clock_, deadline, notify_, signal_),
                   asio::bind_cancellation_slot(signal_->slot(), asio::detached));
  }
  void disarm() override {
    // The member is emptied before the signal is emitted, so a second disarm, or the destructor
    // after one, finds nothing to cancel.
    if (signal_) std::exchange(signal_, nullptr)->emit(asio::cancellation_type::terminal);
  }

 private:
  Clock& clock_;
  asio::any_io_executor executor_;
  std::shared_ptr<sync::Notify> notify_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// Serves every deadline with one timer. The wait handler holds its own reference to the Notify and
// none to the alarm, so it may still run after the alarm is gone.
class SteadyAlarm final : public Alarm {
 public:
  SteadyAlarm(const asio::any_io_executor& executor, std::shared_ptr<sync::Notify> notify)
      : timer_(executor), notify_(std::move(notify)) {}

  void arm(Instant deadline) override {
    timer_.expires_at(deadline);  // completes an earlier wait with operation_aborted
    timer_.async_wait([notify = notify_](std::error_code error) {
      if (!error) notify->notify();
    });
  }
  // A wait whose completion is already queued is past cancelling and still notifies, so the
  // waiting side must cope with a late notification.
  void disarm() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<sync::Notify> notify_;
};

// A parked "waiter" of the manual clock that notifies instead of resuming a coroutine.
class NotifyParked final : public sync::detail::Parked {
 public:
  explicit NotifyParked(std::shared_ptr<sync::Notify> notify) : notify_(std::move(notify)) {}
  void complete(std::error_code error) override {
    // An error means that the alarm was disarmed or moved, so nobody is notified.
    if (!error) notify_->notify();
  }

 private:
  std::shared_ptr<sync::Notify> notify_;
};

}  // namespace

asio::awaitable<void> Clock::sleep_for(Duration duration) {
  // An asio awaitable starts only when it is awaited, so the duration counts from then and not
  // from the call.
  co_await sleep_until(now() + duration);
}

std::unique_ptr<Alarm> Clock::alarm(asio::any_io_executor executor, std::shared_ptr<sync::Notify> notify) {
  return std::make_unique<SleepingAlarm>(*this, std::move(executor), std::move(notify));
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

std::unique_ptr<Alarm> SteadyClock::alarm(asio::any_io_executor executor,
                                          std::shared_ptr<sync::Notify> notify) {
  return std::make_unique<SteadyAlarm>(std::move(executor), std::move(notify));
}

std::shared_ptr<Clock> steady() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

// ---- ManualClock

struct ManualClock::State {
  mutable std::mutex mutex;
  std::condition_variable moved;
  // Starting an hour past the epoch gives deadlines up to an hour earlier a tick count of their
  // own, instead of the 0 of ticks_of.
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
  // This copy lives in the coroutine's frame and keeps the mutex and the queue alive while it is
  // suspended, even if the clock is destroyed meanwhile.
  std::shared_ptr<State> state = state_;
  std::unique_lock lock(state->mutex);
  if (state->now >= deadline) co_return;
  // The lock is passed on still held: released earlier, it would let an advance slip in between
  // the check above and the queueing. The pointer names the queue but shares ownership of the
  // whole State.
  co_await sync::detail::park(lock, std::shared_ptr<sync::detail::WaitQueue>(state, &state->sleepers),
                              ticks_of(deadline));
}

void ManualClock::block_until(Instant deadline) {
  std::unique_lock lock(state_->mutex);
  if (state_->now >= deadline) return;
  // The clock takes the entry out when it passes the deadline, so a thread it releases stops counting as
  // blocked at once, before it even runs.
  state_->blocked.push_back(deadline);
  // The condition is checked again on each wake, so a spurious wake or too short an advance does
  // not end the wait.
  state_->moved.wait(lock, [&] { return state_->now >= deadline; });
}

class ManualClock::ManualAlarm final : public Alarm {
 public:
  ManualAlarm(std::shared_ptr<State> state, std::shared_ptr<sync::Notify> notify)
      : state_(std::move(state)), notify_(std::move(notify)) {}
  ~ManualAlarm() override { disarm(); }

  void arm(Instant deadline) override {
    // Declared before the guard and so destroyed after it, with the mutex already free. Swapping
    // the two lines would run its destructor under the lock.
    sync::detail::Completions done;
    std::lock_guard guard(state_->mutex);
    if (entry_) state_->sleepers.cancel(*entry_, asio::error::operation_aborted, done);
    entry_.reset();
    // A deadline already reached is notified now, since a queued entry would wait for the next
    // advance.
    if (state_->now >= deadline) {
      done.add(notify_);
      return;
    }
    entry_ = std::make_shared<sync::detail::WaitEntry>();
    entry_->key = ticks_of(deadline);
    entry_->parked = std::make_unique<NotifyParked>(notify_);
    state_->sleepers.push(entry_);
  }

  void disarm() override {
    sync::detail::Completions done;
    std::lock_guard guard(state_->mutex);
    if (entry_) state_->sleepers.cancel(*entry_, asio::error::operation_aborted, done);
    entry_.reset();
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<sync::Notify> notify_;
  std::shared_ptr<sync::detail::WaitEntry> entry_;
};

std::unique_ptr<Alarm> ManualClock::alarm(asio::any_io_executor /*executor*/,
                                          std::shared_ptr<sync::Notify> notify) {
  return std::make_unique<ManualAlarm>(state_, std::move(notify));
}

void ManualClock::advance(Duration duration) {
  Instant target;
  {
    std::lock_guard guard(state_->mutex);
    target = state_->now + duration;
  }
  // Called after the block above has released the mutex, because advance_to locks it again.
  advance_to(target);
}

void ManualClock::advance_to(Instant instant) {
  sync::detail::Completions done;
  std::lock_guard guard(state_->mutex);
  // Time never runs backwards: an earlier instant leaves it unchanged.
  if (instant > state_->now) state_->now = instant;
  state_->sleepers.wake_up_to(ticks_of(state_->now), done);
  std::erase_if(state_->blocked, [&](Instant deadline) { return deadline <= state_->now; });
  state_->moved.notify_all();
}

std::optional<Instant> ManualClock::next_deadline() const {
  std::lock_guard guard(state_->mutex);
  std::optional<Instant> next;
  if (!state_->sleepers.empty()) {
    // Turns the key back without loss. A deadline before the epoch is already past and never
    // parked, so no key here was cut to 0.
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

// Answers the time the tick was scheduled for, not the time it woke. The first tick is due at
// once, as the constructor sets next_ to now. The period must be above zero, since it is divided
// by below.
asio::awaitable<Instant> Interval::tick() {
  co_await clock_.sleep_until(next_);
  // A sleep whose deadline has passed may return without waiting, so a cancellation is looked for
  // here before the tick counts.
  if (sync::detail::cancel_requested(co_await asio::this_coro::cancellation_state)) {
    throw std::system_error(asio::error::operation_aborted);
  }
  Instant scheduled = next_;
  Instant now = clock_.now();
  next_ += period_;
  if (next_ <= now) {
    // Late by a period or more: skip to the next tick after now.
    auto missed = (now - next_) / period_ + 1;
    // With a period of 10 ms, next_ at 20 ms and now at 45 ms, missed is 25 / 10 + 1 = 3 and next_
    // becomes 50 ms, still on the old grid.
    next_ += missed * period_;
  }
  co_return scheduled;
}

// Starts a new grid with its first tick a full period away, unlike a new Interval, which ticks at
// once.
void Interval::reset() {
  next_ = clock_.now() + period_;
}

}  // namespace quon_base::clock
