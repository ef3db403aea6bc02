// Synchronisation for tasks on the shared run time: an async notification, an atomic waker slot, a
// cancellation token and an async mutex. All of them are safe to use from any thread.
//
// Every wait here is an Asio asynchronous operation that honours per-operation cancellation, so it can take
// part in `a || b` (asio::experimental::awaitable_operators) and in a task's abort. Waits are cancel-safe:
// an operation that is cancelled consumes nothing (no permit, no lock, no message), even when a wake raced
// with the cancellation. This relies on the task running on a strand, which `runtime::spawn` arranges.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace quon_base::sync {

class Notify;

namespace detail {

// One suspended operation. Completed exactly once: by a wake (no error) or by its cancellation
// (operation_aborted), whichever takes it out of its queue first. Completion is posted to the waiter's
// executor. Where that executor has shut down (a run time stopping under its tasks), the post destroys the
// waiter's coroutine on the spot, and its destructors may take the owner's lock: so completion never runs
// under that lock (see Completions).
class Parked {
 public:
  virtual ~Parked() = default;
  virtual void complete(std::error_code error) = 0;
};

// The operations a queue gave up under its owner's lock, completed when this is destroyed. Declare it before
// the lock, so that the lock is released first.
class Completions {
 public:
  Completions() = default;
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;
  ~Completions();

  void add(std::unique_ptr<Parked> parked, std::error_code error);
  // Notifies `notify` too, after the waiters (a task's one wake-up signal, see Notify).
  void add(std::shared_ptr<Notify> notify);

 private:
  struct Item {
    std::unique_ptr<Parked> parked;
    std::error_code error;
  };
  Item first_;  // most wakes take one waiter: no allocation then
  std::vector<Item> rest_;
  std::shared_ptr<Notify> notify_;
};

struct WaitEntry {
  std::unique_ptr<Parked> parked;
  std::uint64_t key = 0;  // free for the owner (the manual clock keeps a deadline here)
  bool queued = false;
};

// FIFO of parked operations. It has no lock of its own: its owner's mutex guards every call. The waiters it
// takes out go to `done`, which completes them once the owner's lock is released.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // Completes every waiter still parked with operation_aborted, so no coroutine is left hanging.
  ~WaitQueue();

  void push(std::shared_ptr<WaitEntry> entry);
  // Wakes the oldest waiter; false when there was none.
  bool wake_one(Completions& done);
  void wake_all(Completions& done);
  // Wakes every waiter whose key is at most `key`, in key order (ties in arrival order).
  void wake_up_to(std::uint64_t key, Completions& done);
  // Takes `entry` out and completes it with `error`; false when it was no longer queued.
  bool cancel(WaitEntry& entry, std::error_code error, Completions& done);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The smallest key of the waiters, or UINT64_MAX when none waits.
  std::uint64_t smallest_key() const;

 private:
  std::deque<std::shared_ptr<WaitEntry>> entries_;
};

// Whether the execution context a waiter runs on still exists. A plain thread may wake a waiter after the
// run time that ran it has gone (a detached start-up thread replying late, at exit): the waiter's handler
// and executor point into freed memory then, and are left alone. `users` counts completions under way;
// the context's end waits for them.
struct ContextLife {
  std::atomic<bool> alive{true};
  std::atomic<int> users{0};
};
// The life of the context `executor` belongs to (one per context, ended when the context shuts down).
std::shared_ptr<ContextLife> context_life(const asio::any_io_executor& executor);

template <typename Handler>
class ParkedHandler final : public Parked {
 public:
  explicit ParkedHandler(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler_)),
                           asio::execution::outstanding_work.tracked)),
        life_(context_life(work_)) {}

  void complete(std::error_code error) override {
    life_->users.fetch_add(1);
    if (!life_->alive.load()) {
      // Destroying either would reach into the freed context: leak them, as the run time's end leaks the
      // tasks it abandons.
      [[maybe_unused]] auto* abandoned = new Abandoned{std::move(handler_), std::move(work_)};
      life_->users.fetch_sub(1);
      return;
    }
    asio::any_io_executor work = std::move(work_);
    asio::post(work, [handler = std::move(handler_), error]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(error);
    });
    life_->users.fetch_sub(1);
  }

 private:
  struct Abandoned {
    Handler handler;
    asio::any_io_executor work;
  };
  Handler handler_;
  asio::any_io_executor work_;
  std::shared_ptr<ContextLife> life_;
};

