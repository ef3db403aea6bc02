// The meeting road under many detector events at once, beside the prompt commands and the clock moving:
// it must end (no deadlock) and, under ThreadSanitizer, show no data race.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>
#include <vector>

#include "../meeting_fixture.h"

namespace meeting_test {
namespace {

using quon_detect::mic::windows::MicEvent;
using quon_detect::mic::windows::MicStarted;
using quon_detect::mic::windows::MicStopped;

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

}  // namespace
}  // namespace meeting_test
