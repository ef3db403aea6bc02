#include "quon_recorder/recorder.h"
#include "quon_test/eventually.h"
#include "quon_test/rethrown.h"
#include "quon_test/thrown.h"

#include <gtest/gtest.h>

#include <quon_base/base64.h>
#include <quon_base/runtime.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace quon_recorder {
namespace {

using quon_audio::CaptureMessage;

quon_audio::Samples samples(std::size_t frames, float value) {
  return std::make_shared<std::vector<float>>(frames, value);
}

CaptureMessage chunk(std::size_t mic_frames, float mic, std::size_t system_frames = 0, float system = 0,
                     bool gap = false) {
  return quon_audio::Chunk{gap, samples(mic_frames, mic), samples(system_frames, system), 0};
}

// Records every event the recorder reports.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> list;

  EventSink sink() {
    return [this](Event event) {
      std::lock_guard guard(mutex);
      list.push_back(std::move(event));
      changed.notify_all();
    };
  }
  template <typename T>
  std::vector<T> of() {
    std::lock_guard guard(mutex);
    std::vector<T> out;
    for (const Event& event : list) {
      if (auto* found = std::get_if<T>(&event)) out.push_back(*found);
    }
    return out;
  }
  // Waits until `count` events have arrived.
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return list.size() >= count; });
  }
};

// A recorder over a fake capture whose messages the test sends, and a fake piece writer on the test's
// side of the sample channel.
class RecorderTest : public ::testing::Test {
 public:
  void start(Source source, std::optional<std::string> device = std::nullopt) {
    RecorderConfig config;
    config.dir = "/recordings/one";
    config.device = std::move(device);
    config.source = source;
    config.preview = true;
    spawn(new_capture(), std::move(config), events_.sink());
  }

  // A capture channel whose sending end the test holds (`capture_`); its receiving end for `spawn`.
  quon_audio::CaptureMessages new_capture() {
    auto [capture_tx, capture_rx] = quon_base::channel::bounded<CaptureMessage>(64);
    capture_ = std::move(capture_tx);
    return quon_audio::CaptureMessages(std::move(capture_rx), quon_base::sync::CancellationToken(), {});
  }

  // The recorder task over `messages`, with the writer's side of the sample channel kept by the test.
  void spawn(quon_audio::CaptureMessages messages, RecorderConfig config, EventSink sink) {
    auto [writer_tx, writer_rx] = quon_base::channel::unbounded<WriterMessage>();
    writer_ = std::move(writer_rx);
    auto [outcome_tx, outcome_rx] = quon_base::channel::oneshot<WriterOutcome>();
    outcome_ = std::move(outcome_tx);
    paused_ = std::make_shared<std::atomic<bool>>(false);
    recorder_ = spawn_recorder_task(
        runtime_.executor(),
        RecorderInputs{std::move(config), quon_audio::CaptureHandle{std::move(messages), {}, {}},
                       std::move(writer_tx), std::move(outcome_rx), quon_base::sync::CancellationToken(),
                       paused_, std::move(sink), nullptr, nullptr});
  }

  void send(CaptureMessage message) { ASSERT_TRUE(capture_.try_send(std::move(message)).has_value()); }

  // Takes what reached the writer until its channel closes, then answers `outcome` (or nothing).
  std::size_t drain_writer(std::optional<WriterOutcome> outcome) {
    std::size_t chunks = 0;
    while (writer_.receive_blocking()) ++chunks;
    if (outcome) std::move(outcome_).send(std::move(*outcome));
    outcome_ = {};
    return chunks;
  }

  Stopped stop() { return quon_base::runtime::block_on(runtime_.executor(), recorder_.stop()); }

  void wait_until_finished() {
    quon_test::eventually([&] { return recorder_.finished(); }, std::chrono::seconds(5),
                          std::chrono::milliseconds(5));
  }

  quon_base::runtime::Runtime runtime_{2, 1};
  quon_base::channel::Sender<CaptureMessage> capture_;
  quon_base::channel::Receiver<WriterMessage> writer_;
  quon_base::channel::OneshotSender<WriterOutcome> outcome_;
  PauseSwitch paused_;
  Events events_;
  Recorder recorder_;
};

