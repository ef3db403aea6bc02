// The hooks of the desktop shell against the fake shell and fake windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "quon_base/log.h"
#include "quon_desktop_lib/calls.h"
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/run_events.h"
#include "quon_desktop_lib/second_instance.h"
#include "quon_desktop_lib/setup.h"
#include "quon_desktop_lib/updates.h"
#include "quon_desktop_lib/window_events.h"
#include "quon_platform/fake/shell.h"
#include "quon_platform/fake/window.h"
#include "quon_test/log_capture.h"
#include "quon_test/temp_folder.h"

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using quon_platform::Json;
using quon_platform::WindowEvent;
using Clock = std::chrono::steady_clock;

// What `body` writes to stdout in a child process whose logging facility lets debug lines through.
std::string debug_log_of(const std::function<void()>& body) {
  // The child gets a copy of the memory: what `body` changes in the fixture stays there, and the
  // caller sees only the text, along with files written to disk. The debug filter also stays in
  // the child, so the tests after it keep their own logging.
  int ends[2];
  if (pipe(ends) != 0) return "pipe failed";
  // Text still in the buffer would be copied by the fork and come out a second time, into the
  // pipe.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    dup2(ends[1], STDOUT_FILENO);
    quon_base::log::install(quon_base::log::Config{false, *quon_base::log::parse_filter("debug")});
    body();
    // _exit writes out no buffers, hence the flush. It also skips the exit handlers and static
    // destructors, which belong to the parent's test run.
    std::fflush(stdout);
    _exit(0);
  }
  // Without this the parent would itself hold the writing end open, and the read below would never
  // meet the end of the pipe.
  close(ends[1]);
  std::string out;
  char buffer[4096];
  ssize_t got;
  // Reading to the end comes before waiting: a child with more output than the pipe holds would
  // block on its write while the parent waited for it.
  while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(got));
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return out;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Fixture : testing::Test {
  // A folder of the test's own that does not exist yet.
  const quon_test::TempFolder temp{"hooks"};
  // Tests that write a placement without creating this folder first also show that the folders on
  // the way are made.
  const fs::path folder = temp / "home";
  quon_platform::FakeShell shell{folder / "app.quon"};
  quon_platform::FakeWindows windows;
  AppContext context = quon_desktop_lib::context(assets::embedded_table(), nullptr);
  App app{shell, windows, context};
  std::vector<std::string> registered;

  Fixture() {
    // Registration goes through this function, which notes the scheme and reports success; the
    // set-up tests read `registered` afterwards.
    shell.states().manage<deep_link::DeepLink>(config::deep_link_schemes(context.config),
                                               [this](std::string_view scheme) {
                                                 registered.emplace_back(scheme);
                                                 return std::expected<void, std::string>();
                                               });
  }
};

using WindowEvents = Fixture;

TEST_F(WindowEvents, ClosingMainHidesItAndOtherWindowsClose) {
  auto main = windows.add_window("main");
  WindowEvent close{WindowEvent::Kind::CloseRequested};
  on_window_event(app, *main, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_FALSE(main->visible);

  // Even when hiding fails the close is still held back, since letting it through would close
  // main.
  main->failing.insert("hide");
  WindowEvent again{WindowEvent::Kind::CloseRequested};
  on_window_event(app, *main, again);
  EXPECT_TRUE(again.prevent_close);

  auto prompt = windows.add_window("prompt");
  WindowEvent other{WindowEvent::Kind::CloseRequested};
  on_window_event(app, *prompt, other);
  EXPECT_FALSE(other.prevent_close);
}

TEST_F(WindowEvents, UserMovesOfTheIslandAreWrittenCompactlyInLogicalPixels) {
  shell.states().manage<island::Island>();
  auto island_window = windows.add_window("island");
  // The stored position is the window's own, divided by its scale: 1245 / 1.5 = 830 and 18 / 1.5 =
  // 12. The 1 and 2 carried by the event are not what is saved.
  island_window->position = {1245, 18};
  island_window->scale = 1.5;
  WindowEvent moved{WindowEvent::Kind::Moved, 1, 2};
  on_window_event(app, *island_window, moved);
  EXPECT_EQ(read(folder / "app.quon" / "island.json"), R"({"x":830.0,"y":12.0,"monitor":null})");

  island_window->monitor = "DP-1";
  island_window->position = {101, 7};
  island_window->scale = 1;
  on_window_event(app, *island_window, moved);
  EXPECT_EQ(read(folder / "app.quon" / "island.json"), R"({"x":101.0,"y":7.0,"monitor":"DP-1"})");
  const auto& saved = shell.state<island::Island>().saved;
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->monitor, "DP-1");
}

