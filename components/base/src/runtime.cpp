/*
 * Provides a task pool and a separate blocking pool that grows and shrinks with demand, and runs
 * coroutines on a given executor. spawn() gives each coroutine its own strand and a State shared
 * by its completion handler and the returned TaskHandle, through which callers abort or await it.
 * BlockingPool sizes itself from what job_posted(), job_started() and job_ended() report, and is
 * found through the executor's context.
 */
#include "quon_base/runtime.h"

#include "quon_base/log.h"
#include "quon_base/thread.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

namespace quon_base::runtime {

namespace {

// Zero asks for the default: the hardware's thread count, capped at kDefaultTaskThreads but never
// below 2. hardware_concurrency() may return 0, which also gives 2.
std::size_t task_thread_count(std::size_t asked) {
  if (asked != 0) return asked;
  return std::max<std::size_t>(
      2, std::min<std::size_t>(kDefaultTaskThreads, std::thread::hardware_concurrency()));
}

}  // namespace

namespace detail {

// An io_context run by one to `largest` threads. A job that finds no idle thread starts one (up to
// `largest`); a thread beyond the first that has waited `idle` for work ends. Ended threads are joined by
// the next start and at shutdown.
class BlockingPool {
 public:
  // The work guard must exist before the first thread: without outstanding work io_ would stop
  // itself and run() would end the thread.
  BlockingPool(std::size_t largest, std::chrono::steady_clock::duration idle)
      : largest_(std::max<std::size_t>(1, largest)), idle_(idle), work_(asio::make_work_guard(io_)) {
    asio::make_service<Link>(io_, this);
    std::lock_guard guard(mutex_);
    start_thread();
  }
  ~BlockingPool() { shutdown(); }

  Executor executor() { return io_.get_executor(); }

  std::size_t threads() const {
    std::lock_guard guard(mutex_);
    return running_;
  }

  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      io_.stop();
      threads = std::exchange(threads_, {});
      for (auto& thread : std::exchange(ended_, {})) threads.push_back(std::move(thread));
    }
    // Joined without the lock, because a thread leaving run() needs mutex_ first. This must not
    // happen on a pool thread, which would be joining itself.
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  // Starts a thread only when waiting jobs outnumber idle threads. With one idle thread, the first
  // job starts none; a second posted before the first is picked up makes it two against one and
  // starts another.
  void posted() {
    std::lock_guard guard(mutex_);
    ++waiting_;
    if (waiting_ > idle_threads_ && running_ < largest_ && !stopping_) start_thread();
  }
  void started() {
    std::lock_guard guard(mutex_);
    if (waiting_ > 0) --waiting_;
    --idle_threads_;
  }
  void ended() {
    std::lock_guard guard(mutex_);
    ++idle_threads_;
  }

  // Finds the pool from its executor's context.
  struct Link final : asio::execution_context::service {
    using key_type = Link;
    static inline asio::execution_context::id id;
    explicit Link(asio::execution_context& context, BlockingPool* owner = nullptr)
        : asio::execution_context::service(context), pool(owner) {}
    void shutdown() override {}
    BlockingPool* pool;
  };

 private:
  // Called with the lock held.
  void start_thread() {
    // These threads have left their loop and released the lock, so joining them here waits only
    // for their exit.
    for (auto& thread : std::exchange(ended_, {})) thread.join();
    auto thread = quon_base::thread::spawn("blocking", [this] { run(); });
    if (!thread) {
      log::error("quon_base::runtime", "blocking_thread_start_failed", {{"error", thread.error()}});
      return;
    }
    ++running_;
    ++idle_threads_;
    threads_.push_back(std::move(*thread));
  }

  void run() {
    for (;;) {
      const std::size_t ran = io_.run_one_for(idle_);
      std::lock_guard guard(mutex_);
      if (stopping_ || io_.stopped()) return;
      // The waiting_ test covers a job posted between the timeout and the lock: with one job
      // waiting and one thread idle, posted() started none and counts on this thread, so it must
      // stay. With two idle, one may go.
      if (ran == 0 && running_ > 1 && waiting_ < idle_threads_) {
        // Idle for a whole period and not the last thread: end, and leave the joining to the next start.
        --running_;
        --idle_threads_;
        const auto self = std::this_thread::get_id();
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [&](const std::thread& thread) { return thread.get_id() == self; });
        if (it != threads_.end()) {
          ended_.push_back(std::move(*it));
          threads_.erase(it);
        }
        return;
      }
    }
  }

