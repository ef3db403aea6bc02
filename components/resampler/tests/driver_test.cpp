/*
 * Drives the resampling stage from pushed samples to chunks of output, first with equal rates and
 * then with real conversions, and checks the converter's limits on its own. The tests push samples
 * one at a time, have process_queued or drain convert them, and take the results out in chunks.
 * Inputs are ramps, constants and a sine, so the right output is known beforehand and samples can
 * be compared, not just counted. Ending a stream takes two steps: drain, then taking chunks until
 * a further drain returns true.
 */
#include "quon_resampler/driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using quon_resampler::converter::Converter;
using quon_resampler::driver::ResampleStage;

constexpr std::uint32_t kCapture = 48'000;
constexpr std::size_t kChunk = 4'800;

// Power of `samples` at `frequency` (Goertzel).
double goertzel(const std::vector<float>& samples, double frequency, double rate) {
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  const double coefficient = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float x : samples) {
    // s1 and s2 are the last two results of the recurrence, so s2 must take the old s1 before s1
    // is replaced.
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// Takes chunks until the stage has none to give. Without `flush`, a remainder shorter than a chunk
// stays in the stage for a later call.
std::vector<float> all_chunks(ResampleStage& stage, bool flush, std::vector<std::size_t>* sizes = nullptr) {
  std::vector<float> out;
  while (auto chunk = stage.take_chunk(flush)) {
    if (sizes) sizes->push_back(chunk->size());
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
  return out;
}

TEST(ResampleStageTest, PassthroughCutsChunksAndFlushesTheRest) {
  auto stage = ResampleStage::create(kCapture, kCapture, kChunk).value();
  EXPECT_FALSE(stage.is_resampling());
  // 9,700 is two chunks of 4,800 and 100 over. Each value equals its index, so a lost or repeated
  // sample shows up in the checks below.
  for (int i = 0; i < 9'700; ++i) stage.push_sample(static_cast<float>(i));
  auto first = stage.take_chunk(false);
  auto second = stage.take_chunk(false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), kChunk);
  EXPECT_EQ((*second)[0], 4'800.0f);
  EXPECT_FALSE(stage.take_chunk(false));
  auto rest = stage.take_chunk(true);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 100u);
  EXPECT_EQ(rest->back(), 9'699.0f);
  EXPECT_FALSE(stage.take_chunk(true));
  EXPECT_TRUE(stage.drain().value());
}

TEST(ResampleStageTest, ResamplingConvertsOnlyWholeInputChunks) {
  auto stage = ResampleStage::create(44'100, kCapture, kChunk).value();
  ASSERT_TRUE(stage.is_resampling());
  // Stops at 4,799 samples, one short of a chunk, so the single push further down is what makes
  // conversion possible.
  for (std::size_t i = 0; i + 1 < kChunk; ++i) stage.push_sample(0.25f);
  EXPECT_FALSE(stage.process_queued().value());
  EXPECT_FALSE(stage.take_chunk(false));
  stage.push_sample(0.25f);
  EXPECT_TRUE(stage.process_queued().value());
  std::vector<std::size_t> sizes;
  auto out = all_chunks(stage, false, &sizes);
  // 4,800 inputs give about 5,224 outputs: one full chunk, and some 424 that only a flush
  // releases.
  EXPECT_EQ(sizes, std::vector<std::size_t>{kChunk});
  // The rest (a little over 5,200 in all) waits in the output queue.
  auto rest = stage.take_chunk(true);
  ASSERT_TRUE(rest);
  const std::size_t total = kChunk + rest->size();
  EXPECT_NEAR(static_cast<double>(total), 4'800.0 * 48'000 / 44'100, 3.0);
}

TEST(ResampleStageTest, DrainCompletesThePartialChunkWithZeros) {
  auto stage = ResampleStage::create(44'100, kCapture, kChunk).value();
  EXPECT_TRUE(stage.drain().value());  // empty: nothing to convert
  for (int i = 0; i < 1'000; ++i) stage.push_sample(1.0f);
  EXPECT_FALSE(stage.drain().value());
  EXPECT_FALSE(stage.drain().value());  // still holds output until it is taken
  std::vector<std::size_t> sizes;
  auto out = all_chunks(stage, true, &sizes);
  EXPECT_TRUE(stage.drain().value());
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], kChunk);
  // 1,000 ones and 3,800 zeros became one converted input chunk: ones first, then zeros.
  EXPECT_NEAR(static_cast<double>(out.size()), 4'800.0 * 48'000 / 44'100, 3.0);
  // The step falls at output 1,088 (1,000 × 48,000 / 44,100, cut to a whole number). The checks
  // keep ten samples away from it, as ones and zeros may blend there.
  const auto ones = static_cast<std::size_t>(1'000.0 * 48'000 / 44'100);
  EXPECT_NEAR(out[10], 1.0f, 1e-6);
  EXPECT_NEAR(out[ones - 10], 1.0f, 1e-6);
  EXPECT_NEAR(out[ones + 10], 0.0f, 1e-6);
  EXPECT_NEAR(out.back(), 0.0f, 1e-6);
}

TEST(ResampleStageTest, SineKeepsItsFrequencyAndJoinsWithoutSeams) {
  constexpr double kTone = 1'000.0;
  constexpr double kSource = 44'100.0;
  auto stage = ResampleStage::create(44'100, kCapture, kChunk).value();
  std::vector<float> out;
  std::vector<std::size_t> sizes;
  // Two seconds are 88,200 samples: 18 input chunks are converted and 1,800 samples stay queued.
  // That gives about 94,040 outputs, of which 19 full chunks come out.
  for (int i = 0; i < 44'100 * 2; ++i) {
    stage.push_sample(static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * kTone * i / kSource)));
    ASSERT_TRUE(stage.process_queued().has_value());
    while (auto chunk = stage.take_chunk(false)) {
      sizes.push_back(chunk->size());
      out.insert(out.end(), chunk->begin(), chunk->end());
    }
  }
  for (std::size_t size : sizes) ASSERT_EQ(size, kChunk);
  ASSERT_GE(out.size(), 19u * kChunk);

  // The output is the same sine sampled at 48 kHz: the first sample is the first input sample, so output
  // sample k sits at time k / 48,000 s. Any seam between converter calls would show as a jump here.
  double worst = 0.0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double expected =
        0.5 * std::sin(2.0 * std::numbers::pi * kTone * static_cast<double>(k) / kCapture);
    worst = std::max(worst, std::abs(out[k] - expected));
  }
  // A slip of one sample at a seam would cause errors of up to about 0.065 (0.5 × 2π × 1,000 /
  // 48,000), far above this limit.
  EXPECT_LT(worst, 2e-3);

  // And the tone's energy sits at 1 kHz, not beside it.
  const std::vector<float> second(out.begin() + 48'000, out.begin() + 2 * 48'000 - 2'400);
  const double at_tone = goertzel(second, kTone, kCapture);
  EXPECT_GT(at_tone, 100.0 * goertzel(second, kTone * 44'100 / 48'000, kCapture));
  EXPECT_GT(at_tone, 100.0 * goertzel(second, kTone + 20.0, kCapture));
}

TEST(ResampleStageTest, SwitchingRateAfterADrain) {
  auto stage = ResampleStage::create(44'100, kCapture, kChunk).value();
  for (int i = 0; i < 100; ++i) stage.push_sample(1.0f);
  ASSERT_FALSE(stage.drain().value());
  all_chunks(stage, true);
  ASSERT_TRUE(stage.drain().value());
  // Input and output are both empty here, so no sample of the old rate can end up in the new
  // stream.
  ASSERT_TRUE(stage.switch_rate(kCapture, kCapture, kChunk).has_value());
  EXPECT_FALSE(stage.is_resampling());
  for (int i = 0; i < 4'800; ++i) stage.push_sample(static_cast<float>(i));
  auto chunk = stage.take_chunk(false);
  ASSERT_TRUE(chunk);
  EXPECT_EQ((*chunk)[123], 123.0f);  // copies of the source samples from here on
  ASSERT_TRUE(stage.switch_rate(16'000, kCapture, kChunk).has_value());
  EXPECT_TRUE(stage.is_resampling());
}

TEST(ConverterTest, RefusesANonPositiveRatioAndKnowsItsLargestOutput) {
  auto zero = Converter::create(0.0, kChunk);
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error().fmt().find('0'), std::string::npos);
  EXPECT_FALSE(Converter::create(-1.5, kChunk));
  EXPECT_FALSE(ResampleStage::create(0, kCapture, kChunk));
  // One chunk really yields about 5,224 frames; the bound is about twice that.
  EXPECT_EQ(Converter::create(48'000.0 / 44'100.0, kChunk)->output_frames_max(), 10'458u);
}

}  // namespace