// Installed in the waiter's cancellation slot: takes the waiter out of its queue under the owner's lock.
struct CancelParked {
  std::shared_ptr<WaitQueue> queue;  // keeps the owner (and so its mutex) alive
  std::mutex* mutex;
  std::shared_ptr<WaitEntry> entry;
  void operator()(asio::cancellation_type_t) {
    Completions done;
    std::lock_guard guard(*mutex);
    queue->cancel(*entry, asio::error::operation_aborted, done);
  }
};

// Parks the calling coroutine in `queue` like a condition variable: `lock` (on the owner's mutex, which
// also guards `queue`) is released once the coroutine is parked. Returns after a wake, without the lock;
// throws operation_aborted when cancelled first. `queue` must share ownership with the object holding the
// mutex (an aliasing shared_ptr does that).
template <typename CompletionToken = asio::use_awaitable_t<>>
auto park(std::unique_lock<std::mutex>& lock, std::shared_ptr<WaitQueue> queue, std::uint64_t key = 0,
          CompletionToken&& token = {}) {
  return asio::async_initiate<CompletionToken, void(std::error_code)>(
      [&lock, queue = std::move(queue), key](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto entry = std::make_shared<WaitEntry>();
        entry->key = key;
        if (slot.is_connected()) {
          slot.template emplace<CancelParked>(CancelParked{queue, lock.mutex(), entry});
        }
        entry->parked = std::make_unique<ParkedHandler<decltype(handler)>>(std::move(handler));
        queue->push(std::move(entry));
        lock.unlock();
      },
      token);
}

// True when the coroutine owning `state` has been asked to stop (for instance it lost an `||` race).
// Checked after a wake and before taking anything, so that a cancelled wait takes nothing. (Awaiting a
// nested awaitable here would throw before the caller could hand back what the wake gave it.)
inline bool cancel_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

// An async notification with at most one stored permit. `notify` wakes one waiter, or leaves a permit
// for the next `wait` when nobody waits. A cancelled `wait` leaves the permit in place.
//
// A task that waits for several things at once can give each of them the same Notify (a channel's
// receiver, a token, a clock's alarm, a source's waker), look at each without waiting, and then wait for
// the Notify alone. Unlike `a || b`, nothing is cancelled then, so no losing side ends by throwing; a wake
// may be spurious, so the task looks again after every wait.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify();
  asio::awaitable<void> wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A slot for one consumer's waker (a Notify) that a producer on another thread takes and wakes. Lock-free:
// a registration and a wake may run at the same time; a wake that lands during a registration wakes the
// registered waker at once. The slot itself never allocates.
class AtomicWaker {
 public:
  AtomicWaker() = default;
  AtomicWaker(const AtomicWaker&) = delete;
  AtomicWaker& operator=(const AtomicWaker&) = delete;

  // Consumer side: stores `waker` (replacing an earlier one).
  void register_waker(const std::shared_ptr<Notify>& waker);
  // Producer side: takes the registered waker, if any, and notifies it.
  void wake();

 private:
  static constexpr unsigned kWaiting = 0;
  static constexpr unsigned kRegistering = 1;
  static constexpr unsigned kWaking = 2;
  std::atomic<unsigned> state_{kWaiting};
  std::shared_ptr<Notify> waker_;  // guarded by state_
};

// A shared cancellation flag. Copies share one state; `cancel` is sticky and wakes every `cancelled()`.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once when it already is).
  asio::awaitable<void> cancelled() const;
  // Notifies `waker` when the token is cancelled (at once when it already is). Held weakly: a waker that
  // has gone is skipped.
  void wake_on_cancel(const std::shared_ptr<Notify>& waker) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A mutex for state held across waits. `lock` hands the lock over in arrival order; the guard unlocks
// when it is destroyed (it may be destroyed on any thread).
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // The lock when it is free now, else an empty guard.
  Guard try_lock();
  // How many lock() calls wait for the lock now (for tests).
  std::size_t waiters() const;

 private:
  void release();
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quon_base::sync
