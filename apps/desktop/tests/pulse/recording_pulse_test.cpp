// Recordings of real audio, wired as the program wires them, against the private PulseAudio daemon of
// scripts/audio-rig: sinks "speakers" (the default) and "micfeed", source "virtmic" ("VirtualMic", the
// default input) fed by micfeed. Speech made with espeak-ng is played into micfeed (the microphone) and
// into the speakers (the system audio); the sealed pieces are opened, joined and decoded with opusdec, and
// each channel is searched for the speech's loudness envelope.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "opus_check.h"
#include "quon_base/base64.h"
#include "quon_desktop_lib/device.h"
#include "quon_desktop_lib/recording.h"
#include "quon_recorder/manifest.h"
#include "quon_seal/ids.h"
#include "quon_seal/keys.h"
#include "support.h"
#include "time_code.h"
#include "wired_program.h"

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using quon_platform::Json;
using ::testing::HasSubstr;

constexpr std::size_t kWindow = 480;  // 10 ms at 48 kHz

// Loudness per 10 ms window.
std::vector<double> envelope(const std::vector<float>& samples) {
  std::vector<double> out;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    out.push_back(quon_test::rms(samples, at, kWindow));
  }
  return out;
}

double mean(const std::vector<double>& values, std::size_t from, std::size_t count) {
  double sum = 0;
  for (std::size_t i = from; i < from + count && i < values.size(); ++i) sum += values[i];
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

// Where the speech's envelope fits the channel's best: the window it starts at and the correlation there.
struct Match {
  std::size_t at = 0;
  double correlation = -1;
};

Match find_speech(const std::vector<double>& channel, const std::vector<double>& speech) {
  const std::size_t n = speech.size();
  Match best;
  if (n == 0 || channel.size() < n) return best;
  const double speech_mean = mean(speech, 0, n);
  double speech_var = 0;
  for (double s : speech) speech_var += (s - speech_mean) * (s - speech_mean);
  for (std::size_t lag = 0; lag + n <= channel.size(); ++lag) {
    const double channel_mean = mean(channel, lag, n);
    double cross = 0, channel_var = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double c = channel[lag + i] - channel_mean;
      cross += c * (speech[i] - speech_mean);
      channel_var += c * c;
    }
    if (channel_var <= 0 || speech_var <= 0) continue;
    const double r = cross / std::sqrt(channel_var * speech_var);
    if (r > best.correlation) best = {lag, r};
  }
  return best;
}

class RecordingOnTheRig : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
    speech_wav_ = quon_test::temp_dir() / "speech.wav";
    ASSERT_TRUE(quon_test::run(
        {"espeak-ng", "-w", speech_wav_.string(), "This is a meeting about the quarterly numbers."}));
    const fs::path raw = quon_test::temp_dir() / "speech.raw";
    ASSERT_TRUE(quon_test::run({"sox", speech_wav_.string(), "-t", "raw", "-r", "48000", "-e",
                                "floating-point", "-b", "32", "-c", "1", raw.string()}));
    std::vector<std::uint8_t> bytes = opus_check::read_bytes(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    speech_ = envelope(samples);
  }
  void TearDown() override { fs::remove_all(quon_test::temp_dir()); }

  void play(const std::string& sink) {
    ASSERT_EQ(quon_test::Child({"paplay", "-d", sink, speech_wav_.string()}).wait(), 0) << sink;
  }

  // Opens the recording's sealed pieces with the key unwrapped from `localKey`, joins them into one
  // stream that opusinfo must accept, and decodes each channel.
  std::vector<std::vector<float>> decode(wired_program::Program& program, const fs::path& dir, int channels) {
    auto manifest = quon_recorder::Manifest::load(dir);
    EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().text);
    if (!manifest) return {};
    EXPECT_TRUE(manifest->finished_at_ms.has_value());
    auto identity = device::identity(program.shell());
    EXPECT_TRUE(identity);
    auto wrapped = quon_base::base64::decode(*manifest->local_key);
    auto key = quon_seal::unwrap_local_key(*wrapped, quon_seal::SecretKey((*identity)->key),
                                           *quon_seal::parse_id(*manifest->recording_id));
    EXPECT_TRUE(key);
    if (!key) return {};
    std::vector<std::uint8_t> joined;
    for (const auto& piece : manifest->pieces) {
      auto plain = opus_check::piece_plaintext(dir / piece.file, &*key);
      EXPECT_FALSE(plain.empty()) << piece.file;
      joined.insert(joined.end(), plain.begin(), plain.end());
    }
    const fs::path stream = program.folder() / "joined.opus";
    opus_check::write_bytes(stream, joined);
    auto info = opus_check::run("opusinfo '" + stream.string() + "'");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_THAT(info.output, HasSubstr("quon-recorder (libopus 1.3.1)"));
    std::vector<std::vector<float>> out;
    for (int channel = 0; channel < channels; ++channel) {
      out.push_back(opus_check::decoded_channel(stream, channels, channel));
    }
    return out;
  }

  fs::path speech_wav_;
  std::vector<double> speech_;
};

