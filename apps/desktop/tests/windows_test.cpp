// The prompt and island windows and the tray against the fake screen, windows and tray, in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quon_base/clock.h"
#include "quon_base/runtime.h"
#include "quon_desktop_lib/commands.h"
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/prompt_window.h"
#include "quon_desktop_lib/recording.h"
#include "quon_desktop_lib/setup.h"
#include "quon_desktop_lib/tray.h"
#include "quon_desktop_lib/window_events.h"
#include "quon_desktop_lib/window_system.h"
#include "quon_platform/fake/screen.h"
#include "quon_platform/fake/shell.h"
#include "quon_platform/fake/window.h"
#include "quon_test/eventually.h"
#include "window_system_fixture.h"

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using quon_platform::Json;
using quon_platform::MenuItem;
using quon_platform::Monitor;
using quon_platform::PhysicalRect;
using namespace std::chrono_literals;

// The area is in physical pixels. With a scale above 1 the tests expect window positions in
// logical units, so the area has to be divided by the scale before it is compared with them.
Monitor monitor(std::optional<std::string> name, PhysicalRect area, double scale = 1.0) {
  return Monitor{std::move(name), area, scale};
}

// WindowSystemParts is a base, so its members are complete before the constructor body registers
// the window system and still alive while the destructor body runs. The window system refers to
// those members, so neither step may move outside that span.
struct Fixture : testing::Test, WindowSystemParts {
  Fixture() : WindowSystemParts("windows", 1) { manage_window_system(); }
  ~Fixture() override {
    // Delayed hides still waiting end now, so no task outlives the run time.
    clock->advance(std::chrono::hours(1));
    runtime.shutdown();
  }

  WindowSystem& system() { return shell.state<WindowSystem>(); }
  // The island state is registered on first use, so prompt and tray tests run without one. Island
  // tests call this before island::show, hide or fit and mostly ignore the result. A second call
  // returns the state already there instead of registering another.
  island::Island& island_state() {
    if (shell.try_state<island::Island>() == nullptr) shell.states().manage<island::Island>();
    return shell.state<island::Island>();
  }
  // Without a label this returns the names of all events, broadcasts included. With one it keeps
  // just the events sent to that window, since a broadcast has no label and so compares unequal.
  std::vector<std::string> event_names(std::optional<std::string> label = std::nullopt) {
    std::vector<std::string> names;
    for (const auto& event : shell.events()) {
      if (!label || event.label == label) names.push_back(event.name);
    }
    return names;
  }
  // Waits until a task of the run time has posted work for the main thread, and runs it.
  void run_posted_from_tasks() {
    // The clock is virtual but the worker thread is real, so after an advance the woken task needs
    // some real time before its post arrives. Running the queue straight away could find it empty.
    quon_test::eventually([&] { return shell.posted_count() != 0; }, 2s);
    shell.run_posted();
  }
};

// ---- prompt ----

struct PromptCase {
  std::string name;
  std::vector<Monitor> monitors;
  // An index into monitors, not a name. None means that no primary monitor is known, which leaves
  // the pointer as the one way to choose a monitor.
  std::optional<std::size_t> primary;
  std::optional<std::pair<double, double>> cursor;
  double window_scale = 1.0;
  std::optional<std::string> expected_move;  // none: the window stays where it is
};

using PromptWindow = Fixture;

