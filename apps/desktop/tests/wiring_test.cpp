// The program's own wiring over the fake screen and tray: the prompt card reaches the prompt window, and
// the tray reads and drives the meeting detection and the update service through the links the set-up
// registers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quon_base/clock.h"
#include "quon_base/files.h"
#include "quon_base/runtime.h"
#include "quon_desktop_lib/assets.h"
#include "quon_desktop_lib/context.h"
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/meeting.h"
#include "quon_desktop_lib/prompt.h"
#include "quon_desktop_lib/prompt_window.h"
#include "quon_desktop_lib/setup.h"
#include "quon_desktop_lib/tray.h"
#include "quon_desktop_lib/updates.h"
#include "quon_desktop_lib/window_system.h"
#include "quon_desktop_lib/wiring.h"
#include "quon_platform/fake/audio.h"
#include "quon_platform/fake/screen.h"
#include "quon_platform/fake/shell.h"
#include "quon_platform/fake/system.h"
#include "quon_platform/fake/updater.h"
#include "quon_platform/fake/window.h"
#include "quon_test/eventually.h"
#include "quon_test/log_capture.h"
#include "window_system_fixture.h"

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using quon_platform::Json;
using quon_platform::MenuItem;
using quon_recorder::InstalledApp;
using namespace std::chrono_literals;

// The program's states (`wiring::register_states`) and its set-up, over fakes: no main window, no
// update base, a microphone poll that finds nobody, and an update already ready to install.
struct Wiring : testing::Test, WindowSystemParts {
  std::shared_ptr<quon_platform::updater::FakeUpdater> updater =
      std::make_shared<quon_platform::updater::FakeUpdater>();

  // The order matters. The window system and the states are put into the shell first, because
  // `setup` runs against what the shell already holds; `DeepLink` and `Updates` are added here by
  // hand, with an inert callback and a null update base.
  Wiring() : WindowSystemParts("wiring", 2) {
    // With no configured windows, a `screen.created` count of 1 in the tests below can only be the
    // prompt window.
    context.config.windows.clear();
    manage_window_system();
    wiring::register_states(shell, runtime,
                            wiring::SystemParts{std::make_shared<quon_platform::audio::FakeHost>(),
                                                std::make_shared<quon_platform::FakeSleepInhibitor>(),
                                                std::make_shared<quon_platform::FakeRegistry>()});
    shell.states().manage<deep_link::DeepLink>(
        std::vector<std::string>{}, [](std::string_view) { return std::expected<void, std::string>(); });
    // The callback is what the update service runs to stop detection; the install test checks that
    // the detector is gone once the restart has been asked for.
    shell.states().manage<updates::Updates>(
        updates::UpdateParts{clock, nullptr, [](quon_platform::Shell& s) { stop_mic_detector(s); }},
        quon_platform::updater::Settings{});
    // The poll's empty list means a meeting is only ever detected through `detect`, so the
    // sequence numbers on the cards are predictable.
    meeting::MeetingParts parts{clock, [] { return std::vector<InstalledApp>{}; }, {}};
    const auto done = setup(app, SetupParts{nullptr, "", parts});
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed set-up is
    // recorded here and the test body still runs.
    EXPECT_TRUE(done) << done.error();
  }
  // Stops the detector while the runtime is still up, then shuts the runtime down. After the
  // install test the detector is already stopped, so this stop has to work a second time.
  ~Wiring() override {
    stop_mic_detector(shell);
    runtime.shutdown();
  }

  // Runs the event's coroutine to its end on the runtime, so the card and the detected list are up
  // to date on return. Window and tray work is only posted by then: a test must call
  // `shell.run_posted()` before looking at either.
  void detect(InstalledApp detected) {
    quon_base::runtime::block_on(
        runtime.executor(),
        meeting::handle_meeting_event(shell, quon_detect::tracker::Detected{{std::move(detected)}}));
  }
  // Places the update straight into the state, under its mutex, without any check or download. The
  // tray is not told, so a test that reads the menu has to call `tray::refresh` itself. The bytes
  // 1, 2, 3 are what the fake updater later reports as installed.
  void make_update_ready() {
    quon_platform::updater::Update offered;
    offered.version = "1.2.3";
    updates::Updates& state = shell.state<updates::Updates>();
    const std::lock_guard lock(state.mutex);
    state.ready = updates::ReadyUpdate{offered, {1, 2, 3}, updater};
  }
  // Waits until a task has posted work for the main thread, and runs it.
  void run_posted_from_tasks() {
    quon_test::eventually([&] { return shell.posted_count() != 0; }, 5s);
    shell.run_posted();
  }
  // Collects the payloads in the order they were sent, since the start of the test; nothing is
  // drained, so `back()` is the latest card. Each one must be addressed to the prompt window
  // alone.
  std::vector<Json> prompt_updates() {
    std::vector<Json> found;
    for (const auto& event : shell.events()) {
      if (event.name == "prompt:update") {
        EXPECT_EQ(event.label, std::optional<std::string>("prompt"));
        found.push_back(event.payload);
      }
    }
    return found;
  }
  // Null until the prompt window has been made, so tests check it before reading `visible`.
  std::shared_ptr<quon_platform::FakeWindow> prompt_window() {
    return std::dynamic_pointer_cast<quon_platform::FakeWindow>(windows.window("prompt"));
  }
};

