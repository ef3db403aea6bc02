// Reading a page's message whose arguments hold one object of N members, in members per second: the
// shell's reader against the ordered JSON type's own parser, whose member lookup grows with the object.
#include "quon_base/json.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string wide_message(std::int64_t members) {
  std::string text = R"({"cmd":"start_recording","args":{"into":{)";
  for (std::int64_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}}}";
}

void BM_ReadDocument(benchmark::State& state) {
  const std::string text = wide_message(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(quon_base::json::read_document(text));
  state.counters["members_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadDocument)->RangeMultiplier(2)->Range(10'000, 80'000)->Unit(benchmark::kMillisecond);

void BM_OrderedJsonParse(benchmark::State& state) {
  const std::string text = wide_message(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(quon_base::json::Json::parse(text));
  state.counters["members_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OrderedJsonParse)->RangeMultiplier(2)->Range(10'000, 80'000)->Unit(benchmark::kMillisecond);

}  // namespace
