#include "quon_desktop_lib/run_events.h"

#include <chrono>
#include <future>
#include <memory>

#include <quon_audio_actual/kept_threads.h>

namespace quon_desktop_lib {

namespace {
// How long the exit waits for device and bus threads that were let go without a wait (a stream still
// closing, a playback still opening, keep-awake still in a bus call); what is still running then is left
// to the process's end.
constexpr std::chrono::seconds kLateThreadsDeadline{2};
}  // namespace

void on_run_event(const ExitStops& stops, RunEvent event) {
  if (event != RunEvent::Exit) return;
  if (stops.stop_detector) stops.stop_detector();
  if (stops.stop_recording) {
    auto finished = std::make_shared<std::promise<void>>();
    auto wait = finished->get_future();
    stops.stop_recording([finished] { finished->set_value(); });
    // No time limit: the process ends only once the last piece and the manifest are on disk.
    wait.wait();
  }
  (void)quon_audio_actual::kept_threads::late_threads().join_until(std::chrono::steady_clock::now() +
                                                                   kLateThreadsDeadline);
}

}  // namespace quon_desktop_lib
