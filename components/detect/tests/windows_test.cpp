/*
 * Checks how process names become application records and how a background detector turns
 * successive polls of those records into started and stopped events. The fixture runs the real
 * detector against a scripted poll and a manual clock, so a test decides when each poll happens
 * and what it answers. The first scripted result seeds the detector's list; each later one is
 * compared with the list kept before it. Poll and callback run on the detector's thread and share
 * the fixture's fields with the test under one mutex. Log texts are captured and counted, because
 * failures show up there and not as events.
 */
#include "quon_detect/mic/windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "quon_base/text.h"
#include "quon_base/thread.h"
#include "quon_test/eventually.h"
#include "quon_test/log_capture.h"

namespace quon_detect::mic::windows {
namespace {

using quon_test::count_of;
using quon_test::eventually;
using quon_test::LogCapture;
using ::testing::ElementsAre;

using PollResult = std::expected<std::vector<InstalledApp>, DetectError>;

// The id is the name in ASCII lower case while the name keeps its spelling: app("Zoom") gives id
// "zoom" and name "Zoom".
InstalledApp app(std::string name) {
  return InstalledApp{quon_base::lower_ascii(name), name};
}

DetectError query_error(std::string text) {
  return DetectError{DetectError::Kind::AudioProcessQuery, std::move(text)};
}

PollResult failed(std::string text) {
  return std::unexpected(query_error(std::move(text)));
}

TEST(AppsFromNames, NamesBecomeApplicationsAsTheTableSays) {
  struct Case {
    std::vector<std::string> names;  // in process id order
    std::vector<InstalledApp> apps;
  };
  // The rows fix these rules: ".exe" is removed only in lower case, and repeatedly ("a.exe.exe"
  // gives "a"); white space, Unicode kinds included, is trimmed after that; a name left empty is
  // dropped; an invalid UTF-8 byte becomes U+FFFD. The result is ordered by name with capitals
  // first, so "Zeta" precedes "alpha" although its id sorts later.
  const std::vector<Case> cases{
      {{}, {}},
      {{"Name.exe"}, {{"name", "Name"}}},
      {{"Name.EXE"}, {{"name.exe", "Name.EXE"}}},
      {{" Name .exe"}, {{"name", "Name"}}},
      {{".exe"}, {}},
      {{"a.exe.exe"}, {{"a", "a"}}},
      {{"   "}, {}},
      {{"alpha", "Zeta"}, {{"zeta", "Zeta"}, {"alpha", "alpha"}}},
      // Two processes of one application: the lower process id names it.
      {{"Zoom", "zoom.exe", "ZOOM"}, {{"zoom", "Zoom"}}},
      {{"\u00a0Teams\u3000"}, {{"teams", "Teams"}}},
      {{"bad\xff"}, {{"bad\ufffd", "bad\ufffd"}}},
      {{"pacat", "chromium"}, {{"chromium", "chromium"}, {"pacat", "pacat"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apps_from_names(c.names), c.apps) << ::testing::PrintToString(c.names);
  }
}

TEST(ListMicApps, AFailedListingIsAnAudioProcessQuery) {
  const auto failed = list_mic_apps([] {
    return std::expected<std::vector<std::string>, std::string>(std::unexpect,
                                                                "PulseAudio: connection refused");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), query_error("PulseAudio: connection refused"));
  EXPECT_EQ(debug_text(failed.error()), "AudioProcessQuery(\"PulseAudio: connection refused\")");
}

// The two list events print their value in parentheses, the sleep event prints a named field. The
// log tests below search for the same forms, so a change here changes those lines too.
TEST(MicEventText, DebugFormsAreTheDerivedOnes) {
  EXPECT_EQ(debug_text(MicEvent{MicStarted{{{"zoom", "Zoom"}}}}),
            "MicStarted([InstalledApp { id: \"zoom\", name: \"Zoom\" }])");
  EXPECT_EQ(debug_text(MicEvent{MicStopped{{{"a", "a"}, {"b", "B"}}}}),
            "MicStopped([InstalledApp { id: \"a\", name: \"a\" }, InstalledApp { id: \"b\", name: \"B\" }])");
  EXPECT_EQ(debug_text(MicEvent{SleepStateChanged{true}}), "SleepStateChanged { value: true }");
}

// A detector on a manual clock with a scripted poll: each poll takes the next result of the script (an
// empty script answers an empty list); a poll can be held until the test releases it, or made to throw.
class Detector : public ::testing::Test {
 protected:
  // The script must be in place before the detector starts, since its thread may take the first
  // result at once. Returning from here does not mean that the first poll is done; tests wait for
  // that with settled or tick.
  void start(std::vector<PollResult> script) {
    {
      std::lock_guard lock(mutex_);
      script_.assign(script.begin(), script.end());
    }
    auto poll = [this]() -> PollResult {
      std::unique_lock lock(mutex_);
      // Counted before the hold, so a test that sees the new count knows the poll has begun and
      // can still be held.
      ++polls_;
      polled_.notify_all();
      // Waiting gives up the mutex, so the test can read events and change the switches while a
      // poll is held.
      polled_.wait(lock, [&] { return !hold_; });
      if (throw_) throw std::runtime_error("the poll broke");
      if (script_.empty()) return std::vector<InstalledApp>{};
      PollResult next = std::move(script_.front());
      script_.pop_front();
      return next;
    };
    auto callback = [this](MicEvent event) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        // The hook is copied under the lock but called after it is released: a hook that reached
        // for events() or polls() would otherwise lock the same mutex twice on one thread.
        hook = on_event_;
      }
      if (hook) hook();
    };
    // The spawn function is handed over here, so a test that replaces spawn_ must do it before
    // calling start.
    detector_ = WindowsMicDetector::start(callback, {poll, clock_, spawn_});
    ASSERT_TRUE(detector_.has_value());
  }

  // Waits until the detector waits again (or has ended).
  bool settled(quon_base::clock::Instant after) {
    return eventually([&] {
      // A deadline later than the given instant belongs to a new wait; one at or before it may be
      // the wait that has just run out.
      auto next = clock_->next_deadline();
      return (next && *next > after) || !detector_->is_running();
    });
  }

  // Lets the detector's one-second wait run out and waits for the next poll and its callbacks to finish.
  void tick() {
    // The wait must be registered before the clock moves, or there would be no deadline to advance
    // to. With a deadline at 1 s, the clock goes to 1 s and the second check passes once the
    // deadline reads 2 s.
    ASSERT_TRUE(settled(clock_->now()));
    const auto deadline = clock_->next_deadline();
    ASSERT_TRUE(deadline.has_value());
    clock_->advance_to(*deadline);
    ASSERT_TRUE(settled(*deadline));
  }

  std::vector<MicEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int polls() {
    std::lock_guard lock(mutex_);
    return polls_;
  }

  std::shared_ptr<quon_base::clock::ManualClock> clock_ = std::make_shared<quon_base::clock::ManualClock>();
  // Guards what both threads touch while the detector runs: script_, events_, polls_, hold_ and
  // throw_. on_event_ is set before the start.
  std::mutex mutex_;
  std::condition_variable polled_;
  std::deque<PollResult> script_;
  std::vector<MicEvent> events_;
  std::function<void()> on_event_;
  SpawnThread spawn_;
  int polls_ = 0;
  bool hold_ = false;
  bool throw_ = false;
  // Declared last so that it is destroyed first, while the fields used by its poll and callback
  // still exist.
  std::optional<WindowsMicDetector> detector_;
};

TEST_F(Detector, NothingHeldGivesNoEvents) {
  start({std::vector<InstalledApp>{}, std::vector<InstalledApp>{}});
  tick();
  tick();
  EXPECT_TRUE(events().empty());
  // The seed and two ticks make three polls; the third finds the script used up and gets an empty
  // list.
  EXPECT_EQ(polls(), 3);
}

TEST_F(Detector, AFailedSeedStartsEmptyAndReportsEverythingAtTheNextPoll) {
  LogCapture log;
  start({failed("no server"), std::vector<InstalledApp>{app("Zoom"), app("pacat")}});
  tick();
  // Stopping first lets the thread finish its log lines before they are taken.
  detector_->stop();
  const std::string out = log.take();
  EXPECT_THAT(events(), ElementsAre(MicEvent{MicStarted{{app("Zoom"), app("pacat")}}}));
  EXPECT_EQ(count_of(out,
                     "WARN quon_detect::mic::windows: failed_to_seed_windows_mic_apps "
                     "error=AudioProcessQuery(\"no server\")"),
            1u);
  EXPECT_EQ(count_of(out,
                     "INFO quon_detect::mic::windows: detected event=MicStarted([InstalledApp { id: "
                     "\"zoom\", name: \"Zoom\" }, InstalledApp { id: \"pacat\", name: \"pacat\" }])"),
            1u);
}

// The third result is compared with the seed, since the failure between them left the list alone.
// Had the failure emptied it, zoom's stop would be missing or would come one tick early.
TEST_F(Detector, AFailedPollSendsNothingAndKeepsTheListOfBefore) {
  LogCapture log;
  start({std::vector<InstalledApp>{app("zoom")}, failed("gone"), std::vector<InstalledApp>{app("teams")}});
  tick();
  EXPECT_TRUE(events().empty());
  tick();
  detector_->stop();
  const std::string out = log.take();
  EXPECT_THAT(events(),
              ElementsAre(MicEvent{MicStarted{{app("teams")}}}, MicEvent{MicStopped{{app("zoom")}}}));
  EXPECT_EQ(count_of(out, "failed_to_refresh_windows_mic_apps error=AudioProcessQuery(\"gone\")"), 1u);
  EXPECT_EQ(count_of(out, "failed_to_seed"), 0u);
}

// After the seed, ticks 1 to 3 fail with "gone" (one warning), 4 and 5 with "refused" (one
// warning, as the text changed), 6 succeeds (one recovery line naming the last error), 7 succeeds
// silently and 8 fails with "gone" again (its second warning).
TEST_F(Detector, AFailureThatRepeatsIsLoggedWhenItStartsAndWhenItEnds) {
  LogCapture log;
  start({std::vector<InstalledApp>{}, failed("gone"), failed("gone"), failed("gone"), failed("refused"),
         failed("refused"), std::vector<InstalledApp>{app("teams")}, std::vector<InstalledApp>{app("teams")},
         failed("gone")});
  for (int i = 0; i < 8; ++i) tick();
  detector_->stop();
  const std::string out = log.take();
  EXPECT_EQ(count_of(out, "failed_to_refresh_windows_mic_apps error=AudioProcessQuery(\"gone\")"), 2u) << out;
  EXPECT_EQ(count_of(out, "failed_to_refresh_windows_mic_apps error=AudioProcessQuery(\"refused\")"), 1u)
      << out;
  EXPECT_EQ(count_of(out,
                     "INFO quon_detect::mic::windows: windows_mic_apps_refreshed_again "
                     "after=AudioProcessQuery(\"refused\")"),
            1u)
      << out;
  EXPECT_EQ(count_of(out, "windows_mic_apps_refreshed_again"), 1u) << out;
  EXPECT_THAT(events(), ElementsAre(MicEvent{MicStarted{{app("teams")}}}));
}

// From {a, b} to {b, c} gives started c, then stopped a; the unchanged list gives nothing; {c}
// gives only stopped b; {c, d} gives only started d.
TEST_F(Detector, StartedComesBeforeStoppedAndAnEmptySideSendsNothing) {
  start({std::vector<InstalledApp>{app("a"), app("b")}, std::vector<InstalledApp>{app("b"), app("c")},
         std::vector<InstalledApp>{app("b"), app("c")}, std::vector<InstalledApp>{app("c")},
         std::vector<InstalledApp>{app("c"), app("d")}});
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_THAT(events(), ElementsAre(MicEvent{MicStarted{{app("c")}}}, MicEvent{MicStopped{{app("a")}}},
                                    MicEvent{MicStopped{{app("b")}}}, MicEvent{MicStarted{{app("d")}}}));
}

// Lists are compared by id, but the newer list replaces the older even when no event is sent, so
// the stop carries "ZOOM" and not "Zoom".
TEST_F(Detector, AnApplicationKeepsTheRecordOfTheListItCameFrom) {
  start({std::vector<InstalledApp>{{"zoom", "Zoom"}}, std::vector<InstalledApp>{{"zoom", "ZOOM"}},
         std::vector<InstalledApp>{}});
  tick();
  EXPECT_TRUE(events().empty());  // the same id: nothing changed
  tick();
  EXPECT_THAT(events(), ElementsAre(MicEvent{MicStopped{{{"zoom", "ZOOM"}}}}));
}

TEST_F(Detector, AStopWhileWaitingEndsAtOnce) {
  start({});
  ASSERT_TRUE(settled(clock_->now()));
  const auto before = clock_->now();
  detector_->stop();
  EXPECT_FALSE(detector_->is_running());
  // The manual clock has not moved, so it was the stop that ended the wait and not its deadline.
  EXPECT_EQ(clock_->now(), before);
  EXPECT_EQ(polls(), 1);
  detector_->stop();  // twice: harmless
}

TEST_F(Detector, AStopDuringAPollEndsAfterThatPollAndItsCallbacks) {
  start({std::vector<InstalledApp>{}, std::vector<InstalledApp>{app("zoom")}});
  // The seed poll must be over before the hold is set, or the hold would catch that one instead of
  // the second.
  ASSERT_TRUE(settled(clock_->now()));
  {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // tick would not do here: it waits for the next deadline, which a held poll cannot reach.
  clock_->advance(std::chrono::seconds(1));
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(polled_.wait_for(lock, std::chrono::seconds(20), [&] { return polls_ == 2; }));
  }
  // The stop needs a thread of its own, because it waits for a poll that only this thread will
  // release.
  std::thread stopper([&] { detector_->stop(); });
  // Give the stop a moment to be waiting for the poll (not needed for the outcome), then let it finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  polled_.notify_all();
  stopper.join();
  // The change found by the held poll is still reported, though a stop was asked for meanwhile.
  EXPECT_THAT(events(), ElementsAre(MicEvent{MicStarted{{app("zoom")}}}));
  EXPECT_EQ(polls(), 2);
}

TEST_F(Detector, AStopFromTheCallbackDoesNotWaitForItsOwnThread) {
  // The handle's owner serialises its use, as `Meeting`'s detector lock does.
  std::mutex handle_mutex;
  // Shared ownership keeps the flag alive for the detector's thread even if the test body has
  // already returned.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  spawn_ = [ended](std::string name, std::move_only_function<void()> body) {
    return quon_base::thread::spawn(std::move(name), [body = std::move(body), ended]() mutable {
      body();
      *ended = true;
    });
  };
  on_event_ = [this, &handle_mutex] {
    std::lock_guard lock(handle_mutex);
    detector_->stop();
  };
  start({std::vector<InstalledApp>{}, std::vector<InstalledApp>{app("zoom")}});
  // Asks only the clock. settled may also call the handle, which the callback uses under
  // handle_mutex.
  ASSERT_TRUE(eventually([&] { return clock_->next_deadline().has_value(); }));
  clock_->advance(std::chrono::seconds(1));
  // The callback's stop returned without waiting for its own thread, which then ended by itself.
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_THAT(events(), ElementsAre(MicEvent{MicStarted{{app("zoom")}}}));
  EXPECT_EQ(polls(), 2);
  std::lock_guard lock(handle_mutex);
  EXPECT_FALSE(detector_->is_running());
}

TEST_F(Detector, AThrowingPollIsReportedAtTheStop) {
  LogCapture log;
  start({});
  // Lets the seed poll succeed, so that the exception strikes in the running loop.
  ASSERT_TRUE(settled(clock_->now()));
  {
    std::lock_guard lock(mutex_);
    throw_ = true;
  }
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return !detector_->is_running(); }));
  detector_->stop();
  // The line break in the searched text pins the end of the line: the event carries no further
  // fields.
  EXPECT_EQ(count_of(log.take(), "ERROR quon_detect::mic::windows: windows_mic_detector_thread_panicked\n"),
            1u);
}