TEST_F(WindowEvents, MovesSoonAfterTheProgramPlacedTheIslandAreNotSaved) {
  shell.states().manage<island::Island>();
  auto& state = shell.state<island::Island>();
  const Clock::time_point placed = Clock::now();
  // The time of the event is passed in, so the limit is tested without sleeping: 499 ms after the
  // placement the move counts as the program's own, while at exactly 500 ms it counts as the
  // user's and is saved.
  state.last_placed = placed;
  auto island_window = windows.add_window("island");
  WindowEvent moved{WindowEvent::Kind::Moved};
  on_window_event(app, *island_window, moved, placed + std::chrono::milliseconds(499));
  EXPECT_FALSE(fs::exists(folder / "app.quon" / "island.json"));
  EXPECT_FALSE(state.saved);
  on_window_event(app, *island_window, moved, placed + std::chrono::milliseconds(500));
  EXPECT_TRUE(fs::exists(folder / "app.quon" / "island.json"));
}

TEST_F(WindowEvents, AMoveWithoutPositionOrOnlyInMemoryWhenNoFolder) {
  shell.states().manage<island::Island>();
  auto island_window = windows.add_window("island");
  // Without the scale no logical position can be worked out, so nothing is kept, not even in
  // memory.
  island_window->failing.insert("scale_factor");
  WindowEvent moved{WindowEvent::Kind::Moved};
  on_window_event(app, *island_window, moved);
  EXPECT_FALSE(shell.state<island::Island>().saved);

  island_window->failing.clear();
  // Now the position is known but there is no folder for the file: the placement is held in memory
  // only.
  shell.set_folder_error("unknown path");
  on_window_event(app, *island_window, moved);
  EXPECT_TRUE(shell.state<island::Island>().saved);
  EXPECT_FALSE(fs::exists(folder / "app.quon" / "island.json"));
}

// A placement that cannot be written is kept in memory and passes without a word: one debug line.
TEST_F(WindowEvents, APlacementThatCannotBeWrittenPassesWithoutAWarning) {
  shell.states().manage<island::Island>();
  auto island_window = windows.add_window("island");
  fs::create_directories(folder / "app.quon" / "island.json");  // a folder where the file belongs
  WindowEvent moved{WindowEvent::Kind::Moved};
  quon_test::LogCapture log;
  on_window_event(app, *island_window, moved);
  const std::string out = log.take();
  EXPECT_TRUE(shell.state<island::Island>().saved);
  EXPECT_EQ(quon_test::count_of(out, "island_placement_not_saved"), 0u) << out;
  // The move is repeated in a child process that lets debug lines through; the folder is still in
  // the file's place, so the write fails again.
  const std::string debug_out = debug_log_of([&] { on_window_event(app, *island_window, moved); });
  EXPECT_EQ(
      quon_test::count_of(debug_out, "DEBUG quon_desktop_lib::window_events: island_placement_not_saved"), 1u)
      << debug_out;
}

TEST(Placement, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<island::Placement> expected;
  };
  // Both coordinates must be present as numbers, whole or not; `monitor` may be missing, null or
  // text, and unknown keys are passed over. A repeated key, a wrong type or broken text gives no
  // placement at all rather than a partial one.
  const Case cases[] = {
      {R"({"x":830.0,"y":12.0,"monitor":null})", island::Placement{830, 12, std::nullopt}},
      {R"({"x":1,"y":2})", island::Placement{1, 2, std::nullopt}},
      {R"({"x":1.5,"y":-2,"monitor":"HDMI-1","other":true})", island::Placement{1.5, -2, "HDMI-1"}},
      {R"({"x":1})", std::nullopt},
      {R"({"x":1,"y":2,"x":3})", std::nullopt},
      {R"({"x":"1","y":2})", std::nullopt},
      {R"({"x":1,"y":2,"monitor":5})", std::nullopt},
      {R"({"x":1,"y":)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(island::read_placement(c.text), c.expected) << c.text;
  EXPECT_EQ(island::write_placement({0.1, 1e21, "A"}), R"({"x":0.1,"y":1e+21,"monitor":"A"})");
}

using MainWindow = Fixture;

TEST_F(MainWindow, OpeningAHiddenMainShowsItAndTellsThePagesOnce) {
  auto main = windows.add_window("main");
  main->visible = false;
  open_main_window(app);
  // Visibility is asked first: after `show` the window would count as visible, and the opening
  // could no longer be told from a mere raise.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"is_visible", "unminimize", "show", "set_focus"}));
  open_main_window(app);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].name, "window-opened");
  EXPECT_FALSE(shell.events()[0].label);
  EXPECT_TRUE(shell.events()[0].payload.is_null());
}

