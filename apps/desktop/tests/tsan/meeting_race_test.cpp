// The meeting road under many detector events at once, beside the prompt commands and the clock moving:
// it must end (no deadlock) and, under ThreadSanitizer, show no data race.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "../meeting_fixture.h"
#include "quon_audio_actual/kept_threads.h"

namespace meeting_test {
namespace {

using prompt::Card;
using quon_detect::mic::windows::MicEvent;
using quon_detect::mic::windows::MicStarted;
using quon_detect::mic::windows::MicStopped;
using quon_detect::tracker::Detected;
using quon_detect::tracker::Gone;

// A recording's stop hands its keep-awake thread to the keeper of late threads, which the program joins at
// its exit; this program does the same when its tests are done.
class JoinLateThreads : public testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(quon_audio_actual::kept_threads::late_threads().join_until(std::chrono::steady_clock::now() +
                                                                           std::chrono::seconds(30)));
  }
};
[[maybe_unused]] testing::Environment* const kJoinLateThreads =
    testing::AddGlobalTestEnvironment(new JoinLateThreads);

// Under ThreadSanitizer every step is many times slower; fewer rounds still cross the gap there.
#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 5000;
#else
constexpr int kRounds = 100000;
#endif
// Each round is two meetings of the threads at a barrier, so on a busy machine every round waits twice for
// the scheduler (100,000 rounds took 470 s under ASan with every core busy): the rounds stop after this
// long, once the fewest have run.
constexpr int kFewestRounds = 5000;
constexpr auto kRoundsFor = std::chrono::seconds(60);

