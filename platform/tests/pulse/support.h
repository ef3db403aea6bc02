// Helpers for the tests against the private PulseAudio daemon of scripts/audio-rig: pactl, WAV files, signal
// measures, waiting at the rig's pace and a daemon of a test's own.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quon_test/child.h"
#include "quon_test/eventually.h"

namespace quon_test {

inline std::filesystem::path temp_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("quon-pulse-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs a command to its end; its standard output, or nothing when it failed.
inline std::optional<std::string> run_once(const std::vector<std::string>& args) {
  static int counter = 0;
  const auto out = temp_dir() / ("out-" + std::to_string(++counter));
  Child child(args, out.string());
  const int status = child.wait();
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  if (status != 0) return std::nullopt;
  return text;
}

// Runs a command, trying again a few times: the daemon refuses connections for a moment while many test
// processes connect at once.
inline std::optional<std::string> run(const std::vector<std::string>& args) {
  for (int attempt = 1;; ++attempt) {
    auto out = run_once(args);
    if (out || attempt == 5) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
  }
}

// A name no other test process uses.
inline std::string unique_name(const std::string& stem) {
  static int counter = 0;
  return stem + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// A module loaded for one test, unloaded when the handle goes.
class Module {
 public:
  explicit Module(std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "load-module"});
    if (auto out = run(args)) index_ = std::stoi(*out);
  }
  ~Module() { unload(); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool loaded() const { return index_ >= 0; }
  bool unload() {
    if (index_ < 0) return true;
    const bool ok = run({"pactl", "unload-module", std::to_string(index_)}).has_value();
    index_ = -1;
    return ok;
  }

 private:
  int index_ = -1;
};

// The highest client index the server has handed out; it grows by one for every new connection, the
// listing's own included.
inline std::optional<long> newest_client() {
  auto listing = run({"pactl", "list", "clients", "short"});
  if (!listing) return std::nullopt;
  std::istringstream lines(*listing);
  std::optional<long> newest;
  std::string line;
  while (std::getline(lines, line)) {
    long index = 0;
    if (std::istringstream(line) >> index) newest = std::max(newest.value_or(index), index);
  }
  return newest;
}

// How many connections to the server `work` opened, from the client indexes handed out around it; nothing
// when the server could not be asked. Meaningful on a daemon no other process talks to (PrivateRig).
inline std::optional<long> connections_of(const std::function<void()>& work) {
  const auto before = newest_client();
  work();
  const auto after = newest_client();
  if (!before || !after) return std::nullopt;
  return *after - *before - 1;  // the second listing's own connection
}

// Writes a 32-bit float WAV file; `channel(c, t)` gives the sample of channel c at time t seconds.
inline void write_wav(const std::filesystem::path& path, std::uint16_t channels, std::uint32_t rate,
                      double seconds, const std::function<float(int, double)>& channel) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  const std::uint32_t data_bytes = frames * channels * 4;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(channels);
  u32(rate);
  u32(rate * channels * 4);
  u16(static_cast<std::uint16_t>(channels * 4));
  u16(32);
  out.write("data", 4);
  u32(data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const float sample = channel(c, static_cast<double>(i) / rate);
      out.write(reinterpret_cast<const char*>(&sample), 4);
    }
  }
}

inline float sine(double frequency, double t, float amplitude = 0.5f) {
  return amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * t));
}

inline double rms(const std::vector<float>& samples, std::size_t from, std::size_t count) {
  double sum = 0;
  for (std::size_t i = from; i < from + count && i < samples.size(); ++i) sum += samples[i] * samples[i];
  return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}

// `window` samples of a tone that began somewhere in the capture, wholly after its onset: the window that
// follows the first one (searched in steps of a quarter window) whose level shows the tone (RMS above 0.2).
// That first window may still straddle the onset, wherever the server began the capture; the next lies
// within the tone. Empty until those samples arrived.
inline std::vector<float> loud_window(const std::vector<float>& samples, std::size_t window) {
  for (std::size_t from = 0; from + window <= samples.size(); from += window / 4) {
    if (rms(samples, from, window) > 0.2) {
      const std::size_t steady = from + window;
      if (steady + window > samples.size()) return {};
      return {samples.begin() + static_cast<std::ptrdiff_t>(steady),
              samples.begin() + static_cast<std::ptrdiff_t>(steady + window)};
    }
  }
  return {};
}

// The signal's power at one frequency (Goertzel).
inline double power_at(const std::vector<float>& samples, double frequency, double rate) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

namespace rig {
// Waits as quon_test::eventually does, at the rig's pace: a look often starts a process or asks the daemon.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  return quon_test::eventually(done, deadline, std::chrono::milliseconds(100));
}
}  // namespace rig

// Samples gathered by a stream's callback, read by the test.
template <class T>
struct Gathered {
  std::mutex mutex;
  std::vector<T> samples;
  std::size_t callbacks = 0;

  void add(std::span<const T> block) {
    std::lock_guard lock(mutex);
    samples.insert(samples.end(), block.begin(), block.end());
    ++callbacks;
  }
  std::vector<T> copy() {
    std::lock_guard lock(mutex);
    return samples;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

// A daemon of the test's own (scripts/audio-rig in a folder of its own) that the test may kill and start
// again on the same socket, as a sound-server crash and restart would. While the rig lives this process
// talks to it: the PULSE_* variables point there and are put back afterwards.
class PrivateRig {
 public:
  PrivateRig() : dir_(temp_dir() / "rig") {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "run" / "native").string()).c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir_ / "run").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);
    started_ = start();
  }
  ~PrivateRig() {
    rig("stop");
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  PrivateRig(const PrivateRig&) = delete;
  PrivateRig& operator=(const PrivateRig&) = delete;

  bool started() const { return started_; }
  // Starts the daemon (again) and waits until it answers.
  bool start() { return rig("start"); }
  // Kills the daemon outright and waits until it is gone.
  bool kill_daemon() {
    std::ifstream in(dir_ / "daemon.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
    return rig::eventually([&] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string field, name, state;
      return !(stat >> field >> name >> state) || state == "Z" || state == "X";
    });
  }

 private:
  static constexpr const char* kVariables[] = {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH",
                                               "PULSE_CLIENTCONFIG"};

  bool rig(const char* command) {
    return run_once({std::string(QUON_SOURCE_DIR) + "/scripts/audio-rig", command, dir_.string()})
        .has_value();
  }

  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  bool started_ = false;
};

}  // namespace quon_test
