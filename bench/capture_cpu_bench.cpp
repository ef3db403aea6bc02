// CPU time (user + system, whole process: our threads and the sound-server client's) of a 60 s joint
// capture through the PulseAudio layer: microphone and system audio opened, resampled to 48 kHz and
// paired into 100 ms chunks, which are read and dropped. The sound server's own CPU is not counted.
// It needs a server; run it against the private one of the audio rig:
//   scripts/audio-rig run /tmp/quon-rig -- build/dev/bench/capture_cpu_bench
#include <sys/resource.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <variant>

#include <benchmark/benchmark.h>

#include "quon_audio_actual/capture/stream.h"
#include "quon_audio_actual/sources.h"
#include "quon_base/clock.h"
#include "quon_base/runtime.h"
#include "quon_platform/pulse_audio.h"

namespace {

using namespace asio::experimental::awaitable_operators;

double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

struct Usage {
  double user = 0;
  double system = 0;
};

Usage usage_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {seconds_of(usage.ru_utime), seconds_of(usage.ru_stime)};
}

// Reads messages until `deadline`; answers the chunks read.
asio::awaitable<std::size_t> read_until(quon_audio::CaptureMessages& messages,
                                        quon_base::clock::Instant deadline) {
  std::size_t chunks = 0;
  auto clock = quon_base::clock::steady();
  for (;;) {
    auto next = co_await (messages.next() || clock->sleep_until(deadline));
    if (next.index() == 1) co_return chunks;
    const std::optional<quon_audio::CaptureMessage>& message = std::get<0>(next);
    if (!message) co_return chunks;
    if (std::holds_alternative<quon_audio::Chunk>(*message)) ++chunks;
  }
}

void BM_JointCapture60s(benchmark::State& state) {
  if (std::getenv("PULSE_SERVER") == nullptr) {
    state.SkipWithError("no sound server named in PULSE_SERVER (run it under scripts/audio-rig)");
    return;
  }
  std::shared_ptr<quon_platform::audio::Host> host = quon_platform::audio::pulse::make_host();
  quon_base::runtime::Runtime runtime(2, 2);
  for (auto _ : state) {
    const Usage before = usage_now();
    auto handle = quon_audio_actual::capture::stream::start(runtime.executor(), quon_audio::CaptureConfig{},
                                                            quon_audio_actual::sources::mic_opener(host),
                                                            quon_audio_actual::sources::speaker_opener(host));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::size_t chunks =
        quon_base::runtime::block_on(runtime.executor(), read_until(handle.messages, deadline));
    const Usage after = usage_now();
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["user_s"] = after.user - before.user;
    state.counters["sys_s"] = after.system - before.system;
    state.counters["cpu_percent"] = 100.0 * (after.user - before.user + after.system - before.system) / 60.0;
  }
}
BENCHMARK(BM_JointCapture60s)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
