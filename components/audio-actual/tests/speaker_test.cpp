// The loopback source on the in-memory device layer: which output device it captures, following a new
// choice after two agreeing checks (in virtual time), its stream, and its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "quon_audio_actual/kept_threads.h"
#include "quon_audio_actual/speaker/windows.h"
#include "quon_platform/fake/audio.h"
#include "quon_test/eventually.h"
#include "quon_test/log_capture.h"
#include "source_support.h"

namespace quon_audio_actual::speaker::windows {
namespace {

using quon_platform::audio::Error;
using quon_platform::audio::ErrorKind;
using quon_platform::audio::fake_output;
using quon_platform::audio::FakeHost;
using quon_test::eventually;
using quon_test::LogCapture;
using testing::HasSubstr;

constexpr std::uint32_t kOwnPid = 4242;  // the fake's own process id
// Stands for a foreign process; it must differ from kOwnPid and from 0, which the choice treats as
// unknown.
constexpr std::uint32_t kOtherPid = 777;

// Each row feeds one follower a series of chosen device ids, with an empty one for a failed check,
// and lists what every check must answer. In "B, C, C" the first B becomes the candidate, C
// replaces it, and only the second C agrees with the candidate and switches. Each true stands last
// in its row, so the table says nothing about checks after a switch.
TEST(EndpointFollower, SwitchesOnlyAfterTwoAgreeingChecks) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> checks;
    std::vector<bool> switches;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"B then B", {"B", "B"}, {false, true}},
      {"B then A cancels", {"B", "A", "B"}, {false, false, false}},
      {"B, C, C", {"B", "C", "C"}, {false, false, true}},
      {"a failed check cancels", {"B", none, "B", "B"}, {false, false, false, true}},
      {"the current one never", {"A", "A", "A"}, {false, false, false}},
  };
  for (const Case& c : cases) {
    // A new follower for each row, so that no candidate is carried over from the row before.
    EndpointFollower follower{.current = "A", .candidate = std::nullopt};
    for (std::size_t i = 0; i < c.checks.size(); ++i) {
      EXPECT_EQ(follower.check(c.checks[i]), c.switches[i]) << c.name << " check " << i;
    }
  }
}

// Runs the loopback source against two fake outputs, with "default" as the system's choice. Tests
// steer the source by changing the sessions on "other" and then calling next_check(), which moves
// the manual clock by one period and waits for the loopback thread to report its check through
// after_check. Time for the source passes only when a test advances the clock.
class Loopback : public testing::Test {
 protected:
  Loopback() {
    // Devices at the loopback rate, so that the stage passes their samples through as they came.
    host->add_output({.device = fake_output("default", "Speakers"), .sample_rate = kLoopbackRate});
    host->add_output({.device = fake_output("other", "Headphones"), .sample_rate = kLoopbackRate});
    host->set_default_output(fake_output("default", "Speakers"));
  }

  // The chunk size is 100 samples, which is why the tests deliver and read in hundreds.
  std::expected<std::unique_ptr<async_ring::SourceStream>, CaptureError> start_source() {
    // The callback runs on the loopback thread and uses the fixture's members, so the stream must
    // be gone before the fixture is; the tests keep it in a local variable for that.
    Options options{.clock = clock, .after_check = [this] {
                      {
                        std::lock_guard lock(mutex);
                        ++checks;
                      }
                      checked.notify_all();
                    }};
    return start(host, kLoopbackRate, 100, std::move(options));
  }

  // Moves the clock to the next check and waits until the thread has made it.
  void next_check() {
    std::unique_lock lock(mutex);
    // Read before the clock moves: a count taken afterwards could already include the new check,
    // and the wait would run out. The mutex stays held over the advance, and the wait releases it
    // so that after_check can count.
    const int before = checks;
    clock->advance(kEndpointCheckPeriod);
    ASSERT_TRUE(checked.wait_for(lock, std::chrono::seconds(10), [&] { return checks > before; }));
  }

  // Some tests put another host here; that works only before start_source(), which hands the
  // current one to the source.
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<quon_base::clock::ManualClock> clock = std::make_shared<quon_base::clock::ManualClock>();
  // Guards `checks`, which the loopback thread raises and the test thread reads.
  std::mutex mutex;
  std::condition_variable checked;
  int checks = 0;
};

