/*
 * Provides coroutine waiting primitives: a wake-up permit, a lock-free waker slot, a cancellation
 * token and a mutex. Waiters park in a WaitQueue under the owner's std::mutex; a waker moves them
 * into a Completions, whose destructor resumes them. Completions is therefore declared before the
 * lock guard, so that it is destroyed after the guard and completes the waiters with the mutex
 * released. Notify and AsyncMutex hand their permit or lock straight to the woken waiter, which
 * must pass it on if it was cancelled.
 */
#include "quon_base/sync.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace quon_base::sync {

namespace detail {

namespace {

// Ends a context's life when the context shuts down, before its threads' queues are destroyed.
class LifeService final : public asio::execution_context::service {
 public:
  using key_type = LifeService;
  static inline asio::execution_context::id id;

  explicit LifeService(asio::execution_context& context)
      : asio::execution_context::service(context), life_(std::make_shared<ContextLife>()) {}

  // Clears alive first, then yields until the users count is zero, so a user that stays counted
  // holds up the shutdown of the context.
  void shutdown() override {
    life_->alive.store(false);
    while (life_->users.load() != 0) std::this_thread::yield();
  }

  std::shared_ptr<ContextLife> life() const { return life_; }

 private:
  // Shared, so a holder can still read alive after the service itself is gone.
  std::shared_ptr<ContextLife> life_;
};

}  // namespace

// use_service creates the service on the first call for a context, and later calls find the same
// one, so one context has one ContextLife.
std::shared_ptr<ContextLife> context_life(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<LifeService>(context).life();
}

// Completes the waiters in the order they were added and sends the notification last.
Completions::~Completions() {
  if (first_.parked) first_.parked->complete(first_.error);
  for (Item& item : rest_) item.parked->complete(item.error);
  if (notify_) notify_->notify();
}

// There is one slot: a second call replaces the earlier Notify.
void Completions::add(std::shared_ptr<Notify> notify) {
  notify_ = std::move(notify);
}

// The first waiter has its own slot, so the common wake of a single waiter doesn't allocate in
// rest_.
void Completions::add(std::unique_ptr<Parked> parked, std::error_code error) {
  if (!first_.parked) {
    first_ = Item{std::move(parked), error};
  } else {
    rest_.push_back(Item{std::move(parked), error});
  }
}

WaitQueue::~WaitQueue() {
  // The owner is going, so nobody holds its lock.
  Completions done;
  for (auto& entry : entries_) {
    entry->queued = false;
    done.add(std::move(entry->parked), asio::error::operation_aborted);
  }
}

void WaitQueue::push(std::shared_ptr<WaitEntry> entry) {
  entry->queued = true;
  entries_.push_back(std::move(entry));
}

// Takes the longest waiting entry, or the front one after wake_up_to has sorted. False means
// nobody was waiting, which lets the callers keep the permit or unlock instead.
bool WaitQueue::wake_one(Completions& done) {
  if (entries_.empty()) return false;
  std::shared_ptr<WaitEntry> entry = std::move(entries_.front());
  entries_.pop_front();
  // Cleared when the entry leaves the queue, so a later cancel sees that this waiter has already
  // been woken.
  entry->queued = false;
  done.add(std::move(entry->parked), {});
  return true;
}

void WaitQueue::wake_all(Completions& done) {
  while (wake_one(done)) {
  }
}

// Wakes each entry whose key is at most the given one, smallest first. With keys 5, 3, 9 and a
// limit of 5 it wakes 3, then 5, and leaves 9. The stable sort keeps arrival order among equal
// keys.
void WaitQueue::wake_up_to(std::uint64_t key, Completions& done) {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto& a, const auto& b) { return a->key < b->key; });
  while (!entries_.empty() && entries_.front()->key <= key) wake_one(done);
}

// False means the entry is no longer in this queue, so a wake got there first and the error is not
// delivered.
bool WaitQueue::cancel(WaitEntry& entry, std::error_code error, Completions& done) {
  if (!entry.queued) return false;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.get() == &entry; });
  if (it == entries_.end()) return false;
  // Holds the entry while it is erased, since the queue's pointer may be the last owner and parked
  // is still to be moved out.
  std::shared_ptr<WaitEntry> keep = std::move(*it);
  entries_.erase(it);
  keep->queued = false;
  done.add(std::move(keep->parked), error);
  return true;
}

// An empty queue gives the largest uint64 value, so the result alone doesn't tell it from a waiter
// with that key.
std::uint64_t WaitQueue::smallest_key() const {
  std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& entry : entries_) smallest = std::min(smallest, entry->key);
  return smallest;
}

}  // namespace detail

// ---- Notify

