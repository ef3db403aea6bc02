// The microphone and loopback sources against the private PulseAudio daemon of scripts/audio-rig: sinks
// "speakers" (the default) and "micfeed", source "virtmic" ("VirtualMic", the default) fed by micfeed.
// Each test has a daemon of its own: they rely on the default sink being silent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "own_streams.h"
#include "quon_audio_actual/mic.h"
#include "quon_audio_actual/speaker/windows.h"
#include "quon_platform/pulse_audio.h"
#include "source_support.h"
#include "support.h"

namespace quon_audio_actual {
namespace {

using quon_test::Module;
using quon_test::rig::eventually;
using testing::Contains;
using testing::Not;

// Shared setup for tests that need the rig's server: without PULSE_SERVER they are skipped, not
// failed. The host made here serves both to list devices and to open streams, and the tests then
// ask the server itself, through pactl, what this process really records from.
class SourcesOnTheRig : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
  }
  void TearDown() override { std::filesystem::remove_all(quon_test::temp_dir()); }

  std::shared_ptr<quon_platform::audio::Host> host = quon_platform::audio::pulse::make_host();
};

TEST_F(SourcesOnTheRig, TheListingNamesTheVirtualMicrophoneAndTheDefaultAndLeavesMonitorsOut) {
  const mic::InputDevices listed = mic::list_input_devices(*host);
  EXPECT_THAT(listed.devices, Contains("VirtualMic"));
  // Devices are listed by their description, "VirtualMic", and not by the server's source name,
  // "virtmic".
  EXPECT_EQ(listed.default_name, "VirtualMic");
  for (const std::string& name : listed.devices) {
    EXPECT_FALSE(mic::is_excluded_device(std::nullopt, name)) << name;
    EXPECT_THAT(name, Not(testing::HasSubstr("Monitor of"))) << name;
  }
}

TEST_F(SourcesOnTheRig, AListedNamePassedBackOpensThatDevice) {
  // The source name is what pactl reports, while the description is what the listing shows and
  // open takes, so the two are kept distinct.
  const std::string feed = quon_test::unique_name("altfeed");
  const std::string source = quon_test::unique_name("altmic");
  const std::string description = quon_test::unique_name("AltMic");
  // The sink has to be loaded first, because the remapped source takes that sink's monitor as its
  // master.
  Module sink({"module-null-sink", "sink_name=" + feed, "sink_properties=device.description=" + feed});
  Module remap({"module-remap-source", "source_name=" + source, "master=" + feed + ".monitor",
                "source_properties=device.description=" + description});
  ASSERT_TRUE(sink.loaded() && remap.loaded());

  const mic::InputDevices listed = mic::list_input_devices(*host);
  ASSERT_THAT(listed.devices, Contains(description));
  auto opened = mic::open(host, description, {}, 4800, 48000);
  ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
  EXPECT_EQ(opened->device, description);
  EXPECT_TRUE(eventually([&] { return quon_test::own_recording_sources().contains(source); }));
  // Had the requested name been ignored in favour of the default source, virtmic would show up
  // here.
  EXPECT_FALSE(quon_test::own_recording_sources().contains("virtmic"));
  // Dropping the stream must also end the recording on the server, which is polled because that
  // may take a moment.
  opened->stream.reset();
  EXPECT_TRUE(eventually([&] { return !quon_test::own_recording_sources().contains(source); }));
}

TEST_F(SourcesOnTheRig, TheLoopbackMovesToASinkWhereAnotherProcessPlaysButNotForOurOwnPlayback) {
  const std::string other = quon_test::unique_name("othersink");
  const std::string ours = quon_test::unique_name("oursink");
  Module other_sink(
      {"module-null-sink", "sink_name=" + other, "sink_properties=device.description=" + other});
  Module our_sink({"module-null-sink", "sink_name=" + ours, "sink_properties=device.description=" + ours});
  ASSERT_TRUE(other_sink.loaded() && our_sink.loaded());
  // This copy outlives the loop's temporary list, so its address can be passed to the playback
  // call below. A failed listing counts as an empty one and ends at the assertion.
  std::optional<quon_platform::audio::OutputDevice> our_device;
  for (auto& device : host->output_devices().value_or(std::vector<quon_platform::audio::OutputDevice>{})) {
    if (device.id && *device.id == ours) our_device = device;
  }
  ASSERT_TRUE(our_device.has_value());
  // Held in a local to the end of the test, so our own playback is open on its sink while the
  // loopback picks what to follow.
  auto own_playback = host->open_silent_playback(&*our_device, {});
  ASSERT_TRUE(own_playback.has_value());

  auto stream = speaker::windows::start(host, 48000, 4800);
  ASSERT_TRUE(stream.has_value()) << stream.error().fmt();
  EXPECT_TRUE(eventually([] { return quon_test::own_recording_sources().contains("speakers.monitor"); }));
  // Checks at 2 s and 4 s: our own playback is no session of another process.
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  // Comparing the whole set, not just looking for one name, also rules out a second recording on
  // our own sink's monitor.
  EXPECT_EQ(quon_test::own_recording_sources(), std::set<std::string>{"speakers.monitor"});

  const auto wav = quon_test::temp_dir() / "tone.wav";
  // The tone lasts 20 s because the other sink must stay in use both while the loopback moves and
  // while its sound is read.
  quon_test::write_wav(wav, 2, 48000, 20, [](int, double t) { return quon_test::sine(440, t); });
  quon_test::Child player({"paplay", "-d", other, wav.string()});
  // Equality holds only once the recording from speakers.monitor is gone and the one on the other
  // sink's monitor is there.
  EXPECT_TRUE(eventually([&] {
    player.keep_running();
    return quon_test::own_recording_sources() == std::set<std::string>{other + ".monitor"};
  })) << testing::PrintToString(quon_test::own_recording_sources());

  // What now arrives is the other sink's tone.
  double loudest = 0;
  // The result is ignored because the check below reports the level reached. Keeping the maximum
  // lets quiet chunks pass, and a poll that brings no chunk just leads to another try.
  eventually([&] {
    player.keep_running();
    auto poll = quon_test::sources::next_ready(**stream, std::chrono::seconds(2));
    if (auto* chunk = std::get_if<std::vector<float>>(&poll)) {
      loudest = std::max(loudest, quon_test::rms(*chunk, 0, chunk->size()));
    }
    return loudest > 0.2;
  });
  EXPECT_GT(loudest, 0.2);
}

}  // namespace
}  // namespace quon_audio_actual
