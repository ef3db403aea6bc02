#include "quon_base/runtime.h"

#include "quon_base/log.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

namespace quon_base::runtime {

namespace {

std::size_t task_thread_count(std::size_t asked) {
  if (asked != 0) return asked;
  return std::max<std::size_t>(
      2, std::min<std::size_t>(kDefaultTaskThreads, std::thread::hardware_concurrency()));
}

}  // namespace

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : tasks_(task_thread_count(task_threads)), blocking_(std::max<std::size_t>(1, blocking_threads)) {}

Runtime::~Runtime() {
  shutdown();
}

Executor Runtime::executor() {
  return tasks_.get_executor();
}

Executor Runtime::blocking_executor() {
  return blocking_.get_executor();
}

void Runtime::shutdown() {
  tasks_.stop();
  blocking_.stop();
  tasks_.join();
  blocking_.join();
}

struct TaskHandle::State {
  explicit State(Executor strand) : strand(std::move(strand)) {}
  Executor strand;
  asio::cancellation_signal abort;  // emitted only on the strand
  sync::CancellationToken finished;
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool done = false;
};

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
              std::lock_guard guard(state->mutex);
              state->done = true;
            }
            state->finished_changed.notify_all();
            state->finished.cancel();
          }));
  return TaskHandle(state);
}

}  // namespace quon_base::runtime
