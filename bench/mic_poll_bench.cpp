// One microphone poll (who records from a capture device, and their executable names) against PulseAudio,
// with 0, 1 and 20 record streams of other processes on the virtual microphone: wall time and the process's
// CPU time (user + system) per poll. And the detector's CPU seconds per hour at its pace of one poll a
// second. The sound server's own CPU is not counted. It needs a server; run it against the audio rig's:
//   scripts/audio-rig run /tmp/quon-rig -- build/dev/bench/quon_mic_poll_bench
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "quon_detect/mic/windows.h"
#include "quon_platform/pulse_audio.h"
#include "quon_platform/pulse_mic_users.h"

extern char** environ;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `count` recorders of the virtual microphone, ended when the value goes.
class Recorders {
 public:
  explicit Recorders(int count) {
    for (int i = 0; i < count; ++i) {
      std::vector<char*> argv{const_cast<char*>("parecord"), const_cast<char*>("-d"),
                              const_cast<char*>("virtmic"), const_cast<char*>("/dev/null"), nullptr};
      pid_t pid = -1;
      if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) pids_.push_back(pid);
      // The daemon refuses connections that arrive all at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Recorders() {
    for (pid_t pid : pids_) kill(pid, SIGTERM);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Recorders(const Recorders&) = delete;
  Recorders& operator=(const Recorders&) = delete;

 private:
  std::vector<pid_t> pids_;
};

std::expected<std::vector<quon_recorder::InstalledApp>, quon_detect::mic::windows::DetectError> poll_once(
    quon_platform::MicrophoneUsers& users) {
  return quon_detect::mic::windows::list_mic_apps([&users] { return users.process_names(); });
}

void BM_OnePoll(benchmark::State& state) {
  if (std::getenv("PULSE_SERVER") == nullptr) {
    state.SkipWithError("no sound server named in PULSE_SERVER (run it under scripts/audio-rig)");
    return;
  }
  const Recorders recorders(static_cast<int>(state.range(0)));
  auto users = quon_platform::pulse::make_microphone_users(quon_platform::audio::pulse::make_host());
  // Give the recorders time to connect.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu_before = cpu_seconds();
  std::size_t apps = 0;
  for (auto _ : state) {
    auto polled = poll_once(*users);
    if (!polled) {
      state.SkipWithError(polled.error().text.c_str());
      return;
    }
    apps = polled->size();
    benchmark::DoNotOptimize(polled);
  }
  state.counters["cpu_ms_per_poll"] =
      (cpu_seconds() - cpu_before) * 1000.0 / static_cast<double>(state.iterations());
  state.counters["apps"] = static_cast<double>(apps);
}
BENCHMARK(BM_OnePoll)->Arg(0)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The detector thread for 30 s at one poll a second, one recorder on the microphone; its CPU scaled to an
// hour.
void BM_DetectorCpuPerHour(benchmark::State& state) {
  if (std::getenv("PULSE_SERVER") == nullptr) {
    state.SkipWithError("no sound server named in PULSE_SERVER (run it under scripts/audio-rig)");
    return;
  }
  const Recorders recorders(1);
  std::shared_ptr<quon_platform::MicrophoneUsers> users =
      quon_platform::pulse::make_microphone_users(quon_platform::audio::pulse::make_host());
  constexpr double kSeconds = 30;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    auto detector = quon_detect::mic::windows::WindowsMicDetector::start(
        [](quon_detect::mic::windows::MicEvent) {},
        {[users] { return poll_once(*users); }, quon_base::clock::steady(), {}});
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    detector->stop();
    state.counters["cpu_s_per_hour"] = (cpu_seconds() - cpu_before) * 3600.0 / kSeconds;
  }
}
BENCHMARK(BM_DetectorCpuPerHour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
