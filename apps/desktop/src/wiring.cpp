/*
 * Registers the recording, prompt and app-service states with the shell, and builds the two
 * callbacks that stop the microphone detector and the recording at exit. The recording code
 * reaches the island, tray, meeting state and prompt through an adapter object handed over at
 * registration. The exit stop of a recording runs as a spawned coroutine, and a guard inside it
 * reports the end to the caller.
 */
#include "quon_desktop_lib/wiring.h"

#include <functional>
#include <utility>

#include "quon_base/log.h"
#include "quon_desktop_lib/app_services.h"
#include "quon_desktop_lib/capture.h"
#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/meeting.h"
#include "quon_desktop_lib/prompt.h"
#include "quon_desktop_lib/prompt_window.h"
#include "quon_desktop_lib/recording.h"
#include "quon_desktop_lib/tray.h"

namespace quon_desktop_lib::wiring {

namespace {

// The island, the tray, the meeting state and the prompt as the recording's start and stop reach them.
class ProgramSurroundings final : public recording::Surroundings {
 public:
  void show_island(quon_platform::Shell& shell) override { island::show(shell); }
  void hide_island(quon_platform::Shell& shell) override { island::hide(shell); }
  void refresh_tray(quon_platform::Shell& shell) override { tray::refresh(shell); }
  void clear_meeting(quon_platform::Shell& shell) override { meeting::clear_meeting(shell); }
  void show_silent_card(quon_platform::Shell& shell) override {
    prompt::show(shell, prompt::Card::silent(quon_recorder::Channel::Mic));
  }
};

// Calls `done` when the stop task ends, also when it fails or is dropped, so the exit path never hangs.
struct CallWhenGone {
  // May be empty: calling an empty std::function throws, and a throw out of a destructor would end
  // the program, hence the test before the call.
  std::function<void()> done;
  ~CallWhenGone() {
    if (done) done();
  }
};

// `done` is taken by value because the coroutine runs on after the call that created it; `shell`
// is only a reference, so it must outlive the task.
asio::awaitable<void> stop_for_exit(quon_platform::Shell& shell, std::function<void()> done) {
  // Built before the co_await, so it sits in the coroutine frame and fires on a normal return, on
  // an exception, or when the suspended frame is destroyed.
  const CallWhenGone call{std::move(done)};
  auto stopped = co_await recording::stop(shell, std::nullopt);
  if (!stopped)
    quon_base::log::debug("quon_desktop_lib::services", "exit_stop_skipped", {{"error", stopped.error()}});
}

}  // namespace

void register_states(quon_platform::Shell& shell, quon_base::runtime::Runtime& runtime,
                     const SystemParts& parts) {
  // The capture built here and AppServices below get the same `parts.audio`.
  recording::RecordingParts recording_parts{
      runtime.executor(),
      runtime.blocking_executor(),
      std::make_shared<capture::HostCapture>(runtime.executor(), parts.audio),
      std::make_shared<ProgramSurroundings>(),
      parts.inhibitor,
      parts.registry,
      recording::local_time_folder_name};
  shell.states().manage<recording::Recordings>(std::move(recording_parts));
  shell.states().manage<prompt::Prompt>(std::make_shared<prompt::ShellPromptWindow>(),
                                        quon_base::clock::steady());
  shell.states().manage<app_services::AppServices>(runtime.executor(), runtime.blocking_executor(),
                                                   parts.audio);
}

// The closures keep a reference to `shell` and a copy of `executor`, so the shell must live until
// the last of them has run.
ExitStops exit_stops(quon_platform::Shell& shell, quon_base::runtime::Executor executor) {
  ExitStops stops;
  stops.stop_detector = [&shell] { stop_mic_detector(shell); };
  // The end of the stop is reported through `done`, not by this closure returning.
  stops.stop_recording = [&shell, executor](std::function<void()> done) {
    quon_base::runtime::spawn(executor, stop_for_exit(shell, std::move(done)), "exit-recording-stop");
  };
  return stops;
}

}  // namespace quon_desktop_lib::wiring