std::size_t ready_channels(wired_program::Program& program) {
  std::size_t ready = 0;
  for (const auto& event : program.events_named("recorder:status")) {
    if (event.payload.value("kind", "") == "channelReady") ++ready;
  }
  return ready;
}

// A "mic_and_system" recording of a little more than one piece: speech into the microphone in the first
// piece, into the speakers in the second. Each channel carries its own speech and not the other's.
TEST_F(RecordingOnTheRig, MicAndSystemRecordsTheSpeechOfBothSidesIntoSealedPieces) {
  wired_program::Program program;
  // Another program plays (silence) on the speakers throughout, as a meeting application would, so the
  // system side stays on the default output while the microphone's feed plays.
  quon_test::Child meeting_app({"pacat", "--playback", "-d", "speakers", "--raw", "/dev/zero"});

  auto started =
      quon_base::runtime::block_on(program.runtime().executor(),
                                   recording::start(program.shell(), recording::Source::MicAndSystem,
                                                    std::nullopt, std::nullopt, recording::Origin::manual()));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->channels, 2);
  ASSERT_TRUE(quon_test::rig::eventually([&] { return ready_channels(program) >= 2; }));

  play("micfeed");
  ASSERT_TRUE(quon_test::rig::eventually([&] { return !program.events_named("recorder:piece").empty(); },
                                         std::chrono::seconds(60)));
  play("speakers");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the capture's buffers drain

  auto stopped = quon_base::runtime::block_on(program.runtime().executor(),
                                              recording::stop(program.shell(), std::nullopt));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->error, std::nullopt);
  ASSERT_EQ(stopped->pieces.size(), 2u);

  const auto channels = decode(program, started->dir, 2);
  ASSERT_EQ(channels.size(), 2u);
  const auto mic = envelope(channels[0]);
  const auto system = envelope(channels[1]);
  const Match on_mic = find_speech(mic, speech_);
  const Match on_system = find_speech(system, speech_);
  std::cout << "speech found: microphone r=" << on_mic.correlation << " at window " << on_mic.at
            << ", system r=" << on_system.correlation << " at window " << on_system.at << "\n";
  EXPECT_GT(on_mic.correlation, 0.8);
  EXPECT_GT(on_system.correlation, 0.8);
  // Played one after the other into separate devices: the microphone's speech comes first, and neither
  // side hears the other's.
  EXPECT_LT(on_mic.at, on_system.at);
  EXPECT_LT(mean(system, on_mic.at, speech_.size()), 0.1 * mean(mic, on_mic.at, speech_.size()));
  EXPECT_LT(mean(mic, on_system.at, speech_.size()), 0.1 * mean(system, on_system.at, speech_.size()));
}

// The pages' road: the dispatcher's recording commands record the microphone, and the listing shows the
// rig's input.
TEST_F(RecordingOnTheRig, TheRecordingCommandsRecordTheMicrophoneAndAnswerAsThePagesExpect) {
  wired_program::Program program;
  EXPECT_EQ(program.answer_json(program.call("list_input_devices")),
            Json::parse(R"({"devices":["VirtualMic"],"default":"VirtualMic"})"));

  EXPECT_EQ(program.answer_json(program.call("pause_recording", Json{{"paused", true}})),
            Json("Not recording."));
  EXPECT_TRUE(program.events_named("recorder:paused").empty());

  const Json started = program.answer_json(program.call("start_recording", Json{{"source", "mic"}}));
  ASSERT_TRUE(started.is_object()) << started;
  EXPECT_EQ(started["source"], "mic");
  EXPECT_EQ(started["channels"], 1);
  EXPECT_EQ(started["paused"], false);
  EXPECT_EQ(program.answer_json(program.call("recording_status")), started);
  ASSERT_TRUE(quon_test::rig::eventually([&] { return !program.events_named("recorder:level").empty(); }));

  play("micfeed");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the capture's buffers drain
  const Json paused = program.answer_json(program.call("pause_recording", Json{{"paused", true}}));
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["recordingId"], started["recordingId"]);
  EXPECT_EQ(program.answer_json(program.call("pause_recording", Json{{"paused", false}}))["paused"], false);
  const auto pauses = program.events_named("recorder:paused");
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[0].payload, Json(true));
  EXPECT_EQ(pauses[1].payload, Json(false));
  EXPECT_FALSE(pauses[0].label.has_value());  // to every window

  const Json stopped = program.answer_json(program.call("stop_recording"));
  ASSERT_TRUE(stopped.is_object()) << stopped;
  EXPECT_EQ(stopped["dir"], started["dir"]);
  EXPECT_EQ(stopped["source"], "mic");
  EXPECT_EQ(stopped["error"], nullptr);
  ASSERT_EQ(stopped["pieces"].size(), 1u);
  EXPECT_GT(stopped["micPeak"].get<double>(), 0.0);
  EXPECT_EQ(program.answer_json(program.call("stop_recording")), Json("Not recording."));
  EXPECT_EQ(program.answer_json(program.call("pause_recording", Json{{"paused", true}})),
            Json("Not recording."));
  EXPECT_EQ(program.events_named("recorder:paused").size(), 2u);

  const auto channels = decode(program, started["dir"].get<std::string>(), 1);
  ASSERT_EQ(channels.size(), 1u);
  const Match on_mic = find_speech(envelope(channels[0]), speech_);
  std::cout << "speech found: microphone r=" << on_mic.correlation << "\n";
  EXPECT_GT(on_mic.correlation, 0.8);
}