// When the thread cannot be made, start answers an empty optional, and the system's text appears
// only in the log.
TEST(DetectorStart, AThreadThatCannotBeCreatedLeavesNoDetector) {
  LogCapture log;
  auto detector = WindowsMicDetector::start(
      [](MicEvent) {}, {[] { return PollResult(std::vector<InstalledApp>{}); }, quon_base::clock::steady(),
                        [](std::string, std::move_only_function<void()>) {
                          return std::expected<std::thread, std::string>(std::unexpect,
                                                                         "Resource temporarily unavailable");
                        }});
  EXPECT_FALSE(detector.has_value());
  EXPECT_EQ(count_of(log.take(),
                     "ERROR quon_detect::mic::windows: failed_to_spawn_windows_mic_detector "
                     "error=Resource temporarily unavailable\n"),
            1u);
}

TEST(DetectorStart, TheThreadCarriesTheDetectorName) {
  std::string name;
  auto detector = WindowsMicDetector::start(
      [](MicEvent) {}, {[] { return PollResult(std::vector<InstalledApp>{}); }, quon_base::clock::steady(),
                        [&name](std::string given, std::move_only_function<void()> body) {
                          name = given;
                          return quon_base::thread::spawn(std::move(given), std::move(body));
                        }});
  ASSERT_TRUE(detector.has_value());
  detector->stop();
  EXPECT_EQ(name, "windows-mic-detector");
  // The full name has 20 characters; a Linux thread name holds at most 15, so the kernel's form is
  // cut there.
  EXPECT_EQ(quon_base::thread::kernel_name(name), "windows-mic-det");
}

}  // namespace
}  // namespace quon_detect::mic::windows
