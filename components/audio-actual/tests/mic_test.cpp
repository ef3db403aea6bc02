// The microphone source on the in-memory device layer: the exclusion rule, the listing, the choice of
// device with its fallbacks, the capture thread and the source stream.
#include "quon_audio_actual/mic.h"
#include "quon_audio_actual/kept_threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "quon_platform/fake/audio.h"
#include "quon_test/eventually.h"
#include "quon_test/log_capture.h"
#include "source_support.h"

namespace quon_audio_actual::mic {
namespace {

using quon_platform::audio::Error;
using quon_platform::audio::ErrorKind;
using quon_platform::audio::fake_input;
using quon_platform::audio::FakeHost;
using quon_platform::audio::InputConfig;
using quon_platform::audio::InputDevice;
using quon_platform::audio::SampleFormat;
using quon_test::count_of;
using quon_test::eventually;
using quon_test::LogCapture;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// The id counts only as a whole word in any case, so "NuLl" is excluded and "nulls" is not. A name
// is excluded by its start ("monitor of", "discard all samples") or by its end (".monitor"). The
// near misses fix the edges: "discard all samplesx" still has the start, while "A discard all
// samples device" holds the words too late.
TEST(MicExcludedDevice, Rules) {
  struct Case {
    std::optional<std::string> id;
    std::string name;
    bool excluded;
  };
  const Case cases[] = {
      {std::nullopt, "Desk Mic", false},
      {"NuLl", "Desk Mic", true},
      {"nulls", "Desk Mic", false},
      {std::nullopt, "Monitor of Speakers", true},
      {std::nullopt, "MONITOR OF speakers", true},
      {std::nullopt, "Monitorof Speakers", false},
      {std::nullopt, "alsa_output.pci.analog-stereo.MONITOR", true},
      {std::nullopt, "Discard all samples (playback) or generate zero samples (capture)", true},
      {std::nullopt, "Discard all samples", true},
      {std::nullopt, "Discard all sample", false},
      {std::nullopt, "discard all samplesx", true},
      {std::nullopt, "A discard all samples device", false},
      {std::nullopt, "MÖNITOR OF x", false},  // only ASCII letters fold
      {std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_excluded_device(c.id, c.name), c.excluded) << c.name;
  }
}

// The id stays readable while the name holds an error, so a test using this device sees only the
// effect of the missing name.
InputDevice unreadable_name(const std::string& id) {
  return InputDevice{.handle = id,
                     .id = std::optional<std::string>(id),
                     .name = std::unexpected(Error{ErrorKind::BackendSpecific, "gone"})};
}

// Eight inputs go in and five names come out: "b" falls to the name rule, "NULL" to the id rule,
// and "g" is not enumerated. "d" and "e" both become "Unknown Microphone" without being merged,
// and the empty name of "f" stays empty.
TEST(MicListing, ListsInOrderKeepingDuplicatesAndLeavingExcludedOut) {
  FakeHost host;
  host.add_input({.device = fake_input("a", "Desk Mic")});
  host.add_input({.device = fake_input("b", "Monitor of Speakers")});
  host.add_input({.device = fake_input("c", "Desk Mic")});
  host.add_input({.device = unreadable_name("d")});
  host.add_input({.device = unreadable_name("e")});
  host.add_input({.device = fake_input("f", "")});
  host.add_input({.device = fake_input("NULL", "Null Mic")});
  host.add_input({.device = fake_input("g", "Headset"), .listed = false});
  host.set_default_input(fake_input("g", "Headset"));

  const InputDevices listed = list_input_devices(host);
  EXPECT_THAT(listed.devices,
              ElementsAre("Desk Mic", "Desk Mic", "Unknown Microphone", "Unknown Microphone", ""));
  EXPECT_EQ(listed.default_name, "Headset");  // looked up by itself, need not be listed
}

// The five defaults are none at all, an empty name, an unreadable name, an excluded id and an
// excluded name. An empty name is replaced here, unlike in the device list, where it is kept as it
// is.
TEST(MicListing, DefaultFallsBackToUnknownMicrophone) {
  const std::optional<InputDevice> defaults[] = {
      std::nullopt,
      fake_input("x", ""),
      unreadable_name("x"),
      fake_input("null", "Fine Name"),
      fake_input("x", "Monitor of Speakers"),
  };
  for (const auto& fallback : defaults) {
    FakeHost host;
    host.set_default_input(fallback);
    const InputDevices listed = list_input_devices(host);
    EXPECT_THAT(listed.devices, IsEmpty());
    EXPECT_EQ(listed.default_name, "Unknown Microphone");
  }
}

// The device is registered, yet the list comes back empty because the enumeration fails as a
// whole. The default has its own lookup, so its name survives.
TEST(MicListing, AFailedEnumerationStillGivesTheDefault) {
  FakeHost host;
  host.add_input({.device = fake_input("a", "Desk Mic")});
  host.set_input_enumeration_error(Error{ErrorKind::BackendSpecific, "no server"});
  host.set_default_input(fake_input("a", "Desk Mic"));
  const InputDevices listed = list_input_devices(host);
  EXPECT_THAT(listed.devices, IsEmpty());
  EXPECT_EQ(listed.default_name, "Desk Mic");
}

// The comparison is on the whole text, so it fixes the key order, the absence of spaces and the
// key "default" for the member default_name. Empty and repeated names must pass through unchanged.
TEST(MicListing, TheAnswerIsOneCompactObjectWithDevicesFirst) {
  const InputDevices listed{.devices = {"Desk Mic", "", "Desk Mic"}, .default_name = "Unknown Microphone"};
  EXPECT_EQ(quon_base::json::write_compact(listed),
            R"({"devices":["Desk Mic","","Desk Mic"],"default":"Unknown Microphone"})");
}

// ---- choosing and opening ----

constexpr std::size_t kChunk = 100;
// The default config in add uses this rate as well, so samples are converted only in a test that
// gives its device another rate.
constexpr std::uint32_t kRate = 48000;

// GoogleTest builds a new fixture, and with it a new host, for each test. The process's start-up
// flag and the keeper of late threads are not part of it: they outlive a test, so a start or
// thread left pending in one can disturb the next.
class MicOpen : public testing::Test {
 protected:
  void add(const std::string& id, const std::string& name,
           InputConfig config = {SampleFormat::F32, 1, kRate}) {
    host->add_input({.device = fake_input(id, name), .config = config});
  }
  // The device is listed and its config can be read, so it is still chosen as a candidate. It
  // fails only when its stream is built or, with a play error, when the built stream is started.
  void add_failing(const std::string& id, const std::string& name, std::optional<Error> build,
                   std::optional<Error> play = std::nullopt) {
    host->add_input({.device = fake_input(id, name), .build_error = build, .play_error = play});
  }
  // No flag or clock is passed, so the defaults of open apply. Starts made through this helper
  // therefore share the process's flag and hold each other off while one is pending.
  std::expected<OpenedSource, CaptureError> open_mic(std::optional<std::string> requested,
                                                     std::vector<std::string> avoid = {}) {
    return open(host, requested, avoid, kChunk, kRate);
  }
  // The device whose stream is playing now, or empty.
  std::string playing() {
    // Only these ids are asked, in this order. A device under another id, such as "null", would go
    // unnoticed, and of two playing devices the first one here is reported.
    for (const char* id : {"a", "b", "c", "d", "e"}) {
      if (host->playing_input_streams(id) > 0) return id;
    }
    return {};
  }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  const Error broken{ErrorKind::BackendSpecific, "broken"};
};

// The default is the other device, so "b" playing shows that the requested name comes before the
// default.
TEST_F(MicOpen, ARequestedNameOpensThatDevice) {
  add("a", "Desk Mic");
  add("b", "Headset");
  host->set_default_input(fake_input("a", "Desk Mic"));
  auto opened = open_mic("Headset");
  ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
  EXPECT_EQ(opened->device, "Headset");
  EXPECT_EQ(playing(), "b");
}

// The default is the second device listed, which tells a fallback to the default apart from one to
// the first usable device.
TEST_F(MicOpen, AnUnknownNameIsLoggedAndFallsBackToTheDefault) {
  add("a", "Desk Mic");
  add("b", "Headset");
  host->set_default_input(fake_input("b", "Headset"));
  for (const std::string requested : {"Nope", "headset", "Headset "}) {  // matching is exact
    // A new capture for each name keeps the count of one below from including the entries of
    // earlier rounds.
    LogCapture log;
    auto opened = open_mic(requested);
    const std::string logged = log.take();
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
    EXPECT_EQ(opened->device, "Headset") << requested;
    EXPECT_EQ(count_of(logged, "mic_candidate_device_unresolved"), 1u) << logged;
    EXPECT_THAT(logged, HasSubstr("device_name=" + requested));
  }
}

// An empty requested name counts as no request: it leads to the same device and leaves no entry
// about an unresolved name. The first device listed is excluded, so the second is the first usable
// one.
TEST_F(MicOpen, WithoutADefaultTheFirstUsableDeviceIsTaken) {
  add("a", "Monitor of Speakers");
  add("b", "Desk Mic");
  add("c", "Headset");
  for (const std::optional<std::string>& requested :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    LogCapture log;
    auto opened = open_mic(requested);
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
    EXPECT_EQ(opened->device, "Desk Mic");
    EXPECT_THAT(log.take(), testing::Not(HasSubstr("mic_candidate_device_unresolved")));
  }
}

TEST_F(MicOpen, ADeviceOnTheAvoidListIsSkippedAndRetriedWhenNothingElseIsLeft) {
  add("a", "Desk Mic");
  add("b", "Headset");
  host->set_default_input(fake_input("a", "Desk Mic"));

  auto skipped = open_mic("Headset", {"Headset"});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->device, "Desk Mic");
  skipped->stream.reset();
  // Dropping the stream returns before the device is closed, so the test waits for the first
  // stream to end before it opens another.
  ASSERT_TRUE(eventually([&] { return playing().empty(); }));