// Each case presents one card on a fresh screen and checks both where the window went and that it
// was shown. The pointer's monitor comes first, then the primary; with neither, the window is
// shown without being moved.
TEST_F(PromptWindow, PlacesTheCardAtTheBottomRightOfTheMonitorUnderThePointer) {
  const Monitor left = monitor("left", {0, 0, 1280, 800});
  const Monitor right = monitor("right", {1280, 0, 1920, 1040});
  // The card is 384x168 and sits 8 units in from the right and bottom edges: 1280-384-8 = 888 and
  // 800-168-8 = 624. At scale 1.5 the area is divided first, 2880x1620 becoming 1920x1080, which
  // gives 1528,904. On the right monitor the offset counts too: 1280+1920-384-8 = 2808 and
  // 1040-168-8 = 864.
  const std::vector<PromptCase> cases{
      {"one monitor", {left}, 0, std::pair(10.0, 10.0), 1.0, "set_position prompt 888,624"},
      {"scale 1.5",
       {monitor("hi", {0, 0, 2880, 1620}, 1.5)},
       0,
       std::pair(10.0, 10.0),
       1.5,
       "set_position prompt 1528,904"},
      {"pointer on the second monitor",
       {left, right},
       0,
       std::pair(1500.0, 10.0),
       1.0,
       "set_position prompt 2808,864"},
      {"no monitor under the pointer: the primary",
       {left, right},
       1,
       std::pair(-50.0, -50.0),
       1.0,
       "set_position prompt 2808,864"},
      {"no pointer: the primary", {left, right}, 0, std::nullopt, 1.0, "set_position prompt 888,624"},
      {"neither: stays", {left}, std::nullopt, std::pair(-50.0, -50.0), 1.0, std::nullopt},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh windows and a fresh screen make each case create its own prompt window. With shared
    // ones a later case would find the earlier window and the earlier calls.
    quon_platform::FakeWindows case_windows;
    quon_platform::FakeScreen case_screen{case_windows};
    case_screen.monitor_list = c.monitors;
    case_screen.primary = c.primary;
    case_screen.cursor = c.cursor;
    case_screen.window_scale = c.window_scale;
    // This window system is built directly and not put in the shell, so the fixture's own stays
    // registered. It is declared after the windows and screen it refers to, and so is destroyed
    // before them.
    WindowSystem case_system{App{shell, case_windows, context}, case_screen, tray, runtime.executor(), clock};
    prompt::place_and_show(case_system, prompt::WindowUpdate{7, Json{{"kind", "ask"}}});
    ASSERT_EQ(case_screen.created.size(), 1u);
    EXPECT_EQ(case_screen.created[0].page, "prompt.html");
    EXPECT_EQ(case_screen.created[0].title, "Quon");
    EXPECT_EQ(case_screen.created[0].width, 384);
    EXPECT_EQ(case_screen.created[0].height, 168);
    std::vector<std::string> expected;
    // With no expected move the list stays empty, so the comparison below also proves that nothing
    // else was asked of the screen, such as a resize.
    if (c.expected_move) expected.push_back(*c.expected_move);
    EXPECT_EQ(case_screen.calls, expected);
    EXPECT_TRUE(case_windows.windows.at("prompt")->visible);
  }
}

// Two presentations run through the posted path. The first creates the window and sends the card
// as an event, the second reuses the window and moves it to the monitor the pointer has since
// reached.
TEST_F(PromptWindow, FirstCardIsSentBeforeTheWindowShowsAndLaterCardsFollowThePointer) {
  screen.monitor_list.push_back(monitor("right", {1280, 0, 1920, 1080}));
  prompt::present(shell, prompt::WindowUpdate{1, Json{{"kind", "ask"}}});
  EXPECT_TRUE(screen.created.empty());  // only on the main thread
  shell.run_posted();
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "prompt");
  EXPECT_EQ(events[0].name, "prompt:update");
  // The sequence number and the card travel side by side in the payload; the card is nested under
  // its own key and not merged with the number.
  EXPECT_EQ(events[0].payload, (Json{{"seq", 1}, {"card", {{"kind", "ask"}}}}));
  auto window = windows.windows.at("prompt");
  EXPECT_EQ(window->calls, (std::vector<std::string>{"show"}));

  // The pointer crosses to the right monitor, which is 1080 high here and not 1040 as in the
  // placement cases, so the expected top is 1080-168-8 = 904.
  screen.cursor = std::pair(1300.0, 5.0);
  prompt::present(shell, prompt::WindowUpdate{2, nullptr});
  shell.run_posted();
  // Still one creation: the second presentation found the window by its label. Its card is null,
  // and the window is placed all the same.
  EXPECT_EQ(screen.created.size(), 1u);
  EXPECT_EQ(screen.calls.back(), "set_position prompt 2808,904");
}

TEST_F(PromptWindow, FitClampsTheHeightAndKeepsTheBottomEdge) {
  struct Case {
    double asked;
    std::vector<std::string> calls;
  };
  // Heights are held between 60 and 480 while the width stays 384. The bottom edge stays at 792, 8
  // above the screen's end, so the top is 792 minus the clamped height: 732 for 60, 312 for 480
  // and 592 for 200. The size is set before the position.
  const std::vector<Case> cases{
      {40, {"set_size prompt 384x60", "set_position prompt 888,732"}},
      {1000, {"set_size prompt 384x480", "set_position prompt 888,312"}},
      {200, {"set_size prompt 384x200", "set_position prompt 888,592"}},
  };
  prompt::fit(system(), 200);
  EXPECT_TRUE(screen.calls.empty()) << "a fit before the window exists does nothing";
  prompt::place_and_show(system(), prompt::WindowUpdate{1, nullptr});
  for (const Case& c : cases) {
    screen.calls.clear();
    prompt::fit(system(), c.asked);
    EXPECT_EQ(screen.calls, c.calls) << c.asked;
  }
}

