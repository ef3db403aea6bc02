// The meeting handler and the meeting-end watcher, over the recording engine with its fake capture and the
// fake prompt window; the watcher's 5 s run on the manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "meeting_fixture.h"
#include "quon_recorder/manifest.h"

namespace meeting_test {
namespace {

using prompt::Card;
using quon_detect::tracker::Detected;
using quon_detect::tracker::Gone;
using quon_detect::tracker::SleepStateChanged;
using ::testing::ElementsAre;

// Events go in through program.handle and the tests read back three things: the card, the lists in
// Meeting, and the fake surroundings. The watcher runs on another thread, so what it changes is
// awaited with eventually, while what the handler itself changes is checked at once.
class MeetingHandler : public ::testing::Test {
 protected:
  // The list is copied while lists_mutex is held, so the matcher works on a snapshot and the lock
  // is free again before the next event is handled.
  std::vector<InstalledApp> detected() {
    std::lock_guard lock(program.meeting().lists_mutex);
    return program.meeting().detected_apps;
  }
  std::vector<InstalledApp> in_meeting() {
    std::lock_guard lock(program.meeting().lists_mutex);
    return program.meeting().meeting_apps;
  }
  // The handle is returned by value, so a test can keep it and still ask is_finished() after the
  // handler has cleared or replaced the one stored in end_watcher.
  std::optional<quon_base::runtime::TaskHandle> watcher() {
    std::lock_guard lock(program.meeting().lists_mutex);
    return program.meeting().end_watcher;
  }
  // The tests use seq to tell a card shown again from a card left alone: showing the same card
  // once more raises it by one, while an ignored event leaves it as it was.
  std::uint64_t seq() { return program.state()["seq"].get<std::uint64_t>(); }

  // A recording started from the prompt's "ask" card for `apps`.
  void record_meeting(std::vector<InstalledApp> apps) {
    // prompt_record is called without arguments, so the applications can only come from the card
    // on show; the ask card has to be there first. A failed ASSERT in this helper leaves the
    // helper only, and the calling test goes on.
    prompt::show(program.shell(), Card::ask(apps));
    const Call recorded = program.call("prompt_record");
    ASSERT_NE(recorded.json(), nullptr) << recorded.error();
    ASSERT_EQ(program.card(), Card::recording(apps));
  }
  // No ask card comes before this start, so the recording belongs to no meeting and meeting_apps
  // stays empty.
  void record_manually() {
    const Call started = program.call("start_recording", {{"source", "mic"}});
    ASSERT_NE(started.json(), nullptr) << started.error();
  }
  // The number of cards of `kind` the window was shown.
  int shown(Card::Kind kind) {
    // This counts updates, not distinct cards: the same card shown twice counts as two, and an
    // update that clears the card counts as none. That is how a doubled Saved card would be
    // noticed.
    int n = 0;
    for (const auto& update : program.window().updates())
      n += update.card && update.card->kind == kind ? 1 : 0;
    return n;
  }

