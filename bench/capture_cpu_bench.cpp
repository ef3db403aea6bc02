// The cost of a recorded minute, side by side on the audio rig: 60 s of microphone and system audio (speech
// played into both) through the whole path (capture, resampling, pairing, Opus encoding, sealing, writing
// pieces), next to two `parec | opusenc` pipes recording the same two sources for the same 60 s at the same
// total bit rate (64 kb/s). For each it reports the CPU seconds per recorded minute of the recording
// processes (ours: this whole process; the pipe's: its four processes) and of the sound server (from
// /proc/<pid>/stat of the rig's daemon), and their sum. The pipes run at the server's default latency. Aim:
// our total at most 0.8x the pipes', and the server's share of ours at most twice the pipes'.
// It needs the rig and its tools (espeak-ng, sox, paplay, parec, opusenc):
//   scripts/audio-rig run /tmp/quon-rig -- build/release/bench/quon_capture_cpu_bench
//
// One run (release build, 32-core Debian 12 container, other builds running; 200 ms fragments after a
// first one of 100 ms):
//   see bench/README.md.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include <benchmark/benchmark.h>

#include "quon_audio_actual/capture/stream.h"
#include "quon_audio_actual/sources.h"
#include "quon_base/clock.h"
#include "quon_base/runtime.h"
#include "quon_platform/pulse_audio.h"
#include "quon_recorder/manifest.h"
#include "quon_recorder/piece_writer.h"
#include "quon_seal/ids.h"
#include "quon_seal/keys.h"
#include "quon_test/rethrown.h"
#include "quon_test/thrown.h"