// The default loses only when it has no session of another process and the other output has one.
// Our own process id and the unknown id 0 do not count as another process.
TEST_F(Loopback, TheDefaultIsCapturedUnlessOnlyAnotherDeviceHasAnotherProcessPlaying) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> on_default;
    std::vector<std::uint32_t> on_other;
    std::string chosen;
  };
  const Case cases[] = {
      {"nothing plays", {}, {}, "default"},
      {"another process on the other", {}, {kOtherPid}, "other"},
      {"other processes on both", {kOtherPid}, {kOtherPid}, "default"},
      {"only we play on the other", {}, {kOwnPid}, "default"},
      {"process id unknown", {}, {0}, "default"},
  };
  for (const Case& c : cases) {
    // Both lists are set anew for each row, so no session is left over from the row before.
    host->set_sessions("default", c.on_default);
    host->set_sessions("other", c.on_other);
    auto chosen = choose_endpoint(*host);
    ASSERT_TRUE(chosen.has_value()) << c.name;
    EXPECT_EQ(chosen->id.value(), c.chosen) << c.name;
  }
  // Without a default the choice fails, although "other" is still present: it is no fallback.
  host->set_default_output(std::nullopt);
  auto none = choose_endpoint(*host);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "Failed to get default render device");
}

TEST_F(Loopback, DeliversTheFirstChannelAsItCameAndStopsWhenDropped) {
  // Must exist before the start, since the line it looks for is logged while the stream opens.
  LogCapture log;
  auto stream = start_source();
  ASSERT_TRUE(stream.has_value()) << stream.error().fmt();
  EXPECT_THAT(log.take(), HasSubstr("wasapi_loopback_initialized quon.audio.sample_rate_hz=44100 "
                                    "device=Some(\"Speakers\")"));
  EXPECT_EQ(host->loopback_streams("default"), 1u);
  // 150 samples hold one whole chunk of 100; the other 50 stay behind waiting for a full chunk, so
  // exactly 100 can be read.
  std::vector<float> first_channel(150);
  for (std::size_t i = 0; i < first_channel.size(); ++i) first_channel[i] = static_cast<float>(i) * 0.01f;
  ASSERT_TRUE(host->deliver_loopback("default", first_channel));
  const std::vector<float> samples = quon_test::sources::read_samples(**stream, 100);
  ASSERT_EQ(samples.size(), 100u);
  EXPECT_EQ(samples, std::vector<float>(first_channel.begin(), first_channel.begin() + 100));

  stream->reset();  // joins the thread
  // Checked directly, without polling, because the reset has already waited for the thread.
  EXPECT_EQ(host->loopback_streams("default"), 0u);
}

// The device is read at its own rate, not at the loopback rate: the stage converts to the capture rate
// (here the device's, so the samples pass through), and the server converts nothing.
TEST_F(Loopback, ADeviceIsReadAtItsOwnRate) {
  host->add_output({.device = fake_output("studio", "Studio"), .sample_rate = 48000});
  host->set_default_output(fake_output("studio", "Studio"));
  LogCapture log;
  // Built by hand because start_source() always asks for kLoopbackRate. The clock stands still in
  // this test, so no check falls due and no callback is needed.
  Options options{.clock = clock, .after_check = {}};
  auto stream = start(host, 48000, 100, std::move(options));
  ASSERT_TRUE(stream.has_value()) << stream.error().fmt();
  EXPECT_THAT(log.take(), HasSubstr("wasapi_loopback_initialized quon.audio.sample_rate_hz=48000 "));
  std::vector<float> first_channel(100);
  for (std::size_t i = 0; i < first_channel.size(); ++i) first_channel[i] = static_cast<float>(i) * 0.001f;
  ASSERT_TRUE(host->deliver_loopback("studio", first_channel));
  EXPECT_EQ(quon_test::sources::read_samples(**stream, 100), first_channel);
}

TEST_F(Loopback, MovesToAnotherDeviceAfterTwoAgreeingChecks) {
  auto stream = start_source();
  ASSERT_TRUE(stream.has_value());
  // Set only after the start; set earlier, it would make "other" the first choice and there would
  // be no move to watch.
  host->set_sessions("other", {kOtherPid});

  next_check();
  EXPECT_EQ(host->loopback_streams("default"), 1u);  // one check is not enough
  EXPECT_EQ(host->loopback_streams("other"), 0u);
  // Starts after the first check, so the line can come only from the second one, which makes the
  // move.
  LogCapture log;
  next_check();
  EXPECT_THAT(log.take(), HasSubstr("wasapi_loopback_endpoint_switched quon.audio.sample_rate_hz=44100 "
                                    "device=Some(\"Headphones\")"));
  EXPECT_EQ(host->loopback_streams("default"), 0u);
  EXPECT_EQ(host->loopback_streams("other"), 1u);

  std::vector<float> first_channel(100, 0.25f);
  ASSERT_TRUE(host->deliver_loopback("other", first_channel));
  // Read from the stream opened at the start: the move changes the device behind it, and the
  // reader keeps the same object.
  EXPECT_EQ(quon_test::sources::read_samples(**stream, 100), first_channel);
}