TEST_F(MainWindow, AFailedVisibilityQueryCountsAsVisibleAndFailingStepsAreSkipped) {
  auto main = windows.add_window("main");
  main->visible = false;
  // The window is in fact hidden, yet the failed query is read as visible, so no event goes out.
  // `calls` records attempts, failed ones included.
  main->failing = {"is_visible", "unminimize", "show"};
  open_main_window(app);
  EXPECT_EQ(main->calls, (std::vector<std::string>{"is_visible", "unminimize", "show", "set_focus"}));
  EXPECT_TRUE(shell.events().empty());
  open_main_window(app);  // no main: nothing, and no crash
}

// Bringing main forward goes on past a failed step, and each failure leaves one warning with its reason.
// A second start and a close of main pass their failures without a word: one debug line each, for whoever
// looks.
TEST_F(MainWindow, EveryFailedWindowStepLeavesOneLineWithItsReason) {
  auto main = windows.add_window("main");
  main->failing = {"unminimize", "set_focus", "hide"};
  // `level` is padded as it appears in the log line, so that " WARN " and "DEBUG " can be joined
  // directly to the module's name.
  const struct {
    const char* what;
    std::function<void()> run;
    std::vector<std::string> failed;
    std::string level;
  } cases[] = {
      {"opening main", [&] { open_main_window(app); }, {"unminimize", "set_focus"}, " WARN "},
      {"a second start", [&] { on_second_instance(app, {}, "/"); }, {"unminimize", "set_focus"}, "DEBUG "},
      {"closing main",
       [&] {
         WindowEvent close{WindowEvent::Kind::CloseRequested};
         on_window_event(app, *main, close);
       },
       {"hide"},
       "DEBUG "},
  };
  for (const auto& c : cases) {
    quon_test::LogCapture log;
    // Each case runs twice: here under the ordinary logging, where only warnings count, and then
    // in a child with debug lines on, which starts with the same failing steps.
    c.run();
    const std::string out = log.take();
    const bool quiet = c.level == "DEBUG ";
    EXPECT_EQ(quon_test::count_of(out, "window_operation_failed"), quiet ? 0 : c.failed.size())
        << c.what << "\n"
        << out;
    const std::string debug_out = debug_log_of(c.run);
    EXPECT_EQ(quon_test::count_of(debug_out, "window_operation_failed"), c.failed.size()) << c.what << "\n"
                                                                                          << debug_out;
    for (const std::string& operation : c.failed) {
      // This count takes in every library line at the level, so it also catches an extra line
      // about something else; the next one ties each operation to one line with its reason.
      EXPECT_EQ(quon_test::count_of(debug_out, c.level + "quon_desktop_lib::"), c.failed.size())
          << c.what << ": " << operation << "\n"
          << debug_out;
      EXPECT_EQ(quon_test::count_of(
                    debug_out, "window=main operation=" + operation + " error=" + operation + " failed\n"),
                1u)
          << c.what << ": " << operation << "\n"
          << debug_out;
    }
  }
}

TEST_F(MainWindow, EmitToMainSendsNoPayloadToMainOnly) {
  ASSERT_TRUE(emit_to_main(app, "ui:confirm-start").has_value());
  // A name with a space is refused, and the single event counted below shows that it was not sent.
  EXPECT_FALSE(emit_to_main(app, "bad name").has_value());
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].label, "main");
  EXPECT_TRUE(shell.events()[0].payload.is_null());
}

using SecondStart = Fixture;

TEST_F(SecondStart, ASingleLinkGoesToThePagesThenMainComesForward) {
  auto main = windows.add_window("main");
  main->visible = false;
  on_second_instance(app, {"quon://auth?code=abc"}, "/");
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].name, "deep-link://new-url");
  EXPECT_EQ(shell.events()[0].payload, Json::array({"quon://auth?code=abc"}));
  EXPECT_TRUE(main->visible);
  // `is_visible` is not among the steps, unlike in `open_main_window`, and no "window-opened"
  // event follows even though main was hidden: the link's event is the only one.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_EQ(deep_link::current(app), Json::array({"quon://auth?code=abc"}));
}

