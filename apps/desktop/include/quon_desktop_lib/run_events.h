// The run-event handler: on the exit event it stops the meeting detector, then keeps the process alive
// until a running recording has been stopped properly.
#pragma once

#include <functional>

namespace quon_desktop_lib {

enum class RunEvent { Ready, ExitRequested, Exit };

// The stops the exit path calls; each may be empty while its component does not exist.
struct ExitStops {
  // Stops the detector (if one runs) and waits for its thread.
  std::function<void()> stop_detector;
  // Starts the recording stop with no expected recording on the shared run time and calls `done` once it
  // has finished, whatever its result. It must never need the main thread, which is blocked meanwhile.
  std::function<void(std::function<void()> done)> stop_recording;
};

void on_run_event(const ExitStops& stops, RunEvent event);

}  // namespace quon_desktop_lib
