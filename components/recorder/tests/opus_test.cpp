// The plain encoder stands in for the multistream encoder of the same one-stream layout: over the
// recorder benchmark's audio (a minute of speech-like tones and noise per side) both make the same bytes,
// packet for packet, at the bit rates the piece writer sets.
#include <gtest/gtest.h>

#include "opus_encoder.h"

#include <opus/opus_multistream.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace quon_recorder {
namespace {

constexpr int kSeconds = 60;

// The benchmark's audio: a modulated 180 Hz voice on the microphone, 440 Hz on the system side, both over
// noise, interleaved for `channels`.
std::vector<float> bench_audio(int channels) {
  // The fixed seed gives the same noise on each run, so a difference between the encoders can be
  // reproduced.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  const std::size_t frames = static_cast<std::size_t>(kSeconds) * 48'000;
  std::vector<float> pcm(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const float t = static_cast<float>(i) / 48'000.0f;
    // The 180 Hz tone is multiplied by a 3 Hz one, so its loudness swells and fades through
    // silence.
    pcm[i * channels] =
        0.3f * std::sin(2 * 3.14159f * 180 * t) * std::sin(2 * 3.14159f * 3 * t) + noise(random);
    if (channels == 2) pcm[i * 2 + 1] = 0.2f * std::sin(2 * 3.14159f * 440 * t) + noise(random);
  }
  return pcm;
}

// Lets unique_ptr free the encoder on each way out of the test, including a failed ASSERT.
struct FreeMultistream {
  void operator()(OpusMSEncoder* encoder) const { opus_multistream_encoder_destroy(encoder); }
};

struct Layout {
  int channels;
  std::int32_t bitrate;
};

class PlainEncoder : public testing::TestWithParam<Layout> {};

TEST_P(PlainEncoder, MakesTheMultistreamEncodersBytesForOneStream) {
  const Layout layout = GetParam();
  auto plain = OpusEncoder::create(layout.channels);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(opus_ctl(*plain, kOpusSetBitrateRequest, layout.bitrate).has_value());

  // One stream in both layouts: stereo couples its two channels in it, mono has no coupled stream
  // and uses just the first entry. A layout with more channels would need a longer table.
  static constexpr unsigned char mapping[2] = {0, 1};
  int error = OPUS_OK;
  std::unique_ptr<OpusMSEncoder, FreeMultistream> multistream(opus_multistream_encoder_create(
      48'000, layout.channels, 1, layout.channels == 2 ? 1 : 0, mapping, OPUS_APPLICATION_VOIP, &error));
  ASSERT_EQ(error, OPUS_OK);
  ASSERT_EQ(opus_multistream_encoder_ctl(multistream.get(), OPUS_SET_BITRATE(layout.bitrate)), OPUS_OK);

  std::int32_t plain_lookahead = 0;
  opus_int32 multistream_lookahead = 0;
  ASSERT_TRUE(opus_ctl(*plain, kOpusGetLookaheadRequest, &plain_lookahead).has_value());
  ASSERT_EQ(opus_multistream_encoder_ctl(multistream.get(), OPUS_GET_LOOKAHEAD(&multistream_lookahead)),
            OPUS_OK);
  // A different lookahead would shift the audio against the packets, even if each encoder were
  // right by itself.
  EXPECT_EQ(plain_lookahead, multistream_lookahead);

  const std::vector<float> pcm = bench_audio(layout.channels);
  const std::size_t frame_samples = static_cast<std::size_t>(kOpusFrameFrames * layout.channels);
  std::vector<std::uint8_t> expected(kOpusMaxPacketBytes);
  std::vector<std::uint8_t> got(kOpusMaxPacketBytes);
  std::size_t differing = 0;
  std::size_t packets = 0;
  // `at` counts interleaved samples, not frames. Both encoders carry state from packet to packet,
  // so each must get every frame, in the same order.
  for (std::size_t at = 0; at + frame_samples <= pcm.size(); at += frame_samples, ++packets) {
    const std::span<const float> frame(pcm.data() + at, frame_samples);
    const int expected_length = opus_multistream_encode_float(
        multistream.get(), frame.data(), kOpusFrameFrames, expected.data(), kOpusMaxPacketBytes);
    ASSERT_GT(expected_length, 0);
    auto length = opus_encode(*plain, frame, got);
    ASSERT_TRUE(length.has_value());
    // The lengths are compared first, so the bytes are compared only for packets of equal length.
    if (*length != static_cast<std::size_t>(expected_length) ||
        !std::equal(got.begin(), got.begin() + expected_length, expected.begin())) {
      // Counted rather than asserted, so that a failure tells how many packets differ.
      ++differing;
    }
  }
  // 60 seconds at 50 packets a second make 3,000. This also catches a loop that compared nothing.
  EXPECT_EQ(packets, static_cast<std::size_t>(kSeconds) * 50);
  EXPECT_EQ(differing, 0u) << "of " << packets << " packets";
}

// The names must be unique within the suite, and any layout that is not mono is called Stereo, so
// another layout needs another name here.
INSTANTIATE_TEST_SUITE_P(OneStreamLayouts, PlainEncoder,
                         testing::Values(Layout{1, 48'000}, Layout{2, 64'000}),
                         [](const auto& test) { return test.param.channels == 1 ? "Mono" : "Stereo"; });

}  // namespace
}  // namespace quon_recorder