TEST_F(SecondStart, OtherArgumentsOnlyBringMainForward) {
  auto main = windows.add_window("main");
  // None of these is a lone link with the registered scheme: a link beside another argument is not
  // taken, nor is a bare "quon" or a longer scheme that merely begins alike.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"quon://a", "--extra"}, {"https://quon.app/"}, {"--minimized"}, {"quon"}, {"QUONX://a"}};
  for (const auto& arguments : cases) on_second_instance(app, arguments, "/");
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(deep_link::current(app).is_null());
  EXPECT_EQ(main->calls.size(), 3 * cases.size());
}

using Exit = Fixture;

TEST_F(Exit, QuittingWaitsForTheRecordingStopWhichNeverNeedsTheMainThread) {
  std::atomic<bool> stopped{false};
  bool detector_stopped = false;
  ExitStops stops;
  stops.stop_detector = [&] { detector_stopped = true; };
  // The thread is detached and uses this test's locals by reference, which holds because the exit
  // event returns only after `done` is called. For the same reason `stopped` is set before `done`:
  // afterwards the main thread may already be checking it.
  stops.stop_recording = [&](std::function<void()> done) {
    std::thread([&, done] {
      // The stop posts a window update, which nobody runs while the main thread waits.
      shell.post_to_main([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stopped = true;
      done();
    }).detach();
  };
  on_run_event(stops, RunEvent::Ready);
  EXPECT_FALSE(detector_stopped);
  on_run_event(stops, RunEvent::Exit);
  EXPECT_TRUE(detector_stopped);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(shell.posted_count(), 1u);
}

using SetupHook = Fixture;

TEST_F(SetupHook, RegistersTheSchemeCreatesMainAndRegistersUpdatesAndIsland) {
  fs::create_directories(folder / "app.quon");
  // Written before the set-up, which reads the earlier placement into the island's state; the
  // whole numbers and the missing monitor are accepted.
  std::ofstream(folder / "app.quon" / "island.json") << R"({"x":3,"y":4})";
  std::vector<std::string> created;
  SetupParts services{[&](const config::WindowConfig& window) {
                        created.push_back(window.label);
                        return std::expected<void, std::string>();
                      },
                      ""};
  ASSERT_TRUE(setup(app, services).has_value());
  EXPECT_EQ(registered, std::vector<std::string>{"quon"});
  EXPECT_EQ(created, std::vector<std::string>{"main"});
  EXPECT_NE(shell.try_state<updates::Updates>(), nullptr);
  ASSERT_NE(shell.try_state<island::Island>(), nullptr);
  EXPECT_EQ(shell.state<island::Island>().saved, (island::Placement{3, 4, std::nullopt}));
}

TEST_F(SetupHook, ASchemeFailureIsOnlyAWarningAndAWindowFailureEndsTheHook) {
  quon_platform::FakeShell other(folder / "other");
  AppContext without_main = context;
  // With no windows configured the missing builder in `SetupParts` is never called.
  without_main.config.windows.clear();
  App bare{other, windows, without_main};
  other.states().manage<deep_link::DeepLink>(
      std::vector<std::string>{"quon", "second"}, [&](std::string_view s) {
        registered.emplace_back(s);
        return std::expected<void, std::string>(std::unexpected("no desktop database"));
      });
  ASSERT_TRUE(setup(bare, SetupParts{nullptr, "  "}).has_value());
  // The second scheme is not tried once the first has failed, and the set-up still goes on to the
  // island.
  EXPECT_EQ(registered, std::vector<std::string>{"quon"});
  EXPECT_NE(other.try_state<island::Island>(), nullptr);
  EXPECT_FALSE(other.state<island::Island>().saved);

  SetupParts failing{[](const config::WindowConfig&) {
                       return std::expected<void, std::string>(std::unexpected("no display"));
                     },
                     ""};
  // This is the fixture's `app`, whose configuration still has main, so the builder is called and
  // its error comes back word for word.
  const auto result = setup(app, failing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no display");
}

TEST(Updates, EndpointFromTheBase) {
  quon_platform::FakeShell shell(fs::temp_directory_path());
  quon_platform::FakeWindows windows;
  AppContext context = quon_desktop_lib::context(assets::embedded_table(), nullptr);
  App app{shell, windows, context};
  // The placeholders in double braces are left in the result; only the base is put in front.
  EXPECT_EQ(updates::set_up(app, "https://updates.example"),
            "https://updates.example/desktop/stable/{{target}}-{{arch}}.json");
}

struct Calls : Fixture {
  std::vector<std::string> opened;
  std::vector<std::string> handled;
  calls::Plugins plugins;

  Calls() {
    plugins.open_url = [this](std::string_view url) {
      opened.emplace_back(url);
      return std::expected<void, std::string>();
    };
    plugins.invoke_handler = [this](calls::Request request, calls::Responder responder) {
      // Returning false without answering means the command is not taken; the route then answers
      // "not found" itself.
      if (request.command != "device_id") return false;
      handled.push_back(request.command);
      responder.ok("0190a000-0000-7000-8000-000000000000");
      return true;
    };
  }

  std::optional<quon_platform::ipc::Answer> call(std::string command, Json args, std::string window = "main",
                                                 bool local = true) {
    std::optional<quon_platform::ipc::Answer> answer;
    calls::Request request;
    request.command = std::move(command);
    request.body = std::move(args);
    request.window_label = window;
    request.webview_label = window;
    request.local = local;
    request.page_url = local ? "quon-app://localhost/index.html" : "https://elsewhere.example/";
    // The answer is expected before `route` returns; a late one would not be in the returned
    // value, which then stays empty.
    calls::route(app, plugins, std::move(request), calls::Responder([&](auto a) { answer = std::move(a); }));
    return answer;
  }

  static std::string error(const std::optional<quon_platform::ipc::Answer>& answer) {
    // No answer and a success both read as this marker, so a test that expects an error text fails
    // on either.
    if (!answer || answer->has_value()) return "<no error>";
    return answer->error().get<std::string>();
  }
};

TEST_F(Calls, ApplicationCommandsReachTheHandlerFromOurOriginOnly) {
  auto answer = call("device_id", Json::object(), "prompt");
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(handled.size(), 1u);
  // The window's label does not matter for this command, as "prompt" was accepted above; the
  // origin does, and `main` is refused on a foreign page.
  EXPECT_EQ(error(call("device_id", Json::object(), "main", false)), "Command device_id not allowed by ACL");
  EXPECT_EQ(error(call("no_such_command", Json::object())), "Command no_such_command not found");
  plugins.invoke_handler = nullptr;
  EXPECT_EQ(error(call("device_id", Json::object())), "Command device_id not found");
}

TEST_F(Calls, TheOpenerOpensOnlyAllowedSchemesAndOnlyForMain) {
  ASSERT_TRUE(call("plugin:opener|open_url", {{"url", "https://quon.app/"}}).value().has_value());
  // Main may use the opener, so here the scheme is what is refused; the island below is refused
  // the command itself, although its url is a permitted one.
  EXPECT_EQ(error(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}})),
            "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(error(call("plugin:opener|open_url", {{"url", "https://quon.app/"}}, "island")),
            "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(error(call("plugin:opener|open_url", Json::object())),
            "invalid args `url` for command `plugin:opener|open_url`: missing field `url`");
  EXPECT_EQ(opened, std::vector<std::string>{"https://quon.app/"});
}

