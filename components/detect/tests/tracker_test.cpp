/*
 * Tests the category tables, the admission filter and the path from microphone events to
 * dispatched ones. The filter tests call it directly with made-up instants. The fixture runs real
 * timer coroutines on a small run time against a manual clock, so seconds pass only when a test
 * advances it. Because timers finish on other threads, tests wait for their effects with
 * `eventually`, and shared state is read under a mutex.
 */
#include "quon_detect/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quon_test/eventually.h"
#include "quon_test/log_capture.h"

namespace quon_detect::tracker {
namespace {

using mic::windows::MicStarted;
using mic::windows::MicStopped;
using quon_test::count_of;
using quon_test::eventually;
using quon_test::LogCapture;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Uses the id as the name too, so expected values can be written with one string.
InstalledApp app(std::string id) {
  return InstalledApp{id, id};
}

TEST(Categories, TheSixTablesHaveTheirLengths) {
  // The fourth dictation entry is left out.
  std::vector<std::size_t> lengths;
  for (Category category : kAllCategories) lengths.push_back(category_entries(category).size());
  EXPECT_THAT(lengths, ElementsAre(6u, 7u, 4u, 16u, 3u, 3u));
}

// All cases share one configuration. That works because an admission here neither adds a pending
// timer nor meets a record it could remove, so no case affects the next.
TEST(FilterCandidates, TheAdmissionTestDecidesByTheFirstRule) {
  struct Case {
    std::string id;
    bool admitted;
  };
  TrackerConfig config;
  config.ignored = {"both", "zoom-ignored"};
  config.always_ask = {"both", "com.microsoft.VSCode-asked", "com.loom.desktop"};
  // The filter looks only at the key, so a default timer is enough.
  config.pending.emplace("waiting", PendingTimer{});
  const auto now = quon_base::clock::Instant{} + 10'000s;
  // One second ahead of `now`: the refusal comes from the rule for records in the future, not from
  // the elapsed time.
  config.last_detected.emplace("future", now + 1s);
  const std::vector<Case> cases{
      {"zoom", true},
      {"zoom-ignored", false},
      {"both", false},             // ignored is tested first
      {"com.loom.desktop", true},  // always asked although a screen recorder
      {"com.microsoft.VSCode", false},
      {"com.microsoft.vscode", true},  // exact comparison
      {"com.quistel.stable", false},
      {"com.electron.aqua-voice", false},
      {"com.TechSmith.Snagit2024", false},
      {"com.anthropic.claudefordesktop", false},
      {"com.apple.Sound-Settings.extension", false},
      {"bin/claude", false},
      {"usr/local/bin/codex", false},
      {"claude", true},  // without "/" never compared with the file names
      {"codex", true},
      {"bin/claude-code", true},
      {"waiting", false},
      {"future", false},
  };
  for (const Case& c : cases) {
    const std::vector<InstalledApp> one{app(c.id)};
    EXPECT_EQ(filter_candidates(config, one, now).size(), c.admitted ? 1u : 0u) << c.id;
  }
}

TEST(FilterCandidates, TheHoldBackCountsWholeSecondsAndAnAdmissionRemovesTheRecord) {
  TrackerConfig config;
  const auto detected = quon_base::clock::Instant{} + 10'000s;
  config.last_detected.emplace("zoom", detected);
  const std::vector<InstalledApp> one{app("zoom")};
  EXPECT_TRUE(filter_candidates(config, one, detected + 300s).empty());
  // 599.999 seconds are cut to 599, which is still below the limit; a full 600 is admitted below.
  EXPECT_TRUE(filter_candidates(config, one, detected + 599s + 999ms).empty());
  // A refusal must leave the record alone, or the next attempt would get through early.
  EXPECT_TRUE(config.last_detected.contains("zoom"));
  EXPECT_EQ(filter_candidates(config, one, detected + 600s).size(), 1u);
  EXPECT_FALSE(config.last_detected.contains("zoom"));
}

// The tracker on a manual clock and a small run time; what it dispatches is kept.
class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() {
    context_.executor = runtime_.executor();
    context_.clock = clock_;
    context_.detect_enabled = enabled_;
    context_.tracker = tracker_;
    // Called on the test's thread for Gone and sleep changes and on a run time thread for
    // Detected, hence the lock.
    context_.dispatch = [this](MeetingEvent event) {
      std::lock_guard lock(mutex_);
      dispatched_.push_back(std::move(event));
    };
  }
  ~TrackerTest() override {
    // Timers still waiting end before the run time goes, so none is abandoned mid-wait.
    {
      std::lock_guard lock(tracker_->mutex);
      for (auto& [id, timer] : tracker_->config.pending) timer.token.cancel();
    }
    // Waits outside the lock, because a timer that has already run out needs the mutex to finish.
    eventually([&] { return !clock_->next_deadline().has_value(); });
    runtime_.shutdown();
  }