TEST_F(PromptWindow, AFailedCreationShowsNothingAndTheNextPresentationTriesAgain) {
  // The fakes fail a call by its name for as long as the name is in this set, so clearing the set
  // below is what lets the second attempt succeed.
  screen.failing.insert("create_overlay");
  // The log is written to standard output, so the capture has to start before the call that is
  // expected to log and be read right after it.
  testing::internal::CaptureStdout();
  prompt::place_and_show(system(), prompt::WindowUpdate{1, nullptr});
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("prompt_window_failed"), std::string::npos) << log;
  EXPECT_TRUE(shell.events().empty());
  screen.failing.clear();
  // The failed attempt must leave nothing behind that passes for a window, or this call would skip
  // creation and have nothing to show.
  prompt::place_and_show(system(), prompt::WindowUpdate{2, nullptr});
  EXPECT_TRUE(windows.windows.at("prompt")->visible);
}

TEST_F(PromptWindow, FitCommandIsPostedToTheMainThread) {
  prompt::place_and_show(system(), prompt::WindowUpdate{1, nullptr});
  screen.calls.clear();
  std::optional<quon_platform::ipc::Answer> answer;
  // The responder writes to answer through a reference, so answer is declared first and has to
  // outlive the responder.
  const quon_platform::ipc::Responder responder([&](quon_platform::ipc::Answer a) { answer = std::move(a); });
  quon_platform::ipc::Request request;
  request.command = "prompt_fit";
  request.body = Json{{"height", 40}};
  ASSERT_TRUE(invoke_handler(shell, std::move(request), responder));
  // The command answers before the window work is done: there is already a success here, while the
  // resize still waits in the main thread's queue. The caller therefore learns that the fit was
  // accepted, not that it was applied.
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_TRUE(screen.calls.empty());
  shell.run_posted();
  EXPECT_EQ(screen.calls,
            (std::vector<std::string>{"set_size prompt 384x60", "set_position prompt 888,732"}));
}

// ---- island placement ----

struct IslandCase {
  std::string name;
  // A saved place counts only when it names a monitor that is present; without a name, or with an
  // unknown one, the island goes to the top centre.
  std::optional<island::Placement> saved;
  std::vector<Monitor> monitors;
  std::pair<int, int> inner{260, 64};  // the window's size when placed
  std::string expected;
};

using IslandWindow = Fixture;

TEST_F(IslandWindow, GoesToItsSavedPlaceOrToTheTopCentre) {
  const Monitor main_monitor = monitor("DP-1", {0, 30, 1280, 770});
  const Monitor small = monitor("DP-2", {1280, 0, 800, 600});
  // Top centre on DP-1 is (1280-260)/2 = 510 and 30+8 = 38, as the work area starts at 30. On DP-2
  // the rightmost left edge is 1280+800-260 = 1820 and the lowest top 600-64 = 536, so 2000,700 is
  // pulled back to those. A 900 wide window cannot fit in 800 and takes the left edge, 1280.
  const std::vector<IslandCase> cases{
      {"no saved place: centred 8 below the work area's top",
       std::nullopt,
       {main_monitor},
       {260, 64},
       "set_position island 510,38"},
      {"saved place on a present monitor",
       island::Placement{1400, 100, "DP-2"},
       {main_monitor, small},
       {260, 64},
       "set_position island 1400,100"},
      {"saved place clamped into a smaller work area",
       island::Placement{2000, 700, "DP-2"},
       {main_monitor, small},
       {260, 64},
       "set_position island 1820,536"},
      {"saved monitor gone",
       island::Placement{1400, 100, "HDMI-9"},
       {main_monitor, small},
       {260, 64},
       "set_position island 510,38"},
      {"saved place without a name",
       island::Placement{1400, 100, std::nullopt},
       {main_monitor},
       {260, 64},
       "set_position island 510,38"},
      {"wider than the work area: at its left edge",
       island::Placement{1500, 100, "DP-2"},
       {main_monitor, small},
       {900, 64},
       "set_position island 1280,100"},
  };
  for (const IslandCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The saved place is given when the island state is registered, so each case needs a shell of
    // its own to start from a different one.
    quon_platform::FakeShell case_shell{folder};
    quon_platform::FakeWindows case_windows;
    quon_platform::FakeScreen case_screen{case_windows};
    case_screen.monitor_list = c.monitors;
    case_screen.primary = 0;
    // The pointer lies inside the primary monitor, so falling back to the pointer's monitor or to
    // the primary gives the same place. These cases do not tell the two apart.
    case_screen.cursor = std::pair(10.0, 40.0);
    case_shell.states().manage<WindowSystem>(App{case_shell, case_windows, context}, case_screen, tray,
                                             runtime.executor(), clock);
    case_shell.states().manage<island::Island>(c.saved);
    // The window exists at the size the case gives.
    ASSERT_TRUE(case_screen.create_overlay({"island", "island.html", "Quon", 260, 64}));
    case_screen.geometry.at("island").inner = c.inner;
    island::show(case_shell);
    case_shell.run_posted();
    // The whole call list is compared, so showing the island may place it once but may not resize
    // it.
    EXPECT_EQ(case_screen.calls, (std::vector<std::string>{c.expected}));
    EXPECT_TRUE(case_windows.windows.at("island")->visible);
    EXPECT_TRUE(case_shell.state<island::Island>().last_placed.has_value());
  }
}