  const std::size_t largest_;
  const std::chrono::steady_clock::duration idle_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;  // running
  std::vector<std::thread> ended_;    // ended on idleness, not joined yet
  std::size_t running_ = 0;
  std::size_t idle_threads_ = 0;  // running threads not inside a job
  std::size_t waiting_ = 0;       // jobs posted and not started
  bool stopping_ = false;
};

// Asking has_service() first keeps use_service() from adding a Link with a null pool to a foreign
// context. Such an executor yields null, and the job functions below then do nothing.
BlockingPool* blocking_pool_of(const Executor& blocking) {
  asio::execution_context& context = asio::query(blocking, asio::execution::context);
  if (!asio::has_service<BlockingPool::Link>(context)) return nullptr;
  return asio::use_service<BlockingPool::Link>(context).pool;
}

void job_posted(BlockingPool* pool) {
  if (pool) pool->posted();
}
void job_started(BlockingPool* pool) {
  if (pool) pool->started();
}
void job_ended(BlockingPool* pool) {
  if (pool) pool->ended();
}

}  // namespace detail

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads,
                 std::chrono::steady_clock::duration blocking_idle)
    : tasks_(task_thread_count(task_threads)),
      blocking_(std::make_unique<detail::BlockingPool>(blocking_threads, blocking_idle)) {}

Runtime::~Runtime() {
  shutdown();
}

Executor Runtime::executor() {
  return tasks_.get_executor();
}

Executor Runtime::blocking_executor() {
  return blocking_->executor();
}

std::size_t Runtime::blocking_threads() const {
  return blocking_->threads();
}

// Stopping the task pool first keeps its threads from picking up further work while the blocking
// threads are joined. The destructor calls this too, so it has to bear a second call.
void Runtime::shutdown() {
  tasks_.stop();
  blocking_->shutdown();
  tasks_.join();
}

// Shared by the handle, the completion handler and a pending abort, so the signal outlives the
// coroutine bound to its slot. Waiting coroutines use finished; blocked threads use done with its
// condition variable.
struct TaskHandle::State {
  explicit State(Executor own_strand) : strand(std::move(own_strand)) {}
  Executor strand;
  asio::cancellation_signal abort;  // emitted only on the strand
  sync::CancellationToken finished;
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool done = false;
};

// Only requests the end: the emit is queued on the strand so that it never races with the
// coroutine, and the task may still be running on return.
void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] { state->abort.emit(asio::cancellation_type::all); });
}

bool TaskHandle::is_finished() const {
  return !state_ || state_->finished.is_cancelled();
}

asio::awaitable<void> TaskHandle::join() const {
  if (state_) co_await state_->finished.cancelled();
}

void TaskHandle::join_blocking() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->finished_changed.wait(lock, [&] { return state_->done; });
}

TaskHandle spawn(Executor executor, asio::awaitable<void> task, std::string_view name) {
  auto state = std::make_shared<TaskHandle::State>(asio::make_strand(executor));
  asio::co_spawn(
      state->strand, std::move(task),
      asio::bind_cancellation_slot(
          state->abort.slot(), [state, name = std::string(name)](std::exception_ptr error) {
            if (error) {
              try {
                std::rethrow_exception(error);
              } catch (const std::system_error& e) {
                // A cancelled operation surfaces as operation_aborted, the normal end of an
                // aborted task, and is not logged.
                if (e.code() != asio::error::operation_aborted) {
                  log::error("quon_base::runtime", "task_failed", {{"task", name}, {"error", e.what()}});
                }
              } catch (const std::exception& e) {
                log::error("quon_base::runtime", "task_failed", {{"task", name}, {"error", e.what()}});
              } catch (...) {
                log::error("quon_base::runtime", "task_failed", {{"task", name}, {"error", "unknown"}});
              }
            }
            {
              // Set under the mutex so that join_blocking() cannot miss the notification between
              // testing done and going to sleep.
              std::lock_guard guard(state->mutex);
              state->done = true;
            }
            state->finished_changed.notify_all();
            // Comes last, so is_finished() may still be false for a moment after join_blocking()
            // has returned.
            state->finished.cancel();
          }));
  return TaskHandle(state);
}

}  // namespace quon_base::runtime