TEST_F(Loopback, OurOwnPlaybackNeverCountsAsASession) {
  auto stream = start_source();
  ASSERT_TRUE(stream.has_value());
  host->set_sessions("other", {kOwnPid});
  // Three checks, one more than a move needs, so a session wrongly counted would have shown by
  // now.
  for (int i = 0; i < 3; ++i) next_check();
  EXPECT_EQ(host->loopback_streams("default"), 1u);
  EXPECT_EQ(host->loopback_streams("other"), 0u);
}

// The checks choose other, default, other, other. The second clears the candidate, so the third
// counts as a first vote again and only the fourth completes a pair.
TEST_F(Loopback, ACheckThatChoosesTheCurrentDeviceCancelsAPendingMove) {
  auto stream = start_source();
  ASSERT_TRUE(stream.has_value());
  host->set_sessions("other", {kOtherPid});
  next_check();
  host->set_sessions("other", {});
  next_check();
  host->set_sessions("other", {kOtherPid});
  next_check();
  EXPECT_EQ(host->loopback_streams("other"), 0u);
  next_check();
  EXPECT_EQ(host->loopback_streams("other"), 1u);
}

// The device can be chosen but not opened. The new stream has to open before the old one is given
// up, so a refusal leaves the capture on "default" running.
TEST_F(Loopback, AMoveThatFailsToOpenKeepsTheCurrentStream) {
  // The output is replaced by one with the same id whose loopback build fails.
  host->remove_output("other");
  host->add_output({.device = fake_output("other", "Headphones"),
                    .session_process_ids = {},
                    .loopback_error = Error{ErrorKind::BackendSpecific, "refused"}});
  auto stream = start_source();
  ASSERT_TRUE(stream.has_value());
  host->set_sessions("other", {kOtherPid});
  next_check();
  LogCapture log;
  next_check();
  // The second check tried the move and failed, which also used up the candidate. This third one
  // is only the first vote of a new pair, hence the single failure line expected below.
  next_check();  // a new attempt needs two further agreeing checks
  const std::string logged = log.take();
  EXPECT_EQ(quon_test::count_of(logged, "wasapi_loopback_endpoint_switch_failed_keeping_current"), 1u);
  EXPECT_THAT(logged, HasSubstr("error=Failed to initialize WASAPI loopback client"));
  EXPECT_THAT(logged, HasSubstr("reason=A backend-specific error has occurred: refused"));
  EXPECT_EQ(host->loopback_streams("default"), 1u);
  std::vector<float> first_channel(100, 0.5f);
  // An open stream count alone would not prove that samples still reach the reader, so a block is
  // sent through.
  ASSERT_TRUE(host->deliver_loopback("default", first_channel));
  EXPECT_EQ(quon_test::sources::read_samples(**stream, 100), first_channel);
}

// With no stream to fall back on, an error in opening goes to the caller. The same text appears
// twice, behind one prefix in the returned error and behind another in the log.
TEST_F(Loopback, AFailedFirstStreamFailsTheStartWithItsText) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"no default", [](FakeHost& h) { h.set_default_output(std::nullopt); },
       "Failed to get default render device"},
      {"refused",
       [](FakeHost& h) {
         h.remove_output("default");
         h.add_output({.device = fake_output("default", "Speakers"),
                       .session_process_ids = {},
                       .loopback_error = Error{ErrorKind::DeviceNotAvailable, {}}});
         // The default is named again after its output was removed and added, so that this row
         // fails on the refused build and not on a missing default.
         h.set_default_output(fake_output("default", "Speakers"));
       },
       "Failed to initialize WASAPI loopback client"},
  };
  for (const Case& c : cases) {
    // A fresh host for each row, so that one arrangement does not affect the next.
    host = std::make_shared<FakeHost>();
    host->add_output({.device = fake_output("default", "Speakers")});
    host->set_default_output(fake_output("default", "Speakers"));
    c.arrange(*host);
    LogCapture log;
    auto stream = start_source();
    // Taken as soon as the start returns, so the failure has to be logged by then.
    const std::string logged = log.take();
    ASSERT_FALSE(stream.has_value()) << c.name;
    EXPECT_EQ(stream.error().fmt(), "system audio capture initialization failed: " + c.text);
    EXPECT_THAT(logged, HasSubstr("Audio capture loop failed: " + c.text));
  }
}