// The show is posted, so nothing exists until the queue runs. This screen's area starts at 0, so
// the top centre is 510,8.
TEST_F(IslandWindow, FirstShowCreatesItHiddenThenPlacesAnnouncesAndShowsIt) {
  island_state();
  island::show(shell);
  EXPECT_TRUE(screen.created.empty());
  shell.run_posted();
  ASSERT_EQ(screen.created.size(), 1u);
  EXPECT_EQ(screen.created[0].label, "island");
  EXPECT_EQ(screen.created[0].page, "island.html");
  EXPECT_EQ(screen.created[0].width, 260);
  EXPECT_EQ(screen.created[0].height, 64);
  EXPECT_EQ(screen.calls, (std::vector<std::string>{"set_position island 510,8"}));
  EXPECT_EQ(event_names("island"), (std::vector<std::string>{"island:show"}));
  EXPECT_EQ(windows.windows.at("island")->calls, (std::vector<std::string>{"show"}));
}

TEST_F(IslandWindow, FitClampsAndKeepsTheCentre) {
  struct Case {
    double width, height;
    std::pair<int, int> position, inner;
    std::vector<std::string> calls;
  };
  // A width is held to at most 420 and a height to at least 40. The horizontal centre stays:
  // 400+130 = 530, less 210, gives 320, and 100+130 = 230, less 100, gives 130. In the last case
  // 1230-210 = 1020 would run past the right edge, so it becomes 1280-420 = 860. The top stays at
  // 8.
  const std::vector<Case> cases{
      {500, 10, {400, 8}, {260, 64}, {"set_size island 420x40", "set_position island 320,8"}},
      {200, 64, {100, 8}, {260, 64}, {"set_size island 200x64", "set_position island 130,8"}},
      // Kept inside the current monitor's work area.
      {420, 64, {1100, 8}, {260, 64}, {"set_size island 420x64", "set_position island 860,8"}},
  };
  island_state();
  island::fit(shell, 300, 60);
  EXPECT_TRUE(screen.calls.empty()) << "a fit before the window exists does nothing";
  ASSERT_TRUE(screen.create_overlay({"island", "island.html", "Quon", 260, 64}));
  for (const Case& c : cases) {
    auto& geometry = screen.geometry.at("island");
    geometry.position = c.position;
    geometry.inner = c.inner;
    geometry.monitor = screen.monitor_list[0];
    // As after a move by the user: the window's own geometry counts.
    shell.state<island::Island>().frame.reset();
    screen.calls.clear();
    island::fit(shell, c.width, c.height);
    EXPECT_EQ(screen.calls, c.calls) << c.width << "x" << c.height;
  }
  // Moved by the user and its place cannot be read: only the size is set.
  shell.state<island::Island>().frame.reset();
  // With the frame reset and this read failing there is no centre to keep, so the fit must not
  // guess a position.
  screen.failing.insert("outer_position");
  screen.calls.clear();
  island::fit(shell, 300, 50);
  EXPECT_EQ(screen.calls, (std::vector<std::string>{"set_size island 300x50"}));
}

// A fit that cannot read the window's place still records its placement before it resizes: the move the
// window system reports for that resize is the program's, not the user's, and is not saved.
TEST_F(IslandWindow, AFitWithoutTheWindowsPlaceStillCountsAsTheProgramsPlacement) {
  island_state();
  ASSERT_TRUE(screen.create_overlay({"island", "island.html", "Quon", 260, 64}));
  clock->advance(kProgrammaticMoveWindow + 1ms);  // any earlier placement is long past
  screen.failing.insert("outer_position");
  screen.calls.clear();
  island::fit(shell, 300, 50);
  EXPECT_EQ(screen.calls, (std::vector<std::string>{"set_size island 300x50"}));
  quon_platform::WindowEvent moved{quon_platform::WindowEvent::Kind::Moved, 100, 200};
  // The clock has not moved since the fit, so this event falls inside the time in which moves
  // count as the program's own.
  on_window_event(app, *windows.windows.at("island"), moved, clock->now());
  EXPECT_FALSE(shell.state<island::Island>().saved.has_value());
  // The memory state and the file are both checked, because a place written to disk would come
  // back as the user's choice at a later start.
  EXPECT_FALSE(fs::exists(*island::placement_path(shell)));
}

