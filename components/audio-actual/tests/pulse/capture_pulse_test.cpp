// The joint capture over the microphone and loopback sources, against the private PulseAudio daemon of
// scripts/audio-rig: sinks "speakers" (the default) and "micfeed", source "virtmic" ("VirtualMic", the
// default) fed by micfeed. Each test has a daemon of its own: they rely on the speakers being silent but
// for what they play, and one of them unloads virtmic for a moment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "own_streams.h"
#include "quon_audio_actual/capture/stream.h"
#include "quon_audio_actual/sources.h"
#include "quon_base/runtime.h"
#include "quon_platform/pulse_audio.h"
#include "source_support.h"
#include "support.h"

namespace quon_audio_actual {
namespace {

using quon_audio::CaptureMessage;
using quon_audio::SourceKind;
using quon_test::Module;
using quon_test::rig::eventually;
using testing::Contains;
using testing::Not;

double rms_of(const quon_audio::Samples& samples) {
  if (!samples || samples->empty()) return 0;
  double sum = 0;
  for (float s : *samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples->size()));
}

// Reads a capture's messages on a thread of its own and keeps what the tests look at.
class Collector {
 public:
  struct ChunkInfo {
    std::chrono::steady_clock::time_point at;
    bool gap;
    double mic_rms;
    double system_rms;
  };

  explicit Collector(quon_audio::CaptureHandle handle)
      : handle_(std::move(handle)), thread_([this] { loop(); }) {}
  ~Collector() {
    stop_ = true;
    thread_.join();
  }

  std::vector<ChunkInfo> chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::size_t notice_count(const std::string& notice) {
    auto all = notices();
    return static_cast<std::size_t>(std::ranges::count(all, notice));
  }
  bool has_notice_starting(const std::string& prefix) {
    return std::ranges::any_of(notices(), [&](const std::string& n) { return n.starts_with(prefix); });
  }

 private:
  void loop() {
    while (!stop_) {
      std::optional<CaptureMessage> message = handle_.messages.try_next();
      if (!message) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::lock_guard lock(mutex_);
      if (auto* chunk = std::get_if<quon_audio::Chunk>(&*message)) {
        chunks_.push_back(
            {std::chrono::steady_clock::now(), chunk->gap, rms_of(chunk->mic), rms_of(chunk->system)});
      } else if (auto* ready = std::get_if<quon_audio::SourceReady>(&*message)) {
        notices_.push_back("ready " + std::string(quon_audio::debug_text(ready->source)) + " " +
                           ready->device.value_or("-"));
      } else if (auto* failed = std::get_if<quon_audio::SourceFailed>(&*message)) {
        notices_.push_back("failed " + std::string(quon_audio::debug_text(failed->source)) + " " +
                           failed->error.fmt());
      } else if (auto* fatal = std::get_if<quon_audio::Fatal>(&*message)) {
        notices_.push_back("fatal " + fatal->error.fmt());
      }
    }
  }

  quon_audio::CaptureHandle handle_;
  std::mutex mutex_;
  std::vector<ChunkInfo> chunks_;
  std::vector<std::string> notices_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class CaptureOnTheRig : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
  }
  void TearDown() override { std::filesystem::remove_all(quon_test::temp_dir()); }

  std::unique_ptr<Collector> joint_capture(std::optional<std::string> device = std::nullopt,
                                           capture::recovery::Environment environment = {}) {
    quon_audio::CaptureConfig config{.device = std::move(device)};
    return std::make_unique<Collector>(capture::stream::start(
        runtime.executor(), config, sources::mic_opener(host), sources::speaker_opener(host), environment));
  }

  std::filesystem::path speech() {
    const auto wav = quon_test::temp_dir() / "speech.wav";
    if (!std::filesystem::exists(wav)) {
      EXPECT_TRUE(
          quon_test::run({"espeak-ng", "-w", wav.string(), "This is a meeting about the quarterly numbers."})
              .has_value());
    }
    return wav;
  }