  // With both devices on the avoid list none would be left, so the list gives way. The order of
  // choice still holds: the requested "Headset" comes before the default "Desk Mic".
  auto retried = open_mic("Headset", {"Headset", "Desk Mic"});
  ASSERT_TRUE(retried.has_value()) << retried.error().fmt();
  EXPECT_EQ(retried->device, "Headset");
}

// The four requests cover the start of a name, its end, the discard device and the id "null". The
// default is excluded too, so each request has to pass it by and reach "e", the one usable device.
TEST_F(MicOpen, ExcludedDevicesAreNeverOpenedEvenByName) {
  add("a", "Monitor of Speakers");
  add("b", "speakers.monitor");
  add("c", "Discard all samples (playback) or generate zero samples (capture)");
  add("null", "Null Input");
  add("e", "Desk Mic");
  host->set_default_input(fake_input("null", "Null Input"));
  for (const char* requested :
       {"Monitor of Speakers", "speakers.monitor",
        "Discard all samples (playback) or generate zero samples (capture)", "Null Input"}) {
    auto opened = open_mic(std::string(requested));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->device, "Desk Mic") << requested;
  }
}

// Candidates are told apart by name, so the first "Twin" uses up that name. When it fails the
// choice moves on to "Other", and the zero streams on "b" show that the second "Twin" was not
// tried.
TEST_F(MicOpen, OfTwoDevicesWithOneNameOnlyTheFirstIsTried) {
  add_failing("a", "Twin", broken);
  add("b", "Twin");
  add("c", "Other");
  auto opened = open_mic("Twin");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->device, "Other");
  EXPECT_EQ(host->input_streams("b"), 0u);
}

