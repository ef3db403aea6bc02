// Where a recording starts and ends against the clock, on a freshly started audio rig (each test has a
// daemon of its own): a time-coded tone is played into each side of recordings started and stopped from the
// dispatcher, or offered by the prompt and stopped by the meeting's end, paused and not. The tone's place in
// the decoded recording puts its first frame on the clock. Checked: the signal is held from within 150 ms
// of the moment the start was asked, and `durationMs` is what decodes, on every channel, within one Opus
// frame, and the dispatcher's stop moment is kept (a meeting's end is measured from when its end was seen).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>

#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/context.h"
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/device.h"
#include "quon_desktop_lib/meeting.h"
#include "quon_desktop_lib/setup.h"
#include "quon_desktop_linux/system_parts.h"
#include "quon_platform/fake/window.h"
#include "support.h"
#include "time_code.h"
#include "wired_program.h"

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using quon_platform::Json;
using time_code::Clock;
using namespace std::chrono_literals;

// A stop keeps what was captured up to its moment, within 20 ms; the time code is good to the player's
// 20 ms more (its start-up makes the first frame look earlier, and so the end short). A pause drops whole
// chunks of 100 ms while it lasts, so where it begins and ends is known to a chunk.
constexpr long long kStopLossMs = 20 + 20;
constexpr long long kPauseChunkMs = 100;

enum class Road { Dispatcher, Meeting };

struct Case {
  const char* name;
  Road road;
  const char* source;
  bool paused;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class StartAndStop : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
    rig_started_ = time_code::rig_started();
    ASSERT_TRUE(rig_started_.has_value()) << "no daemon.pid beside PULSE_RUNTIME_PATH";
    tone_wav_ = quon_test::temp_dir() / "tone.wav";
    ASSERT_TRUE(time_code::make_tone(tone_wav_));
  }
  void TearDown() override {
    if (program_ && app_) stop_mic_detector(program_->shell());
    app_.reset();
    program_.reset();
    fs::remove_all(quon_test::temp_dir());
  }

  // The program with the meeting detection its set-up starts (the meeting road), or without (the
  // dispatcher's).
  void make_program(Road road) {
    program_.emplace();
    if (road != Road::Meeting) return;
    quon_platform::Shell& shell = program_->shell();
    shell.states().manage<deep_link::DeepLink>(
        std::vector<std::string>{}, [](std::string_view) { return std::expected<void, std::string>(); });
    app_.emplace(App{shell, windows_, context_});
    meeting::MeetingParts parts = meeting_parts(quon_platform::audio::pulse::make_host());
    parts.poll = [poll = std::move(parts.poll), polls = polls_] {
      auto polled = poll();
      polls->returned(Clock::now());
      return polled;
    };
    SetupParts services{[](const config::WindowConfig&) { return std::expected<void, std::string>(); }, "",
                        std::move(parts)};
    ASSERT_TRUE(setup(*app_, services).has_value());
    // The detector's first look is its baseline: the meeting application starts after it.
    ASSERT_TRUE(quon_test::rig::eventually([&] { return polls_->count() > 0; }, 10s));
  }

  std::string card_kind() {
    const Json state = program_->answer_json(program_->call("prompt_state"));
    return state["card"].is_object() ? state["card"]["kind"].get<std::string>() : "";
  }

  // The polls of who holds the microphone. The detector makes them on its own thread; the end watcher polls
  // on the blocking pool (its threads are named "blocking") once the meeting application has been gone its
  // while, and asks for the stop as soon as its poll returns without it.
  class Polls {
   public:
    void returned(Clock::time_point at) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex_);
      ++count_;
      if (std::string_view(name) == "blocking") end_watcher_returned_.push_back(at);
    }
    int count() const {
      std::lock_guard lock(mutex_);
      return count_;
    }
    std::vector<Clock::time_point> end_watcher_returned() const {
      std::lock_guard lock(mutex_);
      return end_watcher_returned_;
    }

   private:
    mutable std::mutex mutex_;
    int count_ = 0;
    std::vector<Clock::time_point> end_watcher_returned_;
  };

  std::shared_ptr<Polls> polls_ = std::make_shared<Polls>();
  std::optional<Clock::time_point> rig_started_;
  fs::path tone_wav_;
  quon_platform::FakeWindows windows_;
  AppContext context_ = quon_desktop_lib::context(assets::embedded_table(), nullptr);
  std::optional<wired_program::Program> program_;
  std::optional<App> app_;
};

