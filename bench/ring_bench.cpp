// Throughput of the sample ring on one core: the real-time push alone, push to a consumer that has parked
// (the usual case in a capture), and push plus the AsyncRing's chunking (pass-through and 44.1 kHz to
// 48 kHz), in samples per second.
//
// Mean of 3 runs on one pinned core of the shared 32-core build machine (load 16-25), per 480-sample block:
//                              producer woke a parked consumer   producer wakes nobody (drain timer)
//   BM_RtPushAndPop               1714 ns  285 M samples/s           1552 ns  309 M samples/s
//   BM_RtPushToParkedConsumer     1734 ns  282 M samples/s           1593 ns  301 M samples/s
//   BM_AsyncRingChunks/48000      8042 ns   61 M samples/s           7952 ns   60 M samples/s
//   BM_AsyncRingChunks/44100     13685 ns   33 M samples/s          15089 ns   29 M samples/s
// The differences are within this machine's noise: the wake was cheap when uncontended; what it cost was
// a lock and an allocation on the device's thread (see tests/realtime), not throughput.
#include "quon_audio_actual/async_ring.h"
#include "quon_audio_actual/rt_ring.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace quon_audio_actual;

void BM_RtPushAndPop(benchmark::State& state) {
  auto [producer_half, consumer] = rt_ring::make_ring();
  auto shared = std::make_shared<rt_ring::Shared>();
  rt_ring::RtProducer producer(std::move(producer_half), 2, shared);
  std::vector<std::int16_t> block(2 * 480, 1'000);  // 10 ms of stereo 16-bit at 48 kHz
  std::vector<float> out(480);
  for (auto _ : state) {
    rt_ring::on_data(producer, std::span<const std::int16_t>(block));
    benchmark::DoNotOptimize(consumer.pop(out.data(), out.size()));
  }
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 480), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RtPushAndPop);

// The common case of a real capture: the consumer has drained the ring and parked before every block.
void BM_RtPushToParkedConsumer(benchmark::State& state) {
  auto [producer_half, consumer] = rt_ring::make_ring();
  auto shared = std::make_shared<rt_ring::Shared>();
  rt_ring::RtProducer producer(std::move(producer_half), 2, shared);
  auto waker = std::make_shared<quon_base::sync::Notify>();
  std::vector<std::int16_t> block(2 * 480, 1'000);
  std::vector<float> out(480);
  for (auto _ : state) {
    shared->waker.register_waker(waker);
    rt_ring::on_data(producer, std::span<const std::int16_t>(block));
    benchmark::DoNotOptimize(consumer.pop(out.data(), out.size()));
  }
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 480), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RtPushToParkedConsumer);

void BM_AsyncRingChunks(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  auto [producer_half, consumer] = rt_ring::make_ring();
  auto shared = std::make_shared<rt_ring::Shared>();
  rt_ring::RtProducer producer(std::move(producer_half), 1, shared);
  async_ring::AsyncRing ring(async_ring::AsyncRingParts{
      .consumer = std::move(consumer),
      .counter_name = "samples_dropped",
      .shared = shared,
      .rate = rate,
      .chunk_frames = 4'800,
      .target_rate = 48'000,
      .initial_rate = rate,
      .stage = quon_resampler::driver::ResampleStage::create(rate, 48'000, 4'800).value(),
      .handle = nullptr,
      .clock = quon_base::clock::steady(),
      .report = async_ring::log_drop_report,
  });
  auto waker = std::make_shared<quon_base::sync::Notify>();
  std::vector<float> block(rate / 100, 0.25f);
  std::size_t out = 0;
  for (auto _ : state) {
    rt_ring::on_data(producer, std::span<const float>(block));
    for (;;) {
      auto poll = ring.next_chunk(waker);
      if (poll.index() != 0) break;
      out += std::get<0>(poll).size();
    }
  }
  benchmark::DoNotOptimize(out);
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * block.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AsyncRingChunks)->Arg(48'000)->Arg(44'100);

}  // namespace