// "Headset (default)" matches no listed name, so only the id "b" can lead to the device. Without
// the match by id the first device, "a", would be taken.
TEST_F(MicOpen, TheDefaultIsFoundByItsIdWhenItsNameIsNotListed) {
  add("a", "Desk Mic");
  add("b", "Headset");
  host->set_default_input(fake_input("b", "Headset (default)"));
  auto opened = open_mic(std::nullopt);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(playing(), "b");
  EXPECT_EQ(opened->device, "Headset");  // the layer's name of the device opened
}

// A start can fail in three places: building the stream, starting it, or a sample format that is
// not handled. Each leaves its own log entry, and each must still lead to the second device.
TEST_F(MicOpen, ADeviceThatFailsToStartMovesOnToTheNextCandidate) {
  struct Case {
    std::string why;
    std::optional<Error> build;
    std::optional<Error> play;
    InputConfig config;
    std::string logged;
  };
  const Case cases[] = {
      {"build",
       Error{ErrorKind::StreamConfigNotSupported, {}},
       std::nullopt,
       {SampleFormat::F32, 1, kRate},
       "mic_stream_build_failed"},
      {"play",
       std::nullopt,
       Error{ErrorKind::DeviceNotAvailable, {}},
       {SampleFormat::F32, 1, kRate},
       "mic_stream_start_failed"},
      {"format", std::nullopt, std::nullopt, {SampleFormat::I24, 1, kRate}, "unsupported sample_format=I24"},
  };
  for (const Case& c : cases) {
    // Each case reuses the ids "a" and "b", so it needs a host that holds no devices from the case
    // before.
    host = std::make_shared<FakeHost>();
    host->add_input({.device = fake_input("a", "Desk Mic"),
                     .config = c.config,
                     .build_error = c.build,
                     .play_error = c.play});
    add("b", "Headset");
    host->set_default_input(fake_input("a", "Desk Mic"));
    LogCapture log;
    auto opened = open_mic("Desk Mic");
    const std::string logged = log.take();
    ASSERT_TRUE(opened.has_value()) << c.why;
    EXPECT_EQ(opened->device, "Headset") << c.why;
    EXPECT_THAT(logged, HasSubstr(c.logged)) << c.why;
    // The claim on the start-up flag must be given back after the failed attempt as well, or later
    // starts would be refused as still pending.
    EXPECT_FALSE(startup_pending());
  }
}