struct Notify::State {
  std::mutex mutex;
  bool permit = false;
  detail::WaitQueue waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify() {
  detail::Completions done;
  std::lock_guard guard(state_->mutex);
  // The permit is stored only when nobody waits, and it doesn't count: two calls before a wait let
  // one wait through, and the next one parks.
  if (!state_->waiters.wake_one(done)) state_->permit = true;
}

asio::awaitable<void> Notify::wait() {
  // The coroutine's own reference keeps the state alive while it is suspended. The pointer passed
  // to park shares that ownership though it points at the queue inside.
  std::shared_ptr<State> state = state_;
  std::unique_lock lock(state->mutex);
  if (state->permit) {
    state->permit = false;
    co_return;
  }
  co_await detail::park(lock, std::shared_ptr<detail::WaitQueue>(state, &state->waiters));
  // The wake handed us the permit; a cancelled wait hands it on.
  if (detail::cancel_requested(co_await asio::this_coro::cancellation_state)) {
    notify();
    throw std::system_error(asio::error::operation_aborted);
  }
}

// ---- AtomicWaker

void AtomicWaker::register_waker(const std::shared_ptr<Notify>& waker) {
  // compare_exchange_strong writes the state it found into expected when it fails, which is what
  // the kWaking branch below tests.
  unsigned expected = kWaiting;
  if (state_.compare_exchange_strong(expected, kRegistering, std::memory_order_acquire)) {
    waker_ = waker;
    unsigned registering = kRegistering;
    if (!state_.compare_exchange_strong(registering, kWaiting, std::memory_order_acq_rel)) {
      // A wake arrived while we were registering: it left the waking to us.
      std::shared_ptr<Notify> taken = std::move(waker_);
      // The waker is moved out before this store, because another thread may start a registration
      // and write waker_ as soon as the state is kWaiting.
      state_.store(kWaiting, std::memory_order_release);
      if (taken) taken->notify();
    }
  } else if (expected == kWaking) {
    // A wake is running right now and may miss the new waker: wake it ourselves.
    waker->notify();
  }
}

void AtomicWaker::wake() {
  // Setting the bit claims waker_ when the state was kWaiting. It also makes the second exchange
  // in a running register_waker fail, which passes the wake to that thread.
  unsigned previous = state_.fetch_or(kWaking, std::memory_order_acq_rel);
  if (previous != kWaiting) return;  // a registration is running (it wakes) or another wake does
  std::shared_ptr<Notify> taken = std::move(waker_);
  state_.fetch_and(~kWaking, std::memory_order_release);
  if (taken) taken->notify();
}

// ---- CancellationToken

struct CancellationToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  detail::WaitQueue waiters;
  std::vector<std::weak_ptr<Notify>> wakers;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<Notify>> wakers;
  {
    // Lives in this inner block so the waiters complete, with the mutex released, before the
    // wakers are notified.
    detail::Completions done;
    std::lock_guard guard(state_->mutex);
    state_->cancelled.store(true, std::memory_order_release);
    state_->waiters.wake_all(done);
    // Emptying the list means a repeated cancel notifies none of these wakers again.
    wakers = std::exchange(state_->wakers, {});
  }
  for (const auto& weak : wakers) {
    if (auto waker = weak.lock()) waker->notify();
  }
}

void CancellationToken::wake_on_cancel(const std::shared_ptr<Notify>& waker) const {
  {
    // The flag is checked under the mutex that cancel holds while setting it, so a waker is either
    // in the list cancel takes or notified here at once.
    std::lock_guard guard(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      // Drops wakers whose owners are gone, so a long-lived token doesn't collect dead entries.
      std::erase_if(state_->wakers, [](const auto& weak) { return weak.expired(); });
      state_->wakers.push_back(waker);
      return;
    }
  }
  waker->notify();
}

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

asio::awaitable<void> CancellationToken::cancelled() const {
  std::shared_ptr<State> state = state_;
  std::unique_lock lock(state->mutex);
  if (state->cancelled.load(std::memory_order_relaxed)) co_return;
  co_await detail::park(lock, std::shared_ptr<detail::WaitQueue>(state, &state->waiters));
}

// ---- AsyncMutex

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  detail::WaitQueue waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  // Without this check a self-move would unlock the mutex and lose the guard's hold.
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  unlock();
}

void AsyncMutex::Guard::unlock() {
  // The pointer is cleared before the release, so an explicit unlock followed by the destructor
  // releases once.
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<State> state = state_;
  std::unique_lock lock(state->mutex);
  if (!state->locked) {
    state->locked = true;
    co_return Guard(this);
  }
  co_await detail::park(lock, std::shared_ptr<detail::WaitQueue>(state, &state->waiters));
  // The lock was handed to us; a cancelled waiter passes it on.
  Guard guard(this);
  if (detail::cancel_requested(co_await asio::this_coro::cancellation_state)) {
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return guard;
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard guard(state_->mutex);
  // The empty guard has no mutex, so destroying it releases nothing.
  if (state_->locked) return Guard();
  state_->locked = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard guard(state_->mutex);
  return state_->waiters.size();
}

void AsyncMutex::release() {
  detail::Completions done;
  std::lock_guard guard(state_->mutex);
  // When a waiter is woken, locked stays true: ownership passes directly, and a try_lock in
  // between can't slip in.
  if (!state_->waiters.wake_one(done)) state_->locked = false;
}

}  // namespace quon_base::sync