  std::shared_ptr<quon_platform::audio::Host> host = quon_platform::audio::pulse::make_host();
  quon_base::runtime::Runtime runtime{2, 2};
};

TEST_F(CaptureOnTheRig, AJointCaptureOfTenSecondsPairsChunksAndKeepsEachSideToItsOwnSound) {
  const auto wav = speech();
  // Another program keeps playing (silence) on the default sink, so the loopback never follows the
  // speech that feeds the microphone through the "micfeed" sink.
  quon_test::Child default_sink_in_use({"pacat", "-p", "-d", "speakers", "/dev/zero"});
  auto capture = joint_capture();
  ASSERT_TRUE(eventually([&] {
    return capture->notice_count("ready Mic VirtualMic") == 1 &&
           capture->notice_count("ready Speaker -") == 1;
  })) << testing::PrintToString(capture->notices());
  const auto start = std::chrono::steady_clock::now();

  // Speech into the microphone's feed, then (after a quiet moment) into the speakers.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto mic_from = std::chrono::steady_clock::now();
  ASSERT_EQ(quon_test::Child({"paplay", "-d", "micfeed", wav.string()}).wait(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto speakers_from = std::chrono::steady_clock::now();
  ASSERT_EQ(quon_test::Child({"paplay", "-d", "speakers", wav.string()}).wait(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto speakers_to = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(start + std::chrono::seconds(10));

  const auto chunks = capture->chunks();
  capture.reset();
  std::size_t in_ten_seconds = 0;
  double mic_phase_mic = 0, mic_phase_system = 0, speaker_phase_mic = 0, speaker_phase_system = 0;
  for (const auto& chunk : chunks) {
    EXPECT_FALSE(chunk.gap);
    if (chunk.at >= start && chunk.at < start + std::chrono::seconds(10)) ++in_ten_seconds;
    if (chunk.at >= mic_from && chunk.at < speakers_from) {
      mic_phase_mic = std::max(mic_phase_mic, chunk.mic_rms);
      mic_phase_system = std::max(mic_phase_system, chunk.system_rms);
    } else if (chunk.at >= speakers_from && chunk.at < speakers_to) {
      speaker_phase_mic = std::max(speaker_phase_mic, chunk.mic_rms);
      speaker_phase_system = std::max(speaker_phase_system, chunk.system_rms);
    }
  }
  // 100 ms chunks: about 100 in 10 s (the channel's buffering shifts a few across the edges).
  EXPECT_GE(in_ten_seconds, 80u);
  EXPECT_LE(in_ten_seconds, 120u);
  EXPECT_GT(mic_phase_mic, 0.02);
  EXPECT_LT(mic_phase_system, 0.001);
  EXPECT_GT(speaker_phase_system, 0.02);
  EXPECT_LT(speaker_phase_mic, 0.001);
}

// Reloads the rig's virtual microphone if a test left it unloaded.
struct VirtualMicGuard {
  bool unloaded = false;
  bool reload() {
    if (!unloaded) return true;
    auto index =
        quon_test::run({"pactl", "load-module", "module-remap-source", "source_name=virtmic",
                        "master=micfeed.monitor", "source_properties=device.description=VirtualMic"});
    unloaded = !index.has_value();
    return index && quon_test::run({"pactl", "set-default-source", "virtmic"}).has_value();
  }
  ~VirtualMicGuard() { reload(); }
};

std::optional<std::string> virtmic_module() {
  auto modules = quon_test::run({"pactl", "list", "short", "modules"});
  if (!modules) return std::nullopt;
  std::istringstream lines(*modules);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("module-remap-source") != std::string::npos &&
        line.find("source_name=virtmic") != std::string::npos) {
      return line.substr(0, line.find('\t'));
    }
  }
  return std::nullopt;
}

TEST_F(CaptureOnTheRig, UnloadingTheMicrophoneGivesAFailureAndReloadingItBringsItBack) {
  auto capture = joint_capture();
  ASSERT_TRUE(eventually([&] { return capture->notice_count("ready Mic VirtualMic") == 1; }));

  VirtualMicGuard guard;
  auto module = virtmic_module();
  ASSERT_TRUE(module.has_value());
  ASSERT_TRUE(quon_test::run({"pactl", "unload-module", *module}).has_value());
  guard.unloaded = true;
  ASSERT_TRUE(eventually([&] { return capture->has_notice_starting("failed Mic "); }))
      << testing::PrintToString(capture->notices());
  EXPECT_THAT(capture->notices(),
              Contains("failed Mic microphone capture initialization failed: audio stream ended"));

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(guard.reload());
  EXPECT_TRUE(eventually([&] { return capture->notice_count("ready Mic VirtualMic") == 2; }))
      << testing::PrintToString(capture->notices());
  // The system side went on throughout.
  EXPECT_EQ(capture->notice_count("ready Speaker -"), 1u);
  EXPECT_FALSE(capture->has_notice_starting("failed Speaker"));
}

// The sound server is killed for 35 s in the middle of a capture and started again on the same socket:
// both sources fail, run out of quick retries and wait; the device watch sees the server come back and
// both carry sound again. A tone played into the microphone's feed and one played on the speakers after
// the restart are both found in the capture.
TEST_F(CaptureOnTheRig, AfterAThirtyFiveSecondServerOutageBothSidesCarrySoundAgain) {
  quon_test::PrivateRig rig;
  ASSERT_TRUE(rig.started());
  const auto tone = quon_test::temp_dir() / "tone.wav";
  quon_test::write_wav(tone, 2, 48'000, 2.0, [](int, double t) { return quon_test::sine(440.0, t); });

  auto capture = joint_capture(std::nullopt, {.watch_devices = sources::device_watcher(host)});
  ASSERT_TRUE(eventually([&] {
    return capture->notice_count("ready Mic VirtualMic") == 1 &&
           capture->notice_count("ready Speaker -") == 1;
  })) << testing::PrintToString(capture->notices());

  ASSERT_TRUE(rig.kill_daemon());
  std::this_thread::sleep_for(std::chrono::seconds(35));
  // Both sources gave up their quick retries long ago: each shows as failed and waits.
  const auto during = capture->notices();
  EXPECT_TRUE(capture->has_notice_starting("failed Mic ")) << testing::PrintToString(during);
  EXPECT_TRUE(capture->has_notice_starting("failed Speaker ")) << testing::PrintToString(during);
  EXPECT_EQ(during.back().rfind("failed ", 0), 0u) << testing::PrintToString(during);

  ASSERT_TRUE(rig.start());
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    return capture->notice_count("ready Mic VirtualMic") == 2 &&
           capture->notice_count("ready Speaker -") == 2;
  })) << testing::PrintToString(capture->notices());
  const auto back = std::chrono::steady_clock::now();
  std::cout << "both sides ready "
            << std::chrono::duration_cast<std::chrono::milliseconds>(back - restarted).count()
            << " ms after the server was started again\n";

  ASSERT_EQ(quon_test::Child({"paplay", "-d", "micfeed", tone.string()}).wait(), 0);
  ASSERT_EQ(quon_test::Child({"paplay", "-d", "speakers", tone.string()}).wait(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  double mic_after = 0, system_after = 0;
  bool gap_during_outage = false;
  for (const auto& chunk : capture->chunks()) {
    if (chunk.at < restarted) gap_during_outage = gap_during_outage || chunk.gap;
    if (chunk.at < back) continue;
    mic_after = std::max(mic_after, chunk.mic_rms);
    system_after = std::max(system_after, chunk.system_rms);
  }
  EXPECT_TRUE(gap_during_outage);  // time stayed whole while nothing delivered
  EXPECT_GT(mic_after, 0.1);
  EXPECT_GT(system_after, 0.1);
  EXPECT_FALSE(capture->has_notice_starting("fatal"));
}

}  // namespace
}  // namespace quon_audio_actual
