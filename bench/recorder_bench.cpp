// The piece writer against the bare encoder: CPU seconds to turn two-channel capture messages into sealed
// pieces on disk, beside libopus encoding the same audio with the same settings (goal: within 1.2x), and
// how far the resident memory rises during the run (goal: flat, the same for 10 and 60 minutes).
#include <benchmark/benchmark.h>

#include <quon_recorder/piece_writer.h>
#include <quon_seal/ids.h>
#include <quon_seal/keys.h>

#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace {

// 4,800 frames are 100 ms at 48 kHz, so ten chunks make one second. The count must stay a multiple
// of 960, because the bare encoder cuts each chunk into whole frames of that size.
constexpr std::size_t kChunkFrames = 4'800;

// Ten seconds of speech-like audio per side, reused for every chunk so that the input costs no memory.
struct Audio {
  std::vector<quon_audio::Samples> mic;
  std::vector<quon_audio::Samples> system;
  Audio() {
    // The fixed seed gives the same noise on each run, so results stay comparable.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (int c = 0; c < 100; ++c) {
      auto m = std::make_shared<std::vector<float>>(kChunkFrames);
      auto s = std::make_shared<std::vector<float>>(kChunkFrames);
      for (std::size_t i = 0; i < kChunkFrames; ++i) {
        // Time runs on across chunks (chunk 1 starts at 0.1 s), so the tones don't jump at chunk
        // borders. Ten seconds hold whole cycles of 180, 3 and 440 Hz, so going from chunk 99 back
        // to 0 is smooth too.
        const float t = static_cast<float>(c * kChunkFrames + i) / 48'000.0f;
        (*m)[i] = 0.3f * std::sin(2 * 3.14159f * 180 * t) * std::sin(2 * 3.14159f * 3 * t) + noise(random);
        (*s)[i] = 0.2f * std::sin(2 * 3.14159f * 440 * t) + noise(random);
      }
      mic.push_back(m);
      system.push_back(s);
    }
  }
};

const Audio& audio() {
  static const Audio shared;
  return shared;
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:" is six characters long; stol skips the blanks after it and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void piece_writer_run(benchmark::State& state) {
  // Minutes to 100 ms chunks: 10 minutes give 6,000.
  const std::size_t chunks = static_cast<std::size_t>(state.range(0)) * 60 * 10;
  quon_recorder::SealParams seal;
  seal.recording_id = quon_seal::new_recording_id();
  seal.device_id = quon_seal::new_recording_id();
  seal.recording_key = *quon_seal::new_recording_key();
  long peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = std::filesystem::temp_directory_path() / ("quon-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto manifest = quon_recorder::Manifest::create(quon_recorder::Source::MicAndSystem, &seal, 0);
    (void)manifest.save(dir);
    // At most 64 chunks, 6.4 s of audio, wait in the queue, so a fast producer can't inflate the
    // memory being measured.
    auto [tx, rx] = quon_base::channel::bounded<quon_recorder::WriterMessage>(64);
    auto [reply_tx, reply_rx] = quon_base::channel::oneshot<quon_recorder::WriterOutcome>();
    (void)audio();  // the shared input is not the writer's memory
    const long start_kb = resident_kb();
    std::atomic<long> max_kb{start_kb};
    // The thread owns the sender, which goes when the thread ends. That is the only end of input
    // the writer gets: no stop message is sent.
    std::thread producer([&, tx = std::move(tx)] {
      for (std::size_t c = 0; c < chunks; ++c) {
        for (;;) {
          auto sent = tx.try_send(quon_recorder::SampleChunk{audio().mic[c % 100], audio().system[c % 100]});
          // A full queue means yield and retry the same chunk. A closed one ends the retries at
          // once for this and each later chunk, so the join below can't hang on a writer that quit
          // early.
          if (sent || sent.error() == quon_base::channel::SendError::Closed) break;
          std::this_thread::yield();
        }
      }
    });
    // The event callback is where memory is sampled: each event raises the maximum if the resident
    // size has grown.
    quon_recorder::PieceWriter writer{
        seal,
        dir,
        manifest,
        48'000,
        2,
        30 * 48'000,
        [&](quon_recorder::Event) { max_kb = std::max(max_kb.load(), resident_kb()); },
        std::move(rx),
        std::move(reply_tx)};
    state.ResumeTiming();
    // Runs on the benchmark's own thread, so the reported CPU time is the writer's and leaves out
    // the producer's.
    quon_recorder::piece_writer(std::move(writer));
    state.PauseTiming();
    producer.join();
    peak_growth = std::max(peak_growth, max_kb.load() - start_kb);
    // The writer has returned by now, so a check without waiting is enough; a missing outcome
    // counts as a failure too.
    auto outcome = reply_rx.try_receive();
    if (!outcome || outcome->error) state.SkipWithError("the writer failed");
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["audio_s"] = static_cast<double>(chunks) / 10;
  state.counters["rss_growth_kb"] = static_cast<double>(peak_growth);
}

void bare_encoder(benchmark::State& state) {
  const std::size_t chunks = static_cast<std::size_t>(state.range(0)) * 60 * 10;
  for (auto _ : state) {
    // The piece writer's settings: 48 kHz, two channels in one coupled stream, VOIP, 64 kb/s.
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(48'000, 2, OPUS_APPLICATION_VOIP, &error);
    if (encoder == nullptr || opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64'000)) != OPUS_OK) std::abort();
    std::vector<float> frame(2 * 960);
    std::vector<std::uint8_t> packet(4'000);
    std::size_t bytes = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
      const auto& mic = *audio().mic[c % 100];
      const auto& system = *audio().system[c % 100];
      // Five 20 ms frames per chunk.
      for (std::size_t f = 0; f < kChunkFrames; f += 960) {
        for (std::size_t i = 0; i < 960; ++i) {
          // Interleaved stereo: microphone at even indexes, system sound at odd ones.
          frame[2 * i] = mic[f + i];
          frame[2 * i + 1] = system[f + i];
        }
        // The length is 960 samples per channel, not the 1,920 floats in the buffer.
        const int length = opus_encode_float(encoder, frame.data(), 960, packet.data(),
                                             static_cast<opus_int32>(packet.size()));
        if (length < 0) std::abort();
        bytes += static_cast<std::size_t>(length);
      }
    }
    opus_encoder_destroy(encoder);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["audio_s"] = static_cast<double>(chunks) / 10;
}

}  // namespace

// Arguments: minutes of audio.
BENCHMARK(piece_writer_run)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);
// Compare with the 60-minute run of the piece writer.
BENCHMARK(bare_encoder)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);
