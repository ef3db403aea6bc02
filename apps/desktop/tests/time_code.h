// A time code for recordings on the audio rig: a tone begins at a moment read from the clock, and where it
// lands in the decoded recording places the recording's first frame on that clock. Also the decoding of a
// recording folder (its sealed pieces opened with the key wrapped in `localKey`, joined and decoded with
// opusdec) and the rig's own age, read from the daemon's pid file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "opus_check.h"
#include "quon_base/base64.h"
#include "quon_recorder/manifest.h"
#include "quon_seal/ids.h"
#include "quon_seal/keys.h"
#include "quon_test/child.h"
#include "support.h"

namespace time_code {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A 20 s tone of 440 Hz at half scale, 48 kHz mono, written to `wav` (by sox).
inline bool make_tone(const fs::path& wav) {
  return quon_test::run({"sox", "-n", "-r", "48000", "-c", "1", wav.string(), "synth", "20", "sine", "440",
                         "vol", "0.5"})
      .has_value();
}

// Silence played into each side at a device's pace, as a call plays it: into the microphone's feed, and
// into the speakers when both sides are recorded. Played until this is dropped.
struct Rooms {
  explicit Rooms(bool both) : mic(player("micfeed")) {
    if (both) system.emplace(player("speakers"));
  }
  static std::vector<std::string> player(const std::string& sink) {
    return {"pacat", "--playback", "--latency-msec=20", "-d", sink, "--raw", "/dev/zero"};
  }
  quon_test::Child mic;
  std::optional<quon_test::Child> system;
};

// The first sample of a channel louder than a quiet room: where the played tone begins.
inline std::optional<std::size_t> onset(const std::vector<float>& samples) {
  for (std::size_t at = 0; at < samples.size(); ++at) {
    if (std::abs(samples[at]) > 0.1f) return at;
  }
  return std::nullopt;
}

// A recording's channels decoded, with what its manifest says; empty channels when it could not be read.
struct Decoded {
  std::optional<quon_recorder::Manifest> manifest;
  std::vector<std::vector<float>> channels;
  std::string problem;  // why nothing decoded
};

// Opens the pieces of the recording in `dir` with the key unwrapped by `device_key`, joins them into one
// stream in `scratch` and decodes each of its `channels`.
inline Decoded decode(const fs::path& dir, const std::array<std::uint8_t, 32>& device_key, int channels,
                      const fs::path& scratch) {
  Decoded out;
  auto manifest = quon_recorder::Manifest::load(dir);
  if (!manifest) {
    out.problem = "manifest: " + manifest.error().text;
    return out;
  }
  out.manifest = *manifest;
  if (!manifest->local_key || !manifest->recording_id) {
    out.problem = "the manifest has no local key";
    return out;
  }
  auto wrapped = quon_base::base64::decode(*manifest->local_key);
  auto id = quon_seal::parse_id(*manifest->recording_id);
  if (!wrapped || !id) {
    out.problem = "the manifest's key or id does not parse";
    return out;
  }
  auto key = quon_seal::unwrap_local_key(*wrapped, quon_seal::SecretKey(device_key), *id);
  if (!key) {
    out.problem = "the local key does not unwrap";
    return out;
  }
  std::vector<std::uint8_t> joined;
  for (const auto& piece : manifest->pieces) {
    auto plain = opus_check::piece_plaintext(dir / piece.file, &*key);
    if (plain.empty()) {
      out.problem = piece.file + " does not open";
      return out;
    }
    joined.insert(joined.end(), plain.begin(), plain.end());
  }
  const fs::path stream = scratch / "joined.opus";
  opus_check::write_bytes(stream, joined);
  for (int channel = 0; channel < channels; ++channel) {
    out.channels.push_back(opus_check::decoded_channel(stream, channels, channel));
  }
  return out;
}

// When the rig's daemon started, from its pid file's time (scripts/audio-rig writes it as the daemon
// starts); nothing when there is no such file.
inline std::optional<Clock::time_point> rig_started() {
  const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
  if (runtime == nullptr) return std::nullopt;
  std::error_code failed;
  const auto written = fs::last_write_time(fs::path(runtime).parent_path() / "daemon.pid", failed);
  if (failed) return std::nullopt;
  const auto age = fs::file_time_type::clock::now() - written;
  return Clock::now() - std::chrono::duration_cast<Clock::duration>(age);
}

// One channel measured against the clock: the tone began at `played`; the recording's first frame was then
// captured `tone_at` samples earlier.
struct Placement {
  long long first_frame_ms = 0;  // after the start was asked
  long long decoded_ms = 0;
};

inline Placement place(const std::vector<float>& samples, std::size_t tone_at, Clock::time_point asked_start,
                       Clock::time_point played) {
  return Placement{ms_between(asked_start, played) - static_cast<long long>(tone_at / 48),
                   static_cast<long long>(samples.size() / 48)};
}

// Every channel of a recording whose tones began at `played`, checked: each holds its tone, its first
// frame lies within 150 ms after the start was asked (the player's own start-up makes it look earlier,
// never later), it decodes to `duration_ms` within one Opus frame, and the sides are in step (within
// 150 ms). Each channel is printed, `note` after its figures. Answers where the side that lands latest puts
// the recording's first frame, or nothing when a channel holds no tone.
inline std::optional<long long> check_channels(const std::string& name, const Decoded& decoded,
                                               long long duration_ms, Clock::time_point asked_start,
                                               Clock::time_point played, Clock::time_point rig_started,
                                               const std::string& note = "") {
  long long latest_first_frame_ms = std::numeric_limits<long long>::min();
  long long earliest_first_frame_ms = std::numeric_limits<long long>::max();
  for (std::size_t channel = 0; channel < decoded.channels.size(); ++channel) {
    const auto& samples = decoded.channels[channel];
    const auto tone_at = onset(samples);
    if (!tone_at) {
      ADD_FAILURE() << "channel " << channel << " holds no tone";
      return std::nullopt;
    }
    const auto placed = place(samples, *tone_at, asked_start, played);
    std::cout << name << " channel " << channel << ": first frame " << placed.first_frame_ms
              << " ms after the start was asked (rig " << ms_between(rig_started, asked_start)
              << " ms old) (durationMs " << duration_ms << ", decoded " << placed.decoded_ms << note << ")\n";
    EXPECT_NEAR(static_cast<double>(placed.decoded_ms), static_cast<double>(duration_ms), 20.0);
    EXPECT_LE(placed.first_frame_ms, 150) << "channel " << channel;
    latest_first_frame_ms = std::max(latest_first_frame_ms, placed.first_frame_ms);
    earliest_first_frame_ms = std::min(earliest_first_frame_ms, placed.first_frame_ms);
  }
  EXPECT_LE(latest_first_frame_ms - earliest_first_frame_ms, 150) << "the sides are not in step";
  return latest_first_frame_ms;
}

}  // namespace time_code
