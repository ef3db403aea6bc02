// A producer thread and a consumer task on the run time push millions of samples through one ring; run
// under ThreadSanitizer too.
#include "quon_audio_actual/async_ring.h"
#include "quon_audio_actual/rt_ring.h"
#include "quon_base/runtime.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace quon_audio_actual;

TEST(RingStress, NothingIsReorderedOrDuplicatedAndTheEndComesLast) {
  constexpr std::size_t kTotal = 4'000'000;  // below 2^24, so every index is an exact float
  constexpr std::size_t kBlock = 441;

  auto [producer_half, consumer_half] = rt_ring::make_ring();
  auto shared = std::make_shared<rt_ring::Shared>();
  async_ring::AsyncRing ring(async_ring::AsyncRingParts{
      .consumer = std::move(consumer_half),
      .counter_name = "samples_dropped",
      .shared = shared,
      .rate = std::uint32_t{48'000},
      .chunk_frames = 4'800,
      .target_rate = 48'000,
      .initial_rate = 48'000,
      .stage = quon_resampler::driver::ResampleStage::create(48'000, 48'000, 4'800).value(),
      .handle = nullptr,
      .clock = quon_base::clock::steady(),
      .report = [](std::string_view, std::uint64_t) {},
  });

  std::thread producer([&, half = std::move(producer_half)]() mutable {
    rt_ring::RtProducer rt(std::move(half), 1, shared);
    std::vector<float> block(kBlock);
    for (std::size_t first = 0; first < kTotal; first += kBlock) {
      const std::size_t n = std::min(kBlock, kTotal - first);
      for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(first + i);
      rt_ring::on_data(rt, std::span<const float>(block.data(), n));
      // The first half gives the consumer time like a device's period would; the second half runs flat
      // out, so the ring fills and samples are lost (never reordered).
      if (first < kTotal / 2 && first % (kBlock * 16) == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    shared->alive.store(false);
    shared->waker.wake();
  });

  quon_base::runtime::Runtime rt(2, 1);
  struct Outcome {
    std::size_t received = 0;
    float last = -1.0f;
    bool ordered = true;
    bool ended = false;
  };
  auto consume = [](async_ring::AsyncRing& stream) -> asio::awaitable<Outcome> {
    Outcome outcome;
    auto waker = std::make_shared<quon_base::sync::Notify>();
    for (;;) {
      async_ring::Item item = co_await async_ring::next_item(stream, waker);
      if (std::holds_alternative<async_ring::StreamEnd>(item)) {
        outcome.ended = true;
        co_return outcome;
      }
      const auto& chunk = std::get<0>(item);
      for (float x : chunk) {
        if (!(x > outcome.last)) outcome.ordered = false;
        outcome.last = x;
      }
      outcome.received += chunk.size();
    }
  };
  Outcome outcome = quon_base::runtime::block_on(rt.executor(), consume(ring));
  producer.join();

  EXPECT_TRUE(outcome.ended);
  EXPECT_TRUE(outcome.ordered);
  EXPECT_LE(outcome.received, kTotal);
  EXPECT_GT(outcome.received, 0u);
  // Whatever was pushed last went through before the end (the ring is empty when the producer stops).
  EXPECT_EQ(ring.next_chunk(std::make_shared<quon_base::sync::Notify>()).index(), 2u);
}

}  // namespace
