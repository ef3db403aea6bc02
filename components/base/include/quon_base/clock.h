// Clocks that timer logic takes by injection, so tests run it in virtual time.
//
//   quon_base::clock::Clock& clock = ...;            // SteadyClock in the program, ManualClock in tests
//   co_await clock.sleep_for(std::chrono::seconds(1));
//   co_await (rx.receive() || clock.sleep_until(deadline));   // a deadline on any wait
//
// Instants are steady time points; a ManualClock starts at an arbitrary instant and moves only when a test
// advances it. Sleeps are cancellable Asio operations like every wait of sync.h.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace quon_base::sync {
class Notify;
}

namespace quon_base::clock {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A wake-up at a deadline for a task that waits for one signal from several sources (see sync::Notify):
// notifies its Notify once the clock reaches the armed deadline. Arming again moves the deadline;
// `disarm` and the destructor take it back. Moving or taking it back ends nothing by throwing, as a
// sleep that loses an `a || b` race does. Used by one task at a time.
class Alarm {
 public:
  virtual ~Alarm() = default;
  virtual void arm(Instant deadline) = 0;
  virtual void disarm() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Instant now() const = 0;
  // Completes once now() has reached `deadline` (at once when it already has).
  virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;
  // For plain threads: blocks until now() has reached `deadline`.
  virtual void block_until(Instant deadline) = 0;

  asio::awaitable<void> sleep_for(Duration duration);

  // An alarm notifying `notify`, whose waits run on `executor` (the caller's strand). The default runs a
  // sleep_until there, which a moved or taken back alarm cancels.
  virtual std::unique_ptr<Alarm> alarm(asio::any_io_executor executor, std::shared_ptr<sync::Notify> notify);
};

// The monotonic clock of the system.
class SteadyClock final : public Clock {
 public:
  Instant now() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;
  void block_until(Instant deadline) override;
  // An asio timer: moving or taking it back completes its wait with an error code, not an exception.
  std::unique_ptr<Alarm> alarm(asio::any_io_executor executor, std::shared_ptr<sync::Notify> notify) override;
};

// The process's steady clock, shared.
std::shared_ptr<Clock> steady();

// A clock that stands still until a test moves it. Sleepers whose deadline is reached are woken in
// deadline order; their coroutines then run on their own executors.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  Instant now() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;
  void block_until(Instant deadline) override;
  // An armed alarm counts as a sleeper: next_deadline shows it and advancing past it notifies.
  std::unique_ptr<Alarm> alarm(asio::any_io_executor executor, std::shared_ptr<sync::Notify> notify) override;

  // Moves the clock forward by `duration` (or to `instant`, never backwards) and wakes the due sleepers.
  void advance(Duration duration);
  void advance_to(Instant instant);
  // The earliest deadline of a sleeper (task or thread), if any sleeps.
  std::optional<Instant> next_deadline() const;
  // Plain threads inside block_until whose deadline the clock has not reached yet.
  std::size_t blocked_threads() const;

 private:
  struct State;
  class ManualAlarm;
  std::shared_ptr<State> state_;
};

// A periodic tick: the first tick is due at once; missed ticks are skipped, not made up in a burst (after a
// late tick the next one is due at the next multiple of the period from the start).
class Interval {
 public:
  Interval(Clock& clock, Duration period);

  // Waits for the next tick and answers its scheduled instant. A cancelled wait keeps the tick pending.
  asio::awaitable<Instant> tick();
  void reset();  // the next tick is due one period from now

 private:
  Clock& clock_;
  Duration period_;
  Instant next_;
};

}  // namespace quon_base::clock
