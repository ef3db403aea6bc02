/*
 * Holds threads and joins them only after their bodies have returned, so a sweep does not wait for
 * work still in progress. Each thread sets a flag as its last step, and spawning or keeping
 * another thread sweeps up those whose flag is set. Threads still running when a keeper is
 * destroyed move to one process-wide keeper.
 */
#include "quon_audio_actual/kept_threads.h"

#include "quon_base/thread.h"

#include <algorithm>
#include <utility>

namespace quon_audio_actual::kept_threads {

std::expected<Watched, std::string> spawn_watched(std::string name, std::move_only_function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto thread = quon_base::thread::spawn(std::move(name), [body = std::move(body), finished]() mutable {
    body();
    body = nullptr;  // what the body held goes before the thread counts as finished
    // Pairs with the acquire load in join_finished(): whoever sees the flag set also sees the
    // body's effects.
    finished->store(true, std::memory_order_release);
  });
  if (!thread) return std::unexpected(thread.error());
  return Watched{std::move(*thread), std::move(finished)};
}

KeptThreads::~KeptThreads() {
  join_finished();
  std::vector<Watched> running = take_running();
  if (running.empty()) return;
  KeptThreads& late = late_threads();
  for (Watched& thread : running) late.keep(std::move(thread));
}

std::expected<void, std::string> KeptThreads::spawn(std::string name, std::move_only_function<void()> body) {
  join_finished();
  // The late keeper has no sweeper of its own, so other keepers' spawns clear it too.
  if (this != &late_threads()) late_threads().join_finished();
  auto thread = spawn_watched(std::move(name), std::move(body));
  if (!thread) return std::unexpected(thread.error());
  std::lock_guard guard(mutex_);
  threads_.push_back(std::move(*thread));
  return {};
}

void KeptThreads::keep(Watched thread) {
  join_finished();
  std::lock_guard guard(mutex_);
  threads_.push_back(std::move(thread));
}

void KeptThreads::join_finished() {
  // Finished threads are moved out under the lock but joined after it is released, so no other
  // caller waits on a thread's exit.
  std::vector<Watched> finished;
  {
    std::lock_guard guard(mutex_);
    auto done = std::stable_partition(threads_.begin(), threads_.end(), [](const Watched& thread) {
      return !thread.finished->load(std::memory_order_acquire);
    });
    finished.assign(std::make_move_iterator(done), std::make_move_iterator(threads_.end()));
    threads_.erase(done, threads_.end());
  }
  // Their bodies have returned: each join waits only for the thread's own exit.
  for (Watched& thread : finished) thread.thread.join();
}

// Sweeps before looking at the deadline, so even one already past gets a sweep. On false the
// running threads stay kept.
bool KeptThreads::join_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    join_finished();
    if (size() == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The bodies say nothing when they finish; a short nap keeps this off the processor meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::size_t KeptThreads::size() const {
  std::lock_guard guard(mutex_);
  return threads_.size();
}

std::vector<Watched> KeptThreads::take_running() {
  std::lock_guard guard(mutex_);
  return std::exchange(threads_, {});
}

KeptThreads& late_threads() {
  // Never deleted, so a keeper destroyed during process exit can still hand its threads over.
  static KeptThreads* const late = new KeptThreads;
  return *late;
}

}  // namespace quon_audio_actual::kept_threads
