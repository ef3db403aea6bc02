#include "quon_desktop_lib/capture.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "quon_base/runtime.h"
#include "quon_platform/fake/audio.h"

namespace {

using quon_audio_actual::mic::StartupFlag;

// The microphone start-up flag the capture is given is the one its starts claim: a start-up pending under
// that flag holds the capture off, one under the process's flag does not.
TEST(HostCaptureTest, MicrophoneStartsClaimTheGivenStartUpFlag) {
  quon_base::runtime::Runtime runtime(1, 1);
  auto host = std::make_shared<quon_platform::audio::FakeHost>();
  host->add_input({.device = quon_platform::audio::fake_input("a", "Desk Mic")});
  const quon_audio::CaptureConfig config;

  const StartupFlag busy = std::make_shared<std::atomic<bool>>(true);
  quon_desktop_lib::capture::HostCapture held_off(runtime.executor(), host, busy);
  const auto refused = held_off.open(quon_desktop_lib::recording::Source::Mic, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(),
            "microphone capture initialization failed: previous microphone startup is still pending");

  const StartupFlag own = std::make_shared<std::atomic<bool>>(false);
  quon_audio_actual::mic::process_startup_flag()->store(true);
  quon_desktop_lib::capture::HostCapture capture(runtime.executor(), host, own);
  {
    // The handle goes before the run time does.
    const auto opened = capture.open(quon_desktop_lib::recording::Source::Mic, config);
    quon_audio_actual::mic::process_startup_flag()->store(false);
    ASSERT_TRUE(opened) << opened.error().fmt();
    EXPECT_FALSE(own->load());
  }
  runtime.shutdown();
}

}  // namespace