TEST_F(IslandWindow, FitsInARowKeepTheCentreWhileTheWindowSystemReportsTheOldFrame) {
  island_state();
  island::show(shell);
  shell.run_posted();
  auto& geometry = screen.geometry.at("island");
  geometry.monitor = screen.monitor_list[0];
  // X applies a move and a resize when it gets to them: the size read back is still the created one.
  const auto created = geometry.inner;
  // The centre is 510+130 = 640, so width 264 gives 508 and width 300 gives 490. Measuring from
  // the old size instead would take 508+130 = 638 as the centre, and the island would creep left
  // with each fit. Asking for 264 twice catches that.
  for (double width : {264.0, 264.0, 300.0}) {
    screen.calls.clear();
    island::fit(shell, width, 68);
    geometry.inner = created;
    EXPECT_EQ(screen.calls.back(),
              "set_position island " + std::to_string(static_cast<int>(640 - width / 2)) + ",8")
        << width;
  }
  // Once the user moves the island, a fit centres on where the window really is.
  geometry.position = {100, 200};
  geometry.inner = {300, 68};
  // Once this time has passed since the last placement, a move counts as the user's. Without the
  // advance the event would be taken for the program's own and the remembered frame would stay in
  // use.
  clock->advance(kProgrammaticMoveWindow + 1ms);
  quon_platform::WindowEvent moved{quon_platform::WindowEvent::Kind::Moved, 100, 200};
  on_window_event(app, *windows.windows.at("island"), moved, clock->now());
  screen.calls.clear();
  island::fit(shell, 200, 68);
  // The centre is now 100+300/2 = 250, so a width of 200 starts at 150, and the top is the 200 the
  // user chose.
  EXPECT_EQ(screen.calls.back(), "set_position island 150,200");
}

// The furthest left edge is 100+800-260 = 640 and the lowest top 50+600-64 = 586. When the window
// is larger than the area, the left and top edges win, so its start stays visible. A window
// already inside is not moved.
TEST(IslandKeepInside, ClampsIntoTheArea) {
  const island::Area area{100, 50, 800, 600};
  EXPECT_EQ(island::keep_inside(0, 0, 260, 64, area), std::pair(100.0, 50.0));
  EXPECT_EQ(island::keep_inside(2000, 2000, 260, 64, area), std::pair(640.0, 586.0));
  EXPECT_EQ(island::keep_inside(300, 300, 1000, 700, area), std::pair(100.0, 50.0));
  EXPECT_EQ(island::keep_inside(300, 300, 260, 64, area), std::pair(300.0, 300.0));
}

// ---- hides in virtual time ----

TEST_F(IslandWindow, HidesSixHundredMillisecondsAfterTheStop) {
  island_state();
  island::show(shell);
  shell.run_posted();
  auto window = windows.windows.at("island");
  island::hide(shell);
  EXPECT_EQ(event_names("island"), (std::vector<std::string>{"island:show", "island:hide"}));
  // The worker has to have set its deadline before the clock moves. If the clock advanced first,
  // the 600 ms would count from the later time and the checks below would miss the hide.
  quon_test::eventually([&] { return clock->next_deadline().has_value(); }, 2s);
  clock->advance(599ms);
  shell.run_posted();
  // One millisecond short of the delay the window is still up, although the page was told to hide
  // at once.
  EXPECT_TRUE(window->visible);
  clock->advance(1ms);
  // The wait ends on a worker, which posts the hide instead of touching the window itself, so the
  // queue has to be awaited and run.
  run_posted_from_tasks();
  EXPECT_FALSE(window->visible);
}

TEST_F(IslandWindow, AStartWithinTheDelayKeepsItUp) {
  island_state();
  island::show(shell);
  shell.run_posted();
  auto window = windows.windows.at("island");
  island::hide(shell);
  quon_test::eventually([&] { return clock->next_deadline().has_value(); }, 2s);
  // Half the delay passes, the island is shown again, and the second half then reaches the
  // deadline of the first stop. That old wait must find itself out of date and leave the window
  // alone.
  clock->advance(300ms);
  island::show(shell);
  shell.run_posted();
  clock->advance(300ms);
  quon_test::eventually([&] { return !clock->next_deadline(); }, 200ms);
  std::this_thread::sleep_for(20ms);  // the woken wait, had it anything to post, would have by now
  shell.run_posted();
  EXPECT_TRUE(window->visible);
}

// With no window there is no page to tell and nothing to hide, so a stop must have no effect at
// all, neither an event, a timer nor posted work.
TEST_F(IslandWindow, AStopBeforeTheWindowWasMadeSendsNothingAndStartsNoTimer) {
  island_state();
  island::hide(shell);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(clock->next_deadline().has_value());
  EXPECT_EQ(shell.posted_count(), 0u);
}