// The caller gets the general MicOpenFailed, not the backend's "broken" error of either device.
TEST_F(MicOpen, WhenEveryCandidateFailsToStartTheChoiceFailureIsReturned) {
  add_failing("a", "Desk Mic", broken);
  add_failing("b", "Headset", broken);
  host->set_default_input(fake_input("a", "Desk Mic"));
  auto opened = open_mic(std::nullopt);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), CaptureError::Kind::MicOpenFailed);
}

TEST_F(MicOpen, NoUsableDeviceGivesMicOpenFailedAndNoDeviceAtAllNoInputDevice) {
  auto none = open_mic(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().fmt(), "no input device found");

  // The same host now has a device, but its config cannot be read. That changes the answer from
  // "no input device found" to "mic_open_failed", and the cause is found only in the log.
  host->add_input({.device = fake_input("a", "Desk Mic"),
                   .config = std::unexpected(Error{ErrorKind::DeviceNotAvailable, {}})});
  LogCapture log;
  auto unusable = open_mic(std::nullopt);
  const std::string logged = log.take();
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().fmt(), "mic_open_failed");
  EXPECT_THAT(logged, HasSubstr("mic_default_input_config_failed"));
  EXPECT_THAT(logged, HasSubstr("error.type=device_not_available"));
  EXPECT_THAT(logged, HasSubstr("device_name=Desk Mic"));
}

