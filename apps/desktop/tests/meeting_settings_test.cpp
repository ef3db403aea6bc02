// The meeting settings: the reader, the two writers, the file and the settings at set-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "meeting_fixture.h"
#include "quon_base/thread.h"
#include "quon_desktop_lib/context.h"
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/run_events.h"
#include "quon_desktop_lib/setup.h"
#include "quon_desktop_lib/wiring.h"
#include "quon_platform/fake/window.h"
#include "quon_test/files.h"
#include "quon_test/temp_folder.h"

namespace meeting_test {
namespace {

using meeting::Settings;

using quon_test::read_file;

// The settings may be an object or an array in field order: detectMeetings, respectFocus,
// ignoredApps, alwaysAskApps. Absent fields take their defaults, so [false,true] leaves both lists
// empty. An application may likewise be an object or a pair, but a pair needs exactly two
// elements.
TEST(SettingsReader, AcceptsBothFormsAndRefusesWhatTheRulesRefuse) {
  struct Case {
    std::string text;
    // Holds either the expected settings or the exact error text; the loop below picks its checks
    // by which of the two is present.
    std::expected<Settings, std::string> read;
  };
  // The table pins the defaults too: setting only respectFocus to true gives true, true, and
  // setting it to false gives the defaults, so detection is on and respectFocus off.
  const Settings defaults;
  // Unknown keys are skipped at both levels, whatever they hold, but a repeated known key is an
  // error. Blanks around the value are fine; any other text after it is refused.
  const std::vector<Case> cases{
      {"{}", defaults},
      {R"({"respectFocus":true})", Settings{true, true, {}, {}}},
      {"[false,true]", Settings{false, true, {}, {}}},
      {"[]", defaults},
      {R"({"alwaysAskApps":[{"id":"zoom","name":"Zoom","x":1}],"detectMeetings":false})",
       Settings{false, false, {}, {{"zoom", "Zoom"}}}},
      {R"({"ignoredApps":[["zoom","Zoom"]]})", Settings{true, false, {{"zoom", "Zoom"}}, {}}},
      {R"({"unknown":{"deep":[1,2]},"respectFocus":false})", defaults},
      {" \n{} \t", defaults},
      {R"([true,false,[],[["a","A"]]])", Settings{true, false, {}, {{"a", "A"}}}},
      {R"({"detectMeetings":true,"detectMeetings":false})",
       std::unexpected("duplicate field `detectMeetings`")},
      {R"({"detectMeetings":"yes"})", std::unexpected("invalid type: string \"yes\", expected a boolean")},
      {R"({"ignoredApps":{}})", std::unexpected("invalid type: map, expected a sequence")},
      {"5", std::unexpected("invalid type: integer `5`, expected struct Settings")},
      {R"({"ignoredApps":[["zoom"]]})",
       std::unexpected("invalid length 1, expected struct InstalledApp with 2 elements")},
      {R"({"ignoredApps":[["zoom","Zoom","x"]]})",
       std::unexpected("invalid length 3, expected fewer elements in array")},
      {R"({"ignoredApps":[5]})", std::unexpected("invalid type: integer `5`, expected struct InstalledApp")},
      {R"({"ignoredApps":[{"id":"zoom"}]})", std::unexpected("missing field `name`")},
      {R"({"ignoredApps":[{"id":"a","id":"b","name":"c"}]})", std::unexpected("duplicate field `id`")},
      {"[true,false,[],[],true]", std::unexpected("invalid length 5, expected fewer elements in array")},
      {"{} x", std::unexpected("trailing characters")},
      {"{",
       std::unexpected("syntax error while parsing object key - unexpected end of input; expected string "
                       "literal")},
  };
  for (const Case& c : cases) {
    const auto read = meeting::read_settings(c.text);
    if (c.read) {
      // The text after << is evaluated only when the assertion fails, so error() is never called
      // on a result that holds settings.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.read) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      // The whole message is compared, so a change of wording in the reader breaks this test.
      EXPECT_EQ(read.error(), c.read.error()) << c.text;
    }
  }
}

// Both writers fix the key order and write all four fields, even when they hold defaults. The
// pretty form indents by two spaces, keeps an empty list as [] on one line and ends without a
// newline.
TEST(SettingsWriters, GoldenBytes) {
  const Settings settings{true, false, {}, {{"zoom", "Zoom"}, {"ms-teams", "ms-Teams"}}};
  EXPECT_EQ(meeting::serialize(settings),
            R"({"detectMeetings":true,"respectFocus":false,"ignoredApps":[],)"
            R"("alwaysAskApps":[{"id":"zoom","name":"Zoom"},{"id":"ms-teams","name":"ms-Teams"}]})");
  EXPECT_EQ(meeting::serialize_pretty(settings),
            "{\n"
            "  \"detectMeetings\": true,\n"
            "  \"respectFocus\": false,\n"
            "  \"ignoredApps\": [],\n"
            "  \"alwaysAskApps\": [\n"
            "    {\n"
            "      \"id\": \"zoom\",\n"
            "      \"name\": \"Zoom\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"ms-teams\",\n"
            "      \"name\": \"ms-Teams\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // What the pretty writer produces has to be accepted by the reader, since that is the form saved
  // to disk.
  EXPECT_EQ(meeting::read_settings(meeting::serialize_pretty(settings)), settings);
}

TEST(SettingsFile, TheFirstSaveCreatesTheFolderAndTheFileReadsBack) {
  Program program;
  const Settings settings{false, true, {{"zoom", "Zoom"}}, {}};
  // The folder is removed so that the save has to create it before it can write.
  fs::remove_all(program.config());
  ASSERT_TRUE(meeting::save_settings(program.shell(), settings).has_value());
  const fs::path file = program.config() / "settings.json";
  EXPECT_EQ(read_file(file), meeting::serialize_pretty(settings));
  // The text goes to a .partial file first; none may remain beside the finished file after a
  // successful save.
  EXPECT_FALSE(fs::exists(program.config() / "settings.json.partial"));
  EXPECT_EQ(meeting::load_settings(program.shell()), settings);

  EXPECT_TRUE(meeting::emit_settings(program.shell(), settings).has_value());
  const auto events = program.events_named("meeting:settings");
  ASSERT_EQ(events.size(), 1u);
  // No label means the event is not addressed to one particular window.
  EXPECT_FALSE(events[0].label.has_value());
  // The event carries the settings in the compact writer's key order, not the pretty form used for
  // the file.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"detectMeetings":false,"respectFocus":true,"ignoredApps":[{"id":"zoom","name":"Zoom"}],)"
            R"("alwaysAskApps":[]})");
}

// Without a folder the two directions differ: a save must report that nothing was stored, while a
// load falls back to the defaults so that the program can still start.
TEST(SettingsFile, WithoutAConfigurationFolderTheSaveFailsAndTheLoadGivesTheDefaults) {
  Program program;
  program.shell().set_folder_error("unknown path");
  EXPECT_EQ(meeting::settings_path(program.shell()), std::nullopt);
  EXPECT_EQ(meeting::save_settings(program.shell(), Settings{}).error(), "No config folder.");
  EXPECT_EQ(meeting::load_settings(program.shell()), Settings{});
}

TEST(SettingsFile, AFailedWriteIsTheSystemsText) {
  Program program;
  // A folder where the temporary file goes makes the write fail.
  fs::create_directories(program.config() / "settings.json.partial");
  const auto saved = meeting::save_settings(program.shell(), Settings{});
  ASSERT_FALSE(saved.has_value());
  // Only the start of the suffix is checked, because the number and the words before it depend on
  // the system.
  EXPECT_THAT(saved.error(), ::testing::HasSubstr("(os error "));
}

// The set-up hook's settings steps, through the fake shell.
struct SetupSettings : ::testing::Test {
  // A folder of the test's own that does not exist yet.
  const quon_test::TempFolder temp{"meeting-setup"};
  const fs::path folder = temp / "home";
  quon_platform::FakeShell shell{folder / "app.quon"};
  quon_platform::FakeWindows windows;
  quon_desktop_lib::AppContext context =
      quon_desktop_lib::context(quon_desktop_lib::assets::embedded_table(), nullptr);
  // Built from shell, windows and context, so it has to be declared after them: members are
  // initialised in the order of their declaration.
  quon_desktop_lib::App app{shell, windows, context};