// How much of the time between the start's answer and the stop's request the recording holds, when the
// first level arrives and how far the levels lag the clock: printed for the record (the loss at a stop).
// Checked: never longer than the time it ran, and `durationMs` is what decodes.
TEST_F(RecordingOnTheRig, TheRecordingNeverHoldsMoreThanItRanAndDecodesToItsDuration) {
  wired_program::Program program;
  const fs::path noise_wav = program.folder() / "noise.wav";
  ASSERT_TRUE(quon_test::run({"sox", "-n", "-r", "48000", "-c", "1", noise_wav.string(), "synth", "30",
                              "whitenoise", "vol", "0.3"}));
  // The feed plays at a device's pace (100 ms), and the rig's idle null sink, which renders two seconds
  // ahead until someone asks for less, has handed out its first block before the recording starts: what
  // is measured is then the capture's own delay, not the rig's start-up.
  quon_test::Child noise({"paplay", "--latency-msec=100", "-d", "micfeed", noise_wav.string()});
  ASSERT_TRUE(quon_test::run(
      {"sh", "-c", "timeout 10 parec --latency-msec=100 -d virtmic --raw | head -c 96000 >/dev/null"}));
  const Json started = program.answer_json(program.call("start_recording", Json{{"source", "mic"}}));
  ASSERT_TRUE(started.is_object()) << started;
  const auto answered = std::chrono::steady_clock::now();
  // Where the time goes: when the first level arrives, and how far the levels lag behind the clock.
  std::optional<long long> first_level_ms;
  long long elapsed_at_stop = 0;
  while (std::chrono::steady_clock::now() < answered + std::chrono::seconds(6)) {
    const auto levels = program.events_named("recorder:level");
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered)
            .count();
    if (!levels.empty() && !first_level_ms) first_level_ms = now_ms;
    if (!levels.empty()) elapsed_at_stop = levels.back().payload["elapsedMs"].get<long long>();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto asked = std::chrono::steady_clock::now();
  std::cout << "first level after " << first_level_ms.value_or(-1)
            << " ms; levels at the stop: " << elapsed_at_stop << " ms\n";
  const Json stopped = program.answer_json(program.call("stop_recording"));
  ASSERT_TRUE(stopped.is_object()) << stopped;
  const auto ran_ms = std::chrono::duration_cast<std::chrono::milliseconds>(asked - answered).count();
  const auto duration_ms = stopped["durationMs"].get<long long>();
  const auto channels = decode(program, started["dir"].get<std::string>(), 1);
  ASSERT_EQ(channels.size(), 1u);
  const auto decoded_ms = static_cast<long long>(channels[0].size() / 48);
  std::cout << "ran " << ran_ms << " ms, durationMs " << duration_ms << ", decoded " << decoded_ms
            << " ms: lost at the stop " << ran_ms - duration_ms << " ms\n";
  EXPECT_LE(duration_ms, ran_ms + 200);
  EXPECT_NEAR(static_cast<double>(decoded_ms), static_cast<double>(duration_ms), 40.0);
}

}  // namespace
}  // namespace quon_desktop_lib