TEST_P(StartAndStop, TheSignalIsHeldFromTheStartAndDurationMsIsWhatDecodes) {
  const Case& test = GetParam();
  const bool both = std::string(test.source) == "mic_and_system";
  make_program(test.road);
  if (HasFatalFailure()) return;
  // A meeting application plays into each side at a device's pace, as a call does; on the meeting road it
  // also holds the microphone.
  const time_code::Rooms rooms(both);
  std::optional<quon_test::Child> meeting_app;
  if (test.road == Road::Meeting) {
    meeting_app.emplace(std::vector<std::string>{"parecord", "--record", "-d", "virtmic", "/dev/null"});
    ASSERT_TRUE(quon_test::rig::eventually([&] { return card_kind() == "ask"; }, 40s));
  }

  const auto asked_start = Clock::now();
  Json started;
  if (test.road == Road::Meeting) {
    ASSERT_EQ(program_->answer_json(program_->call("prompt_record")), Json(nullptr));
    const auto status = program_->shell().state<recording::Recordings>().status();
    ASSERT_TRUE(status.has_value());
    started = Json{{"dir", status->dir},
                   {"source", status->source == recording::Source::Mic ? "mic" : "mic_and_system"}};
  } else {
    started = program_->answer_json(program_->call("start_recording", Json{{"source", test.source}}));
  }
  ASSERT_TRUE(started.is_object()) << started;
  const int channel_count = started["source"] == "mic_and_system" ? 2 : 1;

  // The tone begins a second into the recording, and never inside the daemon's first two seconds: a
  // fresh null sink renders that block at once and takes in nothing new until it ends.
  const auto play_at = std::max(asked_start + 1s, *rig_started_ + 2500ms);
  std::this_thread::sleep_until(play_at);
  const auto played = Clock::now();
  quon_test::Child mic_tone({"paplay", "--latency-msec=20", "-d", "micfeed", tone_wav_.string()});
  std::optional<quon_test::Child> system_tone;
  if (channel_count == 2) {
    system_tone.emplace(
        std::vector<std::string>{"paplay", "--latency-msec=20", "-d", "speakers", tone_wav_.string()});
  }

  long long paused_ms = 0;
  if (test.paused) {
    std::this_thread::sleep_until(played + 1s);
    const auto pause = Clock::now();
    ASSERT_EQ(program_->answer_json(program_->call("pause_recording", Json{{"paused", true}}))["paused"],
              true);
    std::this_thread::sleep_until(pause + 1s);
    ASSERT_EQ(program_->answer_json(program_->call("pause_recording", Json{{"paused", false}}))["paused"],
              false);
    paused_ms = time_code::ms_between(pause, Clock::now());
  }

  Clock::time_point asked_stop;
  long long duration_ms = 0;
  if (test.road == Road::Meeting) {
    std::this_thread::sleep_until(played + 3s);
    meeting_app.reset();
    ASSERT_TRUE(quon_test::rig::eventually([&] { return card_kind() == "saved"; }, 30s));
    const auto saved = program_->events_named("recorder:stopped");
    ASSERT_FALSE(saved.empty());
    duration_ms = saved.back().payload["durationMs"].get<long long>();
    // The end is seen up to 5 s after the application left; the stop is asked when the end watcher's
    // poll finds it gone.
    const auto seen_gone = polls_->end_watcher_returned();
    ASSERT_EQ(seen_gone.size(), 1u) << "the end watcher polls once";
    asked_stop = seen_gone.front();
  } else {
    std::this_thread::sleep_until(played + 3s);
    asked_stop = Clock::now();
    const Json stopped = program_->answer_json(program_->call("stop_recording"));
    ASSERT_TRUE(stopped.is_object()) << stopped;
    duration_ms = stopped["durationMs"].get<long long>();
  }

  auto identity = device::identity(program_->shell());
  ASSERT_TRUE(identity) << identity.error();
  const auto decoded = time_code::decode(started["dir"].get<std::string>(), (*identity)->key, channel_count,
                                         program_->folder());
  ASSERT_EQ(decoded.channels.size(), static_cast<std::size_t>(channel_count)) << decoded.problem;
  EXPECT_TRUE(decoded.manifest->finished_at_ms.has_value());
  const auto first_frame_ms =
      time_code::check_channels(test.name, decoded, duration_ms, asked_start, played, *rig_started_,
                                ", paused " + std::to_string(paused_ms));
  ASSERT_TRUE(first_frame_ms.has_value());
  // The recording's first frame is where the side that lands latest puts it.
  const long long lost_at_stop_ms =
      time_code::ms_between(asked_start, asked_stop) - paused_ms - (*first_frame_ms + duration_ms);
  std::cout << test.name << ": lost at the stop " << lost_at_stop_ms << " ms\n";
  // A meeting's end is asked by the program itself, some hops after the poll the test sees: it is printed,
  // and only the dispatcher's stop, whose moment the test knows, is bound.
  if (test.road == Road::Dispatcher) {
    EXPECT_LE(lost_at_stop_ms, kStopLossMs + (test.paused ? kPauseChunkMs : 0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartAndStop,
    testing::Values(Case{"DispatcherMic", Road::Dispatcher, "mic", false},
                    Case{"DispatcherMicPaused", Road::Dispatcher, "mic", true},
                    Case{"DispatcherBothSides", Road::Dispatcher, "mic_and_system", false},
                    Case{"DispatcherBothSidesPaused", Road::Dispatcher, "mic_and_system", true},
                    Case{"MeetingEndBothSides", Road::Meeting, "mic_and_system", false},
                    Case{"MeetingEndBothSidesPaused", Road::Meeting, "mic_and_system", true}),
    [](const testing::TestParamInfo<Case>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quon_desktop_lib
