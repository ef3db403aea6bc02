// Throughput of the resampler stage on one core, in source samples per second.
#include "quon_resampler/driver.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using quon_resampler::driver::ResampleStage;

void BM_ResampleStage(benchmark::State& state) {
  const auto source_rate = static_cast<std::uint32_t>(state.range(0));
  // Created once outside the loop, so set-up isn't timed and the stage's state carries over
  // between iterations.
  auto stage = ResampleStage::create(source_rate, 48'000, 4'800).value();
  // A tenth of a second of source audio: 4,410 samples at 44.1 kHz.
  std::vector<float> input(source_rate / 10);
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  std::size_t out = 0;
  for (auto _ : state) {
    // Samples go in singly, and finished chunks are drained after each one, so the cost per sample
    // includes these calls.
    for (float x : input) {
      stage.push_sample(x);
      if (!stage.process_queued()) state.SkipWithError("conversion failed");
      while (auto chunk = stage.take_chunk(false)) out += chunk->size();
    }
  }
  benchmark::DoNotOptimize(out);
  // Counts samples put in, not those that come out, so the rates compare by source.
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * input.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleStage)->Arg(44'100)->Arg(48'000)->Arg(16'000);

void BM_Converter(benchmark::State& state) {
  // The ratio is output over input, about 1.088: 4,800 frames in become roughly 5,224 out.
  auto converter = quon_resampler::converter::Converter::create(48'000.0 / 44'100.0, 4'800).value();
  std::vector<float> input(4'800, 0.25f);
  // Sized once to the converter's stated maximum, so the loop allocates no output buffer.
  std::vector<float> output(converter.output_frames_max());
  for (auto _ : state) {
    auto written = converter.process(input, output);
    benchmark::DoNotOptimize(written);
  }
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * input.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Converter);

}  // namespace