  SetupSettings() {
    shell.states().manage<quon_desktop_lib::deep_link::DeepLink>(
        std::vector<std::string>{}, [](std::string_view) { return std::expected<void, std::string>(); });
  }
  // The set-up may have left a detector thread running. A destructor's body runs before the
  // members are destroyed, so the thread is stopped while the shell still exists.
  ~SetupSettings() override { quon_desktop_lib::stop_mic_detector(shell); }

  // The settings are read during this call, so a test that needs a file must write it first. The
  // window callback reports success without building anything.
  void run_setup() {
    quon_desktop_lib::SetupParts services{
        [](const quon_desktop_lib::config::WindowConfig&) { return std::expected<void, std::string>(); }, ""};
    ASSERT_TRUE(quon_desktop_lib::setup(app, services).has_value());
  }
  // The constructor manages only the DeepLink state; Meeting is added by the set-up, so this may
  // be called only after run_setup().
  meeting::Meeting& meeting() { return shell.state<meeting::Meeting>(); }
  fs::path file() const { return folder / "app.quon" / "settings.json"; }
};

TEST_F(SetupSettings, AMissingFileGivesTheDefaultsAndIsNotCreated) {
  run_setup();
  EXPECT_EQ(meeting().settings(), Settings{});
  // The settings' detectMeetings is mirrored in this separate atomic switch, so both have to be
  // checked.
  EXPECT_TRUE(meeting().detect_enabled->load());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SetupSettings, TheFileFillsTheSettingsTheSwitchAndTheTracker) {
  // An ofstream does not create missing folders and would fail without a word, and the fixture's
  // folder does not exist yet.
  fs::create_directories(file().parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the set-up reads the file.
  std::ofstream(file()) << R"({"detectMeetings":false,"respectFocus":true,"ignoredApps":[["zoom","Zoom"]],)"
                           R"("alwaysAskApps":[{"id":"com.loom.desktop","name":"Loom"}]})";
  run_setup();
  EXPECT_EQ(meeting().settings(),
            (Settings{false, true, {{"zoom", "Zoom"}}, {{"com.loom.desktop", "Loom"}}}));
  EXPECT_FALSE(meeting().detect_enabled->load());
  std::lock_guard lock(meeting().tracker->mutex);
  const auto& config = meeting().tracker->config;
  // The pair form of ignoredApps and the object form of alwaysAskApps both end up as plain ids;
  // the names stay in the settings only.
  EXPECT_EQ(config.ignored, std::set<std::string>{"zoom"});
  EXPECT_EQ(config.always_ask, std::set<std::string>{"com.loom.desktop"});
  EXPECT_TRUE(config.respect_focus);
  // The threshold and the categories are not in the file, so the set-up supplies them itself.
  EXPECT_EQ(config.threshold_secs, 15u);
  EXPECT_THAT(config.categories, ::testing::ElementsAre(0, 1, 2, 3, 4, 5));
}

// A damaged file is dropped as a whole. Two of the texts contain a readable "respectFocus":true,
// and a reader that kept what it had understood so far would return that instead of the defaults.
TEST_F(SetupSettings, ADamagedFileGivesTheDefaultsAndStaysUntouched) {
  for (const std::string damaged :
       {R"({"detectMeetings":"no"})", R"({"respectFocus":true,"respectFocus":true})",
        R"({"respectFocus":true} trailing)", R"({"ignoredApps":[["zoom"]]})"}) {
    // Each text gets an empty folder and a shell of its own, so that nothing from the round before
    // can supply the settings.
    fs::remove_all(folder);
    quon_platform::FakeShell fresh{folder / "app.quon"};
    fresh.states().manage<quon_desktop_lib::deep_link::DeepLink>(
        std::vector<std::string>{}, [](std::string_view) { return std::expected<void, std::string>(); });
    quon_desktop_lib::App fresh_app{fresh, windows, context};
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << damaged;
    quon_desktop_lib::SetupParts services{
        [](const quon_desktop_lib::config::WindowConfig&) { return std::expected<void, std::string>(); }, ""};
    ASSERT_TRUE(quon_desktop_lib::setup(fresh_app, services).has_value());
    EXPECT_EQ(fresh.state<meeting::Meeting>().settings(), Settings{}) << damaged;
    // The damaged text must survive start-up: replacing it with the defaults would destroy what
    // the user could still repair.
    EXPECT_EQ(read_file(file()), damaged);
    // The fixture's destructor stops only the detector of its own shell, so this one has to be
    // stopped before fresh goes out of scope.
    quon_desktop_lib::stop_mic_detector(fresh);
  }
}

}  // namespace
}  // namespace meeting_test

namespace meeting_test {
namespace {

// Set-up steps 7 and 8 and the exit path's detector stop.
struct SetupDetector : SetupSettings {
  // Threads the set-up asked for, and whether each has ended.
  std::mutex mutex;
  std::vector<std::string> names;
  // Shared with the thread, because the detector may be stopped as late as the base class's
  // destructor. By then the members of this struct are gone, and the thread's own copy keeps the
  // counter alive for its last increment.
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