TEST_F(IslandWindow, AStopBeforeThePostedShowRanLeavesTheIslandDown) {
  island_state();
  island::show(shell);  // posted, not run yet: the main thread is busy
  island::hide(shell);
  // The posted show runs only now and has to notice the stop that came after it. If it did not,
  // the island would appear with no recording behind it and no hide to take it down.
  shell.run_posted();
  EXPECT_TRUE(screen.created.empty());
  EXPECT_FALSE(windows.window("island"));
  // A later recording shows it as usual.
  island::show(shell);
  island::hide(shell);
  island::show(shell);
  shell.run_posted();
  ASSERT_TRUE(windows.window("island"));
  // Two shows were posted with a stop between them. The last request decides that the island is
  // up, and the window is shown once, not once for each post.
  EXPECT_EQ(windows.windows.at("island")->calls, (std::vector<std::string>{"show"}));
}

TEST_F(IslandWindow, FadedHidesAtOnceOnlyWhileAHideIsPending) {
  island_state();
  island::show(shell);
  shell.run_posted();
  auto window = windows.windows.at("island");
  // Sends the command as the page would and then runs the queue, so its effect is visible on
  // return. A failed ASSERT leaves only this lambda, not the test around it.
  auto faded = [&] {
    std::optional<quon_platform::ipc::Answer> answer;
    const quon_platform::ipc::Responder responder(
        [&](quon_platform::ipc::Answer a) { answer = std::move(a); });
    quon_platform::ipc::Request request;
    request.command = "island_faded";
    request.body = Json(nullptr);
    ASSERT_TRUE(invoke_handler(shell, std::move(request), responder));
    ASSERT_TRUE(answer && answer->has_value());
    shell.run_posted();
  };
  // No hide is pending, so a late or stray report from the page must not take down an island that
  // is in use.
  faded();
  EXPECT_TRUE(window->visible);
  island::hide(shell);
  // The clock has not moved since the stop, so it is this report that hides the window, not the
  // delay.
  faded();
  EXPECT_FALSE(window->visible);
  // The delayed hide is waiting meanwhile; the fixture ends it.
  quon_test::eventually([&] { return clock->next_deadline().has_value(); }, 2s);
}

TEST_F(IslandWindow, OpenBringsMainForwardAndAsksOnlyMainToOpenTheRecording) {
  auto main = windows.add_window("main");
  main->visible = true;
  std::optional<quon_platform::ipc::Answer> answer;
  const quon_platform::ipc::Responder responder([&](quon_platform::ipc::Answer a) { answer = std::move(a); });
  quon_platform::ipc::Request request;
  request.command = "island_open";
  request.body = Json(nullptr);
  ASSERT_TRUE(invoke_handler(shell, std::move(request), responder));
  ASSERT_TRUE(answer && answer->has_value());
  // The order is part of the check: a minimized window is restored and shown before it is given
  // the focus.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"is_visible", "unminimize", "show", "set_focus"}));
  const auto events = shell.events();
  // Exactly one event, addressed to main, so no other window is asked to open the recording.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "main");
  EXPECT_EQ(events[0].name, "ui:open-recording");
}

// ---- tray menu ----

MenuItem item(std::string id, std::string text, bool enabled = true) {
  return MenuItem{MenuItem::Kind::Item, std::move(id), std::move(text), enabled, false};
}
MenuItem ask(bool checked) {
  return MenuItem{MenuItem::Kind::Check, "ask", "Ask when a meeting starts", true, checked};
}
const MenuItem separator{MenuItem::Kind::Separator, "", "", true, false};