TEST_F(Calls, AFolderThatCannotBeShownIsLoggedOnceWithItsReason) {
  plugins.reveal_item = [](std::string_view) {
    return std::expected<void, std::string>(std::unexpected("no file manager answered"));
  };
  quon_test::LogCapture log;
  const auto answer = call("plugin:opener|reveal_item_in_dir", {{"paths", Json::array({"/tmp/a"})}});
  const std::string logged = log.take();
  EXPECT_EQ(error(answer), "no file manager answered");
  EXPECT_EQ(quon_test::count_of(logged, "reveal_item_failed"), 1u) << logged;
  EXPECT_NE(logged.find("no file manager answered"), std::string::npos) << logged;
}

TEST_F(Calls, PluginCommandsWithoutAnImplementationAndUnknownPlugins) {
  // Two different refusals: `is_visible` is permitted but has no implementation here, while
  // `set_focus` is stopped by the permission check before the lack of one is reported.
  EXPECT_EQ(error(call("plugin:window|is_visible", {{"label", "main"}})),
            "Command plugin:window|is_visible not found");
  EXPECT_EQ(error(call("plugin:window|set_focus", Json::object())),
            "Command plugin:window|set_focus not allowed by ACL");
  // With no link received the command still succeeds, with null as its value.
  auto current = call("plugin:deep-link|get_current", Json::object());
  ASSERT_TRUE(current && current->has_value());
  EXPECT_TRUE(std::get<Json>(**current).is_null());
}

}  // namespace
}  // namespace quon_desktop_lib