MenuItem item(std::string id, std::string text, bool enabled = true) {
  return MenuItem{MenuItem::Kind::Item, std::move(id), std::move(text), enabled, false};
}

TEST_F(Wiring, ADetectedMeetingShowsTheAskCardInThePromptWindowAndTheTrayOffersToRecordIt) {
  detect(InstalledApp{"zoom", "Zoom"});
  // The prompt window is made and shown on the main thread, and the tray is rebuilt there.
  ASSERT_EQ(windows.window("prompt"), nullptr);
  shell.run_posted();
  ASSERT_NE(prompt_window(), nullptr);
  EXPECT_TRUE(prompt_window()->visible);
  EXPECT_EQ(screen.created.size(), 1u);
  const Json ask = Json::parse(R"({"seq":1,"card":{"kind":"ask","apps":[{"id":"zoom","name":"Zoom"}]}})");
  EXPECT_EQ(prompt_updates(), std::vector<Json>{ask});
  EXPECT_EQ(tray.menu()[1], item("record_meeting", "Record Zoom call"));

  // A second application: the tray names the newest, and its item offers both on the card.
  detect(InstalledApp{"teams", "Teams"});
  shell.run_posted();
  EXPECT_EQ(tray.menu()[1], item("record_meeting", "Record Teams call"));
  tray.click("record_meeting");
  shell.run_posted();
  // Detection made cards 1 (Zoom) and 2 (Zoom and Teams), so the click's card is number 3.
  // Applications stay in the order they were detected, while the tray names the last.
  const Json both = Json::parse(R"({"seq":3,"card":{"kind":"ask","apps":[)"
                                R"({"id":"zoom","name":"Zoom"},{"id":"teams","name":"Teams"}]}})");
  ASSERT_EQ(prompt_updates().size(), 3u);
  EXPECT_EQ(prompt_updates().back(), both);
  EXPECT_TRUE(prompt_window()->visible);
  // Still one window: later cards reuse the first one.
  EXPECT_EQ(screen.created.size(), 1u);
}

TEST_F(Wiring, TheTraysRecordMeetingItemWithNothingDetectedShowsAnEmptyAskCard) {
  // The item is only offered while something is detected, but a click can come after the call ended.
  tray::on_menu_event(shell, "record_meeting");
  shell.run_posted();
  EXPECT_EQ(prompt_updates(), std::vector<Json>{Json::parse(R"({"seq":1,"card":{"kind":"ask","apps":[]}})")});
  ASSERT_NE(prompt_window(), nullptr);
  EXPECT_TRUE(prompt_window()->visible);
}

TEST_F(Wiring, AClearedCardHidesThePromptWindowAfterItsFade) {
  detect(InstalledApp{"zoom", "Zoom"});
  shell.run_posted();
  ASSERT_TRUE(prompt_window() && prompt_window()->visible);
  prompt::clear(shell);
  // The empty card is sent at once and takes the next number, while hiding the window is posted
  // later by a task, hence the wait below.
  EXPECT_EQ(prompt_updates().back(), Json::parse(R"({"seq":2,"card":null})"));
  run_posted_from_tasks();
  EXPECT_FALSE(prompt_window()->visible);
}

TEST_F(Wiring, WithoutAWindowSystemTheCardOnlyTravelsAsAnEvent) {
  // A second shell without the fixture's window system, so its event list and posted count start
  // empty.
  quon_platform::FakeShell headless{folder / "headless"};
  prompt::ShellPromptWindow window;
  window.present(headless, prompt::Update{3, prompt::Card::failed("no microphone")});
  EXPECT_FALSE(window.exists(headless));
  EXPECT_EQ(headless.posted_count(), 0u);
  ASSERT_EQ(headless.events().size(), 1u);
  EXPECT_EQ(headless.events()[0].label, std::optional<std::string>("prompt"));
  EXPECT_EQ(headless.events()[0].payload,
            Json::parse(R"({"seq":3,"card":{"kind":"failed","error":"no microphone"}})"));
}

