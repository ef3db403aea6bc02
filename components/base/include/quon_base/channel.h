// Channels between tasks and threads: bounded and unbounded multi-producer single-consumer channels, and
// one-shot replies.
//
//   auto [tx, rx] = quon_base::channel::bounded<Message>(32);
//   co_await tx.send(message);                   // waits for room; false once the receiver is gone
//   while (std::optional<Message> m = co_await rx.receive()) { ... }   // nullopt: every sender is gone
//
// Ends: the stream ends for the receiver once every Sender has been destroyed and the queue is empty;
// senders see a closed channel (send answers false) once the Receiver has been destroyed or closed, and
// whatever was queued is dropped then. Messages of one sender arrive in the order sent.
//
// Waits are cancel-safe (see sync.h): a cancelled receive takes no message and a cancelled send queues
// nothing, so `co_await (rx.receive() || clock.sleep_until(deadline))` never loses a message.
// Plain threads use the blocking forms (`receive_blocking`, `receive_until`); a send on an unbounded channel
// never waits, so threads use `try_send` there.
#pragma once

#include "quon_base/clock.h"
#include "quon_base/sync.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quon_base::channel {

enum class RecvError {
  Empty,   // nothing queued (or the wait timed out) but a sender may still send
  Closed,  // every sender is gone and nothing is left
};

enum class SendError {
  Full,    // a bounded channel had no room (try_send only)
  Closed,  // the receiver is gone
};

namespace detail {

template <typename T>
struct State {
  explicit State(std::size_t bound) : capacity(bound) {}

  std::mutex mutex;
  std::condition_variable ready;  // for blocking receivers on plain threads
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;
  sync::detail::WaitQueue receivers;  // at most one: the single receiver
  sync::detail::WaitQueue senders_waiting;
  std::shared_ptr<sync::Notify> receiver_waker;  // see Receiver::set_waker

  std::shared_ptr<sync::detail::WaitQueue> queue(const std::shared_ptr<State>& self,
                                                 sync::detail::WaitQueue& which) {
    return std::shared_ptr<sync::detail::WaitQueue>(self, &which);
  }

  // Called with the lock held: wakes whoever waits for an item or for the end.
  void wake_receiver(sync::detail::Completions& done) {
    receivers.wake_all(done);
    ready.notify_all();
    if (receiver_waker) done.add(receiver_waker);
  }

  // Called with the lock held; answers the queued items so that they are destroyed outside the lock.
  std::deque<T> close_receiver(sync::detail::Completions& done) {
    receiver_open = false;
    senders_waiting.wake_all(done);
    return std::exchange(items, {});
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard guard(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, waiting for room on a bounded channel. False when the receiver is gone (the value is
  // dropped). Throws operation_aborted when cancelled while waiting; nothing is queued then.
  asio::awaitable<bool> send(T value) const {
    std::shared_ptr<detail::State<T>> state = state_;
    for (;;) {
      sync::detail::Completions done;
      std::unique_lock lock(state->mutex);
      if (!state->receiver_open) co_return false;
      if (state->items.size() < state->capacity) {
        state->items.push_back(std::move(value));
        state->wake_receiver(done);
        co_return true;
      }
      co_await sync::detail::park(lock, state->queue(state, state->senders_waiting));
      if (sync::detail::cancel_requested(co_await asio::this_coro::cancellation_state)) {
        throw std::system_error(asio::error::operation_aborted);
      }
    }
  }

  // Queues `value` when there is room now; never waits.
  std::expected<void, SendError> try_send(T value) const { return try_send_keep(value); }

  // Like try_send, but a value that finds no room (or a closed channel) stays with the caller.
  std::expected<void, SendError> try_send_keep(T& value) const {
    sync::detail::Completions done;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_open) return std::unexpected(SendError::Closed);
    if (state_->items.size() >= state_->capacity) return std::unexpected(SendError::Full);
    state_->items.push_back(std::move(value));
    state_->wake_receiver(done);
    return {};
  }

  // False once the receiver is gone.
  bool is_open() const {
    std::lock_guard guard(state_->mutex);
    return state_->receiver_open;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::shared_ptr<detail::State<T>> state = std::move(state_);
    // Unlocked before `done` completes the waiters and `state` (maybe the last owner) goes.
    sync::detail::Completions done;
    std::lock_guard guard(state->mutex);
    if (--state->senders == 0) state->wake_receiver(done);
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next message, waiting for one; nullopt once every sender is gone and the queue is empty.
  // Throws operation_aborted when cancelled while waiting; no message is taken then.
  asio::awaitable<std::optional<T>> receive() {
    std::shared_ptr<detail::State<T>> state = state_;
    for (;;) {
      sync::detail::Completions done;
      std::unique_lock lock(state->mutex);
      if (!state->items.empty()) co_return take(*state, done);
      if (state->senders == 0 || !state->receiver_open) co_return std::nullopt;
      co_await sync::detail::park(lock, state->queue(state, state->receivers));
      if (sync::detail::cancel_requested(co_await asio::this_coro::cancellation_state)) {
        throw std::system_error(asio::error::operation_aborted);
      }
    }
  }

  std::expected<T, RecvError> try_receive() {
    sync::detail::Completions done;
    std::lock_guard guard(state_->mutex);
    if (!state_->items.empty()) return take(*state_, done);
    if (state_->senders == 0) return std::unexpected(RecvError::Closed);
    return std::unexpected(RecvError::Empty);
  }

  // For plain threads: blocks until a message or the end.
  std::expected<T, RecvError> receive_blocking() {
    sync::detail::Completions done;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!state_->items.empty()) return take(*state_, done);
    return std::unexpected(RecvError::Closed);
  }

  // For plain threads: blocks until a message, the end, or `deadline` (then RecvError::Empty).
  template <typename Clock, typename Duration>
  std::expected<T, RecvError> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
    sync::detail::Completions done;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!state_->items.empty()) return take(*state_, done);
    if (state_->senders == 0) return std::unexpected(RecvError::Closed);
    return std::unexpected(RecvError::Empty);
  }