namespace quon_desktop_lib {
namespace {

// A time code: a tone begins at a moment taken on the clock, a second into a recording started and stopped
// from the dispatcher, on a rig whose feeds play silence at a device's pace. Where the tone lands places
// the recording's first frame on the clock, so its distance to the moment the start was asked is the loss
// at the start, and the distance from its last frame to the moment the stop was asked the loss at the
// stop. Checked: `durationMs` is what decodes within one Opus frame, the microphone alone loses no more
// than 150 ms at the start and 20 ms at the stop, and with both sides each side ends within 20 ms of the
// stop's moment (neither short of it nor past it) and the two tones, played at the same moment, land side
// by side; the losses are printed.
class TimeCodedRecording : public RecordingOnTheRig, public testing::WithParamInterface<std::string> {};

TEST_P(TimeCodedRecording, TheToneLandsWhereTheClockSaysAndDurationMsIsWhatDecodes) {
  const std::string source = GetParam();
  const bool both = source == "mic_and_system";
  wired_program::Program program;
  const fs::path tone_wav = program.folder() / "tone.wav";
  ASSERT_TRUE(time_code::make_tone(tone_wav));
  // Silence at a device's pace into each side; the rig's idle null sinks render two seconds ahead until a
  // stream asks for less, so the test waits until the microphone delivers before it starts.
  const time_code::Rooms rooms(both);
  ASSERT_TRUE(quon_test::run(
      {"sh", "-c", "timeout 10 parec --latency-msec=20 -d virtmic --raw | head -c 96000 >/dev/null"}));

  const auto asked_start = std::chrono::steady_clock::now();
  const Json started = program.answer_json(program.call("start_recording", Json{{"source", source}}));
  ASSERT_TRUE(started.is_object()) << started;
  ASSERT_TRUE(quon_test::rig::eventually([&] { return !program.events_named("recorder:level").empty(); }));
  std::this_thread::sleep_until(asked_start + std::chrono::seconds(1));
  const auto played = std::chrono::steady_clock::now();
  quon_test::Child mic_tone({"paplay", "--latency-msec=20", "-d", "micfeed", tone_wav.string()});
  std::optional<quon_test::Child> system_tone;
  if (both) {
    system_tone.emplace(
        std::vector<std::string>{"paplay", "--latency-msec=20", "-d", "speakers", tone_wav.string()});
  }
  std::this_thread::sleep_until(asked_start + std::chrono::seconds(4));
  const auto asked_stop = std::chrono::steady_clock::now();
  const Json stopped = program.answer_json(program.call("stop_recording"));
  ASSERT_TRUE(stopped.is_object()) << stopped;

  const int channel_count = both ? 2 : 1;
  const auto channels = decode(program, started["dir"].get<std::string>(), channel_count);
  ASSERT_EQ(channels.size(), static_cast<std::size_t>(channel_count));
  const auto duration_ms = stopped["durationMs"].get<long long>();
  std::vector<long long> tone_ms;
  for (int channel = 0; channel < channel_count; ++channel) {
    const auto& samples = channels[static_cast<std::size_t>(channel)];
    const auto decoded_ms = static_cast<long long>(samples.size() / 48);
    EXPECT_NEAR(static_cast<double>(decoded_ms), static_cast<double>(duration_ms), 20.0);
    const auto tone_at = time_code::onset(samples);
    ASSERT_TRUE(tone_at.has_value()) << "channel " << channel << " holds no tone";
    tone_ms.push_back(static_cast<long long>(*tone_at / 48));
    // The tone began (on the clock) at `played`, give or take the player's 20 ms: the recording's first
    // frame was then captured that much earlier.
    const long long first_frame_ms =
        time_code::ms_between(asked_start, played) - static_cast<long long>(*tone_at / 48);
    const long long lost_at_stop_ms =
        time_code::ms_between(asked_start, asked_stop) - (first_frame_ms + decoded_ms);
    std::cout << source << " channel " << channel << ": first frame " << first_frame_ms
              << " ms after the start was asked, the last " << lost_at_stop_ms
              << " ms before the stop was asked (durationMs " << duration_ms << ", decoded " << decoded_ms
              << ")\n";
    // The player's own start-up (a process, a stream) moves the split between the two losses, never
    // their sum: the microphone alone, which finishes at a stop, loses no more than the start's 150 ms
    // and the stop's 20 ms together.
    if (!both) {
      EXPECT_LE(first_frame_ms + lost_at_stop_ms, 170);
    } else {
      // The stop's moment is the same for both sides, and each is cut at its own frame of it, within 20 ms.
      // The time code itself is good to the player's 20 ms (its start-up, later on a busy machine, makes
      // the first frame seem earlier and so the end seem short, never long): a loss is measured to within
      // that much more, a run past the stop to within 20 ms.
      EXPECT_LE(lost_at_stop_ms, 20 + 20) << "channel " << channel << " lost the end";
      EXPECT_GE(lost_at_stop_ms, -20) << "channel " << channel << " ran past the stop";
    }
  }
  // Both tones began at the same moment: the sides are side by side, not a chunk (100 ms) apart. Each
  // tone has a player of its own, whose start-ups differ by up to a few tens of milliseconds.
  if (both) {
    EXPECT_NEAR(static_cast<double>(tone_ms[0]), static_cast<double>(tone_ms[1]), 40.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, TimeCodedRecording, testing::Values("mic", "mic_and_system"));

}  // namespace
}  // namespace quon_desktop_lib
