// The meeting settings and prompt commands through the dispatcher and the fake shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "meeting_fixture.h"
#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/context.h"
#include "quon_platform/fake/window.h"

namespace meeting_test {
namespace {

using meeting::Settings;
using prompt::Card;
using ::testing::ElementsAre;

// GoogleTest builds a new fixture for each test, so settings, card, events and counters start
// fresh every time. The helpers read through `program` at each call and keep nothing themselves,
// so a value needed for comparison has to be copied before the command runs.
class MeetingCommands : public ::testing::Test {
 protected:
  // Tests compare this counter before and after a command, because replacing a card with an equal
  // one can't be seen from the card itself.
  std::uint64_t seq() { return program.state()["seq"].get<std::uint64_t>(); }
  Settings settings() { return program.meeting().settings(); }
  // A file that can't be opened reads as an empty string, so a test that nothing was written has
  // to ask the file system instead.
  std::string settings_file() {
    std::ifstream in(program.config() / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Program program;
};

TEST_F(MeetingCommands, MeetingSettingsAnswersTheSettingsInForce) {
  // Comparing the dumped text pins the names and the order of the members as well as their values.
  EXPECT_EQ(program.call("meeting_settings").json()->dump(),
            R"({"detectMeetings":true,"respectFocus":false,"ignoredApps":[],"alwaysAskApps":[]})");
}

TEST_F(MeetingCommands, SetMeetingSettingsReplacesAppliesSavesAndAnnounces) {
  // The input has an application written as an [id, name] pair, an unknown member `x`, and two
  // members left out. The answer turns the pair into an object, drops `x` and fills the gaps with
  // defaults.
  const Json given = Json::parse(R"({"detectMeetings":false,"alwaysAskApps":[["zoom","Zoom"]],"x":1})");
  const Call call = program.call("set_meeting_settings", {{"settings", given}});
  ASSERT_NE(call.json(), nullptr) << call.error();
  const std::string expected =
      R"({"detectMeetings":false,"respectFocus":false,"ignoredApps":[],"alwaysAskApps":[{"id":"zoom","name":"Zoom"}]})";
  EXPECT_EQ(call.json()->dump(), expected);
  EXPECT_EQ(settings(), (Settings{false, false, {}, {{"zoom", "Zoom"}}}));
  EXPECT_FALSE(program.meeting().detect_enabled->load());
  // The file holds the pretty form, while the answer and the event carry the compact one.
  EXPECT_EQ(settings_file(), meeting::serialize_pretty(settings()));
  const auto events = program.events_named("meeting:settings");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), expected);
  EXPECT_EQ(program.surroundings().tray_refreshes, 1);
  {
    // The tracker keeps bare ids, so {"zoom", "Zoom"} becomes "zoom". The block releases the mutex
    // before the next command, which has to update the same config.
    std::lock_guard lock(program.meeting().tracker->mutex);
    EXPECT_EQ(program.meeting().tracker->config.always_ask, std::set<std::string>{"zoom"});
  }
  // {} is every default, and the answer is exactly that record.
  EXPECT_EQ(program.call("set_meeting_settings", {{"settings", Json::object()}}).json()->dump(),
            R"({"detectMeetings":true,"respectFocus":false,"ignoredApps":[],"alwaysAskApps":[]})");
  // The first call turned this flag off, so a left-out member puts its default in force rather
  // than keeping the earlier value.
  EXPECT_TRUE(program.meeting().detect_enabled->load());
}

TEST_F(MeetingCommands, ArgumentErrorsChangeNothing) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // A missing key, a wrong type and an unknown name each have their own text. An array stands for
  // the settings' four members by position, so a fifth element gives "invalid length 5". Numbers
  // are not taken as booleans, and channel names are case-sensitive.
  const std::vector<Case> cases{
      {"set_meeting_settings", Json::object(),
       "invalid args `settings` for command `set_meeting_settings`: command set_meeting_settings missing "
       "required "
       "key settings"},
      {"set_meeting_settings",
       {{"settings", {{"detectMeetings", 1}}}},
       "invalid args `settings` for command `set_meeting_settings`: invalid type: integer `1`, expected a "
       "boolean"},
      {"set_meeting_settings",
       {{"settings", Json::array({true, false, Json::array(), Json::array(), 1})}},
       "invalid args `settings` for command `set_meeting_settings`: invalid length 5, expected fewer "
       "elements in "
       "array"},
      {"prompt_ignore_app",
       {{"id", 5}},
       "invalid args `id` for command `prompt_ignore_app`: invalid type: integer `5`, expected a string"},
      {"prompt_open_privacy",
       {{"channel", "Mic"}},
       "invalid args `channel` for command `prompt_open_privacy`: unknown variant `Mic`, expected `mic` or "
       "`system`"},
      {"prompt_open_privacy",
       {{"channel", {{"mic", true}}}},
       "invalid args `channel` for command `prompt_open_privacy`: invalid type: boolean `true`, expected "
       "unit"},
  };
  // With a card up, a command that touched the card before it had checked its arguments would show
  // in the state compared below.
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  const Json before = program.state();
  for (const Case& c : cases) {
    EXPECT_EQ(program.call(c.command, c.args).error(), c.error);
  }
  EXPECT_EQ(settings(), Settings{});
  EXPECT_EQ(program.state(), before);
  EXPECT_TRUE(program.events_named("meeting:settings").empty());
}

TEST_F(MeetingCommands, TheChannelIsANameOrAnObjectWithANullValue) {
  struct Case {
    Json channel;
    std::optional<std::string> opened;  // the page the system is asked to open, if any
  };
  // Both spellings of each channel are covered; the doubled braces build an object such as
  // {"mic":null}. Only the microphone has a settings page to open.
  const std::vector<Case> cases{
      {"system", std::nullopt},
      {{{"mic", nullptr}}, "ms-settings:privacy-microphone"},
      {"mic", "ms-settings:privacy-microphone"},
      {{{"system", nullptr}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel.dump());
    prompt::show(program.shell(), Card::silent(quon_recorder::Channel::Mic));
    // The list of opened pages grows across the cases, so each pass checks the difference: the
    // count goes 0, 0, 1, 2, 2.
    const std::size_t opened_before = program.shell().opened_urls().size();
    const Call call = program.call("prompt_open_privacy", {{"channel", c.channel}});
    ASSERT_NE(call.json(), nullptr) << call.error();
    // The card goes whichever channel is named, even when no page is opened.
    EXPECT_EQ(program.card(), std::nullopt);
    const auto opened = program.shell().opened_urls();
    if (c.opened) {
      ASSERT_EQ(opened.size(), opened_before + 1);
      EXPECT_EQ(opened.back(), *c.opened);
    } else {
      EXPECT_EQ(opened.size(), opened_before);
    }
  }
}

TEST_F(MeetingCommands, OpenPrivacyForTheSystemAndOpenAppBringMainForward) {
  quon_platform::FakeWindows windows;
  auto main = windows.add_window("main");
  main->visible = false;
  const quon_desktop_lib::AppContext context =
      quon_desktop_lib::context(quon_desktop_lib::assets::embedded_table(), nullptr);
  quon_desktop_lib::App handle{program.shell(), windows, context};
  // Commands are given the shell, so the handle placed in its states is what leads them to the
  // main window. The channel test above runs without it, and there the "system" case still
  // succeeds.
  program.shell().states().manage<quon_desktop_lib::AppHandle>(handle);
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  ASSERT_NE(program.call("prompt_open_privacy", {{"channel", "system"}}).json(), nullptr);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(program.card(), std::nullopt);
  EXPECT_TRUE(program.shell().opened_urls().empty());
  // Hidden again, or the check after `prompt_open_app` would pass on what the first command did.
  main->visible = false;
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  ASSERT_NE(program.call("prompt_open_app").json(), nullptr);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(program.card(), std::nullopt);
  EXPECT_EQ(program.events_named("window-opened").size(), 2u);
}

TEST_F(MeetingCommands, DismissClearsTheCard) {
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  const auto before = seq();
  ASSERT_NE(program.call("prompt_dismiss").json(), nullptr);
  EXPECT_EQ(program.card(), std::nullopt);
  EXPECT_EQ(seq(), before + 1);
}

TEST_F(MeetingCommands, IgnoreAppMovesTheApplicationIntoIgnoredAppsAndShrinksTheCard) {
  program.window().create();
  prompt::show(program.shell(), Card::ask({app("zoom"), app("teams")}));
  ASSERT_NE(program.call("prompt_ignore_app", {{"id", "zoom"}}).json(), nullptr);
  EXPECT_THAT(settings().ignored_apps, ElementsAre(app("zoom")));
  // Only the ignored application leaves the card: {zoom, teams} becomes {teams}, and the card
  // stays up while one is left.
  EXPECT_EQ(program.card(), Card::ask({app("teams")}));
  EXPECT_EQ(settings_file(), meeting::serialize_pretty(settings()));
  EXPECT_EQ(program.events_named("meeting:settings").size(), 1u);
  EXPECT_EQ(program.surroundings().tray_refreshes, 1);
  {
    std::lock_guard lock(program.meeting().tracker->mutex);
    EXPECT_EQ(program.meeting().tracker->config.ignored, std::set<std::string>{"zoom"});
  }
  // An id on no application still saves and shows the same card again.
  auto before = seq();
  ASSERT_NE(program.call("prompt_ignore_app", {{"id", "slack"}}).json(), nullptr);
  EXPECT_EQ(program.card(), Card::ask({app("teams")}));
  // The card equals the one before, so only the higher number proves that it was shown again.
  EXPECT_EQ(seq(), before + 1);
  EXPECT_EQ(program.events_named("meeting:settings").size(), 2u);
  // The last application: the card goes.
  ASSERT_NE(program.call("prompt_ignore_app", {{"id", "teams"}}).json(), nullptr);
  EXPECT_EQ(program.card(), std::nullopt);
  // "slack" was on no card and is not in the list, although its call succeeded. The entries keep
  // the order of the calls.
  EXPECT_THAT(settings().ignored_apps, ElementsAre(app("zoom"), app("teams")));
}

TEST_F(MeetingCommands, IgnoreAppAddsAnApplicationOnlyOnce) {
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  ASSERT_NE(program.call("prompt_ignore_app", {{"id", "zoom"}}).json(), nullptr);
  // The first call removed the card along with its only application. Without a new "ask" card the
  // second call would change nothing, and the check for duplicates would prove nothing.
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  ASSERT_NE(program.call("prompt_ignore_app", {{"id", "zoom"}}).json(), nullptr);
  EXPECT_THAT(settings().ignored_apps, ElementsAre(app("zoom")));
}

TEST_F(MeetingCommands, IgnoreAppWithoutAnAskCardChangesNothing) {
  // This card names zoom too, so it is the kind of card, not a missing application, that stops the
  // command.
  prompt::show(program.shell(), Card::recording({app("zoom")}));
  const auto before = program.state();
  ASSERT_NE(program.call("prompt_ignore_app", {{"id", "zoom"}}).json(), nullptr);
  EXPECT_EQ(program.state(), before);
  EXPECT_EQ(settings(), Settings{});
  EXPECT_FALSE(std::filesystem::exists(program.config() / "settings.json"));
}

TEST_F(MeetingCommands, AFailedSaveIsTheAnswerAndTheNewSettingsStayInForce) {
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  // From here the config folder can't be found, so saving fails after the settings in memory have
  // already changed.
  program.shell().set_folder_error("unknown path");
  EXPECT_EQ(program.call("prompt_ignore_app", {{"id", "zoom"}}).error(), "No config folder.");
  // The card keeps zoom, because the failed save ends the command before the card is shrunk. The
  // event and the tray refresh are skipped as well, as checked below.
  EXPECT_EQ(program.card(), Card::ask({app("zoom")}));
  EXPECT_THAT(settings().ignored_apps, ElementsAre(app("zoom")));
  EXPECT_EQ(program.call("set_meeting_settings", {{"settings", {{"respectFocus", true}}}}).error(),
            "No config folder.");
  EXPECT_TRUE(settings().respect_focus);
  EXPECT_TRUE(program.events_named("meeting:settings").empty());
  EXPECT_EQ(program.surroundings().tray_refreshes, 0);
}

TEST_F(MeetingCommands, IgnoringAWaitingApplicationCancelsItsTimer) {
  // Built from the program's own flag and tracker, so the timer started by the microphone event is
  // the one the command can cancel.
  quon_detect::tracker::Context context =
      meeting::tracker_context(program.shell(), program.meeting().detect_enabled, program.meeting().tracker);
  LogCapture log;
  quon_detect::tracker::handle_mic_event(context, quon_detect::mic::windows::MicStarted{{app("zoom")}});
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  ASSERT_NE(program.call("prompt_ignore_app", {{"id", "zoom"}}).json(), nullptr);
  // By now the card is gone and zoom is already ignored, so this repeat must not log a second
  // cancellation.
  ASSERT_NE(program.call("prompt_ignore_app", {{"id", "zoom"}}).json(), nullptr);
  EXPECT_EQ(count_of(log.take(), "INFO quon_detect::tracker: cancelled_mic_active_timer app_id=zoom\n"), 1u);
}

// ---- record and stop

TEST_F(MeetingCommands, RecordNeedsAnAskCard) {
  // No card at all, and two kinds that offer nothing to record. Each must fail without starting a
  // recording or changing the card.
  for (const std::optional<Card>& card :
       {std::optional<Card>(), std::optional<Card>(Card::recording({app("zoom")})),
        std::optional<Card>(Card::saved(5, "/r"))}) {
    if (card) prompt::show(program.shell(), *card);
    const auto before = program.state();
    EXPECT_EQ(program.call("prompt_record").error(), "Nothing to record.");
    EXPECT_EQ(program.state(), before);
    EXPECT_FALSE(program.recordings().status().has_value());
  }
}

TEST_F(MeetingCommands, RecordStartsAMeetingRecordingOfTheCardsApplications) {
  prompt::show(program.shell(), Card::ask({app("zoom"), app("teams")}));
  LogCapture log;
  const Call call = program.call("prompt_record");
  ASSERT_NE(call.json(), nullptr) << call.error();
  EXPECT_TRUE(call.json()->is_null());
  const auto status = program.recordings().status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->origin, quon_recorder::Origin::meeting({app("zoom"), app("teams")}));
  EXPECT_EQ(status->source, quon_recorder::Source::MicAndSystem);
  {
    std::lock_guard lock(program.meeting().lists_mutex);
    EXPECT_THAT(program.meeting().meeting_apps, ElementsAre(app("zoom"), app("teams")));
  }
  std::vector<std::string> kinds;
  for (const auto& update : program.window().updates())
    kinds.push_back(prompt::card_json(*update.card)["kind"]);
  // The updates include the "ask" card shown before the command. "starting" is visible only here,
  // since "recording" has replaced it by the time the command returns.
  EXPECT_THAT(kinds, ElementsAre("ask", "starting", "recording"));
  EXPECT_EQ(program.card(), Card::recording({app("zoom"), app("teams")}));
  const std::string out = log.take();
  // "starting" reaches the window without a `prompt_show` log line, while "recording" logs exactly
  // one.
  EXPECT_EQ(count_of(out, "prompt_show card=Starting"), 0u);
  EXPECT_EQ(count_of(out, "prompt_show card=Recording"), 1u);
}

TEST_F(MeetingCommands, RecordWhileRecordingShowsTheFailureAndKeepsTheMeeting) {
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  ASSERT_NE(program.call("prompt_record").json(), nullptr);
  prompt::show(program.shell(), Card::ask({app("teams")}));
  const Call second = program.call("prompt_record");
  ASSERT_NE(second.json(), nullptr) << second.error();
  // A recording that can't start is reported on the card, and the command itself still succeeds
  // with null. Only a missing "ask" card makes it answer with an error.
  EXPECT_TRUE(second.json()->is_null());
  EXPECT_EQ(program.card(), Card::failed("Already recording."));
  std::lock_guard lock(program.meeting().lists_mutex);
  // The failed attempt was for teams, and the list must still describe the recording that is
  // running.
  EXPECT_THAT(program.meeting().meeting_apps, ElementsAre(app("zoom")));
}

TEST_F(MeetingCommands, StopTwiceShowsSavedThenFails) {
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  ASSERT_NE(program.call("prompt_record").json(), nullptr);
  // Read before the stop, while there is a running recording to take the folder from.
  const std::string dir = program.recordings().status()->dir;
  const Call first = program.call("prompt_stop");
  ASSERT_NE(first.json(), nullptr) << first.error();
  ASSERT_TRUE(program.card().has_value());
  EXPECT_EQ(program.card()->kind, Card::Kind::Saved);
  EXPECT_EQ(program.card()->dir, dir);
  {
    std::lock_guard lock(program.meeting().lists_mutex);
    EXPECT_TRUE(program.meeting().meeting_apps.empty());
  }
  const auto before = program.state();
  EXPECT_EQ(program.call("prompt_stop").error(), "Not recording.");
  // The failed second stop leaves the "saved" card up.
  EXPECT_EQ(program.state(), before);
}

// `prompt_ignore_app` takes the card again at its end: a card that `prompt_record` turned into "starting"
// meanwhile stays, and becomes "recording".
TEST_F(MeetingCommands, IgnoreDuringRecordKeepsStartingAndThenRecording) {
  prompt::show(program.shell(), Card::ask({app("zoom"), app("teams")}));
  // The recording's start waits for the slot this holds, so "starting" stays up until the test lets go.
  auto slot = program.recordings().active_lock.try_lock();
  ASSERT_TRUE(slot.owns_lock());
  // Declared outside the callback so that the test can join the thread after the callback has
  // returned.
  std::thread record;
  // After the ignore has copied the "ask" card and saved its settings, `prompt_record` takes the card.
  program.surroundings().on_tray_refresh = [&] {
    // `prompt_record` needs its own thread: it waits for the slot held by this test, so calling it
    // directly here would never return.
    record = std::thread([&] { EXPECT_NE(program.call("prompt_record").json(), nullptr); });
    // Holding the ignore command here until "starting" is up makes the order certain: its last
    // step then always meets the changed card.
    ASSERT_TRUE(eventually([&] { return program.card() && program.card()->kind == Card::Kind::Starting; }));
  };
  ASSERT_NE(program.call("prompt_ignore_app", {{"id", "zoom"}}).json(), nullptr);
  // Another run of the callback would assign to `record` while it is still joinable, which ends
  // the program.
  program.surroundings().on_tray_refresh = nullptr;
  // Both applications remain: the ignore must not write back its older copy of the card, shrunk to
  // teams.
  EXPECT_EQ(program.card(), Card::starting({app("zoom"), app("teams")}));
  // The slot has to be released before the join, or the recording thread would wait for it
  // forever.
  slot.unlock();
  record.join();
  EXPECT_EQ(program.card(), Card::recording({app("zoom"), app("teams")}));
  EXPECT_THAT(settings().ignored_apps, ElementsAre(app("zoom")));
}

}  // namespace
}  // namespace meeting_test