TEST(MeetingRace, ManyDetectorEventsAtOnce) {
  Program program(4);
  auto& meeting = program.meeting();
  const quon_detect::mic::windows::Callback callback =
      meeting::on_mic_event(program.shell(), meeting.detect_enabled, meeting.tracker);
  const std::vector<std::string> ids{"zoom", "teams", "slack", "msedge", "brave", "webex"};

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 300; ++i) {
        const InstalledApp one = app(ids[random() % ids.size()]);
        const InstalledApp other = app(ids[random() % ids.size()]);
        if (random() % 2 == 0) {
          callback(MicEvent{MicStarted{{one, other}}});
        } else {
          callback(MicEvent{MicStopped{{one}}});
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      program.clock().advance(std::chrono::seconds(4));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  threads.emplace_back([&] {
    std::mt19937 random(99);
    for (int i = 0; i < 60; ++i) {
      switch (random() % 5) {
        case 0:
          (void)program.call("prompt_record");
          break;
        case 1:
          (void)program.call("prompt_stop");
          break;
        case 2:
          (void)program.call("prompt_ignore_app", {{"id", ids[random() % ids.size()]}});
          break;
        case 3:
          (void)program.call("prompt_dismiss");
          break;
        default:
          (void)program.call("prompt_state");
          break;
      }
    }
  });
  for (std::size_t i = 0; i + 1 < threads.size(); ++i) {
    if (i != 4) threads[i].join();
  }
  threads.back().join();
  // Let every pending timer and watcher run out, then stop the clock's thread.
  for (int i = 0; i < 50; ++i) {
    program.clock().advance(std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  threads[4].join();

  std::lock_guard lock(meeting.lists_mutex);
  std::set<std::string> unique;
  for (const InstalledApp& detected : meeting.detected_apps) unique.insert(detected.id);
  EXPECT_EQ(unique.size(), meeting.detected_apps.size());
}

// "ask" becomes "starting" (as `prompt_record` does it, under the card's lock) while the handler merges a
// newly detected application into the card or drops one that released the microphone: once "starting"
// is up, the handler leaves it, whichever of the two comes first.
TEST(MeetingRace, TheHandlerNeverPutsAskBackOverStarting) {
  Program program(2);
  std::optional<LogCapture> quiet(std::in_place);  // two "prompt_show" lines a round
  std::barrier both(2);
  std::atomic<bool> another_round{true};  // set before each round's first meeting, read after it
  std::thread starter([&] {
    for (;;) {
      both.arrive_and_wait();
      if (!another_round.load()) break;
      (void)prompt::change_card(program.shell(), [](const std::optional<Card>& current) {
        return current && current->kind == Card::Kind::Ask
                   ? std::optional<std::optional<Card>>(Card::starting(current->apps))
                   : std::nullopt;
      });
      both.arrive_and_wait();
    }
  });
  int merged_over = 0;
  int released_over = 0;
  const auto rounds_end = std::chrono::steady_clock::now() + kRoundsFor;
  int round = 0;
  for (;; ++round) {
    const bool more =
        round < kRounds && (round < kFewestRounds || std::chrono::steady_clock::now() < rounds_end);
    another_round.store(more);
    if (!more) {
      both.arrive_and_wait();
      break;
    }
    (void)prompt::set_card(program.shell(), Card::ask({app("zoom"), app("teams")}));
    const bool release = round % 2 == 1;
    both.arrive_and_wait();
    if (release) {
      program.handle(Gone{{app("teams")}});
    } else {
      meeting::merge_ask_card(program.shell(), {app("slack")});
    }
    both.arrive_and_wait();
    if (program.card()->kind != Card::Kind::Starting) ++(release ? released_over : merged_over);
  }
  starter.join();
  quiet.reset();
  std::cout << round << " rounds\n";
  EXPECT_EQ(merged_over, 0);
  EXPECT_EQ(released_over, 0);
}

// A stop falls between the handler's look at the recording and its extension of `meeting_apps`. The test
// holds the status lock from the handler's tray refresh (just before its look) until the stop has let go
// of keep-awake (just before it clears the status), so the handler's read and the stop's clearing follow
// each other closely. Whichever order they take, no application may stay in `meeting_apps` once no
// recording runs (a later release of it would stop the next recording, even one started by hand).
TEST(MeetingRace, AStopDuringTheHandlersExtensionLeavesNoMeetingApplications) {
  Program program(4);
  int left_over = 0;
  {
    LogCapture quiet;
    for (int round = 0; round < 200; ++round) {
      (void)prompt::set_card(program.shell(), Card::ask({app("zoom")}));
      ASSERT_EQ(program.call("prompt_record").error(), "");
      ASSERT_TRUE(program.recordings().status());
      std::promise<void> refreshed;
      std::promise<void> locked;
      std::shared_future<void> locked_seen = locked.get_future().share();
      std::atomic<bool> refresh_seen{false};
      program.surroundings().on_tray_refresh = [&] {
        if (refresh_seen.exchange(true)) return;
        refreshed.set_value();
        locked_seen.wait();
      };
      std::future<void> refreshed_seen = refreshed.get_future();
      std::thread handler([&] { program.handle(Detected{{app("teams")}}); });
      ASSERT_EQ(refreshed_seen.wait_for(60s), std::future_status::ready);
      std::unique_lock status(program.recordings().status_mutex);
      locked.set_value();
      std::thread stopper([&] { (void)program.call("stop_recording"); });
      const bool released = eventually([&] { return program.inhibitor().holds_now() == 0; });
      status.unlock();
      stopper.join();
      handler.join();
      ASSERT_TRUE(released);
      program.surroundings().on_tray_refresh = nullptr;
      ASSERT_FALSE(program.recordings().status());
      std::lock_guard hold(program.meeting().lists_mutex);
      if (!program.meeting().meeting_apps.empty()) ++left_over;
      program.meeting().meeting_apps.clear();
    }
  }
  EXPECT_EQ(left_over, 0);
}

// A stop falls between the start of a meeting recording and `prompt_record` naming its applications (the
// start's last step, the tray refresh, runs the stop): no recording runs afterwards, so `meeting_apps`
// stays empty.
TEST(MeetingRace, AStopRightAfterTheMeetingStartLeavesNoMeetingApplications) {
  Program program(4);
  (void)prompt::set_card(program.shell(), Card::ask({app("zoom")}));
  std::atomic<bool> stop_run{false};
  std::string stop_error = "not run";
  program.surroundings().on_tray_refresh = [&] {
    if (!stop_run.exchange(true)) stop_error = program.call("stop_recording").error();
  };
  EXPECT_EQ(program.call("prompt_record").error(), "");
  program.surroundings().on_tray_refresh = nullptr;
  EXPECT_EQ(stop_error, "");
  EXPECT_FALSE(program.recordings().status());
  std::lock_guard hold(program.meeting().lists_mutex);
  EXPECT_TRUE(program.meeting().meeting_apps.empty());
}

}  // namespace
}  // namespace meeting_test