  // For plain threads: as above, with the deadline on `clock`, which a test's ManualClock moves. While
  // nothing comes, the wait looks at the clock every 20 ms of system time: only a wait that runs long pays.
  std::expected<T, RecvError> receive_until(const clock::Clock& clock, clock::Instant deadline) {
    constexpr clock::Duration kLookEvery = std::chrono::milliseconds(20);
    while (true) {
      const clock::Instant now = clock.now();
      const bool due = now >= deadline;
      const clock::Duration wait = due ? clock::Duration::zero() : std::min(deadline - now, kLookEvery);
      auto received = receive_until(std::chrono::steady_clock::now() + wait);
      if (received || received.error() == RecvError::Closed || due) return received;
    }
  }

  // Notifies `waker` whenever a message is queued and when the last sender goes, so that a task can wait
  // for this channel and other things on one Notify (see sync.h) and take messages with try_receive.
  void set_waker(std::shared_ptr<sync::Notify> waker) {
    std::lock_guard guard(state_->mutex);
    state_->receiver_waker = std::move(waker);
  }

  // Refuses further sends and drops what is queued; the receiver then reads the end.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    sync::detail::Completions done;
    {
      std::lock_guard guard(state_->mutex);
      dropped = state_->close_receiver(done);
    }
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  static T take(detail::State<T>& state, sync::detail::Completions& done) {
    T value = std::move(state.items.front());
    state.items.pop_front();
    state.senders_waiting.wake_one(done);
    return value;
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel holding at most `capacity` (at least 1) messages; senders wait for room.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make<T>(capacity == 0 ? 1 : capacity);
}

// A channel without a limit; sends never wait.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make<T>(std::numeric_limits<std::size_t>::max());
}

// ---- One-shot replies: one value from one sender to one receiver.

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  // Delivers the reply; false when the receiver is gone (the value is dropped here, on this thread).
  bool send(T value) && {
    Sender<T> inner = std::move(inner_);
    return inner.try_send(std::move(value)).has_value();
  }
  bool is_open() const { return inner_ && inner_.is_open(); }

 private:
  Sender<T> inner_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> inner) : inner_(std::move(inner)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // The reply, or RecvError::Closed when the sender was dropped without sending.
  asio::awaitable<std::expected<T, RecvError>> receive() {
    std::optional<T> value = co_await inner_.receive();
    if (!value) co_return std::unexpected(RecvError::Closed);
    co_return std::move(*value);
  }
  std::expected<T, RecvError> try_receive() { return inner_.try_receive(); }
  void set_waker(std::shared_ptr<sync::Notify> waker) { inner_.set_waker(std::move(waker)); }
  std::expected<T, RecvError> receive_blocking() { return inner_.receive_blocking(); }
  template <typename Clock, typename Duration>
  std::expected<T, RecvError> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
    return inner_.receive_until(deadline);
  }

 private:
  Receiver<T> inner_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [sender, receiver] = make<T>(1);
  return {OneshotSender<T>(std::move(sender)), OneshotReceiver<T>(std::move(receiver))};
}

}  // namespace quon_base::channel
