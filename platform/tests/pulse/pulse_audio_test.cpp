// The PulseAudio device layer against the private daemon of scripts/audio-rig (sinks "speakers" and
// "micfeed", source "virtmic" fed by micfeed). Whatever a test plays or removes lives on devices it loaded
// for itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include "quon_platform/pulse_audio.h"
#include "support.h"

namespace quon_platform::audio {
namespace {

using quon_test::Gathered;
using quon_test::Module;
using quon_test::rig::eventually;
using testing::Contains;
using testing::Not;

class PulseAudio : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
  }
  void TearDown() override { std::filesystem::remove_all(quon_test::temp_dir()); }

  std::optional<InputDevice> input_named(const std::string& name) {
    auto devices = host->input_devices();
    if (!devices) return std::nullopt;
    for (auto& device : *devices) {
      if (device.name && *device.name == name) return device;
    }
    return std::nullopt;
  }

  std::optional<OutputDevice> output_with_id(const std::string& id) {
    auto devices = host->output_devices();
    if (!devices) return std::nullopt;
    for (auto& device : *devices) {
      if (device.id && *device.id == id) return device;
    }
    return std::nullopt;
  }

  std::unique_ptr<Host> host = pulse::make_host();
};

TEST_F(PulseAudio, InputDevicesNameTheVirtualMicrophoneAndTheDefaultAndLeaveMonitorsOut) {
  auto devices = host->input_devices();
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(input_named("VirtualMic").has_value());
  for (const auto& device : *devices) {
    ASSERT_TRUE(device.id.has_value() && device.id->has_value());
    EXPECT_FALSE(device.id->value().ends_with(".monitor")) << device.id->value();
  }
  auto fallback = host->default_input_device();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->id.value(), std::optional<std::string>("virtmic"));
}

TEST_F(PulseAudio, OutputDevicesAndTheDefault) {
  auto speakers = output_with_id("speakers");
  ASSERT_TRUE(speakers.has_value());
  ASSERT_TRUE(speakers->description.has_value());
  EXPECT_EQ(speakers->description->name, "Speakers");
  EXPECT_TRUE(output_with_id("micfeed").has_value());
  auto fallback = host->default_output_device();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->id.value(), "speakers");
}

TEST_F(PulseAudio, AListedNameOpensThatDevice) {
  auto device = input_named("VirtualMic");
  ASSERT_TRUE(device.has_value());
  auto config = host->default_input_config(*device);
  ASSERT_TRUE(config.has_value()) << error_text(config.error());
  // The source's own format (the rig's daemon runs its devices at signed 16-bit), so the server
  // converts nothing.
  EXPECT_EQ(config->format, SampleFormat::I16);
  EXPECT_EQ(config->channels, 2);
  EXPECT_GT(config->sample_rate, 0u);

  std::atomic<std::size_t> gathered = 0;
  std::atomic<bool> misshaped = false;
  auto stream = host->build_input_stream(
      *device, config->channels, config->sample_rate, config->format,
      [&](const InputBlock& block, CapturedAt) {
        auto samples = std::get<std::span<const std::int16_t>>(block);
        if (samples.size() % 2 != 0) misshaped = true;
        gathered += samples.size() / 2;
      },
      [](const Error&) {});
  ASSERT_TRUE(stream.has_value()) << error_text(stream.error());
  ASSERT_TRUE((*stream)->play().has_value());
  EXPECT_TRUE(eventually([&] { return gathered >= config->sample_rate / 10; }));
  EXPECT_FALSE(misshaped);
}

TEST_F(PulseAudio, WhatIsPlayedIntoTheFeedArrivesThroughTheVirtualMicrophone) {
  const auto wav = quon_test::temp_dir() / "feed.wav";
  quon_test::write_wav(wav, 1, 44100, 30, [](int, double t) { return quon_test::sine(1000, t); });
  auto device = input_named("VirtualMic");
  ASSERT_TRUE(device.has_value());
  auto config = host->default_input_config(*device).value();

  Gathered<float> gathered;
  auto stream = host->build_input_stream(
      *device, 1, config.sample_rate, SampleFormat::F32,
      [&](const InputBlock& block, CapturedAt) { gathered.add(std::get<std::span<const float>>(block)); },
      {});
  ASSERT_TRUE(stream.has_value()) << error_text(stream.error());
  ASSERT_TRUE((*stream)->play().has_value());
  quon_test::Child player({"paplay", "-d", "micfeed", wav.string()});

  // Wait for half a second of the tone, wherever in the capture it starts.
  const std::size_t window = config.sample_rate / 2;
  std::vector<float> tone;
  ASSERT_TRUE(eventually([&] {
    player.keep_running();
    tone = quon_test::loud_window(gathered.copy(), window);
    return !tone.empty();
  }));
  const double rate = config.sample_rate;
  EXPECT_GT(quon_test::power_at(tone, 1000, rate), 100 * quon_test::power_at(tone, 600, rate));
}

