// What the program's recording asks of the meeting state and the prompt, as start-up wires it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quon_desktop_lib/meeting.h"
#include "quon_desktop_lib/prompt.h"
#include "quon_desktop_lib/recording.h"
#include "wired_program.h"

namespace quon_desktop_lib {
namespace {

// The coroutine keeps its own copy of `clock` in its frame, so the clock outlives every
// suspension. The test never advances that clock, so this sleep cannot run out by itself: the task
// ends only when something cancels it.
asio::awaitable<void> wait_long(std::shared_ptr<quon_base::clock::ManualClock> clock) {
  co_await clock->sleep_for(std::chrono::hours(1));
}

TEST(ProgramSurroundings, TheSilentCardAndTheMeetingStepOfTheStop) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/quon-no-sound-server", 1);
  wired_program::Program program;
  quon_platform::Shell& shell = program.shell();
  recording::Surroundings& surroundings = *shell.state<recording::Recordings>().parts.surroundings;

  surroundings.show_silent_card(shell);
  EXPECT_EQ(prompt::update_json(prompt::state(shell)).dump(),
            R"({"seq":1,"card":{"kind":"silent","channel":"mic"}})");
  const auto updates = program.events_named("prompt:update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].label, std::optional<std::string>("prompt"));

  // Without `Meeting` the meeting step has nothing to do.
  surroundings.clear_meeting(shell);
  auto clock = std::make_shared<quon_base::clock::ManualClock>();
  // `Meeting` is put in place only now, because the call above has to run while the state is
  // absent.
  shell.states().manage<meeting::Meeting>(
      std::make_shared<quon_detect::tracker::Tracker>(), std::make_shared<std::atomic<bool>>(true),
      meeting::Settings{},
      meeting::MeetingParts{clock, [] { return std::vector<quon_recorder::InstalledApp>{}; }, {}});
  meeting::Meeting& state = shell.state<meeting::Meeting>();
  const quon_base::runtime::TaskHandle watcher =
      quon_base::runtime::spawn(program.runtime().executor(), wait_long(clock), "watcher");
  {
    // The block ends before `clear_meeting` runs, so the test no longer holds `lists_mutex` while
    // the function changes what it guards.
    std::lock_guard lock(state.lists_mutex);
    state.meeting_apps = {{"zoom", "zoom"}};
    state.detected_apps = {{"zoom", "zoom"}};
    state.end_watcher = watcher;
  }
  surroundings.clear_meeting(shell);
  // Returns only because `clear_meeting` ended the task. Had it just dropped the handle, the hour
  // on the standing clock would never pass and the test would hang here.
  watcher.join_blocking();
  std::lock_guard lock(state.lists_mutex);
  EXPECT_TRUE(state.meeting_apps.empty());
  EXPECT_FALSE(state.end_watcher.has_value());
  EXPECT_EQ(state.detected_apps.size(), 1u);  // the detected applications are kept
}

}  // namespace
}  // namespace quon_desktop_lib