TEST(TrayMenu, FollowsTheProgramsState) {
  using tray::Inputs;
  // The newest meeting comes first, and the menu names that first one: "Record Second call".
  const tray::MeetingView two_apps{true, {{"b", "Second"}, {"a", "First"}}};
  struct Case {
    std::string name;
    Inputs inputs;
    quon_platform::Menu menu;
  };
  // A running recording takes precedence over detected meetings: its menu offers to stop, not to
  // record the call. It also disables the update item, which is otherwise enabled. Where no
  // detection is registered, the ask item is shown as checked.
  const std::vector<Case> cases{
      {"nothing going on, no meeting detection registered",
       Inputs{},
       {item("open", "Open Quon"), item("record", "Record"), separator, ask(true), separator,
        item("quit", "Quit Quon")}},
      {"two detected, newest first",
       Inputs{false, two_apps, std::nullopt},
       {item("open", "Open Quon"), item("record_meeting", "Record Second call"), separator, ask(true),
        separator, item("quit", "Quit Quon")}},
      {"recording with a ready update",
       Inputs{true, two_apps, tray::ReadyUpdate{"1.2.3", false}},
       {item("open", "Open Quon"), item("stop", "Stop recording"), separator, ask(true), separator,
        item("update", "Update to 1.2.3 after this recording", false), separator, item("quit", "Quit Quon")}},
      {"a required update",
       Inputs{false, std::nullopt, tray::ReadyUpdate{"1.2.3", true}},
       {item("open", "Open Quon"), item("record", "Record"), separator, ask(true), separator,
        item("update", "Update required: restart to update to 1.2.3"), separator, item("quit", "Quit Quon")}},
      {"an update",
       Inputs{false, std::nullopt, tray::ReadyUpdate{"2.0.0", false}},
       {item("open", "Open Quon"), item("record", "Record"), separator, ask(true), separator,
        item("update", "Restart to update to 2.0.0"), separator, item("quit", "Quit Quon")}},
      {"detection off",
       Inputs{false, tray::MeetingView{false, {}}, std::nullopt},
       {item("open", "Open Quon"), item("record", "Record"), separator, ask(false), separator,
        item("quit", "Quit Quon")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray::build_menu(c.inputs, "Quon"), c.menu) << c.name;
  }
}

// ---- tray events ----

struct TrayEvents : Fixture {
  std::vector<std::string> links_called;
  bool save_works = true;
  bool detect = true;
  std::optional<tray::ReadyUpdate> update;
  std::expected<void, std::string> install = std::unexpected(std::string("No update is ready."));

  TrayEvents() {
    tray::Links links;
    links.meeting = [this](quon_platform::Shell&) { return tray::MeetingView{detect, {}}; };
    links.ready_update = [this](quon_platform::Shell&) { return update; };
    links.record_meeting = [this](quon_platform::Shell&) { links_called.push_back("record_meeting"); };
    // As the program's link does: a saved switch is announced, the menu's rebuild among them.
    links.toggle_detection = [this](quon_platform::Shell& shell_in) {
      links_called.push_back("toggle_detection");
      detect = !detect;
      if (save_works) tray::refresh(shell_in);
      return save_works;
    };
    links.install_update = [this](quon_platform::Shell&) {
      links_called.push_back("install_update");
      return install;
    };
    shell.states().manage<tray::Links>(std::move(links));
  }
  // Runs the real setup to get an icon with its menu. The window list is emptied in a copy, so the
  // shared context is unchanged. An ASSERT that fails in here ends this helper but not the calling
  // test.
  void setup_icon() {
    SetupParts services{nullptr, ""};
    AppContext no_main = context;
    no_main.config.windows.clear();
    App setup_app{shell, windows, no_main};
    shell.states().manage<deep_link::DeepLink>(
        std::vector<std::string>{}, [](std::string_view) { return std::expected<void, std::string>(); });
    ASSERT_TRUE(setup(setup_app, services));
  }
};

TEST_F(TrayEvents, SetupPutsTheIconWithItsMenuIntoTheNotificationArea) {
  setup_icon();
  ASSERT_TRUE(tray.has_icon("main"));
  const auto& icon = tray.icons.at("main");
  EXPECT_EQ(icon.settings.tooltip, "Quon");
  EXPECT_TRUE(icon.settings.menu_on_left_click);
  // The expected menu comes from the same builder, so this checks that setup passes the right
  // inputs to the icon; the builder's own output is checked in the TrayMenu test.
  EXPECT_EQ(tray.menu(), tray::build_menu(tray::Inputs{false, tray::MeetingView{}, std::nullopt}, "Quon"));
}

TEST_F(TrayEvents, AnIconThatCannotBeBuiltEndsTheSetup) {
  tray.failing.insert("create_icon");
  AppContext no_main = context;
  no_main.config.windows.clear();
  App setup_app{shell, windows, no_main};
  shell.states().manage<deep_link::DeepLink>(
      std::vector<std::string>{}, [](std::string_view) { return std::expected<void, std::string>(); });
  const auto done = setup(setup_app, SetupParts{nullptr, ""});
  // A failed icon makes setup as a whole fail, with the icon's error text passed on unchanged.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "create_icon failed");
}

TEST_F(TrayEvents, RefreshRebuildsTheMenuOnTheMainThreadAndAFailureKeepsTheOldOne) {
  setup_icon();
  update = tray::ReadyUpdate{"1.2.3", false};
  tray::refresh(shell);
  // One menu so far, the one from setup: the refresh has only been posted.
  EXPECT_EQ(tray.icons.at("main").menus.size(), 1u);
  shell.run_posted();
  // With an update the entries are open, record, separator, ask, separator, update, so the update
  // is at index 5.
  EXPECT_EQ(tray.menu()[5], item("update", "Restart to update to 1.2.3"));
  tray.failing.insert("set_menu");
  // Without an update, index 5 would be the quit item, so finding the update text there afterwards
  // proves that the old menu stayed.
  update.reset();
  testing::internal::CaptureStdout();
  tray::refresh(shell);
  shell.run_posted();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("tray_refresh_failed"), std::string::npos) << log;
  EXPECT_EQ(tray.menu()[5], item("update", "Restart to update to 1.2.3"));
}