  // Replaces the function that starts threads. Each request is noted before the outcome is
  // decided, so failed attempts appear in names too.
  quon_desktop_lib::SetupParts services(bool spawn_fails) {
    meeting::MeetingParts parts;
    parts.spawn = [this, spawn_fails](
                      std::string name,
                      std::move_only_function<void()> body) -> std::expected<std::thread, std::string> {
      {
        std::lock_guard lock(mutex);
        names.push_back(name);
      }
      if (spawn_fails) return std::unexpected(std::string("Resource temporarily unavailable"));
      // The counter rises only after the detector's body has returned, so a value of 1 means that
      // the work is over and not merely that a stop was requested.
      return quon_base::thread::spawn(std::move(name), [body = std::move(body), ended = ended]() mutable {
        body();
        ++*ended;
      });
    };
    return quon_desktop_lib::SetupParts{
        [](const quon_desktop_lib::config::WindowConfig&) { return std::expected<void, std::string>(); }, "",
        parts};
  }
};

TEST_F(SetupDetector, AThreadThatCannotStartLeavesStartUpWithoutDetection) {
  LogCapture log;
  ASSERT_TRUE(quon_desktop_lib::setup(app, services(true)).has_value());
  EXPECT_EQ(count_of(log.take(),
                     "ERROR quon_detect::mic::windows: failed_to_spawn_windows_mic_detector "
                     "error=Resource temporarily unavailable\n"),
            1u);
  // A failed start leaves no detector behind, so the exit path has nothing to join.
  EXPECT_FALSE(meeting().detector.has_value());
  // The Island state is there, which shows that the set-up carried on past the failed thread.
  EXPECT_NE(shell.try_state<quon_desktop_lib::island::Island>(), nullptr);
  // Exactly one entry: the start is not tried again after the failure.
  EXPECT_EQ(names, std::vector<std::string>{"windows-mic-detector"});
}

TEST_F(SetupDetector, ARunningDetectorIsKeptAndTheExitPathStopsAndJoinsIt) {
  ASSERT_TRUE(quon_desktop_lib::setup(app, services(false)).has_value());
  ASSERT_TRUE(meeting().detector.has_value());
  // A second start finds the running detector and asks for no further thread, so names still holds
  // one entry.
  meeting::start_detector(shell);
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(ended->load(), 0);

  quon_base::runtime::Runtime runtime(1, 1);
  quon_desktop_lib::ExitStops stops = quon_desktop_lib::wiring::exit_stops(shell, runtime.executor());
  stops.stop_recording = nullptr;  // no recording module here
  quon_desktop_lib::on_run_event(stops, quon_desktop_lib::RunEvent::Exit);
  // Read straight after the exit event without any waiting; this holds only because the stop joins
  // the thread before it returns.
  EXPECT_EQ(ended->load(), 1);  // joined: the thread's body has returned
  EXPECT_FALSE(meeting().detector.has_value());
  quon_desktop_lib::stop_mic_detector(shell);  // a second stop does nothing
  runtime.shutdown();
}

// The shell has no Meeting state, as when the program exits before set-up has run. The stop must
// accept that, and the test passes by simply returning.
TEST(ExitPath, WithoutMeetingNothingIsStopped) {
  quon_platform::FakeShell shell(fs::temp_directory_path());
  quon_desktop_lib::stop_mic_detector(shell);
}

}  // namespace
}  // namespace meeting_test