TEST_F(Loopback, ALostDeviceIsLoggedAndTheStreamStaysOpen) {
  auto stream = start_source();
  ASSERT_TRUE(stream.has_value());
  LogCapture log;
  host->fail_loopback("default", Error{ErrorKind::DeviceNotAvailable, {}});
  // Read with no wait, so the error must be logged before fail_loopback() returns.
  EXPECT_THAT(log.take(),
              HasSubstr("Failed to read audio data: The requested device is no longer available."));
  auto waker = std::make_shared<quon_base::sync::Notify>();
  // Pending and not StreamEnd: losing the device does not end the source, which merely has no
  // samples.
  EXPECT_TRUE(std::holds_alternative<quon_test::sources::StreamPending>((*stream)->next_chunk(waker)));
}

// A device layer whose loopback build does not come back until the test lets it.
class HangingLoopbackHost final : public FakeHost {
 public:
  // Announces that the build has begun, then blocks the calling thread until release(). The real
  // build runs after the block has closed, so mutex_ is not held during it. Since released_ stays
  // true, later builds pass straight through.
  std::expected<std::unique_ptr<quon_platform::audio::LoopbackStream>, Error> build_loopback_stream(
      const quon_platform::audio::OutputDevice& device, std::uint32_t sample_rate,
      quon_platform::audio::LoopbackDataCallback on_data,
      quon_platform::audio::StreamErrorCallback on_error) override {
    {
      std::unique_lock lock(mutex_);
      building_ = true;
      // One condition variable serves both directions, the test waiting for building_ and the
      // build waiting for released_, so every waiter is woken and checks its own flag.
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return FakeHost::build_loopback_stream(device, sample_rate, std::move(on_data), std::move(on_error));
  }

  bool wait_until_building() {
    std::unique_lock lock(mutex_);
    // False when no build began within 30 s, which lets the test fail instead of hanging.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return building_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool building_ = false;
  bool released_ = false;
};

// Joins what has finished and then tells whether anything is left. A thread still running stays in
// the list, so callers poll this.
bool late_threads_all_joined() {
  kept_threads::late_threads().join_finished();
  return kept_threads::late_threads().size() == 0;
}

// The 5 s wait runs on the injected clock, and the start gives up without waiting for the build that has
// not come back; once it does, the loopback thread drops its stream and is joined.
TEST_F(Loopback, AStartWhoseBuildDoesNotComeBackTimesOutOnTheInjectedClock) {
  // The list is shared by the whole program; it has to be empty first for the count of exactly one
  // below to mean this test's thread.
  ASSERT_TRUE(eventually(late_threads_all_joined));
  auto hanging = std::make_shared<HangingLoopbackHost>();
  hanging->add_output({.device = fake_output("default", "Speakers")});
  hanging->set_default_output(fake_output("default", "Speakers"));
  host = hanging;

  // The start blocks until its timeout, so it runs on another thread while this one moves the
  // clock.
  auto starting = std::async(std::launch::async, [this] { return start_source(); });
  ASSERT_TRUE(hanging->wait_until_building());
  // One millisecond short of the limit the start must still be waiting. The 100 ms of real time
  // below only give a timeout that came too early the chance to show.
  clock->advance(kStartTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(starting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  const bool gave_up = starting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The future of std::async waits for its task when destroyed, so a failed assertion would hang
  // here while the build is still held.
  if (!gave_up) hanging->release();  // lets the future end
  ASSERT_TRUE(gave_up);
  auto started = starting.get();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().fmt(),
            "system audio capture initialization failed: Timed out initializing WASAPI loopback stream");
  // The thread is still inside the build and cannot be joined yet, so the start left it in this
  // list.
  EXPECT_EQ(kept_threads::late_threads().size(), 1u);

  hanging->release();
  EXPECT_TRUE(eventually(late_threads_all_joined));
  // The build succeeded after all, but the start had given up, so its stream must not stay open.
  EXPECT_EQ(hanging->loopback_streams("default"), 0u);
}

}  // namespace
}  // namespace quon_audio_actual::speaker::windows