TEST_F(TrayEvents, ItemsDoWhatTheySay) {
  setup_icon();
  struct Case {
    std::string id;
    bool main_visible;
    std::vector<std::string> events;  // "label name"
    std::vector<std::string> links;
    std::optional<int> exit_code;
  };
  // A hidden main window is brought up first, which broadcasts window-opened before the page gets
  // its question; a visible one gets the question alone. Record and stop only ask the page, and
  // the install and meeting items go through their links. Ids are case-sensitive, and an unknown
  // one does nothing.
  const std::vector<Case> cases{
      {"open", false, {"* window-opened"}, {}, std::nullopt},
      {"open", true, {}, {}, std::nullopt},
      {"record", true, {"main ui:confirm-start"}, {}, std::nullopt},
      {"stop", true, {"main ui:confirm-finish"}, {}, std::nullopt},
      {"stop", false, {"* window-opened", "main ui:confirm-finish"}, {}, std::nullopt},
      {"record_meeting", true, {}, {"record_meeting"}, std::nullopt},
      {"update", true, {}, {"install_update"}, std::nullopt},
      {"nonsense", true, {}, {}, std::nullopt},
      {"Open", true, {}, {}, std::nullopt},
      {"quit", true, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + (c.main_visible ? " (main visible)" : " (main hidden)"));
    quon_platform::FakeShell case_shell{folder};
    quon_platform::FakeWindows case_windows;
    case_shell.states().manage<WindowSystem>(App{case_shell, case_windows, context}, screen, tray,
                                             runtime.executor(), clock);
    // The copied links still point at this fixture, so calls made through the case's shell land in
    // links_called, which is why that list is cleared for each case.
    case_shell.states().manage<tray::Links>(shell.state<tray::Links>());
    case_windows.add_window("main")->visible = c.main_visible;
    links_called.clear();
    tray::on_menu_event(case_shell, c.id);
    case_shell.run_posted();
    std::vector<std::string> events;
    // A broadcast has no label and is written as "*", so the expected lists can tell it from an
    // event sent to one window.
    for (const auto& event : case_shell.events())
      events.push_back(event.label.value_or("*") + " " + event.name);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(links_called, c.links);
    EXPECT_EQ(case_windows.exit_code, c.exit_code);
  }
}

TEST_F(TrayEvents, RecordDuringARecordingOnlyAsksTheMainPage) {
  recording::RecordingParts recording_parts{
      runtime.executor(), runtime.blocking_executor(), nullptr, nullptr, nullptr, nullptr, [] {
        return std::string("x");
      }};
  shell.states().manage<recording::Recordings>(std::move(recording_parts));
  {
    // The lock covers the write to the status and ends with this block, before setup_icon builds a
    // menu from that status.
    auto& recordings = shell.state<recording::Recordings>();
    const std::lock_guard lock(recordings.status_mutex);
    recordings.status_record = recording::Started{};
  }
  setup_icon();
  EXPECT_EQ(tray.menu()[1], item("stop", "Stop recording"));
  windows.add_window("main")->visible = true;
  // The menu offers to stop, yet a record click can still arrive, as from a menu opened earlier.
  // It only asks the page and must not start or end anything by itself.
  tray.click("record");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"ui:confirm-start"}));
  const std::lock_guard lock(shell.state<recording::Recordings>().status_mutex);
  shell.state<recording::Recordings>().status_record.reset();
}

TEST_F(TrayEvents, AskSwitchesDetectionAndRebuildsTheMenuOnlyWhenSaved) {
  setup_icon();
  tray.click("ask");
  shell.run_posted();
  // The ask item is at index 3, after open, record and a separator. Each saved click flips it,
  // first off and then on again.
  EXPECT_EQ(tray.menu()[3], ask(false));
  tray.click("ask");
  shell.run_posted();
  EXPECT_EQ(tray.menu()[3], ask(true));
  save_works = false;
  tray.click("ask");
  shell.run_posted();
  // The third click has set detect to false, so a rebuild would show the item unchecked. It stays
  // checked because nothing refreshed the menu.
  EXPECT_EQ(tray.menu()[3], ask(true)) << "an unsaved switch leaves the menu";
  EXPECT_EQ(links_called, (std::vector<std::string>(3, "toggle_detection")));
}

TEST_F(TrayEvents, ARefusedUpdateIsLoggedWithItsText) {
  setup_icon();
  install = std::unexpected(std::string("Finish the recording first; the update restarts the app."));
  testing::internal::CaptureStdout();
  tray.click("update");
  // The capture ends without running the queue, so the install attempt and its warning have to
  // happen within the click itself.
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("update_install_failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Finish the recording first; the update restarts the app."), std::string::npos) << log;
}

}  // namespace
}  // namespace quon_desktop_lib
