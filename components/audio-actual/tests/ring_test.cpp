#include "quon_audio_actual/async_ring.h"
#include "quon_audio_actual/rt_ring.h"
#include "quon_base/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace quon_audio_actual;
using async_ring::AsyncRing;
using async_ring::Poll;
using quon_resampler::driver::ResampleStage;

struct Source {
  explicit Source(std::size_t channels = 1, std::size_t capacity = rt_ring::kRingCapacity) {
    auto [producer_half, consumer_half] = rt_ring::make_ring(capacity);
    shared = std::make_shared<rt_ring::Shared>();
    producer.emplace(std::move(producer_half), channels, shared);
    consumer = std::move(consumer_half);
  }
  std::vector<float> drain_ring() {
    std::vector<float> out(consumer.available());
    consumer.pop(out.data(), out.size());
    return out;
  }
  std::shared_ptr<rt_ring::Shared> shared;
  std::optional<rt_ring::RtProducer> producer;
  rt_ring::RingConsumer consumer;
};

TEST(RtRingTest, BlocksBecomeMonoSamples) {
  {
    Source none(0);
    const float block[] = {1.0f, 2.0f};
    rt_ring::on_data(*none.producer, std::span<const float>(block));
    EXPECT_EQ(none.consumer.available(), 0u);
    EXPECT_EQ(none.shared->dropped.load(), 0u);
  }
  {
    Source stereo(2);
    const float short_block[] = {1.0f};
    rt_ring::on_data(*stereo.producer, std::span<const float>(short_block));
    EXPECT_EQ(stereo.consumer.available(), 0u);
    const float block[] = {1, 3, 2, 4, 5, 7, 9};  // the 7th sample is no whole frame
    rt_ring::on_data(*stereo.producer, std::span<const float>(block));
    EXPECT_EQ(stereo.drain_ring(), (std::vector<float>{2.0f, 3.0f, 6.0f}));
  }
  {
    Source stereo(2);
    const std::int16_t block[] = {-32'768, 32'767};
    rt_ring::on_data(*stereo.producer, std::span<const std::int16_t>(block));
    EXPECT_EQ(stereo.drain_ring(), (std::vector<float>{-0.0000152587890625f}));
  }
  {
    Source mono(1);
    const std::int8_t bytes[] = {-128, 127};
    rt_ring::on_data(*mono.producer, std::span<const std::int8_t>(bytes));
    const std::int32_t words[] = {std::numeric_limits<std::int32_t>::min()};
    rt_ring::on_data(*mono.producer, std::span<const std::int32_t>(words));
    EXPECT_EQ(mono.drain_ring(), (std::vector<float>{-1.0f, 0.9921875f, -1.0f}));
  }
}