// The default's own entry has a readable name, but the id leads to the listed device "a", whose
// name is not. The name reported is that of the listed device, hence the placeholder.
TEST_F(MicOpen, AnUnreadableNameIsReportedAsUnknownMicrophone) {
  host->add_input(
      {.device = InputDevice{.handle = "a",
                             .id = std::optional<std::string>("a"),
                             .name = std::unexpected(Error{ErrorKind::BackendSpecific, "gone"})}});
  host->set_default_input(
      InputDevice{.handle = "a", .id = std::optional<std::string>("a"), .name = "Desk Mic"});
  auto opened = open_mic(std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
  EXPECT_EQ(opened->device, "Unknown Microphone");
}

// ---- the source stream ----

TEST_F(MicOpen, TheStreamDeliversMonoChunksAtTheCaptureRateAndStopsTheDeviceWhenDropped) {
  add("a", "Desk Mic", {SampleFormat::I16, 2, kRate});
  auto opened = open_mic(std::nullopt);
  ASSERT_TRUE(opened.has_value());
  std::vector<std::int16_t> block;
  // 150 stereo frames become 150 mono samples: one full chunk of 100, with 50 left over that do
  // not fill a second.
  for (int i = 0; i < 150; ++i) {
    block.push_back(16384);  // 0.5
    block.push_back(0);      // averaged with the left: 0.25
  }
  ASSERT_TRUE(host->deliver_input("a", std::span<const std::int16_t>(block)));
  const std::vector<float> samples = quon_test::sources::read_samples(*opened->stream, 100);
  ASSERT_EQ(samples.size(), kChunk);
  // Exact comparison works because 0.5 and 0.25 have exact float values and the device already
  // runs at the capture rate, so nothing is resampled.
  for (float s : samples) ASSERT_EQ(s, 0.25f);

  opened->stream.reset();
  EXPECT_TRUE(eventually([&] { return host->input_streams("a") == 0; }));
}

// A device whose stream takes seconds to close: dropping the source stream returns while the capture
// thread is still inside the close, and the thread ends by itself once the device let go.
TEST_F(MicOpen, DroppingTheStreamNeverWaitsForASlowDeviceClose) {
  add("a", "Desk Mic");
  std::promise<void> inside_close;
  std::promise<void> let_close;
  std::shared_future<void> close_may_go = let_close.get_future().share();
  // The hook runs on the capture thread. The promise is taken by reference and can be set only
  // once, so this test may close just one stream.
  host->set_close_hook([&inside_close, close_may_go](const std::string&) {
    inside_close.set_value();
    close_may_go.wait();
  });
  auto opened = open_mic(std::nullopt);
  ASSERT_TRUE(opened.has_value());
  // A drop that waited for the close would hang here, since the close is let go only further down.
  opened->stream.reset();  // returns although the close is held
  inside_close.get_future().wait();
  EXPECT_EQ(host->input_streams("a"), 1u);  // still closing
  let_close.set_value();
  EXPECT_TRUE(eventually([&] { return host->input_streams("a") == 0; }));
  // Waiting for the join makes sure the capture thread is done with the promise on this stack, and
  // leaves the process-wide keeper empty for later tests.
  EXPECT_TRUE(eventually([] {
    kept_threads::late_threads().join_finished();
    return kept_threads::late_threads().size() == 0;
  }));
}

// A teardown that throws ends that stream alone: logged once, the device let go, and the next start works.
TEST_F(MicOpen, AThrowingTeardownIsLoggedOnceAndCaptureGoesOn) {
  add("a", "Desk Mic");
  std::atomic<int> closes{0};
  host->set_close_hook([&closes](const std::string&) {
    // Only the first close throws. The second goes through, which shows that the failure does not
    // carry over to the next stream.
    if (closes.fetch_add(1) == 0) throw std::runtime_error("the device layer failed to let go");
  });
  LogCapture log;
  {
    auto opened = open_mic(std::nullopt);
    ASSERT_TRUE(opened.has_value());
  }
  ASSERT_TRUE(eventually([&] { return host->input_streams("a") == 0; }));
  ASSERT_TRUE(eventually([] {
    kept_threads::late_threads().join_finished();
    return kept_threads::late_threads().size() == 0;
  }));
  auto again = open_mic(std::nullopt);
  ASSERT_TRUE(again.has_value());
  again->stream.reset();
  ASSERT_TRUE(eventually([&] { return host->input_streams("a") == 0; }));
  // The log is read after both closes, so a count of one covers both: the first was logged once
  // and the second not at all.
  EXPECT_EQ(count_of(log.take(), "audio_backend_drop_panicked"), 1u);
  // The hook refers to the local counter, while the host belongs to the fixture and outlives this
  // function, so the hook is taken out before the counter goes.
  host->set_close_hook(nullptr);
}

TEST_F(MicOpen, AnotherRateIsConvertedToTheCaptureRate) {
  add("a", "Desk Mic", {SampleFormat::F32, 1, 44100});
  auto opened = open_mic(std::nullopt);
  ASSERT_TRUE(opened.has_value());
  std::vector<float> second(44100, 0.5f);
  ASSERT_TRUE(host->deliver_input("a", std::span<const float>(second)));
  // One second at 44,100 gives about 48,000 samples at the capture rate. Asking for 47,000 leaves
  // room for samples that have not come out of the conversion or do not fill a chunk.
  const std::vector<float> samples = quon_test::sources::read_samples(*opened->stream, 47000);
  ASSERT_GE(samples.size(), 47000u);  // about 48,000 for one second at 44,100
  // A sample well inside the signal is checked, away from the start and end, with a tolerance
  // because resampling need not give exactly 0.5.
  EXPECT_NEAR(samples[20000], 0.5f, 0.01f);
}

// The reader sees a device failure as the plain end of the stream. What went wrong is told only by
// the log.
TEST_F(MicOpen, AStreamErrorEndsTheSourceStream) {
  add("a", "Desk Mic");
  auto opened = open_mic(std::nullopt);
  ASSERT_TRUE(opened.has_value());
  LogCapture log;
  host->fail_input("a", Error{ErrorKind::DeviceNotAvailable, {}});
  const quon_test::sources::Poll end = quon_test::sources::next_ready(*opened->stream);
  EXPECT_TRUE(std::holds_alternative<quon_test::sources::StreamEnd>(end));
  EXPECT_THAT(log.take(), HasSubstr("mic_stream_error"));
}

// The 5 s wait runs on the injected clock: the start gives up when that clock reaches it.
TEST_F(MicOpen, ASlowStartTimesOutAndHoldsOffOtherStartsUntilItHasFinished) {
  const auto late_threads_all_joined = [] {
    kept_threads::late_threads().join_finished();
    return kept_threads::late_threads().size() == 0;
  };
  // The keeper is shared by the whole process, so threads from earlier tests must be gone before
  // the count of exactly one below means anything.
  ASSERT_TRUE(eventually(late_threads_all_joined));
  add("a", "Desk Mic");
  quon_base::clock::ManualClock clock;
  std::mutex mutex;
  std::condition_variable changed;
  bool building = false;
  bool release = false;
  // This holds the capture thread inside the build until release is set. It works on locals of the
  // test by reference, so the test must not end while that thread is still in here.
  host->set_build_hook([&](const InputDevice&) {
    std::unique_lock lock(mutex);
    building = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });

  // open blocks until the start succeeds or times out, so it runs on a thread of its own while
  // this one moves the clock.
  auto starting = std::async(std::launch::async, [&] {
    return open(host, std::nullopt, {}, kChunk, kRate, process_startup_flag(), clock);
  });
  {
    std::unique_lock lock(mutex);
    // The 10 s are real time and only keep the test from hanging. A failure here must not return
    // early: the destructor of the std::async future would wait for an open that only the clock
    // below can end.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return building; }));
  }
  // One millisecond short of the limit the start must still be waiting, which the 100 ms of real
  // time check. The last millisecond brings the clock exactly to kStartTimeout, and reaching it is
  // enough to give up.
  clock.advance(kStartTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(starting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  auto first = starting.get();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().fmt(),
            "microphone capture initialization failed: timed out while starting the microphone stream");
  // The caller has its error, but the thread is still in the build, so the claim stays taken and
  // the next start is refused.
  EXPECT_TRUE(startup_pending());
  // Its thread is kept, not left to itself.
  EXPECT_EQ(kept_threads::late_threads().size(), 1u);

  auto second = open_mic(std::nullopt);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().fmt(),
            "microphone capture initialization failed: previous microphone startup is still pending");

  {
    // Setting release under the mutex keeps the hook from checking it and then missing the
    // notification before it sleeps.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The late thread finds its stop signal, releases its stream and gives the claim back.
  ASSERT_TRUE(eventually([&] { return !startup_pending() && host->input_streams("a") == 0; }));
  // The hook is still in place, but release stays true, so this build passes straight through.
  auto third = open_mic(std::nullopt);
  ASSERT_TRUE(third.has_value()) << third.error().fmt();
  // The late thread has ended, and is joined.
  EXPECT_TRUE(eventually(late_threads_all_joined));
}

// Each start-up flag holds off only the starts that share it: a start pending under another caller's flag
// does not block this one, and the process's flag is left alone.
TEST_F(MicOpen, AStartUpHoldsOffOnlyTheStartsSharingItsFlag) {
  add("a", "Desk Mic");
  // A flag that is already true stands for a start under way elsewhere, with no thread needed to
  // hold it.
  const StartupFlag busy = std::make_shared<std::atomic<bool>>(true);
  auto held_off = open(host, std::nullopt, {}, kChunk, kRate, busy);
  ASSERT_FALSE(held_off.has_value());
  EXPECT_EQ(held_off.error().fmt(),
            "microphone capture initialization failed: previous microphone startup is still pending");
  EXPECT_FALSE(startup_pending());

  const StartupFlag own = std::make_shared<std::atomic<bool>>(false);
  auto opened = open(host, std::nullopt, {}, kChunk, kRate, own);
  ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
  // The stream is still open here, yet its flag is free again: the claim covers the start-up, not
  // the capture that follows.
  EXPECT_FALSE(startup_pending(own));
  // The refused start must leave this flag set, because the claim belongs to someone else.
  EXPECT_TRUE(startup_pending(busy));
  EXPECT_FALSE(startup_pending());
}

}  // namespace
}  // namespace quon_audio_actual::mic