  Program program;
};

// The list and the card order a repeat differently. After zoom, teams, zoom the list has dropped
// the old zoom and appended the new one, giving teams, zoom; the card keeps the order of first
// arrival, giving zoom, teams.
TEST_F(MeetingHandler, TheSameApplicationDetectedTwiceIsListedOnceAtTheEnd) {
  program.handle(Detected{{app("zoom")}});
  program.handle(Detected{{app("teams")}});
  program.handle(Detected{{app("zoom")}});
  EXPECT_THAT(detected(), ElementsAre(app("teams"), app("zoom")));
  // One refresh for each of the three events, the repeated one included.
  EXPECT_EQ(program.surroundings().tray_refreshes, 3);
  EXPECT_EQ(program.card(), Card::ask({app("zoom"), app("teams")}));
}

TEST_F(MeetingHandler, DetectedMergesIntoTheAskCardAndShowsItAgain) {
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  program.handle(Detected{{app("teams")}});
  EXPECT_EQ(program.card(), Card::ask({app("zoom"), app("teams")}));
  const auto before = seq();
  // zoom is already on the card, so the merge changes nothing, yet the card is still published
  // again and seq rises by one.
  program.handle(Detected{{app("zoom")}});
  EXPECT_EQ(program.card(), Card::ask({app("zoom"), app("teams")}));
  EXPECT_EQ(seq(), before + 1);
}

// A recording is about to start for the applications on this card, so a late arrival must not
// alter it. The event is not lost: teams still enters the detected list and the tray is still
// refreshed.
TEST_F(MeetingHandler, DetectedLeavesAStartingCardAlone) {
  prompt::show(program.shell(), Card::starting({app("zoom")}));
  const auto before = seq();
  program.handle(Detected{{app("teams")}});
  EXPECT_EQ(program.card(), Card::starting({app("zoom")}));
  EXPECT_EQ(seq(), before);
  EXPECT_THAT(detected(), ElementsAre(app("teams")));
  EXPECT_EQ(program.surroundings().tray_refreshes, 1);
}

// A Saved card has no applications to merge with, so the new ask card names only the application
// just detected.
TEST_F(MeetingHandler, DetectedReplacesAnyOtherCardByAnAskCard) {
  prompt::show(program.shell(), Card::saved(1000, "/r"));
  program.handle(Detected{{app("zoom")}});
  EXPECT_EQ(program.card(), Card::ask({app("zoom")}));
}

TEST_F(MeetingHandler, DetectedDuringAManualRecordingOnlyListsTheApplication) {
  record_manually();
  const auto before = program.state();
  program.handle(Detected{{app("zoom")}});
  EXPECT_THAT(detected(), ElementsAre(app("zoom")));
  // The whole state is compared, so neither the card nor seq may move.
  EXPECT_EQ(program.state(), before);
  EXPECT_TRUE(in_meeting().empty());
}

// Gone starts the end check but leaves zoom in meeting_apps, which is why the list reads zoom,
// teams afterwards. Any arrival during a meeting recording counts as the meeting going on, even
// from a different application.
TEST_F(MeetingHandler, DetectedDuringAMeetingRecordingJoinsTheMeetingAndCancelsTheEndCheck) {
  record_meeting({app("zoom")});
  program.handle(Gone{{app("zoom")}});
  // The handle is kept before the next event, because Detected empties end_watcher and the
  // cancelled task could not be followed otherwise.
  const auto pending = watcher();
  ASSERT_TRUE(pending.has_value());
  program.handle(Detected{{app("teams")}});
  EXPECT_THAT(in_meeting(), ElementsAre(app("zoom"), app("teams")));
  EXPECT_FALSE(watcher().has_value());
  // Cancelling only asks the task to end, so the stored handle is gone at once while the task
  // itself finishes a little later.
  ASSERT_TRUE(eventually([&] { return pending->is_finished(); }));
  // The new application joins meeting_apps only; the card keeps the names the recording started
  // with.
  EXPECT_EQ(program.card(), Card::recording({app("zoom")}));
  EXPECT_TRUE(program.recordings().status().has_value());
}

TEST_F(MeetingHandler, GoneShrinksTheAskCardAndClearsItWhenEmpty) {
  program.window().create();
  prompt::show(program.shell(), Card::ask({app("zoom"), app("teams")}));
  const auto before = seq();
  // slack is not on the card, so nothing is removed, but the card is still shown again.
  program.handle(Gone{{app("slack")}});
  EXPECT_EQ(program.card(), Card::ask({app("zoom"), app("teams")}));
  EXPECT_EQ(seq(), before + 1);
  program.handle(Gone{{app("zoom")}});
  EXPECT_EQ(program.card(), Card::ask({app("teams")}));
  program.handle(Gone{{app("teams")}});
  EXPECT_EQ(program.card(), std::nullopt);
  EXPECT_EQ(program.events_named("prompt:update").back().payload["card"], Json(nullptr));
}

// Only an ask card is shrunk by Gone. The failed card stays without a new seq, and with no
// recording running there is no meeting whose end needs checking.
TEST_F(MeetingHandler, GoneForgetsDetectedApplicationsAndLeavesOtherCards) {
  program.handle(Detected{{app("zoom")}});
  program.handle(Detected{{app("teams")}});
  prompt::show(program.shell(), Card::failed("mic_blocked"));
  const auto before = seq();
  program.handle(Gone{{app("zoom")}});
  EXPECT_THAT(detected(), ElementsAre(app("teams")));
  EXPECT_EQ(seq(), before);
  EXPECT_FALSE(watcher().has_value());
}

TEST_F(MeetingHandler, GoneOutsideTheMeetingStartsNoWatcherAndOneWatcherTakesBothMeetingApplications) {
  record_meeting({app("zoom"), app("teams")});
  program.handle(Gone{{app("slack")}});
  EXPECT_FALSE(watcher().has_value());
  // One event carrying both applications yields a single watcher, whatever their order in the
  // event.
  program.handle(Gone{{app("teams"), app("zoom")}});
  ASSERT_TRUE(watcher().has_value());
  // Both left for good: the check stops the recording.
  program.advance_when_sleeping(5s);
  ASSERT_TRUE(eventually([&] { return program.card() && program.card()->kind == Card::Kind::Saved; }));
  EXPECT_FALSE(program.recordings().status().has_value());
}

// The first watcher starts at 0 s and would check at 5 s; the second starts at 2 s and checks at 7
// s. The clock therefore stops at 5 s to show that no poll happens there, then moves on to 7 s for
// the only one.
TEST_F(MeetingHandler, ASecondGoneReplacesTheFirstWatcher) {
  record_meeting({app("zoom"), app("teams")});
  program.handle(Gone{{app("zoom")}});
  const auto first = watcher();
  program.clock().advance(2s);
  program.handle(Gone{{app("teams")}});
  // The first watcher must have ended before the clock reaches 5 s, or it could still wake up and
  // poll.
  ASSERT_TRUE(eventually([&] { return first->is_finished(); }));
  EXPECT_NE(watcher(), std::nullopt);
  // Only the second watcher checks, 5 s after its own start.
  program.clock().advance(3s);
  EXPECT_EQ(program.poll().polls(), 0);
  program.advance_when_sleeping(2s);
  ASSERT_TRUE(eventually([&] { return program.card() && program.card()->kind == Card::Kind::Saved; }));
  EXPECT_EQ(program.poll().polls(), 1);
}

TEST_F(MeetingHandler, SleepWithoutARecordingDoesNothing) {
  prompt::show(program.shell(), Card::ask({app("zoom")}));
  LogCapture log;
  program.handle(SleepStateChanged{true});
  program.handle(SleepStateChanged{false});
  EXPECT_EQ(program.card(), Card::ask({app("zoom")}));
  EXPECT_EQ(count_of(log.take(), "stopping_recording_for_sleep"), 0u);
}

TEST_F(MeetingHandler, SleepStopsTheRecordingAndClearsTheCard) {
  record_meeting({app("zoom")});
  LogCapture log;
  // The false event is the wake-up and must leave the recording running; only true stops it.
  program.handle(SleepStateChanged{false});
  EXPECT_TRUE(program.recordings().status().has_value());
  program.handle(SleepStateChanged{true});
  // Checked without waiting: the handler returns only after the stop is done. The card is cleared
  // here, whereas a stop by the end watcher leaves a Saved card.
  EXPECT_FALSE(program.recordings().status().has_value());
  EXPECT_EQ(program.card(), std::nullopt);
  EXPECT_TRUE(in_meeting().empty());
  EXPECT_EQ(count_of(log.take(), "INFO quon_desktop_lib::meeting: stopping_recording_for_sleep\n"), 1u);
}

// ---- the end watcher

class EndWatcher : public MeetingHandler {};

TEST_F(EndWatcher, AMeetingApplicationBackWithinTheWaitKeepsTheRecordingSilently) {
  record_meeting({app("zoom")});
  program.handle(Gone{{app("zoom")}});
  program.poll().set({app("zoom")});
  // Counted after Gone, so any later difference would come from the check itself.
  const auto updates = program.window().updates().size();
  program.advance_when_sleeping(5s);
  // When the recording is kept, the finished handle stays in end_watcher, so it can be read here.
  // A stop empties it instead.
  ASSERT_TRUE(eventually([&] { return watcher()->is_finished(); }));
  EXPECT_EQ(program.poll().polls(), 1);
  EXPECT_TRUE(program.recordings().status().has_value());
  EXPECT_EQ(program.window().updates().size(), updates);
}

TEST_F(EndWatcher, AnotherMeetingApplicationStillHoldingKeepsTheRecording) {
  record_meeting({app("zoom"), app("teams")});
  program.handle(Gone{{app("zoom")}});
  // One meeting application still in the poll is enough to go on. teams is that one; slack never
  // belonged to this meeting.
  program.poll().set({app("teams"), app("slack")});
  program.advance_when_sleeping(5s);
  ASSERT_TRUE(eventually([&] { return watcher()->is_finished(); }));
  EXPECT_TRUE(program.recordings().status().has_value());
  EXPECT_EQ(program.card(), Card::recording({app("zoom"), app("teams")}));
}

// msedge is a browser, and one browser among those that left is enough: the recording goes on
// under an Ended card, although zoom alone would have stopped it.
TEST_F(EndWatcher, ABrowserLeavingShowsEndedAndKeepsRecording) {
  record_meeting({app("zoom"), app("msedge")});
  program.handle(Gone{{app("zoom"), app("msedge")}});
  program.advance_when_sleeping(5s);
  ASSERT_TRUE(eventually([&] { return watcher()->is_finished(); }));
  EXPECT_EQ(program.card(), Card::ended({app("zoom"), app("msedge")}));
  EXPECT_TRUE(program.recordings().status().has_value());
}

TEST(BrowserTable, ExactIdsOfTheTableAndDebiansFirefox) {
  for (const std::string id : {"msedge", "chromium", "chromium-browser", "google-chrome-stable", "firefox",
                               "firefox-esr", "org.mozilla.firefox", "com.apple.Safari", "zen"}) {
    EXPECT_TRUE(meeting::is_browser(id)) << id;
  }
  // The match covers the whole id and its case, so Chromium, com.apple.safari and an id with a
  // trailing blank all miss. brave is not in the table either, which the next test relies on.
  for (const std::string id : {"brave", "zoom", "pacat", "Chromium", "com.apple.safari", "firefox-esr "}) {
    EXPECT_FALSE(meeting::is_browser(id)) << id;
  }
}

TEST_F(EndWatcher, ANonBrowserLeavingStopsTheRecordingAndShowsSaved) {
  record_meeting({app("brave")});
  // Read before the stop, since status() is empty afterwards and the Saved card has to name this
  // same folder.
  const std::string dir = program.recordings().status()->dir;
  LogCapture log;
  program.handle(Gone{{app("brave")}});
  program.advance_when_sleeping(5s);
  // The card is set before the window is shown it, on another thread: wait for the window.
  ASSERT_TRUE(eventually([&] { return shown(Card::Kind::Saved) == 1; }));
  ASSERT_TRUE(eventually([&] { return watcher() == std::nullopt; }));
  EXPECT_EQ(program.card()->kind, Card::Kind::Saved);
  EXPECT_EQ(program.card()->dir, dir);
  EXPECT_FALSE(program.recordings().status().has_value());
  EXPECT_TRUE(in_meeting().empty());
  EXPECT_EQ(count_of(log.take(),
                     "INFO quon_desktop_lib::meeting: meeting_ended apps=[InstalledApp { id: "
                     "\"brave\", name: \"brave\" }]\n"),
            1u);
  EXPECT_EQ(shown(Card::Kind::Saved), 1);
}

TEST_F(EndWatcher, ARecordingStoppedDuringTheWaitLeavesNothingToDo) {
  record_meeting({app("zoom")});
  program.handle(Gone{{app("zoom")}});
  const auto pending = watcher();
  // The watcher has to be in its wait before the recording is stopped, otherwise the stop would
  // not fall inside the 5 s.
  ASSERT_TRUE(program.sleeping(5s));
  ASSERT_NE(program.call("stop_recording").json(), nullptr);
  EXPECT_FALSE(watcher().has_value());
  ASSERT_TRUE(eventually([&] { return pending->is_finished(); }));
  // The clock passes the moment the check was due. A poll here would mean that the cancelled
  // watcher had survived.
  program.clock().advance(5s);
  EXPECT_EQ(program.poll().polls(), 0);
  EXPECT_EQ(program.card(), Card::recording({app("zoom")}));
}

// A failed poll is not the same as an empty one: an empty answer would stop the recording, while
// an error says nothing about the meeting, so the recording is kept with a warning.
TEST_F(EndWatcher, AFailedPollKeepsRecording) {
  record_meeting({app("zoom")});
  program.poll().fail("PulseAudio: connection failed: Connection refused");
  LogCapture log;
  program.handle(Gone{{app("zoom")}});
  program.advance_when_sleeping(5s);
  ASSERT_TRUE(eventually([&] { return watcher()->is_finished(); }));
  EXPECT_EQ(
      count_of(log.take(), "WARN quon_desktop_lib::meeting: meeting_end_check_failed: keep recording\n"), 1u);
  EXPECT_TRUE(program.recordings().status().has_value());
  EXPECT_EQ(program.card(), Card::recording({app("zoom")}));
}

TEST_F(EndWatcher, AnAbortDuringItsStopStillFinishesTheRecordingAndShowsSavedOnce) {
  record_meeting({app("zoom")});
  const std::string dir = program.recordings().status()->dir;
  // The stop has to wait for the recording slot while this holds it.
  auto slot = program.recordings().active_lock.try_lock();
  ASSERT_TRUE(slot.owns_lock());
  program.handle(Gone{{app("zoom")}});
  const auto pending = watcher();
  program.advance_when_sleeping(5s);
  // Once the watcher's stop waits for the slot, abort the watcher as a newer one would.
  ASSERT_TRUE(eventually([&] { return program.recordings().active_lock.waiters() == 1; }));
  EXPECT_EQ(program.poll().polls(), 1);
  pending->abort();
  // The watcher ends while the slot is still held, so the stop must go on outside the aborted
  // task. The slot is released only after this, which proves that order.
  ASSERT_TRUE(eventually([&] { return pending->is_finished(); }));
  slot.unlock();
  ASSERT_TRUE(eventually([&] { return !program.recordings().status().has_value(); }));
  ASSERT_TRUE(eventually([&] { return shown(Card::Kind::Saved) == 1; }));
  auto manifest = quon_recorder::Manifest::load(dir);
  ASSERT_TRUE(manifest) << manifest.error().text;
  // The finish time in the manifest on disk shows that the stop ran through to the end and did not
  // merely clear the status.
  EXPECT_TRUE(manifest->finished_at_ms.has_value());
  // A second Saved card that never comes cannot be waited for, so the test gives it 50 ms of real
  // time to appear.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(shown(Card::Kind::Saved), 1);
}

}  // namespace
}  // namespace meeting_test