  // Returns a copy, so the caller can compare it while timers go on dispatching.
  std::vector<MeetingEvent> dispatched() {
    std::lock_guard lock(mutex_);
    return dispatched_;
  }
  std::size_t pending() {
    std::lock_guard lock(tracker_->mutex);
    return tracker_->config.pending.size();
  }
  bool recorded(const std::string& id) {
    std::lock_guard lock(tracker_->mutex);
    return tracker_->config.last_detected.contains(id);
  }
  // Looks only at the earliest deadline, so the result is 1 even when several timers are due at
  // that instant.
  std::size_t sleepers_due(quon_base::clock::Instant at) {
    auto next = clock_->next_deadline();
    return next && *next == at ? 1 : 0;
  }
  // Starts `apps` and waits until their timers sleep.
  void take_microphone(std::vector<InstalledApp> apps) {
    // Computed before the event is handled; 15 seconds is the threshold of a default
    // configuration.
    const auto due = clock_->now() + 15s;
    const std::size_t timers_before = pending();
    handle_mic_event(context_, MicStarted{std::move(apps)});
    // A refused application adds no timer and there is nothing to wait for. Otherwise the sleep
    // must have begun before the test moves the clock, or its deadline would be counted from the
    // later time.
    if (pending() > timers_before) {
      ASSERT_TRUE(eventually([&] { return sleepers_due(due) == 1; }));
    }
  }

  std::shared_ptr<quon_base::clock::ManualClock> clock_ = std::make_shared<quon_base::clock::ManualClock>();
  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
  std::mutex mutex_;
  std::vector<MeetingEvent> dispatched_;
  // Members are destroyed in reverse order, so the run time goes before the mutex and the list its
  // tasks write to.
  quon_base::runtime::Runtime runtime_{2, 1};
  Context context_;
};

TEST_F(TrackerTest, AnApplicationThatKeepsTheMicrophoneFor15SecondsIsDetectedOnce) {
  LogCapture log;
  take_microphone({app("zoom")});
  // One second short of the threshold: the timer must still be registered.
  clock_->advance(14s);
  EXPECT_EQ(pending(), 1u);
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return dispatched().size() == 1; }));
  EXPECT_THAT(dispatched(), ElementsAre(MeetingEvent{Detected{{app("zoom")}}}));
  // No waiting is needed here: the timer drops its entry, writes its record and logs before it
  // dispatches.
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(recorded("zoom"));
  EXPECT_EQ(count_of(log.take(), "INFO quon_detect::tracker: mic_detected app_id=zoom threshold_secs=15\n"),
            1u);
}

TEST_F(TrackerTest, AReleaseBeforeTheThresholdCancelsTheTimerAndStillPassesGoneOn) {
  LogCapture log;
  take_microphone({app("zoom")});
  clock_->advance(10s);
  handle_mic_event(context_, MicStopped{{app("zoom")}});
  // Makes sure the cancelled sleep has left the clock before time moves on to 20 seconds, past the
  // original deadline of 15.
  ASSERT_TRUE(eventually([&] { return !clock_->next_deadline().has_value(); }));
  clock_->advance(10s);
  // Gone is dispatched within handle_mic_event itself, so it is already there. A Detected beside
  // it would fail the match.
  EXPECT_THAT(dispatched(), ElementsAre(MeetingEvent{Gone{{app("zoom")}}}));
  EXPECT_FALSE(recorded("zoom"));
  EXPECT_EQ(count_of(log.take(), "INFO quon_detect::tracker: cancelled_mic_active_timer app_id=zoom\n"), 1u);
}

TEST_F(TrackerTest, AReleaseWithoutATimerLogsNothingAndPassesGoneOn) {
  LogCapture log;
  // Shows at the same time that Gone does not depend on the detection switch.
  enabled_->store(false);
  handle_mic_event(context_, MicStopped{{app("zoom"), app("teams")}});
  EXPECT_THAT(dispatched(), ElementsAre(MeetingEvent{Gone{{app("zoom"), app("teams")}}}));
  EXPECT_EQ(count_of(log.take(), "cancelled_mic_active_timer"), 0u);
}