// The latency the server has set a source to for its recorders, in microseconds ("configured" in its
// listing), or none when the source is not listed.
std::optional<long> configured_latency(const std::string& source) {
  const auto listing = quon_test::run({"pactl", "list", "sources"});
  if (!listing) return std::nullopt;
  std::istringstream lines(*listing);
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Name: ") != std::string::npos) found = line.ends_with("Name: " + source);
    const auto at = line.find("configured ");
    if (found && at != std::string::npos) return std::stol(line.substr(at + 11));
  }
  return std::nullopt;
}

// A record stream asks for 100 ms fragments until its first one has come, then for 200 ms; a microphone
// told to hurry (a stop that waits for the last of its audio) asks for 20 ms. Seen as the latency
// the server gives the sources, on a sink and a microphone of the test's own that nothing else records.
TEST_F(PulseAudio, RecordStreamsAskForLongerFragmentsOnceTheyRunAndAMicrophoneForShortOnesWhenHurried) {
  const std::string sink = quon_test::unique_name("fragsink");
  const std::string mic = quon_test::unique_name("fragmic");
  Module sink_module({"module-null-sink", "sink_name=" + sink, "sink_properties=device.description=" + sink});
  Module mic_module({"module-remap-source", "source_name=" + mic, "master=" + sink + ".monitor",
                     "source_properties=device.description=" + mic});
  ASSERT_TRUE(sink_module.loaded() && mic_module.loaded());
  auto device = input_named(mic);
  ASSERT_TRUE(device.has_value());
  const auto config = host->default_input_config(*device).value();
  std::atomic<std::size_t> blocks{0};
  auto stream = host->build_input_stream(*device, config.channels, config.sample_rate, config.format,
                                         [&](const InputBlock&, CapturedAt) { blocks.fetch_add(1); }, {});
  ASSERT_TRUE(stream.has_value()) << error_text(stream.error());
  ASSERT_TRUE((*stream)->play().has_value());
  const auto near = [](const std::string& source, long usec) {
    return [source, usec] {
      const auto latency = configured_latency(source);
      return latency && *latency > usec - 30'000 && *latency < usec + 30'000;
    };
  };
  ASSERT_TRUE(eventually([&] { return blocks.load() > 0; }));
  EXPECT_TRUE(eventually(near(mic, 200'000))) << configured_latency(mic).value_or(-1);
  (*stream)->hurry();
  EXPECT_TRUE(eventually(near(mic, 20'000))) << configured_latency(mic).value_or(-1);
  (*stream)->close();

  auto output = output_with_id(sink);
  ASSERT_TRUE(output.has_value());
  std::atomic<std::size_t> fragments{0};
  auto loopback = host->build_loopback_stream(
      *output, 0, [&](std::span<const float>, CapturedAt) { fragments.fetch_add(1); }, {});
  ASSERT_TRUE(loopback.has_value()) << error_text(loopback.error());
  ASSERT_TRUE((*loopback)->play().has_value());
  ASSERT_TRUE(eventually([&] { return fragments.load() > 0; }));
  EXPECT_TRUE(eventually(near(sink + ".monitor", 200'000)))
      << configured_latency(sink + ".monitor").value_or(-1);
}

TEST_F(PulseAudio, APipeSourceDeliversTheExactSamplesWritten) {
  const auto fifo = quon_test::temp_dir() / "pipe";
  const std::string name = quon_test::unique_name("pipemic");
  Module pipe({"module-pipe-source", "source_name=" + name, "file=" + fifo.string(), "format=s16le",
               "rate=48000", "channels=1", "source_properties=device.description=" + name});
  ASSERT_TRUE(pipe.loaded());
  auto device = input_named(name);
  ASSERT_TRUE(device.has_value());

  Gathered<std::int16_t> gathered;
  auto stream = host->build_input_stream(*device, 1, 48000, SampleFormat::I16,
                                         [&](const InputBlock& block, CapturedAt) {
                                           gathered.add(std::get<std::span<const std::int16_t>>(block));
                                         },
                                         {});
  ASSERT_TRUE(stream.has_value()) << error_text(stream.error());
  ASSERT_TRUE((*stream)->play().has_value());

  std::vector<std::int16_t> pattern(48000);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<std::int16_t>((i * 7919) % 30000 + 1);  // never 0: a hole would show
  }
  // A server may read the pipe only in whole blocks of its own size (PipeWire's are 1024 samples) and hold
  // back a last partial one: a tail after the pattern makes every sample of the pattern part of a whole
  // block. What the stream promises is that the samples the source gives arrive exactly and in order.
  std::vector<std::int16_t> written = pattern;
  written.resize(pattern.size() + 8192, -1);
  {
    std::ofstream out(fifo, std::ios::binary);
    out.write(reinterpret_cast<const char*>(written.data()),
              static_cast<std::streamsize>(written.size() * 2));
  }
  const auto pattern_arrived = [&](const std::vector<std::int16_t>& samples) {
    const auto start = std::ranges::find(samples, pattern.front());
    return samples.end() - start >= static_cast<std::ptrdiff_t>(pattern.size());
  };
  ASSERT_TRUE(eventually([&] { return pattern_arrived(gathered.copy()); }));
  const auto samples = gathered.copy();
  const auto start = std::ranges::find(samples, pattern.front());
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), start));
}

// A loopback hears a tone played into its sink: the first channel only, at the rate it asked for.
struct ToneCase {
  const char* name;
  bool own_sink;             // a stereo sink of the test's own at 48 kHz, else "speakers"
  std::uint32_t asked_rate;  // 0: the device's own
  std::uint32_t file_rate;   // of the stereo file played: 440 Hz left, `right_hz` right
  double right_hz;
  std::uint32_t expected_rate;      // 0: not checked
  std::uint16_t expected_channels;  // 0: not checked
  std::uint32_t window_parts;       // the tone is looked for in windows of rate / window_parts samples
  bool level_of_one_channel;        // the level is that of one sine of amplitude 0.5, not of a mix
};

void PrintTo(const ToneCase& c, std::ostream* out) {
  *out << c.name;
}

class LoopbackTone : public PulseAudio, public testing::WithParamInterface<ToneCase> {};

TEST_P(LoopbackTone, IsHeardInTheFirstChannel) {
  const ToneCase& c = GetParam();
  std::optional<Module> sink;
  std::string name = "speakers";
  if (c.own_sink) {
    name = quon_test::unique_name("tone");
    sink.emplace(std::vector<std::string>{"module-null-sink", "sink_name=" + name, "rate=48000", "channels=2",
                                          "sink_properties=device.description=" + name});
    ASSERT_TRUE(sink->loaded());
  }
  auto device = output_with_id(name);
  ASSERT_TRUE(device.has_value());

  Gathered<float> gathered;
  auto stream = host->build_loopback_stream(
      *device, c.asked_rate, [&](std::span<const float> mono, CapturedAt) { gathered.add(mono); }, {});
  ASSERT_TRUE(stream.has_value()) << error_text(stream.error());
  const std::uint32_t rate = (*stream)->sample_rate();
  if (c.expected_rate != 0) {
    EXPECT_EQ(rate, c.expected_rate);
  }
  if (c.expected_channels != 0) {
    EXPECT_EQ((*stream)->channels(), c.expected_channels);
  }
  ASSERT_TRUE((*stream)->play().has_value());

  const auto wav = quon_test::temp_dir() / "tone.wav";
  quon_test::write_wav(wav, 2, c.file_rate, 30, [&](int channel, double t) {
    return quon_test::sine(channel == 0 ? 440 : c.right_hz, t);
  });
  quon_test::Child player({"paplay", "-d", name, wav.string()});

  const std::size_t window = rate / c.window_parts;
  std::vector<float> tone;
  ASSERT_TRUE(eventually([&] {
    player.keep_running();
    tone = quon_test::loud_window(gathered.copy(), window);
    return !tone.empty();
  }));
  EXPECT_GT(quon_test::power_at(tone, 440, rate), 100 * quon_test::power_at(tone, 1000, rate));
  if (c.level_of_one_channel) {
    EXPECT_NEAR(quon_test::rms(tone, 0, tone.size()), 0.5 / std::sqrt(2.0), 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, LoopbackTone,
    testing::Values(ToneCase{"StereoSinkKeepsTheFirstChannel", true, 0, 48000, 1000, 48000, 2, 2, true},
                    ToneCase{"AnotherRateIsConvertedByTheServer", true, 44100, 48000, 1000, 44100, 2, 2,
                             false},
                    ToneCase{"SpeakersHearPaplay", false, 0, 44100, 440, 0, 0, 4, false}),
    [](const testing::TestParamInfo<ToneCase>& test) { return std::string(test.param.name); });

// Destroying a stream waits for a data callback that is still running, so nothing the callback uses goes
// away beneath it: the callback holds on a gate, another thread destroys the stream, and the destroy may
// return only once the callback has finished.
TEST_F(PulseAudio, DestroyingAStreamWaitsForTheCallbackThatIsRunning) {
  auto device = input_named("VirtualMic");
  ASSERT_TRUE(device.has_value());
  auto config = host->default_input_config(*device);
  ASSERT_TRUE(config.has_value()) << error_text(config.error());

  std::atomic<bool> first = true;
  std::atomic<bool> entered = false;
  std::atomic<bool> gate_open = false;
  std::atomic<bool> finished = false;
  auto open_gate = [&] {
    gate_open = true;
    gate_open.notify_all();
  };
  auto stream = host->build_input_stream(
      *device, config->channels, config->sample_rate, config->format,
      [&](const InputBlock&, CapturedAt) {
        if (!first.exchange(false)) return;
        entered = true;
        gate_open.wait(false);
        finished = true;
      },
      [](const Error&) {});
  ASSERT_TRUE(stream.has_value()) << error_text(stream.error());
  // Whatever fails below, the callback is let go before the stream is destroyed at the end of the test.
  struct OpenAtEnd {
    std::function<void()> open;
    ~OpenAtEnd() { open(); }
  } open_at_end{open_gate};
  ASSERT_TRUE((*stream)->play().has_value());
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  std::atomic<bool> destroyed = false;
  bool finished_when_destroyed = false;
  std::thread destroyer([&] {
    stream->reset();
    finished_when_destroyed = finished.load();
    destroyed = true;
  });
  // A destroy that did not wait would return while the callback is held.
  EXPECT_FALSE(eventually([&] { return destroyed.load(); }, std::chrono::milliseconds(500)));
  open_gate();
  destroyer.join();
  EXPECT_TRUE(finished_when_destroyed);
}

TEST_F(PulseAudio, SessionCheckSeesAnotherProcessButNotOurOwnSilentPlayback) {
  const std::string name = quon_test::unique_name("sessions");
  Module sink({"module-null-sink", "sink_name=" + name, "sink_properties=device.description=" + name});
  ASSERT_TRUE(sink.loaded());
  auto device = output_with_id(name);
  ASSERT_TRUE(device.has_value());

  auto silence = host->open_silent_playback(&*device, {});
  ASSERT_TRUE(silence.has_value()) << error_text(silence.error());
  EXPECT_FALSE(host->has_other_process_session(*device));

  const auto wav = quon_test::temp_dir() / "long.wav";
  quon_test::write_wav(wav, 2, 44100, 60, [](int, double t) { return quon_test::sine(300, t, 0.1f); });
  {
    quon_test::Child player({"paplay", "-d", name, wav.string()});
    EXPECT_TRUE(eventually([&] {
      player.keep_running();
      return host->has_other_process_session(*device);
    }));
  }
  EXPECT_TRUE(eventually([&] { return !host->has_other_process_session(*device); }));
  // A session on another sink is not this one's.
  auto speakers = output_with_id("speakers");
  ASSERT_TRUE(speakers.has_value());
  quon_test::Child elsewhere({"paplay", "-d", "speakers", wav.string()});
  ASSERT_TRUE(eventually([&] {
    elsewhere.keep_running();
    return host->has_other_process_session(*speakers);
  }));
  EXPECT_FALSE(host->has_other_process_session(*device));
}

TEST_F(PulseAudio, SilentPlaybackIsAStreamOnTheDefaultSinkUntilStopped) {
  const std::string marker = "application.process.id = \"" + std::to_string(getpid()) + "\"";
  auto ours = [&] {
    auto listing = quon_test::run({"pactl", "list", "sink-inputs"});
    return listing && listing->find(marker) != std::string::npos;
  };
  ASSERT_FALSE(ours());
  auto silence = host->open_silent_playback(nullptr, {});
  ASSERT_TRUE(silence.has_value()) << error_text(silence.error());
  ASSERT_TRUE(ours());
  auto listing = quon_test::run({"pactl", "list", "sink-inputs"}).value_or("");
  EXPECT_NE(listing.find("Quon silence"), std::string::npos);
  // It stays open while it is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(ours());
  silence->reset();
  EXPECT_TRUE(eventually([&] { return !ours(); }));
}

TEST_F(PulseAudio, UnloadingTheSourceModuleMidStreamReachesTheErrorCallback) {
  const std::string name = quon_test::unique_name("doomed");
  Module feed({"module-null-sink", "sink_name=" + name + "_feed"});
  ASSERT_TRUE(feed.loaded());
  Module source({"module-remap-source", "source_name=" + name, "master=" + name + "_feed.monitor",
                 "source_properties=device.description=" + name});
  ASSERT_TRUE(source.loaded());
  auto device = input_named(name);
  ASSERT_TRUE(device.has_value());

  std::mutex mutex;
  std::vector<Error> errors;
  std::atomic<std::size_t> blocks = 0;
  auto stream = host->build_input_stream(
      *device, 2, 44100, SampleFormat::F32, [&](const InputBlock&, CapturedAt) { ++blocks; },
      [&](const Error& error) {
        std::lock_guard lock(mutex);
        errors.push_back(error);
      });
  ASSERT_TRUE(stream.has_value()) << error_text(stream.error());
  ASSERT_TRUE((*stream)->play().has_value());
  ASSERT_TRUE(eventually([&] { return blocks > 0; }));
  ASSERT_TRUE(source.unload());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !errors.empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(mutex);
  ASSERT_EQ(errors.size(), 1u);  // reported once
  EXPECT_EQ(errors[0].kind, ErrorKind::DeviceNotAvailable);
}

TEST_F(PulseAudio, RemovingTheSinkEndsItsLoopbackWithAnError) {
  const std::string name = quon_test::unique_name("vanishing");
  Module sink({"module-null-sink", "sink_name=" + name});
  ASSERT_TRUE(sink.loaded());
  auto device = output_with_id(name);
  ASSERT_TRUE(device.has_value());
  std::atomic<int> errors = 0;
  auto stream = host->build_loopback_stream(
      *device, 0, [](std::span<const float>, CapturedAt) {}, [&](const Error&) { ++errors; });
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->play().has_value());
  ASSERT_TRUE(sink.unload());
  EXPECT_TRUE(eventually([&] { return errors.load() == 1; }));
}

TEST_F(PulseAudio, BuildFailuresAreTheLayersKinds) {
  InputDevice missing{
      .handle = "no_such_source", .id = std::optional<std::string>("no_such_source"), .name = "x"};
  auto config = host->default_input_config(missing);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind, ErrorKind::DeviceNotAvailable);
  auto built = host->build_input_stream(missing, 1, 48000, SampleFormat::F32,
                                        [](const InputBlock&, CapturedAt) {}, {});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, ErrorKind::DeviceNotAvailable);

  auto device = input_named("VirtualMic").value();
  auto eight_bit =
      host->build_input_stream(device, 1, 48000, SampleFormat::I8, [](const InputBlock&, CapturedAt) {}, {});
  ASSERT_FALSE(eight_bit.has_value());
  EXPECT_EQ(eight_bit.error().kind, ErrorKind::StreamConfigNotSupported);
  auto no_channels =
      host->build_input_stream(device, 0, 48000, SampleFormat::F32, [](const InputBlock&, CapturedAt) {}, {});
  ASSERT_FALSE(no_channels.has_value());
  EXPECT_EQ(no_channels.error().kind, ErrorKind::StreamConfigNotSupported);

  OutputDevice no_sink{.handle = "no_such_sink", .id = "no_such_sink", .description = OutputDescription{}};
  auto loopback = host->build_loopback_stream(no_sink, 0, [](std::span<const float>, CapturedAt) {}, {});
  ASSERT_FALSE(loopback.has_value());
  EXPECT_EQ(loopback.error().kind, ErrorKind::DeviceNotAvailable);
  EXPECT_FALSE(host->has_other_process_session(no_sink));
  EXPECT_FALSE(host->open_silent_playback(&no_sink, {}).has_value());
}

TEST_F(PulseAudio, ProcessesRecordingFromAMicrophoneAreListedButNotMonitorRecorders) {
  const auto self = static_cast<std::uint32_t>(getpid());
  auto holders = [&] { return host->microphone_process_ids().value_or(std::vector<std::uint32_t>{}); };
  {
    quon_test::Child recorder({"parecord", "-d", "virtmic", "/dev/null"});
    auto pid = static_cast<std::uint32_t>(recorder.pid());
    EXPECT_TRUE(eventually([&] {
      pid = static_cast<std::uint32_t>(recorder.keep_running());
      return std::ranges::count(holders(), pid) == 1;
    }));
    recorder.stop();
    EXPECT_TRUE(eventually([&] { return std::ranges::count(holders(), pid) == 0; }));
  }
  auto speakers = output_with_id("speakers").value();
  auto loopback = host->build_loopback_stream(speakers, 0, [](std::span<const float>, CapturedAt) {}, {});
  ASSERT_TRUE(loopback.has_value());
  ASSERT_TRUE((*loopback)->play().has_value());
  EXPECT_THAT(holders(), Not(Contains(self)));
}

// Once the host's link is connected the queries run on it: they open no connection of their own. On a
// daemon of its own, so that no other test's clients are counted.
TEST(PulseQueries, RunOnTheHostsLinkOnceItIsConnected) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
  quon_test::PrivateRig rig;
  ASSERT_TRUE(rig.started());
  auto host = pulse::make_host();
  auto every_query = [&] {
    EXPECT_TRUE(host->input_devices().has_value());
    EXPECT_TRUE(host->default_input_device().has_value());
    EXPECT_TRUE(host->output_devices().has_value());
    auto output = host->default_output_device();
    ASSERT_TRUE(output.has_value());
    EXPECT_FALSE(host->has_other_process_session(*output));
    EXPECT_TRUE(host->microphone_process_ids().has_value());
  };
  EXPECT_TRUE(eventually([&] { return quon_test::connections_of(every_query) == 0; }));
  for (int round = 0; round < 5; ++round) EXPECT_EQ(quon_test::connections_of(every_query), 0) << round;
}

// The device watch's link outlives the server: made while the daemon is down, it tells when the daemon
// comes up, of a sink (and its monitor source) that appears, and of the daemon's return after it was
// killed; dropped, it tells nothing more.
TEST(PulseDeviceWatch, TellsOfTheServerComingBackAndOfNewDevices) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
  quon_test::PrivateRig rig;
  ASSERT_TRUE(rig.started());
  ASSERT_TRUE(rig.kill_daemon());

  auto host = pulse::make_host();
  std::mutex mutex;
  std::vector<DeviceChange> seen;
  auto count = [&](DeviceChange change) {
    std::lock_guard lock(mutex);
    return std::ranges::count(seen, change);
  };
  auto watch = host->watch_devices([&](DeviceChange change) {
    std::lock_guard lock(mutex);
    seen.push_back(change);
  });
  ASSERT_TRUE(watch.has_value());

  ASSERT_TRUE(rig.start());
  EXPECT_TRUE(eventually([&] { return count(DeviceChange::ServerBack) == 1; }));
  {
    Module sink({"module-null-sink", "sink_name=" + quon_test::unique_name("watched")});
    ASSERT_TRUE(sink.loaded());
    EXPECT_TRUE(eventually(
        [&] { return count(DeviceChange::OutputAdded) == 1 && count(DeviceChange::InputAdded) == 1; }));
  }

  ASSERT_TRUE(rig.kill_daemon());
  std::this_thread::sleep_for(std::chrono::seconds(3));  // several reconnection attempts fail meanwhile
  EXPECT_EQ(count(DeviceChange::ServerBack), 1);
  ASSERT_TRUE(rig.start());
  EXPECT_TRUE(eventually([&] { return count(DeviceChange::ServerBack) == 2; }));

  watch->reset();
  const auto before = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  }();
  ASSERT_TRUE(rig.kill_daemon());
  ASSERT_TRUE(rig.start());
  Module sink({"module-null-sink", "sink_name=" + quon_test::unique_name("unwatched")});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), before);
}

}  // namespace
}  // namespace quon_platform::audio
