// What start-up puts behind the program's state objects: the recording with its capture over the audio
// device layer, the system's keep-awake and settings registry, and the commands' shared run time; and the
// recording stop of the exit path. The system facilities come from the caller: the Linux wiring gives the
// real ones (quon_desktop_linux/system_parts.h), tests give fakes.
#pragma once

#include <memory>

#include "quon_base/runtime.h"
#include "quon_desktop_lib/run_events.h"
#include "quon_platform/audio.h"
#include "quon_platform/keep_awake.h"
#include "quon_platform/registry.h"
#include "quon_platform/shell.h"
#include "quon_platform/updater.h"

namespace quon_desktop_lib::wiring {

// The system facilities the program's state objects sit on.
struct SystemParts {
  std::shared_ptr<quon_platform::audio::Host> audio;
  std::shared_ptr<quon_platform::SleepInhibitor> inhibitor;
  std::shared_ptr<const quon_platform::Registry> registry;
  // What the update service checks and installs with; set up goes through `SetupParts::updater`.
  quon_platform::updater::Facility updater = {};
};

// Registers `Recordings` (capture over `parts.audio`, recorder tasks on `runtime`), `Prompt` (the card in
// the prompt window, or only as events to the label "prompt" without a window system), and then `AppServices`
// (the run time's task pool and blocking pool, and the device layer) on a shell still being built.
void register_states(quon_platform::Shell& shell, quon_base::runtime::Runtime& runtime,
                     const SystemParts& parts);

// The exit path's stops: the detector stop takes the detector out of `Meeting` and joins its thread; the
// recording stop runs as a task on `executor` and calls its `done` once the
// stop has finished, whatever the result; nothing in it waits for the main thread.
ExitStops exit_stops(quon_platform::Shell& shell, quon_base::runtime::Executor executor);

}  // namespace quon_desktop_lib::wiring
