// Threads that an owner keeps and joins once they have finished. Start-ups of devices run on such threads,
// and a device call may never return: nothing here ever waits for a thread that is still running, so an
// owner can end on the run time, the main thread or the exit path without being held up by one.
//
//   kept_threads::KeptThreads threads;                       // joins what finished when it ends
//   threads.spawn("audio-capture-startup", [reply = std::move(reply)]() mutable { ... });
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quon_audio_actual::kept_threads {

// A thread that says when its body has finished (it sets `finished` as its very last step).
struct Watched {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// Starts `body` on a thread named `name` (see quon_base::thread::spawn); the error is the system's text.
std::expected<Watched, std::string> spawn_watched(std::string name, std::move_only_function<void()> body);

class KeptThreads {
 public:
  KeptThreads() = default;
  KeptThreads(const KeptThreads&) = delete;
  KeptThreads& operator=(const KeptThreads&) = delete;
  // Joins the threads that have finished and hands those still running to late_threads().
  ~KeptThreads();

  // Starts `body` on a kept thread, after joining the kept threads (and the late ones) that have finished.
  std::expected<void, std::string> spawn(std::string name, std::move_only_function<void()> body);
  // Keeps a thread started with spawn_watched.
  void keep(Watched thread);
  // Joins the kept threads that have finished.
  void join_finished();
  // Joins the kept threads as they finish, until none is left (true) or `deadline` has passed (false: the
  // rest stay kept). For the exit path, which may wait a little for devices to close but not for ever.
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // The threads kept, finished or not.
  std::size_t size() const;

 private:
  std::vector<Watched> take_running();

  mutable std::mutex mutex_;
  std::vector<Watched> threads_;
};

// The process's keeper of threads that outlived their owner: a device start that timed out, a capture's
// start-up still inside its opener when the capture ended. Each is joined by the first spawn or keep after
// it has finished. Never destroyed: a thread still inside a device call at exit is left to the process's
// end rather than waited for.
KeptThreads& late_threads();

}  // namespace quon_audio_actual::kept_threads