TEST_F(RecorderTest, MicRecordingReportsLevelsPreviewAndStopsWithoutEnded) {
  start(Source::Mic, "Desk Mic");
  for (int i = 0; i < 3; ++i) send(chunk(4'800, 0.25f, 4'800, 0.9f));
  events_.wait_for(1 + 3 * 2);
  std::thread writer([&] { EXPECT_EQ(drain_writer(WriterOutcome{}), 3u); });
  Stopped stopped = stop();
  writer.join();

  auto ready = events_.of<ChannelReady>();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].channel, Channel::Mic);
  EXPECT_EQ(ready[0].device, "Desk Mic");
  auto levels = events_.of<Level>();
  ASSERT_EQ(levels.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(levels[i].elapsed_ms, (i + 1) * 100);
    EXPECT_FLOAT_EQ(levels[i].mic, 0.25f);
    EXPECT_EQ(levels[i].system, std::nullopt);
  }
  auto audio = events_.of<PreviewAudio>();
  ASSERT_EQ(audio.size(), 3u);
  auto pcm = quon_base::base64::decode(audio[0].pcm);
  ASSERT_TRUE(pcm);
  ASSERT_EQ(pcm->size(), 3'200u);                                             // 1,600 values at 16 kHz
  EXPECT_EQ(static_cast<std::int16_t>((*pcm)[0] | ((*pcm)[1] << 8)), 8'191);  // 0.25 * 32,767, truncated
  EXPECT_TRUE(events_.of<Ended>().empty());

  EXPECT_EQ(stopped.dir, "/recordings/one");
  EXPECT_EQ(stopped.duration_ms, 300u);
  EXPECT_FLOAT_EQ(stopped.mic_peak, 0.25f);
  EXPECT_EQ(stopped.system_peak, std::nullopt);
  EXPECT_EQ(stopped.error, std::nullopt);
}

TEST_F(RecorderTest, TheSteadyStateRaisesNoException) {
  // Thrown, and raised again from an exception_ptr (how Asio ends an awaited operation that lost a race).
  const auto raised = [] { return quon_test::thrown_exceptions() + quon_test::rethrown_exceptions(); };
  start(Source::Mic);
  std::thread writer([&] { drain_writer(WriterOutcome{}); });
  send(chunk(4'800, 0.25f));
  events_.wait_for(3);  // ready, a level and preview audio
  const std::uint64_t before = raised();
  // One chunk at a time, each taken before the next is sent: the recorder waits between every two.
  for (std::size_t i = 1; i <= 50; ++i) {
    send(chunk(4'800, 0.25f));
    events_.wait_for(3 + 2 * i);
  }
  EXPECT_EQ(raised() - before, 0u);
  stop();
  writer.join();
}

TEST_F(RecorderTest, NotANumberSamplesGiveASilentPreview) {
  start(Source::Mic);
  send(chunk(4'800, std::numeric_limits<float>::quiet_NaN()));
  events_.wait_for(1 + 2);
  std::thread writer([&] { drain_writer(WriterOutcome{}); });
  stop();
  writer.join();
  auto audio = events_.of<PreviewAudio>();
  ASSERT_EQ(audio.size(), 1u);
  auto pcm = quon_base::base64::decode(audio[0].pcm);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(*pcm, std::vector<std::uint8_t>(3'200, 0));
}

TEST_F(RecorderTest, PausedChunksAddNothingButTheMicrophoneStillReportsReady) {
  start(Source::Mic);
  paused_->store(true);
  send(chunk(4'800, 0.5f));
  send(chunk(4'800, 0.5f));
  events_.wait_for(1);
  std::thread writer([&] { EXPECT_EQ(drain_writer(WriterOutcome{}), 0u); });
  Stopped stopped = stop();
  writer.join();
  EXPECT_EQ(events_.of<ChannelReady>().size(), 1u);
  EXPECT_TRUE(events_.of<Level>().empty());
  EXPECT_EQ(stopped.duration_ms, 0u);
  EXPECT_EQ(stopped.mic_peak, 0.0f);
}

TEST_F(RecorderTest, JointCaptureCountsTheLongerSideGapsAndSkipsNotANumber) {
  start(Source::MicAndSystem);
  send(quon_audio::SourceReady{quon_audio::SourceKind::Speaker, "Speakers"});
  send(chunk(4'800, std::numeric_limits<float>::quiet_NaN(), 2'400, 0.5f));
  send(chunk(4'800, 0.0f, 4'800, 0.0f, true));
  events_.wait_for(1 + 2 * 2);
  std::thread writer([&] { drain_writer(WriterOutcome{}); });
  Stopped stopped = stop();
  writer.join();
  auto ready = events_.of<ChannelReady>();
  ASSERT_EQ(ready.size(), 1u);  // only the capture's own
  EXPECT_EQ(ready[0].channel, Channel::System);
  auto levels = events_.of<Level>();
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].mic, 0.0f);
  EXPECT_EQ(levels[0].system, 0.5f);
  EXPECT_EQ(stopped.duration_ms, 200u);
  EXPECT_EQ(stopped.gap_ms, 100u);
  EXPECT_EQ(stopped.system_peak, 0.5f);
}

TEST_F(RecorderTest, EndsByItselfWithTheRightError) {
  struct Case {
    const char* name;
    std::function<void(RecorderTest&)> cause;
    std::optional<WriterOutcome> outcome;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"capture ended", [](RecorderTest& t) { t.capture_ = {}; }, WriterOutcome{}, "the capture ended"},
      {"fatal capture error",
       [](RecorderTest& t) {
         t.send(quon_audio::Fatal{quon_audio::CaptureError(quon_audio::CaptureError::Kind::MicOpenFailed)});
       },
       WriterOutcome{}, "mic_open_failed"},
      {"writer's word wins", [](RecorderTest& t) { t.capture_ = {}; },
       WriterOutcome{{}, "writing a piece failed: disk full"}, "writing a piece failed: disk full"},
      {"writer vanished", [](RecorderTest& t) { t.capture_ = {}; }, std::nullopt,
       "the piece writer stopped unexpectedly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.list.clear();
    start(Source::Mic);
    c.cause(*this);
    drain_writer(c.outcome);
    wait_until_finished();
    auto ended = events_.of<Ended>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].error, c.error);
    Stopped stopped = stop();
    EXPECT_EQ(stopped.error, c.error);
  }
}

TEST_F(RecorderTest, WriterLosingItsChannelEndsTheRecording) {
  start(Source::Mic);
  send(chunk(4'800, 0.1f));
  ASSERT_TRUE(writer_.receive_blocking());
  writer_.close();  // the writer failed
  send(chunk(4'800, 0.1f));
  std::move(outcome_).send(WriterOutcome{{}, "writing a piece failed: a run holds at most 620 pieces"});
  wait_until_finished();
  auto ended = events_.of<Ended>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].error, "writing a piece failed: a run holds at most 620 pieces");
  auto channel_failed = events_.of<ChannelFailed>();
  EXPECT_TRUE(channel_failed.empty());
}

// What the capture channel holds when the stop is asked was captured before it: the stop takes it all.
// The recorder is held inside its first event while more chunks queue and the stop is asked.
TEST_F(RecorderTest, AStopTakesTheChunksAlreadyQueued) {
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> inside{false};
  RecorderConfig config;
  config.source = Source::Mic;
  EventSink sink = [&](Event event) {
    if (std::holds_alternative<ChannelReady>(event)) {
      inside = true;
      std::lock_guard wait_here(gate);
    }
  };
  spawn(new_capture(), std::move(config), std::move(sink));
  send(chunk(4'800, 0.1f));
  ASSERT_TRUE(quon_test::eventually([&] { return inside.load(); }));
  for (int i = 0; i < 9; ++i) send(chunk(4'800, 0.1f));
  recorder_.stop_token.cancel();
  held.unlock();
  std::thread writer([&] { EXPECT_EQ(drain_writer(WriterOutcome{}), 10u); });
  Stopped stopped = stop();
  writer.join();
  EXPECT_EQ(stopped.duration_ms, 1'000u);
  EXPECT_EQ(stopped.error, std::nullopt);
}

// A capture that can finish is asked to at the stop: what it still held (the server's last fragment, the
// part-filled chunk) comes after the stop was asked, and the stop takes it until the capture closes its
// channel. One that never closes it is stopped as it is: the stop still answers with what was queued.
TEST_F(RecorderTest, AStopTakesWhatAFinishingCaptureStillHeld) {
  struct Case {
    bool closes;
    std::size_t chunks;
    std::uint64_t duration_ms;
  };
  for (const Case& c : {Case{true, 4, 341}, Case{false, 3, 300}}) {
    SCOPED_TRACE(c.closes);
    quon_audio::CaptureMessages messages = new_capture();
    std::atomic<int> asked{0};
    messages.set_finisher([&, closes = c.closes] {
      ++asked;
      if (!closes) return;
      (void)capture_.try_send(chunk(2'000, 0.1f));
      capture_ = {};
    });
    RecorderConfig config;
    config.source = Source::Mic;
    spawn(std::move(messages), std::move(config), events_.sink());
    for (int i = 0; i < 3; ++i) send(chunk(4'800, 0.1f));
    std::thread writer([&] { EXPECT_EQ(drain_writer(WriterOutcome{}), c.chunks); });
    Stopped stopped = stop();
    writer.join();
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(stopped.duration_ms, c.duration_ms);
    EXPECT_EQ(stopped.error, std::nullopt);
    capture_ = {};
  }
}

// A writer that failed (the run's last allowed piece, a full disk) kept only its closed pieces: the chunk
// handed to it after that counts for nothing.
TEST_F(RecorderTest, AFailedWritersDurationIsWhatItKept) {
  start(Source::Mic);
  send(chunk(4'800, 0.1f));
  ASSERT_TRUE(writer_.receive_blocking());
  send(chunk(4'800, 0.1f));  // handed over after the writer's last piece closed
  ASSERT_TRUE(writer_.receive_blocking());
  writer_.close();
  send(chunk(4'800, 0.1f));
  Piece kept;
  kept.index = 1;
  kept.duration_ms = 100;
  std::move(outcome_).send(WriterOutcome{{kept}, "writing a piece failed: a run holds at most 620 pieces"});
  wait_until_finished();
  Stopped stopped = stop();
  EXPECT_EQ(stopped.pieces.size(), 1u);
  EXPECT_EQ(stopped.duration_ms, 100u);
}

}  // namespace
}  // namespace quon_recorder
