/*
 * Exercises silent playback against a fake host, from name matching through the choice of device
 * to the life of the playback thread. The device choice is tested by calling `open_output`
 * directly, the thread by way of `start`. Both are judged mainly by the number of silent streams
 * open on a device. Since the thread opens and closes its stream at its own pace, those tests poll
 * for the expected count before they go on.
 */
#include "quon_audio_utils/playback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "quon_platform/fake/audio.h"
#include "quon_test/eventually.h"

namespace quon_audio_utils::playback {
namespace {

namespace audio = quon_platform::audio;
using audio::FakeHost;
using quon_test::eventually;
using testing::HasSubstr;
using testing::Not;

// Rows cover the order of the steps: trim, cut at the first separator, then compare exactly. So
// "null:0" matches, while "a:null" is cut to "a" and does not.
TEST(IsNullOrDummy, Cases) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  const Case cases[] = {
      {"null", true},
      {"dummy", true},
      {"  null\t", true},
      {"\xE2\x80\x83null\xC2\xA0", true},  // em space and no-break space around it
      {"null:0", true},
      {"dummy,card=1", true},
      {" null : more", false},  // the cut leaves "null " with a space inside the text
      {"Null", false},
      {"DUMMY", false},
      {"nullsink", false},
      {"dummy2", false},
      {"", false},
      {"Speakers", false},
      {"a:null", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_null_or_dummy(c.text), c.expected) << c.text;
}

class Playback : public testing::Test {
 protected:
  // A dropped playback's thread ends by itself; each test waits for it, as the program's exit does.
  void TearDown() override {
    // The limit turns a stuck thread into a failed test instead of a hang. Playbacks local to a
    // test body are already destroyed here, so their threads are with the keeper.
    EXPECT_TRUE(quon_audio_actual::kept_threads::late_threads().join_until(std::chrono::steady_clock::now() +
                                                                           std::chrono::seconds(10)));
  }

  // Registers a device without making it the default. A `failure` makes each silent open on it
  // fail with that error; without one it opens.
  void add(const std::string& id, const std::string& name, std::optional<audio::Error> failure = std::nullopt,
           std::optional<std::string> interface_name = std::nullopt) {
    FakeHost::Output output{.device = audio::fake_output(id, name)};
    output.device.description->interface_name = std::move(interface_name);
    output.playback_error = std::move(failure);
    host->add_output(std::move(output));
  }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  const audio::Error broken{audio::ErrorKind::BackendSpecific, "broken"};
};

TEST_F(Playback, OpensTheDefaultOutputDevice) {
  // Registered ahead of the default, so taking simply the first device of the list would fail the
  // test.
  add("first", "First");
  add("default", "null");  // the default is used whatever its name
  host->set_default_output(audio::fake_output("default", "null"));
  auto output = open_output(*host);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(host->silent_playbacks("default"), 1u);
  EXPECT_EQ(host->silent_playbacks("first"), 0u);
}

TEST_F(Playback, FallsBackToTheFirstOtherDeviceThatOpensSkippingNullAndDummyDevices) {
  // Each device before "good" drops out for one reason. The default and "failing" refuse to open,
  // and the other three are skipped: " dummy:0 ", for instance, is trimmed to "dummy:0" and cut to
  // "dummy". "later" could open too, and its count of 0 shows that the search ends at the first
  // success.
  add("default", "Default", broken);
  add("null", "Some Sink");                             // its id says null
  add("dummy-name", " dummy:0 ");                       // its name says dummy
  add("dummy-adapter", "Card", std::nullopt, "dummy");  // its adapter says dummy
  add("failing", "Failing", broken);
  add("good", "Good");
  add("later", "Later");
  host->set_default_output(audio::fake_output("default", "Default"));
  auto output = open_output(*host);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(host->silent_playbacks("good"), 1u);
  for (const char* other : {"default", "null", "dummy-name", "dummy-adapter", "failing", "later"}) {
    EXPECT_EQ(host->silent_playbacks(other), 0u) << other;
  }
}

TEST_F(Playback, NoDeviceOpensGivesTheFirstErrorWithoutALog) {
  add("default", "Default", broken);
  // Differs from the default's error in kind and text, so the description checked below tells
  // which of the two was returned.
  add("other", "Other", audio::Error{audio::ErrorKind::DeviceNotAvailable, {}});
  host->set_default_output(audio::fake_output("default", "Default"));
  testing::internal::CaptureStdout();
  auto output = open_output(*host);
  const std::string logged = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().description, "broken");
  EXPECT_EQ(logged, "");
}

TEST_F(Playback, AnUnreadableDeviceListIsLoggedAndFails) {
  // No default is set, so the preset error is still in place when the listing fails. The listing's
  // own error is of another kind: it may appear in the log but not as the result.
  host->set_output_enumeration_error(broken);
  testing::internal::CaptureStdout();
  auto output = open_output(*host);
  const std::string logged = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, audio::ErrorKind::DeviceNotAvailable);  // no default device: the first error
  EXPECT_THAT(logged, HasSubstr("error getting list of output devices"));
  EXPECT_THAT(logged, HasSubstr("A backend-specific error has occurred: broken"));
}

