// The sources in the forms the capture core takes them, on the in-memory device layer.
#include "quon_audio_actual/sources.h"

#include <gtest/gtest.h>

#include "quon_platform/fake/audio.h"
#include "quon_test/eventually.h"
#include "source_support.h"

namespace quon_audio_actual::sources {
namespace {

using quon_platform::audio::fake_input;
using quon_platform::audio::fake_output;
using quon_platform::audio::FakeHost;
using quon_test::eventually;

// The two openers take the same arguments, but only the microphone's result carries a device name.
TEST(SourceOpeners, TheMicrophoneReportsItsDeviceAndTheLoopbackNone) {
  auto host = std::make_shared<FakeHost>();
  host->add_input({.device = fake_input("a", "Desk Mic")});
  host->add_output({.device = fake_output("default", "Speakers")});
  host->set_default_output(fake_output("default", "Speakers"));

  // No name is asked for, and the one input there is gets opened and is already playing when the
  // opener returns.
  auto mic = mic_opener(host)(std::nullopt, {}, 4800, 48000);
  ASSERT_TRUE(mic.has_value()) << mic.error().fmt();
  EXPECT_EQ(mic->device, std::optional<std::string>("Desk Mic"));
  EXPECT_EQ(host->playing_input_streams("a"), 1u);

  // No output is called "Headset" and the list names "Speakers", yet the loopback is expected on
  // the default output: neither argument steers the choice.
  auto speaker = speaker_opener(host)(std::string("Headset"), {"Speakers"}, 4800, 48000);
  ASSERT_TRUE(speaker.has_value()) << speaker.error().fmt();
  EXPECT_FALSE(speaker->device.has_value());
  EXPECT_EQ(host->loopback_streams("default"), 1u);
}

// Each step consumes the result of the one before by move, so they can run only in this order.
TEST(HostMicSteps, NameTheDeviceStartItAndBuildTheStream) {
  auto host = std::make_shared<FakeHost>();
  host->add_input({.device = fake_input("a", "Desk Mic")});
  HostMicSteps steps(host);
  auto input = steps.init_input(std::string("Desk Mic"), {});
  ASSERT_TRUE(input.has_value());
  auto running = steps.start_stream(std::move(*input));
  ASSERT_TRUE(running.has_value());
  // The device plays from this step on, before the source stream is built.
  EXPECT_EQ(host->playing_input_streams("a"), 1u);
  auto stream = steps.build_source_stream(std::move(*running), 48000, 4800);
  ASSERT_TRUE(stream.has_value());
  stream->reset();
  // Polled, because the device stream need not be gone at the moment the reset returns.
  EXPECT_TRUE(eventually([&] { return host->input_streams("a") == 0; }));
}

}  // namespace
}  // namespace quon_audio_actual::sources