TEST_F(Wiring, AskFromTheTraySwitchesDetectionAndSavesTheSettings) {
  ASSERT_EQ(tray.menu()[3],
            (MenuItem{MenuItem::Kind::Check, "ask", "Ask when a meeting starts", true, true}));
  // Set-up has already built menus, so only the difference from this count belongs to the click.
  const std::size_t menus_before = tray.icons.at("main").menus.size();
  tray.click("ask");
  shell.run_posted();
  EXPECT_EQ(tray.icons.at("main").menus.size(), menus_before + 1) << "one rebuild for one saved switch";
  meeting::Meeting& state = shell.state<meeting::Meeting>();
  EXPECT_FALSE(state.settings().detect_meetings);
  // The atomic flag is held apart from the settings, and both must follow the switch.
  EXPECT_FALSE(state.detect_enabled->load());
  const auto saved = quon_base::files::read_regular_file(*meeting::settings_path(shell), 4096);
  ASSERT_TRUE(saved);
  EXPECT_EQ(meeting::read_settings(*saved), (meeting::Settings{false, false, {}, {}}));
  EXPECT_EQ(tray.menu()[3],
            (MenuItem{MenuItem::Kind::Check, "ask", "Ask when a meeting starts", true, false}));

  tray.click("ask");
  shell.run_posted();
  EXPECT_TRUE(state.settings().detect_meetings);
  // Switching back restores the defaults, so the saved file reads as a default `Settings`.
  EXPECT_EQ(
      meeting::read_settings(*quon_base::files::read_regular_file(*meeting::settings_path(shell), 4096)),
      meeting::Settings{});
  int announced = 0;
  for (const auto& event : shell.events()) announced += event.name == "meeting:settings" ? 1 : 0;
  EXPECT_EQ(announced, 2);
}

// The tray's switch whose save fails is dropped without a word: the switch holds in memory, nothing is
// announced and nothing is logged at the user's level.
TEST_F(Wiring, AnAskSwitchThatCannotBeSavedPassesWithoutALogLine) {
  // Turns the settings path into a folder with something in it, so no file can be written there or
  // renamed over it.
  std::filesystem::create_directories(*meeting::settings_path(shell) / "in-the-way");
  // Capture starts after set-up, so only the click's own log lines are counted.
  quon_test::LogCapture log;
  tray.click("ask");
  shell.run_posted();
  const std::string out = log.take();
  EXPECT_FALSE(shell.state<meeting::Meeting>().settings().detect_meetings);
  EXPECT_EQ(quon_test::count_of(out, "meeting_settings_not_saved"), 0u) << out;
  for (const auto& event : shell.events()) EXPECT_NE(event.name, "meeting:settings");
}

TEST_F(Wiring, AReadyUpdateIsOfferedInTheTrayAndItsItemInstallsIt) {
  EXPECT_EQ(tray.menu().size(), 6u);
  make_update_ready();
  tray::refresh(shell);
  shell.run_posted();
  EXPECT_EQ(tray.menu()[5], item("update", "Restart to update to 1.2.3"));

  tray.click("update");
  // One inner list per install: a single install, with exactly the bytes that were ready.
  EXPECT_EQ(updater->installed(), (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));
  EXPECT_EQ(shell.restarts(), 1);
  // The detector was stopped before the restart.
  const std::lock_guard lock(shell.state<meeting::Meeting>().detector_mutex);
  EXPECT_FALSE(shell.state<meeting::Meeting>().detector.has_value());
}

TEST_F(Wiring, AnUpdateItemThatIsRefusedKeepsTheUpdate) {
  make_update_ready();
  // Makes the install fail with this text, which must reach the log; there is then no restart, and
  // the update stays ready for another try.
  updater->script_install(std::unexpected(std::string("Read-only file system")));
  testing::internal::CaptureStdout();
  tray.click("update");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("update_install_failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Read-only file system"), std::string::npos) << log;
  EXPECT_EQ(shell.restarts(), 0);
  EXPECT_TRUE(updates::ready_info(shell.state<updates::Updates>()).has_value());
}

}  // namespace
}  // namespace quon_desktop_lib