namespace meeting_test {
namespace {

// Which pending timers a change of settings cancels.
TEST(ApplySettings, CancelsTheTimersOfIgnoredIdsAndOfIdsNoLongerAlwaysAsked) {
  quon_detect::tracker::Tracker tracker;
  std::map<std::string, quon_base::sync::CancellationToken> tokens;
  // The test keeps a copy of each token and the tracker gets another. Copies share their state, so
  // a cancel made through the tracker shows up in the map here.
  const auto wait_for = [&](const std::string& id) {
    tokens[id] = quon_base::sync::CancellationToken();
    std::lock_guard lock(tracker.mutex);
    tracker.config.pending[id] = quon_detect::tracker::PendingTimer{tokens[id], 0};
  };
  // The four ids cover the cases of the second change: zoom becomes ignored, com.loom.desktop
  // leaves the always-ask list, teams stays on it, and slack is on neither list before or after.
  for (const std::string id : {"zoom", "com.loom.desktop", "teams", "slack"}) wait_for(id);
  meeting::Settings settings;
  settings.always_ask_apps = {app("com.loom.desktop"), app("teams")};
  LogCapture first;
  meeting::apply_settings(tracker, settings);
  // Joining the always-ask list cancels nothing; only leaving it does.
  EXPECT_EQ(count_of(first.take(), "cancelled_mic_active_timer"), 0u);

  settings.always_ask_apps = {app("teams")};  // loom loses its exemption
  // nobody has no pending timer, so it adds no log line. That keeps the total at two.
  settings.ignored_apps = {app("zoom"), app("nobody")};
  settings.respect_focus = true;
  LogCapture second;
  meeting::apply_settings(tracker, settings);
  const std::string out = second.take();
  EXPECT_EQ(count_of(out, "INFO quon_detect::tracker: cancelled_mic_active_timer app_id=zoom\n"), 1u);
  EXPECT_EQ(count_of(out, "INFO quon_detect::tracker: cancelled_mic_active_timer app_id=com.loom.desktop\n"),
            1u);
  EXPECT_EQ(count_of(out, "cancelled_mic_active_timer"), 2u);
  EXPECT_TRUE(tokens["zoom"].is_cancelled());
  EXPECT_TRUE(tokens["com.loom.desktop"].is_cancelled());
  EXPECT_FALSE(tokens["teams"].is_cancelled());
  // slack was never always asked, so its absence from the list is no change and its timer runs on.
  EXPECT_FALSE(tokens["slack"].is_cancelled());

  // Applying the same settings again finds no timer left to cancel, so nothing is logged twice.
  LogCapture again;
  meeting::apply_settings(tracker, settings);
  EXPECT_EQ(count_of(again.take(), "cancelled_mic_active_timer"), 0u);
  std::lock_guard lock(tracker.mutex);
  // The tracker keeps the ids alone, and keeps nobody although it had no timer.
  EXPECT_EQ(tracker.config.ignored, (std::set<std::string>{"nobody", "zoom"}));
  EXPECT_EQ(tracker.config.always_ask, std::set<std::string>{"teams"});
  EXPECT_TRUE(tracker.config.respect_focus);
}

}  // namespace
}  // namespace meeting_test
