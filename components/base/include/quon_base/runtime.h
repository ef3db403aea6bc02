// The shared run time: a thread pool for tasks (C++20 coroutines on Asio) and a second pool for blocking
// jobs (folder walks, device and process listings).
//
//   quon_base::runtime::Runtime runtime;                                   // owned by the program
//   auto handle = quon_base::runtime::spawn(runtime.executor(), do_work(), "recorder");
//   int n = co_await quon_base::runtime::spawn_blocking(runtime.blocking_executor(), [] { return scan(); });
//   handle.abort();                      // the task stops at its next wait
//   quon_base::runtime::block_on(runtime.executor(), stop_everything());  // from a plain thread, at exit
//
// Every spawned task runs on its own strand: its waits (and the branches of `a || b` inside it) never run
// at the same time, which the cancel-safe waits of sync.h and channel.h rely on.
//
// GCC 12 destroys a braced temporary inside a co_await expression twice (`co_await tx.send(Msg{a, b})`
// double-frees when Msg owns memory): build such values in a named local first and move it in.
#pragma once

#include "quon_base/channel.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace quon_base::runtime {

using Executor = asio::any_io_executor;

// Pool sizes, for this program's work rather than for the machine:
// - tasks: kDefaultTaskThreads (at most one per hardware thread, at least 2). The tasks are a capture, a
//   recorder, an upload and the page's calls: they mostly wait, and their busy moments (resampling a
//   100 ms chunk, encoding a frame) take well under a millisecond. Two threads let one task run while
//   another is busy; more only add idle threads (one per core was 32 of them here).
// - blocking: one thread, growing on demand to kDefaultBlockingThreads and shrinking back after
//   kBlockingIdle without work. The blocking jobs are folder walks, device and process listings, file
//   reads started by the page, the opening of a capture and an update's download: mostly one at a time
//   and short, so one thread serves the idle program; a burst gets a thread per job, so that none queues
//   behind a slow disk or a slow download, and the extra threads go once the burst is over.
inline constexpr std::size_t kDefaultTaskThreads = 2;
inline constexpr std::size_t kDefaultBlockingThreads = 8;
inline constexpr std::chrono::seconds kBlockingIdle{10};

namespace detail {
class BlockingPool;
}

class Runtime {
 public:
  // Zero task threads means kDefaultTaskThreads; `blocking_threads` is the blocking pool's largest size,
  // `blocking_idle` how long an extra blocking thread waits for work before it ends.
  explicit Runtime(std::size_t task_threads = 0, std::size_t blocking_threads = kDefaultBlockingThreads,
                   std::chrono::steady_clock::duration blocking_idle = kBlockingIdle);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();
  Executor blocking_executor();
  // The blocking pool's threads now (for tests and measurements).
  std::size_t blocking_threads() const;

  // Stops both pools and joins their threads; tasks still waiting are abandoned.
  void shutdown();

 private:
  asio::thread_pool tasks_;
  std::unique_ptr<detail::BlockingPool> blocking_;
};

namespace detail {
// The blocking pool behind `blocking`, told of every job spawn_blocking posts so that it can grow; null
// for another executor (the job then just runs there).
BlockingPool* blocking_pool_of(const Executor& blocking);
void job_posted(BlockingPool* pool);
void job_started(BlockingPool* pool);
void job_ended(BlockingPool* pool);
}  // namespace detail

// The handle of a spawned task. Dropping it leaves the task running (detached).
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop: its current or next wait fails with operation_aborted. Safe from any thread.
  void abort() const;
  bool is_finished() const;
  // Completes when the task has finished (returned, failed or aborted).
  asio::awaitable<void> join() const;
  // For plain threads.
  void join_blocking() const;

  struct State;

 private:
  friend TaskHandle spawn(Executor, asio::awaitable<void>, std::string_view);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` on its own strand of `executor`. An exception that escapes the task (other than its
// abort) is logged as ERROR "task_failed" with the task's name and ends only that task.
TaskHandle spawn(Executor executor, asio::awaitable<void> task, std::string_view name = "task");

// Runs `job` on the blocking pool (or a strand of it) without waiting for it; the pool grows for it as
// for `spawn_blocking`. The job catches its own exceptions.
template <typename Job>
void post_blocking(Executor blocking, Job job) {
  detail::BlockingPool* pool = detail::blocking_pool_of(blocking);
  detail::job_posted(pool);
  asio::post(blocking, [job = std::move(job), pool]() mutable {
    detail::job_started(pool);
    job();
    detail::job_ended(pool);
  });
}

// Runs `job` on the blocking pool and completes with its result (or rethrows its exception).
template <typename Job>
asio::awaitable<std::invoke_result_t<Job>> spawn_blocking(Executor blocking, Job job) {
  using Result = std::invoke_result_t<Job>;
  using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  using Outcome = std::variant<Stored, std::exception_ptr>;
  auto [sender, receiver] = channel::oneshot<Outcome>();
  detail::BlockingPool* pool = detail::blocking_pool_of(blocking);
  detail::job_posted(pool);
  asio::post(blocking, [job = std::move(job), sender = std::move(sender), pool]() mutable {
    detail::job_started(pool);
    Outcome outcome;
    try {
      if constexpr (std::is_void_v<Result>) {
        job();
        outcome.template emplace<0>();
      } else {
        outcome.template emplace<0>(job());
      }
    } catch (...) {
      outcome.template emplace<1>(std::current_exception());
    }
    detail::job_ended(pool);
    std::move(sender).send(std::move(outcome));
  });
  auto reply = co_await receiver.receive();
  if (!reply) throw std::runtime_error("blocking job dropped");
  if (reply->index() == 1) std::rethrow_exception(std::get<1>(*reply));
  if constexpr (!std::is_void_v<Result>) co_return std::move(std::get<0>(*reply));
}

// Runs `task` on `executor` and blocks the calling plain thread until it finishes; rethrows its
// exception. Never call it from a thread of the same pool.
template <typename T>
T block_on(Executor executor, asio::awaitable<T> task) {
  Executor strand = asio::make_strand(executor);
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(task), [&promise](std::exception_ptr error) {
      if (error) {
        promise.set_exception(error);
      } else {
        promise.set_value();
      }
    });
  } else {
    asio::co_spawn(strand, std::move(task), [&promise](std::exception_ptr error, T value) {
      if (error) {
        promise.set_exception(error);
      } else {
        promise.set_value(std::move(value));
      }
    });
  }
  return future.get();
}

}  // namespace quon_base::runtime
