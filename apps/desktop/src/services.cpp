/*
 * Puts together the parts the desktop program runs on and the steps that stop it. The audio host,
 * sleep inhibitor and registry from system_parts go into register_states, which hands them to the
 * recording and app services and puts those, with the prompt, under the shell's managed states.
 * Recording reaches the island, tray, meeting state and prompt through an adapter that forwards to
 * their free functions. At exit, on_run_event calls the two functions from exit_stops and blocks
 * until the recording stop reports its end.
 */
#include "quon_desktop_lib/services.h"

// GCC 12 mistakes Asio's sized operator delete of a coroutine frame for a mismatch with its operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <functional>
#include <utility>

#include "quon_desktop_lib/app_services.h"
#include "quon_desktop_lib/capture.h"
#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/meeting.h"
#include "quon_desktop_lib/prompt.h"
#include "quon_desktop_lib/prompt_window.h"
#include "quon_desktop_lib/recording.h"
#include "quon_desktop_lib/tray.h"
#include "quon_platform/pulse_audio.h"
#include "quon_platform/pulse_mic_users.h"

namespace quon_desktop_lib::services {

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
  std::function<void()> done;
  // An empty `done` is skipped, because calling an empty std::function throws and a throw out of a
  // destructor ends the process. Keep one instance per stop: a copy would call `done` twice, and
  // the promise behind it in on_run_event accepts only one set_value.
  ~CallWhenGone() {
    if (done) done();
  }
};

asio::awaitable<void> stop_for_exit(quon_platform::Shell& shell, std::function<void()> done) {
  // Needs a name: an unnamed temporary would be destroyed at the end of this statement and report
  // the end before the stop had begun. As a local it lives across the co_await, until the
  // coroutine frame is left.
  const CallWhenGone call{std::move(done)};
  (void)co_await recording::stop(shell, std::nullopt);
}

}  // namespace

// The parts are held by shared_ptr because register_states gives the same audio host to both the
// recording capture and the app services.
SystemParts system_parts() {
  return SystemParts{std::shared_ptr<quon_platform::audio::Host>(quon_platform::audio::pulse::make_host()),
                     std::shared_ptr<quon_platform::SleepInhibitor>(quon_platform::system_sleep_inhibitor()),
                     std::shared_ptr<const quon_platform::Registry>(quon_platform::system_registry())};
}

// The lambda holds its own share of `users`, so the source of process names lives as long as the
// returned parts can still ask for it.
meeting::MeetingParts meeting_parts() {
  std::shared_ptr<quon_platform::MicrophoneUsers> users = quon_platform::pulse::make_microphone_users();
  return meeting::MeetingParts{
      quon_base::clock::steady(),
      [users] {
        return quon_detect::mic::windows::list_mic_apps([&users] { return users->process_names(); });
      },
      {}};
}

void register_states(quon_platform::Shell& shell, quon_base::runtime::Runtime& runtime,
                     const SystemParts& parts) {
  recording::Services recording_services{
      runtime.executor(),
      runtime.blocking_executor(),
      std::make_shared<capture::HostCapture>(runtime.executor(), parts.audio),
      std::make_shared<ProgramSurroundings>(),
      parts.inhibitor,
      parts.registry,
      recording::local_time_folder_name};
  shell.states().manage<recording::Recordings>(std::move(recording_services));
  shell.states().manage<prompt::Prompt>(std::make_shared<prompt::ShellPromptWindow>(),
                                        quon_base::clock::steady());
  shell.states().manage<app_services::AppServices>(runtime.executor(), runtime.blocking_executor(),
                                                   parts.audio);
}

// Both functions keep a reference to `shell`, so it must outlive them and the spawned stop task;
// the executor is copied in.
ExitStops exit_stops(quon_platform::Shell& shell, quon_base::runtime::Executor executor) {
  ExitStops stops;
  stops.stop_detector = [&shell] { stop_mic_detector(shell); };
  // Returns once the task is spawned; the waiting is done in on_run_event. The executor therefore
  // has to run on a thread other than the one blocked there, or the stop could not proceed and the
  // wait would not end.
  stops.stop_recording = [&shell, executor](std::function<void()> done) {
    quon_base::runtime::spawn(executor, stop_for_exit(shell, std::move(done)), "exit-recording-stop");
  };
  return stops;
}

}  // namespace quon_desktop_lib::services