namespace {

using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

constexpr int kSeconds = 60;

double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double own_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

double children_cpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// The rig's daemon: its pid sits beside the runtime folder the client environment names.
std::optional<pid_t> server_pid() {
  const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
  if (runtime == nullptr) return std::nullopt;
  std::ifstream file(fs::path(runtime).parent_path() / "daemon.pid");
  pid_t pid = 0;
  if (!(file >> pid)) return std::nullopt;
  return pid;
}

// utime + stime of a process, in seconds.
double process_cpu(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A shell command in its own process group; `stop` ends the group and waits for the shell.
struct Shell {
  pid_t pid = -1;
  explicit Shell(const std::string& command) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  void stop() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    wait();
  }
  ~Shell() { stop(); }
};

// Speech played into the speakers and the microphone feed for as long as the benchmark runs.
struct Speech {
  fs::path dir = fs::temp_directory_path() / ("quon-capture-bench-" + std::to_string(getpid()));
  std::unique_ptr<Shell> players;
  Speech() {
    fs::create_directories(dir);
    const std::string words = dir / "words.wav";
    const std::string speech = dir / "speech.wav";
    const std::string make = "espeak-ng -w " + words +
                             " 'The meeting starts with the budget, then the plan for the next quarter and "
                             "who does what by Friday.' && sox " +
                             words + " -r 48000 " + speech + " repeat 12";
    if (std::system(make.c_str()) != 0) return;
    players = std::make_unique<Shell>("while :; do paplay -d speakers " + speech + "; done & " +
                                      "while :; do paplay -d micfeed " + speech + "; done & wait");
  }
  ~Speech() {
    players.reset();
    fs::remove_all(dir);
  }
  bool playing() const { return players != nullptr; }
};

struct Figures {
  double process = 0;
  double server = 0;
};

void report(benchmark::State& state, const Figures& figures) {
  const double per_minute = 60.0 / kSeconds;
  state.counters["process_s_per_min"] = figures.process * per_minute;
  state.counters["server_s_per_min"] = figures.server * per_minute;
  state.counters["total_s_per_min"] = (figures.process + figures.server) * per_minute;
}

// Forwards the capture's chunks to the writer until `deadline`.
asio::awaitable<std::size_t> forward_until(quon_audio::CaptureMessages& messages,
                                           quon_base::channel::Sender<quon_recorder::WriterMessage>& writer,
                                           quon_base::clock::Instant deadline) {
  std::size_t chunks = 0;
  auto clock = quon_base::clock::steady();
  // The capture delivers a chunk every 100 ms (gaps included), so looking at the clock after each message
  // ends the run on time without racing the wait against a timer, whose losing side would raise an
  // exception per chunk in this loop and hide the capture's own count.
  while (clock->now() < deadline) {
    std::optional<quon_audio::CaptureMessage> message = co_await messages.next();
    if (!message) co_return chunks;
    if (auto* chunk = std::get_if<quon_audio::Chunk>(&*message)) {
      quon_recorder::WriterMessage forwarded = quon_recorder::SampleChunk{chunk->mic, chunk->system};
      if (!co_await writer.send(std::move(forwarded))) co_return chunks;
      ++chunks;
    }
  }
  co_return chunks;
}

void BM_WholePath60s(benchmark::State& state) {
  const std::optional<pid_t> server = server_pid();
  if (std::getenv("PULSE_SERVER") == nullptr || !server) {
    state.SkipWithError("no rig daemon (run it under scripts/audio-rig)");
    return;
  }
  Speech speech;
  if (!speech.playing()) {
    state.SkipWithError("could not make the speech (espeak-ng, sox)");
    return;
  }
  std::shared_ptr<quon_platform::audio::Host> host = quon_platform::audio::pulse::make_host();
  quon_base::runtime::Runtime runtime(2, 2);
  quon_recorder::SealParams seal;
  seal.recording_id = quon_seal::new_recording_id();
  seal.device_id = quon_seal::new_recording_id();
  seal.recording_key = *quon_seal::new_recording_key();
  for (auto _ : state) {
    const fs::path dir = speech.dir / "recording";
    fs::create_directories(dir);
    auto manifest = quon_recorder::Manifest::create(quon_recorder::Source::MicAndSystem, &seal, 0);
    (void)manifest.save(dir);
    auto [tx, rx] = quon_base::channel::bounded<quon_recorder::WriterMessage>(64);
    auto [reply_tx, reply_rx] = quon_base::channel::oneshot<quon_recorder::WriterOutcome>();
    quon_recorder::PieceWriter writer{seal,
                                      dir,
                                      manifest,
                                      48'000,
                                      2,
                                      30 * 48'000,
                                      [](quon_recorder::Event) {},
                                      std::move(rx),
                                      std::move(reply_tx)};

    const double own_before = own_cpu();
    const double server_before = process_cpu(*server);
    // Thrown, and raised again from an exception_ptr (how Asio ends an awaited operation that failed).
    const auto raised = [] { return quon_test::thrown_exceptions() + quon_test::rethrown_exceptions(); };
    const std::uint64_t raised_before = raised();
    std::thread writing(
        [writer = std::move(writer)]() mutable { quon_recorder::piece_writer(std::move(writer)); });
    std::size_t chunks = 0;
    {
      auto handle = quon_audio_actual::capture::stream::start(
          runtime.executor(), quon_audio::CaptureConfig{}, quon_audio_actual::sources::mic_opener(host),
          quon_audio_actual::sources::speaker_opener(host));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
      chunks = quon_base::runtime::block_on(runtime.executor(), forward_until(handle.messages, tx, deadline));
    }
    tx = {};
    writing.join();
    const Figures figures{own_cpu() - own_before, process_cpu(*server) - server_before};
    auto outcome = reply_rx.try_receive();
    if (!outcome || outcome->error) state.SkipWithError("the writer failed");
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["exceptions_per_s"] = static_cast<double>(raised() - raised_before) / kSeconds;
    report(state, figures);
    fs::remove_all(dir);
  }
}

void BM_ParecOpusenc60s(benchmark::State& state) {
  const std::optional<pid_t> server = server_pid();
  if (std::getenv("PULSE_SERVER") == nullptr || !server) {
    state.SkipWithError("no rig daemon (run it under scripts/audio-rig)");
    return;
  }
  Speech speech;
  if (!speech.playing()) {
    state.SkipWithError("could not make the speech (espeak-ng, sox)");
    return;
  }
  for (auto _ : state) {
    // At the server's default latency, mono 48 kHz per source at half the bit rate each.
    auto pipe = [&](const std::string& source, const std::string& out) {
      return "(timeout -s INT " + std::to_string(kSeconds) + " parec -d " + source +
             " --format=s16le --rate=48000 --channels=1 | opusenc --quiet --raw "
             "--raw-rate 48000 --raw-chan 1 --bitrate 32 - " +
             (speech.dir / out).string() + ")";
    };
    const double children_before = children_cpu();
    const double server_before = process_cpu(*server);
    Shell pipes(pipe("virtmic", "mic.opus") + " & " + pipe("speakers.monitor", "system.opus") + " & wait");
    pipes.wait();
    const Figures figures{children_cpu() - children_before, process_cpu(*server) - server_before};
    report(state, figures);
  }
}

}  // namespace

BENCHMARK(BM_WholePath60s)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ParecOpusenc60s)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
