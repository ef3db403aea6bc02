#include "quon_desktop_lib/run_events.h"

#include <future>
#include <memory>

namespace quon_desktop_lib {

void on_run_event(const ExitStops& stops, RunEvent event) {
  if (event != RunEvent::Exit) return;
  if (stops.stop_detector) stops.stop_detector();
  if (!stops.stop_recording) return;
  auto finished = std::make_shared<std::promise<void>>();
  auto wait = finished->get_future();
  stops.stop_recording([finished] { finished->set_value(); });
  // No time limit: the process ends only once the last piece and the manifest are on disk.
  wait.wait();
}

}  // namespace quon_desktop_lib