TEST(RtRingTest, WhatFindsNoRoomIsCountedAsDropped) {
  Source mono(1, 1'024);
  std::vector<float> fill(924, 0.5f);
  rt_ring::on_data(*mono.producer, std::span<const float>(fill));
  std::vector<float> block(300, 1.0f);
  rt_ring::on_data(*mono.producer, std::span<const float>(block));  // room for 100
  EXPECT_EQ(mono.consumer.available(), 1'024u);
  EXPECT_EQ(mono.shared->dropped.load(), 200u);
  rt_ring::on_data(*mono.producer, std::span<const float>(block));  // full: all 300 frames dropped
  EXPECT_EQ(mono.shared->dropped.load(), 500u);

  Source big(1);
  std::vector<float> many(20'000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i);
  rt_ring::on_data(*big.producer, std::span<const float>(many));
  EXPECT_EQ(big.drain_ring(), many);
  EXPECT_EQ(big.shared->dropped.load(), 0u);
}

struct RingStream {
  RingStream(std::uint32_t source_rate, std::size_t chunk, quon_base::clock::ManualClock* clock = nullptr)
      : source(1) {
    async_ring::AsyncRingParts parts{
        .consumer = std::move(source.consumer),
        .counter_name = "mic_samples_dropped",
        .shared = source.shared,
        .rate = rate_cell,
        .chunk_frames = chunk,
        .target_rate = 48'000,
        .initial_rate = source_rate,
        .stage = ResampleStage::create(source_rate, 48'000, chunk).value(),
        .handle = nullptr,
        .clock = quon_base::clock::steady(),
        .report = async_ring::log_drop_report,
    };
    rate_cell->store(source_rate);
    if (clock) parts.clock = std::shared_ptr<quon_base::clock::Clock>(clock, [](auto*) {});
    parts.report = [this](std::string_view name, std::uint64_t total) {
      reports.emplace_back(std::string(name), total);
    };
    ring.emplace(std::move(parts));
  }
  void push(const std::vector<float>& samples) {
    rt_ring::on_data(*source.producer, std::span<const float>(samples));
  }
  // Every chunk size until pending or the end; "end" is -1.
  std::vector<long> sizes(std::vector<float>* out = nullptr) {
    std::vector<long> result;
    for (;;) {
      Poll poll = ring->next_chunk(waker);
      if (auto* chunk = std::get_if<0>(&poll)) {
        result.push_back(static_cast<long>(chunk->size()));
        if (out) out->insert(out->end(), chunk->begin(), chunk->end());
        continue;
      }
      if (std::holds_alternative<async_ring::StreamEnd>(poll)) result.push_back(-1);
      return result;
    }
  }
  Source source;
  std::shared_ptr<std::atomic<std::uint32_t>> rate_cell = std::make_shared<std::atomic<std::uint32_t>>();
  std::shared_ptr<quon_base::sync::Notify> waker = std::make_shared<quon_base::sync::Notify>();
  std::vector<std::pair<std::string, std::uint64_t>> reports;
  std::optional<AsyncRing> ring;
};

TEST(AsyncRingTest, CutsChunksAndEndsOnlyAfterEverythingIsDelivered) {
  RingStream stream(48'000, 4'800);
  std::vector<float> samples(10'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  stream.push(samples);
  std::vector<float> out;
  EXPECT_EQ(stream.sizes(&out), (std::vector<long>{4'800, 4'800}));  // then pending: the source is alive
  stream.source.shared->alive.store(false);
  EXPECT_EQ(stream.sizes(&out), (std::vector<long>{400, -1}));
  EXPECT_EQ(stream.sizes(), (std::vector<long>{-1}));
  EXPECT_EQ(out, samples);
}

// The converter completes the last input with zeros; what they make is no captured sound and would have
// lengthened every stop by up to a chunk of silence: the end holds what the 1,000 samples make.
TEST(AsyncRingTest, SamplesPushedBeforeTheEndAreStillDeliveredAndNothingAfterThem) {
  RingStream stream(44'100, 4'800);
  stream.push(std::vector<float>(1'000, 0.5f));
  stream.source.shared->alive.store(false);
  std::vector<float> out;
  const auto sizes = stream.sizes(&out);
  ASSERT_EQ(sizes.back(), -1);
  EXPECT_NEAR(static_cast<double>(out.size()), 1'000.0 * 48'000 / 44'100, 1.0);
  EXPECT_NEAR(out[500], 0.5f, 1e-6);
}

// A finishing source cut at its stop: the first block after the stop's moment is held back from the
// consumer, then cut at the frame that matches the moment; nothing that arrived before it is lost.
TEST(AsyncRingTest, AFinishingSourceEndsAtTheFrameOfTheStopsMoment) {
  RingStream stream(48'000, 4'800);
  stream.push(std::vector<float>(3'000, 0.25f));
  const auto stop = std::chrono::steady_clock::now();
  rt_ring::finish_at(*stream.source.shared, stop);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  // 100 ms arrive 40 ms (or a little more) after the stop: about 60 ms of them were captured before it.
  stream.push(std::vector<float>(4'800, 0.75f));
  const auto arrived = std::chrono::steady_clock::now();
  std::vector<float> out;
  EXPECT_EQ(stream.sizes(&out), (std::vector<long>{}));  // held back: nothing of it is read yet
  EXPECT_EQ(out.size(), 0u);                             // (the 3,000 wait for a whole chunk)
  rt_ring::end_at_stop(*stream.source.shared, 48'000, std::chrono::milliseconds(150));
  const auto sizes = stream.sizes(&out);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), -1);
  const double late_ms = std::chrono::duration<double, std::milli>(arrived - stop).count();
  const double kept_after = static_cast<double>(out.size()) - 3'000.0;
  EXPECT_NEAR(kept_after, 4'800.0 - late_ms * 48.0, 48.0 * 2);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.25f), 3'000);
}

// A finishing source is cut at the frame of the stop's moment by when its blocks were captured, however late
// the server handed them over (PipeWire's pulse server sends whole fragments tens of milliseconds after
// their capture): what was captured before the moment is kept, what was captured after it is not.
struct LateBlock {
  std::size_t frames;
  int newest_captured_after_stop_ms;  // negative: before the stop
};

struct LateCase {
  const char* name;
  int arrived_after_stop_ms;  // when every block came
  std::vector<LateBlock> blocks;
  double kept_after_the_stop_frames;  // of the blocks, besides the 3,000 frames from before the stop
};

void PrintTo(const LateCase& c, std::ostream* out) {
  *out << c.name;
}

class LateBlocks : public testing::TestWithParam<LateCase> {};

TEST_P(LateBlocks, AFinishingSourceIsCutWhereItsBlocksWereCapturedAtTheStop) {
  const LateCase& test = GetParam();
  RingStream stream(48'000, 4'800);
  const auto now = std::chrono::steady_clock::now();
  const auto stop = now - std::chrono::milliseconds(test.arrived_after_stop_ms);
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  rt_ring::on_data(*stream.source.producer, std::span<const float>(std::vector<float>(3'000, 0.25f)),
                   stop - ms(110));
  rt_ring::finish_at(*stream.source.shared, stop);
  for (const LateBlock& block : test.blocks) {
    rt_ring::on_data(*stream.source.producer, std::span<const float>(std::vector<float>(block.frames, 0.75f)),
                     stop + ms(block.newest_captured_after_stop_ms));
  }
  rt_ring::end_at_stop(*stream.source.shared, 48'000, std::chrono::milliseconds(150));
  std::vector<float> out;
  const auto sizes = stream.sizes(&out);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), -1);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.25f), 3'000);
  EXPECT_NEAR(static_cast<double>(out.size()) - 3'000.0, test.kept_after_the_stop_frames, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    AsyncRingTest, LateBlocks,
    testing::Values(
        // 100 ms whose newest frame was captured 40 ms after the stop, handed over as it was captured.
        LateCase{"ArrivingAsCaptured", 40, {{4'800, 40}}, 4'800.0 - 40 * 48},
        // The same 100 ms handed over 120 ms after their capture.
        LateCase{"ArrivingLate", 160, {{4'800, 40}}, 4'800.0 - 40 * 48},
        // The last fragment captured before the stop comes after it, and the hurried one behind it.
        LateCase{"TheLastFragmentBeforeTheStopComingAfterIt",
                 120,
                 {{4'800, -10}, {960, 10}},
                 4'800.0 + 960 - 10 * 48}),
    [](const testing::TestParamInfo<LateCase>& test) { return std::string(test.param.name); });

// A push wakes nobody (the real-time side never locks); the next look finds the samples, and the end of the
// producer side wakes the registered waker.
TEST(AsyncRingTest, PendingRegistersTheWakerThatTheEndWakes) {
  RingStream stream(48'000, 4);
  EXPECT_TRUE(std::holds_alternative<async_ring::StreamPending>(stream.ring->next_chunk(stream.waker)));
  stream.push({1, 2, 3, 4});
  EXPECT_EQ(stream.sizes(), (std::vector<long>{4}));
  rt_ring::end_producer_side(*stream.source.shared);
  quon_base::runtime::Runtime runtime(1, 1);
  quon_base::runtime::block_on(runtime.executor(), stream.waker->wait());
  EXPECT_EQ(stream.sizes(), (std::vector<long>{-1}));
}

// A waiting task finds samples that arrived without any wake.
TEST(AsyncRingTest, AWaitingTaskLooksAgainWithoutAWake) {
  RingStream stream(48'000, 4);
  quon_base::runtime::Runtime runtime(1, 1);
  std::thread producer([&] {
    std::this_thread::sleep_for(50ms);
    stream.push({1, 2, 3, 4});
  });
  const async_ring::Item item =
      quon_base::runtime::block_on(runtime.executor(), async_ring::next_item(*stream.ring, stream.waker));
  producer.join();
  ASSERT_EQ(item.index(), 0u);
  EXPECT_EQ(std::get<0>(item), (std::vector<float>{1, 2, 3, 4}));
}

TEST(AsyncRingTest, DropsAreReportedAtOnceThenAtMostOnceASecond) {
  quon_base::clock::ManualClock clock;
  RingStream stream(48'000, 4'800, &clock);
  auto drop = [&](std::uint64_t n) {
    stream.source.shared->dropped.fetch_add(n);
    stream.sizes();
  };
  drop(10);  // at 0 s: at once
  clock.advance(500ms);
  drop(5);  // at 0.5 s: kept
  clock.advance(700ms);
  drop(7);  // at 1.2 s: with the 0.5 s drops
  clock.advance(300ms);
  drop(1);  // at 1.5 s: kept
  clock.advance(10s);
  stream.sizes();  // no new drops: the kept one is not reported
  using Report = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(stream.reports, (std::vector<Report>{{"mic_samples_dropped", 10}, {"mic_samples_dropped", 12}}));

  // The total saturates instead of wrapping (1 kept + the largest count).
  stream.source.shared->dropped.store(std::numeric_limits<std::uint64_t>::max());
  stream.sizes();
  EXPECT_EQ(stream.reports.back().second, std::numeric_limits<std::uint64_t>::max());
}

TEST(AsyncRingTest, ARateChangeFlushesTheOldConverterFirst) {
  RingStream stream(44'100, 4'800);
  stream.push(std::vector<float>(6'000, 1.0f));
  std::vector<float> out;
  EXPECT_EQ(stream.sizes(&out), (std::vector<long>{4'800}));  // one input chunk converted so far
  stream.rate_cell->store(48'000);
  std::vector<float> fresh(4'800);
  for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<float>(i + 2);
  stream.push(fresh);
  out.clear();
  const auto sizes = stream.sizes(&out);
  // The rest of the 44.1 kHz samples (1,200 and zeros) come out first, in whole chunks and one shorter
  // one; then copies of the 48 kHz samples.
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_LT(sizes[sizes.size() - 2], 4'800);
  EXPECT_EQ(sizes.back(), 4'800);
  EXPECT_EQ(std::vector<float>(out.end() - 4'800, out.end()), fresh);
}

}  // namespace
