// A record stream on a source that hands out nothing for a while after the stream started (the rig's idle
// null sinks render two seconds ahead and feed their monitors nothing new until that block ends): the
// frames handed on keep pace with the clock from the start, the wait counted as silence, for the
// microphone and for the system audio alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "quon_platform/pulse_audio.h"
#include "support.h"

namespace quon_platform::audio {
namespace {

using Clock = std::chrono::steady_clock;

struct Side {
  const char* name;
  bool loopback;
};

void PrintTo(const Side& side, std::ostream* out) {
  *out << side.name;
}

class StartWait : public testing::TestWithParam<Side> {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
  }
};

TEST_P(StartWait, TheFramesHandedOnKeepPaceWithTheClockFromTheStart) {
  auto host = pulse::make_host();
  std::atomic<std::uint64_t> frames{0};
  std::uint32_t rate = 0;
  std::unique_ptr<InputStream> input;
  std::unique_ptr<LoopbackStream> loopback;
  if (GetParam().loopback) {
    auto device = host->default_output_device();
    ASSERT_TRUE(device.has_value());
    auto built = host->build_loopback_stream(
        *device, 0, [&](std::span<const float> samples, CapturedAt) { frames += samples.size(); }, {});
    ASSERT_TRUE(built.has_value()) << error_text(built.error());
    loopback = std::move(*built);
    rate = loopback->sample_rate();
  } else {
    auto device = host->default_input_device();
    ASSERT_TRUE(device.has_value());
    auto config = host->default_input_config(*device);
    ASSERT_TRUE(config.has_value());
    rate = config->sample_rate;
    auto built = host->build_input_stream(*device, 1, rate, SampleFormat::F32,
                                          [&](const InputBlock& block, CapturedAt) {
                                            frames += std::get<std::span<const float>>(block).size();
                                          },
                                          {});
    ASSERT_TRUE(built.has_value()) << error_text(built.error());
    input = std::move(*built);
  }
  const auto started = Clock::now();
  ASSERT_TRUE((input ? input->play() : loopback->play()).has_value());

  // Three seconds handed on, then compared with the time since the start: the server's own pace and the
  // look's are all the two may differ by. Behind: a fragment of 100 ms in the server's buffer. Ahead: once
  // running, a stream takes 200 ms fragments, and a null sink with no other stream renders (and so hands
  // its monitor) up to one such block ahead of the clock.
  const std::uint64_t wanted = 3ull * rate;
  ASSERT_TRUE(quon_test::rig::eventually([&] { return frames.load() >= wanted; }, std::chrono::seconds(15)));
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const auto handed_ms = static_cast<long long>(frames.load() * 1000 / rate);
  std::cout << GetParam().name << ": " << handed_ms << " ms handed on " << elapsed_ms
            << " ms after the start\n";
  EXPECT_LE(elapsed_ms - handed_ms, 400);
  EXPECT_LE(handed_ms, elapsed_ms + 200 + 50);
}

INSTANTIATE_TEST_SUITE_P(Sides, StartWait,
                         testing::Values(Side{"Microphone", false}, Side{"SystemAudio", true}),
                         [](const testing::TestParamInfo<Side>& side) {
                           return std::string(side.param.name);
                         });

}  // namespace
}  // namespace quon_platform::audio