TEST_F(Playback, StopsOnAMessageOrWhenTheSenderIsDropped) {
  add("default", "Default");
  host->set_default_output(audio::fake_output("default", "Default"));
  for (bool send_message : {true, false}) {
    auto playback = start(host);
    ASSERT_TRUE(playback.has_value());
    // Wait for the stream to open first. Otherwise the count of 0 awaited below could be met
    // before the thread had opened anything.
    ASSERT_TRUE(eventually([&] { return host->silent_playbacks("default") == 1; }));
    if (send_message) {
      ASSERT_TRUE(playback->stop.try_send(Stop{}).has_value());
    } else {
      // Replaces only the sender and leaves the `Player` alive, so the thread must end because of
      // the closed channel, not the destructor.
      playback->stop = StopSender();
    }
    EXPECT_TRUE(eventually([&] { return host->silent_playbacks("default") == 0; })) << send_message;
  }
}

// A device that takes its time to open (1.5 s on some machines) must not hold up the recording's end:
// dropping the playback returns while the thread is still inside the device layer, and the thread closes
// what it opened once it gets out.
TEST_F(Playback, DroppingThePlaybackNeverWaitsForItsThreadWhichClosesTheOutputLater) {
  add("default", "Default");
  host->set_default_output(audio::fake_output("default", "Default"));
  std::promise<void> inside_open;
  std::promise<void> let_open;
  std::shared_future<void> opened_may_go = let_open.get_future().share();
  // Runs on the playback thread and holds it inside the open. A promise can be set only once, so a
  // second open would throw here.
  host->set_playback_open_hook([&inside_open, opened_may_go](const std::string&) {
    inside_open.set_value();
    opened_may_go.wait();
  });
  {
    auto playback = start(host);
    ASSERT_TRUE(playback.has_value());
    // From here on the thread is known to be in the open call when the `Player` is destroyed.
    inside_open.get_future().wait();
  }  // dropped while the thread is still opening: this returns
  // Released only after the scope has ended: a destructor that joined the thread would never get
  // this far.
  let_open.set_value();
  // The keeper is empty only once the thread has been joined, so its stream is closed by then and
  // the count below needs no polling.
  EXPECT_TRUE(eventually([&] {
    quon_audio_actual::kept_threads::late_threads().join_finished();
    return quon_audio_actual::kept_threads::late_threads().size() == 0;
  }));
  EXPECT_EQ(host->silent_playbacks("default"), 0u);
  // The hook refers to a promise local to this test, while the host belongs to the fixture and
  // lives longer.
  host->set_playback_open_hook(nullptr);
}

TEST_F(Playback, AStreamErrorIsLoggedAndThePlaybackStays) {
  add("default", "Default");
  host->set_default_output(audio::fake_output("default", "Default"));
  auto playback = start(host);
  ASSERT_TRUE(playback.has_value());
  // The stream has to exist before it can be made to fail.
  ASSERT_TRUE(eventually([&] { return host->silent_playbacks("default") == 1; }));
  testing::internal::CaptureStdout();
  host->fail_silent_playback("default", audio::Error{audio::ErrorKind::DeviceNotAvailable, {}});
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_THAT(logged, HasSubstr("audio output stream error"));
  // The callback only logs. The thread stays blocked on its channel and keeps the stream open.
  EXPECT_EQ(host->silent_playbacks("default"), 1u);
}

TEST_F(Playback, WithoutAnyOutputDeviceTheThreadEndsQuietly) {
  testing::internal::CaptureStdout();
  auto playback = start(host);
  ASSERT_TRUE(playback.has_value());
  // `run` returns without a device and its receiver goes with it, which shows here as a closed
  // channel although the `Player` still holds its sender.
  EXPECT_TRUE(eventually([&] { return !playback->stop.is_open(); }));
  // The error from `open_output` is discarded by `run`, so nothing about it reaches the log.
  EXPECT_THAT(testing::internal::GetCapturedStdout(), Not(HasSubstr("error")));
}

}  // namespace
}  // namespace quon_audio_utils::playback