// The record is made at 15 seconds. At 315 only 300 have passed and the start is refused; at 615
// the full 600 have passed and a new timer runs, due at 630.
TEST_F(TrackerTest, ACompletedWaitHoldsTheApplicationBackFor600Seconds) {
  take_microphone({app("zoom")});
  clock_->advance(15s);
  ASSERT_TRUE(eventually([&] { return dispatched().size() == 1; }));
  clock_->advance(300s);
  take_microphone({app("zoom")});
  EXPECT_EQ(pending(), 0u);
  clock_->advance(300s);
  take_microphone({app("zoom")});
  EXPECT_EQ(pending(), 1u);
  EXPECT_FALSE(recorded("zoom"));  // the old record is gone
  clock_->advance(15s);
  ASSERT_TRUE(eventually([&] { return dispatched().size() == 2; }));
}

TEST_F(TrackerTest, TwoApplicationsInOneEventWaitIndependently) {
  take_microphone({app("zoom"), app("teams")});
  EXPECT_EQ(pending(), 2u);
  // The second timer may start its sleep a moment after the first: run each out as it comes.
  ASSERT_TRUE(eventually([&] {
    // The condition itself drives the clock. If the second sleep begins only after the first jump,
    // its deadline is later and the next try reaches it.
    if (auto next = clock_->next_deadline()) clock_->advance_to(*next);
    return dispatched().size() == 2;
  }));
  const auto events = dispatched();
  // The two timers are separate tasks and may dispatch in either order.
  EXPECT_THAT(events, ::testing::UnorderedElementsAre(MeetingEvent{Detected{{app("zoom")}}},
                                                      MeetingEvent{Detected{{app("teams")}}}));
}

TEST_F(TrackerTest, DetectionOffStartsNoTimer) {
  enabled_->store(false);
  take_microphone({app("zoom")});
  EXPECT_EQ(pending(), 0u);
  // No sleeper may exist either, which shows that no coroutine was left waiting without an entry.
  EXPECT_FALSE(clock_->next_deadline().has_value());
}

TEST_F(TrackerTest, DetectionSwitchedOffDuringTheWaitReportsNothingButHoldsTheApplicationBack) {
  LogCapture log;
  take_microphone({app("zoom")});
  enabled_->store(false);
  clock_->advance(15s);
  // Nothing is dispatched, so the record is the sign to wait for. The timer holds the mutex until
  // after its log line, so once the record is visible the line has been written.
  ASSERT_TRUE(eventually([&] { return recorded("zoom"); }));
  EXPECT_TRUE(dispatched().empty());
  enabled_->store(true);
  clock_->advance(300s);
  // Detection is on again, but only 300 seconds have passed since the record, so the start is
  // refused.
  take_microphone({app("zoom")});
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(
      count_of(log.take(), "INFO quon_detect::tracker: skip_mic_detected: detect_disabled app_id=zoom\n"),
      1u);
}

TEST_F(TrackerTest, ASleepStateChangePassesOnWhateverDetectionSays) {
  enabled_->store(false);
  handle_mic_event(context_, mic::windows::SleepStateChanged{true});
  EXPECT_THAT(dispatched(), ElementsAre(MeetingEvent{SleepStateChanged{true}}));
}

TEST_F(TrackerTest, ACancelledTimerThatWakesLateDoesNothing) {
  take_microphone({app("zoom")});
  {
    std::lock_guard lock(tracker_->mutex);
    // A newer registration under the same id replaced this timer's number.
    tracker_->config.pending["zoom"].number = 999;
  }
  // The sleep runs out normally since the token was not cancelled; only the number tells the timer
  // that the entry is no longer its own.
  clock_->advance(15s);
  ASSERT_TRUE(eventually([&] { return !clock_->next_deadline().has_value(); }));
  runtime_.shutdown();
  EXPECT_TRUE(dispatched().empty());
  // The entry stays because it belongs to the newer registration, which a late timer must not
  // remove.
  EXPECT_EQ(pending(), 1u);
}

TEST(TrackerConfigEnd, DroppingTheConfigurationCancelsPendingTokens) {
  quon_base::sync::CancellationToken token;
  {
    TrackerConfig config;
    // The configuration gets a copy of the token. Its destructor cancels that copy at the end of
    // the block, and the outer one sees it through their shared state.
    config.pending.emplace("zoom", PendingTimer{token, 0});
  }
  EXPECT_TRUE(token.is_cancelled());
}

}  // namespace
}  // namespace quon_detect::tracker
