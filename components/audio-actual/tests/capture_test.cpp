#include "capture_rig.h"

#include "quon_audio_actual/capture/joiner.h"
#include "quon_audio_actual/mic.h"
#include "quon_audio_actual/sources.h"
#include "quon_audio_actual/speaker/windows.h"
#include "quon_platform/fake/audio.h"
#include "quon_test/eventually.h"
#include "quon_test/rethrown.h"
#include "quon_test/thrown.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <numbers>
#include <stdexcept>

namespace {

using namespace capture_rig;
using quon_audio::Chunk;
using quon_audio::Fatal;
using quon_audio::SourceFailed;
using quon_audio::SourceReady;
using Kind = CaptureError::Kind;
namespace joiner = quon_audio_actual::capture::joiner;
namespace stream = quon_audio_actual::capture::stream;

CaptureError mic_reason(const std::string& text) {
  return CaptureError::initialization_failed(SourceKind::Mic, text);
}

// ---- Joiner rules

TEST(JoinerTest, QueuesHoldThirtyAndDropTheOldest) {
  joiner::Joiner j;
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(j.push(SourceKind::Mic, {static_cast<float>(i)}), joiner::Joiner::Push::Queued);
  }
  EXPECT_EQ(j.push(SourceKind::Mic, {30.0f}), joiner::Joiner::Push::DroppedOldest);
  EXPECT_EQ(j.queued(SourceKind::Mic), 30u);
  j.set_active(SourceKind::Mic, true);
  EXPECT_EQ(j.next_pair()->mic->front(), 1.0f);  // 0 was dropped
}

TEST(JoinerTest, ALoneSourceWaitsForFourChunksAndSendsTheFifthWithZeros) {
  joiner::Joiner j;
  j.set_active(SourceKind::Mic, true);
  j.set_active(SourceKind::Speaker, true);
  for (int i = 0; i < 4; ++i) {
    j.push(SourceKind::Speaker, std::vector<float>(4'799, 1.0f));
    EXPECT_FALSE(j.next_pair());
  }
  j.push(SourceKind::Speaker, std::vector<float>(4'799, 1.0f));
  auto chunk = j.next_pair();
  ASSERT_TRUE(chunk);
  EXPECT_FALSE(chunk->gap);
  EXPECT_EQ(chunk->system->size(), 4'799u);
  EXPECT_EQ(*chunk->mic, std::vector<float>(4'799, 0.0f));
  EXPECT_EQ(j.queued(SourceKind::Speaker), 4u);
  // Both present: paired as they are, lengths may differ.
  j.push(SourceKind::Mic, std::vector<float>(4'800, 2.0f));
  chunk = j.next_pair();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->mic->size(), 4'800u);
  EXPECT_EQ(chunk->system->size(), 4'799u);
  // An inactive source's queue is emptied.
  j.set_active(SourceKind::Mic, false);
  j.push(SourceKind::Mic, {1.0f});
  EXPECT_TRUE(j.next_pair());
  EXPECT_EQ(j.queued(SourceKind::Mic), 0u);
}

// Both sources start at once and their first chunks come within a millisecond; whichever came first went
// out alone and put the sides a chunk (100 ms) apart. A source not heard of yet is waited for over one
// chunk; one that failed is not waited for at all.
TEST(JoinerTest, AFirstChunkWaitsForThePartnersFirstWhileThePartnerIsStillStarting) {
  joiner::Joiner j;
  j.set_active(SourceKind::Speaker, true);
  j.push(SourceKind::Speaker, std::vector<float>(4'800, 0.2f));
  EXPECT_FALSE(j.next_pair());
  j.set_active(SourceKind::Mic, true);
  j.push(SourceKind::Mic, std::vector<float>(4'800, 0.1f));
  auto chunk = j.next_pair();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->mic->front(), 0.1f);
  EXPECT_EQ(chunk->system->front(), 0.2f);

  joiner::Joiner late;  // the partner takes longer: the waiting side never holds more than one chunk
  late.set_active(SourceKind::Mic, true);
  late.push(SourceKind::Mic, std::vector<float>(4'800, 1.0f));
  EXPECT_FALSE(late.next_pair());
  late.push(SourceKind::Mic, std::vector<float>(4'800, 2.0f));
  chunk = late.next_pair();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->mic->front(), 1.0f);
  EXPECT_EQ(*chunk->system, std::vector<float>(4'800, 0.0f));
  EXPECT_FALSE(late.next_pair());

  joiner::Joiner failed;  // a partner that failed at its start is not waited for
  failed.set_active(SourceKind::Speaker, false);
  failed.set_active(SourceKind::Mic, true);
  failed.push(SourceKind::Mic, std::vector<float>(4'800, 1.0f));
  EXPECT_TRUE(failed.next_pair());
}

TEST(JoinerTest, WhatIsLeftGoesOutSideBySideWithZerosForASideThatHasNoMore) {
  joiner::Joiner j;
  j.set_active(SourceKind::Mic, true);
  j.set_active(SourceKind::Speaker, true);
  j.push(SourceKind::Mic, std::vector<float>(4'800, 0.1f));
  j.push(SourceKind::Mic, std::vector<float>(700, 0.1f));
  j.push(SourceKind::Speaker, std::vector<float>(650, 0.2f));
  auto first = j.next_pair();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mic->size(), 4'800u);
  EXPECT_EQ(first->system->size(), 650u);
  auto last = j.next_remaining();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last->mic, std::vector<float>(700, 0.1f));
  EXPECT_EQ(*last->system, std::vector<float>(700, 0.0f));
  EXPECT_FALSE(j.next_remaining());
}

// ---- Joint capture

TEST(JointCaptureTest, SourcesFailingAtStartSendOnlyFailures) {
  Rig rig;
  auto mic = rig.opener();
  auto speaker = rig.opener();
  rig.start_joint(mic, speaker);
  rig.run_for(20s);
  EXPECT_TRUE(rig.of<Chunk>().empty());
  EXPECT_TRUE(rig.of<SourceReady>().empty());
  // 1 s, 2 s, 4 s back-off, then no timed restart.
  EXPECT_EQ(mic->call_times(), (std::vector<Duration>{0s, 1s, 3s, 7s}));
  EXPECT_EQ(speaker->call_times(), (std::vector<Duration>{0s, 1s, 3s, 7s}));
  auto failed = rig.of<SourceFailed>();
  ASSERT_EQ(failed.size(), 8u);
  EXPECT_EQ(failed[0].second.error, CaptureError(Kind::MicOpenFailed));  // the opener's error as it came
}

// A joint capture of a microphone at 48 kHz ("Desk Mic") that starts at once and system audio at 44.1 kHz
// whose start takes `speaker_takes`.
struct JointRig {
  explicit JointRig(Duration speaker_takes) {
    auto mic = rig.opener();
    auto speaker = rig.opener();
    mic->script({.takes = 0s, .result = &mic_device, .device = "Desk Mic"});
    speaker->script({.takes = speaker_takes, .result = &speaker_device, .device = std::nullopt});
    rig.start_joint(mic, speaker);
  }

  Rig rig;
  RingDevice mic_device{48'000, rig.clock};
  RingDevice speaker_device{44'100, rig.clock};
};

// Exceptions thrown or raised again from an exception_ptr (as Asio ends an awaited operation that failed).
std::uint64_t raised_exceptions() {
  return quon_test::thrown_exceptions() + quon_test::rethrown_exceptions();
}

// The counters see a throw and a rethrow, or a zero counted by a steady-state test would prove nothing.
void expect_the_counters_see_exceptions() {
  const std::uint64_t before = raised_exceptions();
  std::exception_ptr caught;
  try {
    throw std::runtime_error("probe");
  } catch (const std::runtime_error&) {
    caught = std::current_exception();
  }
  try {
    std::rethrow_exception(caught);
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(raised_exceptions() - before, 2u);
}

// Ten warm-up deliveries, then a hundred more every 100 ms: a chunk comes of each and nothing raises an
// exception meanwhile.
template <typename Deliver>
void expect_a_steady_state_without_exceptions(Rig& rig, const Deliver& deliver) {
  rig.every(100ms, 10, deliver);
  const std::size_t chunks_before = rig.of<Chunk>().size();
  const std::uint64_t raised_before = raised_exceptions();
  rig.every(100ms, 100, deliver);
  EXPECT_EQ(raised_exceptions() - raised_before, 0u);
  EXPECT_GE(rig.of<Chunk>().size() - chunks_before, 99u);
}

// Both sources delivering through their rings: the supervisors and the joiner wait for one signal each,
// so nothing they wait on ends by throwing while the capture runs.
TEST(JointCaptureTest, TheSteadyStateThrowsNoException) {
  ASSERT_NO_FATAL_FAILURE(expect_the_counters_see_exceptions());
  JointRig joint(0s);
  auto& [rig, mic_device, speaker_device] = joint;
  const auto deliver = [&](int) {
    ASSERT_TRUE(mic_device.deliver(std::vector<float>(4'800, 0.25f)));
    ASSERT_TRUE(speaker_device.deliver(std::vector<float>(4'410, 0.5f)));
  };
  expect_a_steady_state_without_exceptions(rig, deliver);
  EXPECT_TRUE(rig.of<SourceFailed>().empty());
}

TEST(JointCaptureTest, PairsAMicrophoneAt48kHzWithSystemAudioAt44kHz) {
  JointRig joint(2s);
  auto& [rig, mic_device, speaker_device] = joint;

  std::vector<float> mic_sent;
  std::size_t speaker_sent = 0;
  constexpr double kTone = 440.0;
  rig.every(100ms, 60, [&](int step) {
    std::vector<float> block(4'800);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(mic_sent.size() + i) / 1e6f;
    ASSERT_TRUE(mic_device.deliver(block));
    mic_sent.insert(mic_sent.end(), block.begin(), block.end());
    if (step >= 20) {  // the system-audio stream exists from 2 s on
      std::vector<float> tone(4'410);
      for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * kTone *
                                                    static_cast<double>(speaker_sent + i) / 44'100.0));
      }
      ASSERT_TRUE(speaker_device.deliver(tone));
      speaker_sent += tone.size();
    }
  });

  // Nothing comes before the microphone is ready; its device name comes with it.
  ASSERT_FALSE(rig.log.empty());
  const auto* first = std::get_if<SourceReady>(&rig.log.front().message);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->source, SourceKind::Mic);
  EXPECT_EQ(first->device, std::optional<std::string>("Desk Mic"));
  auto ready = rig.of<SourceReady>();
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[1].second.source, SourceKind::Speaker);
  EXPECT_EQ(ready[1].second.device, std::nullopt);

  auto chunks = rig.of<Chunk>();
  std::vector<float> mic_got, system_got;
  for (const auto& [at, chunk] : chunks) {
    EXPECT_FALSE(chunk.gap);
    EXPECT_LE(chunk.mic->size(), 4'800u);
    EXPECT_LE(chunk.system->size(), 4'800u);
    mic_got.insert(mic_got.end(), chunk.mic->begin(), chunk.mic->end());
    if (at > ready[1].first) system_got.insert(system_got.end(), chunk.system->begin(), chunk.system->end());
    if (at < ready[1].first) {
      EXPECT_EQ(*chunk.system, std::vector<float>(chunk.mic->size(), 0.0f));
    }
  }
  // Each side carries what its source delivered, in order, short of what waits in the queues (at most four
  // chunks) and in the resampler (one chunk).
  ASSERT_LE(mic_got.size(), mic_sent.size());
  EXPECT_GE(mic_got.size() + 4 * 4'800, mic_sent.size());
  EXPECT_TRUE(std::equal(mic_got.begin(), mic_got.end(), mic_sent.begin()));
  const double speaker_expected = static_cast<double>(speaker_sent) * 48'000 / 44'100;
  EXPECT_LE(static_cast<double>(system_got.size()), speaker_expected + 1.0);
  EXPECT_GE(static_cast<double>(system_got.size()) + 5 * 4'800, speaker_expected);
  // The tone is still 440 Hz at 48 kHz.
  ASSERT_GE(system_got.size(), 48'000u);
  const std::vector<float> second(system_got.begin(), system_got.begin() + 48'000);
  auto power = [&](double f) {
    const double c = 2.0 * std::cos(2.0 * std::numbers::pi * f / 48'000.0);
    double s1 = 0, s2 = 0;
    for (float x : second) {
      const double s0 = x + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
  };
  EXPECT_GT(power(kTone), 100.0 * power(kTone * 44'100 / 48'000));
}

// Both sources fail 2 s after the last chunk; the microphone is back 3 s later. The silence sent in between
// matches the time since the last real chunk.
TEST(JointCaptureTest, AnOutageIsFilledWithSilenceInStepWithTheClock) {
  Rig rig;
  auto mic_feed = std::make_shared<Feed>();
  auto speaker_feed = std::make_shared<Feed>();
  auto mic_again = std::make_shared<Feed>();
  auto mic = rig.opener();
  auto speaker = rig.opener();
  mic->script({.takes = 0s, .result = mic_feed, .device = "Desk Mic"});
  mic->script({.takes = 0s, .result = mic_again, .device = "Desk Mic"});
  speaker->script({.takes = 0s, .result = speaker_feed, .device = std::nullopt});
  rig.start_joint(mic, speaker);
  rig.every(100ms, 10, [&](int) {
    mic_feed->chunk(4'800);
    speaker_feed->chunk(4'800);
  });
  const Duration last_real = rig.of<Chunk>().back().first;
  rig.run_for(last_real + 2s - rig.now());
  mic_feed->fail("converter broke");
  speaker_feed->end();
  rig.run_for(3s);  // the microphone reopens after its 1 s back-off and waits for its first chunk
  mic_again->chunk(4'800);
  rig.run_for(100ms);

  // (System audio's later start attempts fail too: its opener has nothing more.)
  auto failed = rig.of<SourceFailed>();
  ASSERT_GE(failed.size(), 2u);
  std::vector<CaptureError> first_two{failed[0].second.error, failed[1].second.error};
  EXPECT_NE(std::find(first_two.begin(), first_two.end(), mic_reason("converter broke")), first_two.end());
  EXPECT_NE(std::find(first_two.begin(), first_two.end(),
                      CaptureError::initialization_failed(SourceKind::Speaker, "audio stream ended")),
            first_two.end());
  EXPECT_TRUE(mic_feed->dropped && speaker_feed->dropped);

  auto ready = rig.of<SourceReady>();
  ASSERT_EQ(ready.size(), 3u);
  const Duration back = ready[2].first;
  std::size_t gap_frames = 0;
  std::size_t gap_chunks_before_back = 0;
  for (const auto& stamped : rig.log) {
    if (stamped.at > back) break;
    const auto* chunk = std::get_if<Chunk>(&stamped.message);
    if (!chunk || !chunk->gap) continue;
    EXPECT_EQ(chunk->mic, chunk->system);  // one shared array
    EXPECT_LE(chunk->mic->size(), 4'800u);
    gap_frames += chunk->mic->size();
    if (stamped.at < back) ++gap_chunks_before_back;
  }
  EXPECT_GT(gap_chunks_before_back, 0u);  // sent on the ticks, not only at the end
  const double seconds = std::chrono::duration<double>(back - last_real).count();
  EXPECT_EQ(gap_frames, static_cast<std::size_t>(48'000 * seconds));
  // The microphone's chunk follows with a silent system side.
  auto chunks = rig.of<Chunk>();
  EXPECT_FALSE(chunks.back().second.gap);
  EXPECT_EQ(*chunks.back().second.system, std::vector<float>(4'800, 0.0f));
}

// Both sources are down when the recording stops, 50 ms after the gap's last tick: its silence reaches the
// stop's moment, then the channel closes.
TEST(JointCaptureTest, AStopWhileBothSourcesAreDownFillsTheGapUpToTheStop) {
  Rig rig;
  auto mic_feed = std::make_shared<Feed>();
  auto speaker_feed = std::make_shared<Feed>();
  auto mic = rig.opener();
  auto speaker = rig.opener();
  mic->script({.takes = 0s, .result = mic_feed, .device = "Desk Mic"});
  speaker->script({.takes = 0s, .result = speaker_feed, .device = std::nullopt});
  rig.start_joint(mic, speaker);
  rig.every(100ms, 3, [&](int) {
    mic_feed->chunk(4'800);
    speaker_feed->chunk(4'800);
  });
  const Duration last_real = rig.of<Chunk>().back().first;
  mic_feed->end();
  speaker_feed->end();
  rig.run_for(last_real + 2050ms - rig.now());
  const Duration stop = rig.now();
  ASSERT_TRUE(rig.handle->messages.finish());
  bool closed = false;
  ASSERT_TRUE(quon_test::eventually([&] {
    rig.pump();
    auto next = rig.handle->messages.try_receive();
    if (next) rig.log.push_back(Stamped{rig.now(), std::move(*next)});
    closed = !next && next.error() == quon_base::channel::RecvError::Closed;
    return closed;
  }));
  std::size_t gap_frames = 0;
  for (const auto& [at, chunk] : rig.of<Chunk>()) {
    if (chunk.gap) gap_frames += chunk.mic->size();
  }
  EXPECT_EQ(gap_frames,
            static_cast<std::size_t>(48'000 * std::chrono::duration<double>(stop - last_real).count()));
}

// A clock that moves on by 1 ms every time it is read, as a slow machine's does between two sends.
class CreepingClock final : public quon_base::clock::Clock {
 public:
  Instant now() const override { return start_ + std::chrono::milliseconds(++reads_); }
  asio::awaitable<void> sleep_until(Instant) override { co_return; }
  void block_until(Instant) override {}

 private:
  Instant start_ = std::chrono::steady_clock::now();
  mutable std::int64_t reads_ = 0;
};

// Each send of a gap's silence took longer than the silence it carried (under ASan after a long outage):
// a fill that chased the moving clock never ended, and the capture forwarded nothing more. A fill sends
// what was due when it began; the next tick sends the rest.
TEST(JointCaptureTest, AGapFillSendsWhatWasDueAndEndsWhileTheClockMoves) {
  CreepingClock clock;
  stream::GapClock gap{clock.now() - 1s, 0};
  auto [capture_tx, capture_rx] = stream::capture_channel(100'000);
  quon_base::sync::CancellationToken token;
  asio::io_context io;
  std::optional<bool> outcome;
  asio::co_spawn(io, stream::fill_gap(gap, capture_tx, token, 48'000, 16, clock),
                 [&](std::exception_ptr, bool sent) { outcome = sent; });
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
  EXPECT_NEAR(static_cast<double>(gap.emitted), 48'048.0, 1.0);  // 1 s and 1 ms between the two reads
}

TEST(JointCaptureTest, AFailedSourceLosesItsQueueAndThePartnerGoesOnAlone) {
  Rig rig;
  auto mic_feed = std::make_shared<Feed>();
  auto speaker_feed = std::make_shared<Feed>();
  auto mic = rig.opener();
  auto speaker = rig.opener();
  mic->script({.takes = 0s, .result = mic_feed, .device = "Desk Mic"});
  speaker->script({.takes = 0s, .result = speaker_feed, .device = std::nullopt});
  rig.start_joint(mic, speaker);
  mic_feed->chunk(4'800, 0.1f);
  speaker_feed->chunk(4'800, 0.2f);
  rig.run_for(100ms);
  ASSERT_EQ(rig.of<Chunk>().size(), 1u);
  for (int i = 0; i < 3; ++i) speaker_feed->chunk(4'800, 0.3f);
  rig.run_for(100ms);
  EXPECT_EQ(rig.of<Chunk>().size(), 1u);  // a lone source waits for its partner
  speaker_feed->fail("gone");
  rig.run_for(100ms);
  mic_feed->chunk(4'800, 0.4f);
  rig.run_for(100ms);
  auto chunks = rig.of<Chunk>();
  ASSERT_EQ(chunks.size(), 2u);  // the three queued system chunks were discarded
  EXPECT_EQ(chunks[1].second.mic->front(), 0.4f);
  EXPECT_EQ(*chunks[1].second.system, std::vector<float>(4'800, 0.0f));
  for (const auto& [at, chunk] : chunks) EXPECT_NE(chunk.system->front(), 0.3f);
}

// The supervisor drops a microphone stream inside the capture task that both sides share: a device that
// takes seconds to close must not pause system audio, nor let its chunks pile up and be dropped.
TEST(JointCaptureTest, AMicrophoneSlowToCloseLeavesSystemAudioFlowing) {
  auto host = std::make_shared<quon_platform::audio::FakeHost>();
  host->add_input({.device = quon_platform::audio::fake_input("a", "Desk Mic")});
  std::promise<void> let_close;
  std::shared_future<void> close_may_go = let_close.get_future().share();
  std::atomic<bool> close_returned{false};
  host->set_close_hook([close_may_go, &close_returned](const std::string&) {
    close_may_go.wait_for(std::chrono::seconds(10));  // a slow device, as long as the test looks
    close_returned = true;
  });
  const MakeStream real_mic = [host] {
    return std::move(quon_audio_actual::mic::open(host, std::nullopt, {}, 4'800, 48'000).value().stream);
  };

  Rig rig;
  auto speaker_feed = std::make_shared<Feed>();
  auto mic = rig.opener();
  auto speaker = rig.opener();
  mic->script({.takes = 0s, .result = real_mic, .device = "Desk Mic"});
  mic->script({.takes = 0s, .result = real_mic, .device = "Desk Mic"});
  speaker->script({.takes = 0s, .result = speaker_feed, .device = std::nullopt});
  rig.start_joint(mic, speaker);
  const std::vector<float> mic_block(4'800, 0.1f);
  constexpr int kSteps = 20;
  rig.every(100ms, kSteps, [&](int step) {
    (void)host->deliver_input("a", std::span<const float>(mic_block));
    speaker_feed->chunk(4'800, 0.2f);
    if (step == 5) rig.handle->retry(std::nullopt, true);  // the microphone's stream is dropped
  });

  std::vector<Duration> system_times;
  for (const auto& [at, chunk] : rig.of<Chunk>()) {
    if (chunk.system && !chunk.system->empty() && chunk.system->front() == 0.2f) system_times.push_back(at);
  }
  EXPECT_FALSE(close_returned.load());  // the microphone's device is still closing
  EXPECT_EQ(mic->calls().size(), 2u);
  ASSERT_GE(system_times.size(), static_cast<std::size_t>(kSteps - 1));  // nothing dropped
  for (std::size_t i = 1; i < system_times.size(); ++i) {
    EXPECT_LE(system_times[i] - system_times[i - 1], 150ms) << "after chunk " << i;
  }
  let_close.set_value();
  rig.handle.reset();
  rig.settle();
  EXPECT_TRUE(quon_test::eventually([&] { return host->input_streams("a") == 0; }));
  host->set_close_hook(nullptr);
}

// A recording's stop in the joint capture, on the fake device layer: the real microphone and loopback
// sources (system audio at 44.1 kHz, converted) hand over what they captured up to the stop's moment, the
// last short chunk of both sides goes out paired, and then the channel closes. A block that arrives after
// the stop adds nothing of what came after the moment, nor the converter's padding.
TEST(JointCaptureTest, AFinishSendsTheLastShortChunkOfBothSidesThenCloses) {
  auto host = std::make_shared<quon_platform::audio::FakeHost>();
  host->add_input({.device = quon_platform::audio::fake_input("a", "Desk Mic")});
  host->add_output({.device = quon_platform::audio::fake_output("spk", "Speakers"), .sample_rate = 44'100});
  host->set_default_output(quon_platform::audio::fake_output("spk", "Speakers"));
  const MakeStream real_mic = [host] {
    return std::move(quon_audio_actual::mic::open(host, std::nullopt, {}, 4'800, 48'000).value().stream);
  };
  const MakeStream real_loopback = [host] {
    return std::move(quon_audio_actual::speaker::windows::start(host, 48'000, 4'800).value());
  };
  Rig rig;
  auto mic = rig.opener();
  auto speaker = rig.opener();
  mic->script({.takes = 0s, .result = real_mic, .device = "Desk Mic"});
  speaker->script({.takes = 0s, .result = real_loopback, .device = std::nullopt});
  rig.start_joint(mic, speaker);
  ASSERT_TRUE(quon_test::eventually([&] {
    rig.pump();
    return host->playing_input_streams("a") == 1 && host->loopback_streams("spk") == 1;
  }));

  const std::vector<float> mic_block(4'800, 0.1f);
  const std::vector<float> system_block(4'410, 0.2f);
  rig.every(100ms, 3, [&](int) {
    ASSERT_TRUE(host->deliver_input("a", std::span<const float>(mic_block)));
    ASSERT_TRUE(host->deliver_loopback("spk", std::span<const float>(system_block)));
  });
  const std::vector<float> mic_tail(1'000, 0.1f);
  const std::vector<float> system_tail(882, 0.2f);  // 20 ms
  ASSERT_TRUE(host->deliver_input("a", std::span<const float>(mic_tail)));
  ASSERT_TRUE(host->deliver_loopback("spk", std::span<const float>(system_tail)));

  ASSERT_TRUE(rig.handle->messages.finish());
  std::this_thread::sleep_for(30ms);  // what comes now was captured after the stop
  const std::vector<float> mic_late(960, 0.9f);
  const std::vector<float> system_late(882, 0.9f);
  (void)host->deliver_input("a", std::span<const float>(mic_late));
  (void)host->deliver_loopback("spk", std::span<const float>(system_late));
  bool closed = false;
  ASSERT_TRUE(quon_test::eventually([&] {
    rig.pump();
    auto next = rig.handle->messages.try_receive();
    if (next) rig.log.push_back(Stamped{rig.now(), std::move(*next)});
    closed = !next && next.error() == quon_base::channel::RecvError::Closed;
    return closed;
  }));

  auto chunks = rig.of<Chunk>();
  ASSERT_FALSE(chunks.empty());
  std::size_t mic_frames = 0, system_frames = 0;
  for (const auto& [at, chunk] : chunks) {
    EXPECT_EQ(std::count(chunk.mic->begin(), chunk.mic->end(), 0.9f), 0);
    EXPECT_EQ(std::count_if(chunk.system->begin(), chunk.system->end(), [](float v) { return v > 0.5f; }), 0);
    mic_frames += std::count(chunk.mic->begin(), chunk.mic->end(), 0.1f);
    system_frames +=
        std::count_if(chunk.system->begin(), chunk.system->end(), [](float v) { return v > 0.0f; });
  }
  EXPECT_EQ(mic_frames, 3u * 4'800 + 1'000);
  EXPECT_NEAR(static_cast<double>(system_frames), (3.0 * 4'410 + 882) * 48'000 / 44'100, 4.0);
  // The last chunk is short and carries both sides.
  const Chunk& last = chunks.back().second;
  EXPECT_EQ(last.mic->size(), 1'000u);
  EXPECT_NEAR(static_cast<double>(last.system->size()), 960.0, 4.0);
  EXPECT_GT(last.system->front(), 0.1f);
  EXPECT_TRUE(rig.of<SourceFailed>().empty());  // a finish is no failure
}

TEST(JointCaptureTest, TheCaptureChannelHoldsThirtyTwoMessages) {
  Rig rig;
  rig.reading = false;  // a recorder that does not read
  auto mic_feed = std::make_shared<Feed>();
  auto speaker_feed = std::make_shared<Feed>();
  auto mic = rig.opener();
  auto speaker = rig.opener();
  mic->script({.takes = 0s, .result = mic_feed, .device = std::nullopt});
  speaker->script({.takes = 0s, .result = speaker_feed, .device = std::nullopt});
  rig.start_joint(mic, speaker);
  for (int i = 0; i < 100; ++i) {
    mic_feed->chunk(4'800);
    speaker_feed->chunk(4'800);
  }
  rig.run_for(1s);
  int queued = 0;
  while (rig.handle->messages.try_next()) ++queued;
  EXPECT_EQ(queued, 32);
}

// A recorder that stops reading for 10 s makes the supervisors wait in their sends; a source that kept
// delivering meanwhile must not be taken for stalled when the sends go through again.
TEST(JointCaptureTest, ALongWaitForRoomIsNoStall) {
  Rig rig;
  auto mic_feed = std::make_shared<Feed>();
  auto speaker_feed = std::make_shared<Feed>();
  auto mic = rig.opener();
  auto speaker = rig.opener();
  mic->script({.takes = 0s, .result = mic_feed, .device = std::nullopt});
  speaker->script({.takes = 0s, .result = speaker_feed, .device = std::nullopt});
  rig.start_joint(mic, speaker);
  rig.reading = false;
  rig.every(100ms, 100, [&](int) {
    mic_feed->chunk(4'800);
    speaker_feed->chunk(4'800);
  });
  rig.reading = true;
  rig.every(100ms, 20, [&](int) {
    mic_feed->chunk(4'800);
    speaker_feed->chunk(4'800);
  });
  EXPECT_TRUE(rig.of<SourceFailed>().empty());
  EXPECT_EQ(mic->calls().size(), 1u);
}

// ---- Supervisor

TEST(SupervisorTest, AStartUpPastFiveSecondsIsReportedOnceAndItsStreamDropped) {
  Rig rig;
  auto slow_feed = std::make_shared<Feed>();
  auto mic = rig.opener();
  auto speaker = rig.opener();
  mic->script({.takes = 7s, .result = slow_feed, .device = "Slow Mic"});
  rig.start_joint(mic, speaker);
  rig.run_for(6s);
  auto mic_failures = [&] {
    std::vector<std::pair<Duration, CaptureError>> out;
    for (auto& [at, failed] : rig.of<SourceFailed>()) {
      if (failed.source == SourceKind::Mic) out.emplace_back(at, failed.error);
    }
    return out;
  };
  ASSERT_EQ(mic_failures().size(), 1u);
  EXPECT_EQ(mic_failures()[0].first, 5s);
  EXPECT_EQ(mic_failures()[0].second.fmt(),
            "microphone capture initialization failed: audio startup timed out");
  EXPECT_FALSE(slow_feed->dropped);
  rig.run_for(1s);  // 7 s: the late stream arrives and is dropped at once
  EXPECT_TRUE(slow_feed->dropped);
  rig.run_for(1500ms);
  EXPECT_EQ(mic->call_times(), (std::vector<Duration>{0s, 8s}));  // one back-off second later
  EXPECT_EQ(mic_failures().size(), 2u);                           // only the new attempt's own failure
}

TEST(SupervisorTest, AStartUpStillInsideItsOpenerMakesTheNextOneRefuse) {
  Rig rig;
  auto stuck_feed = std::make_shared<Feed>();
  auto first_mic = rig.opener();
  first_mic->script({.takes = 60s, .result = stuck_feed, .device = std::nullopt});
  rig.start_joint(first_mic, rig.opener());
  rig.run_for(1s);
  rig.handle.reset();  // the capture stops while its start-up thread is inside the opener
  rig.run_for(1s);
  EXPECT_EQ(rig.clock->next_deadline(), rig.clock->now() + 58s);  // only the blocked opener remains

  auto second_mic = rig.opener();
  rig.log.clear();
  rig.start_joint(second_mic, rig.opener());
  rig.run_for(100ms);
  std::vector<CaptureError> mic_errors;
  for (auto& [at, failed] : rig.of<SourceFailed>()) {
    if (failed.source == SourceKind::Mic) mic_errors.push_back(failed.error);
  }
  ASSERT_EQ(mic_errors.size(), 1u);
  EXPECT_EQ(mic_errors[0], mic_reason("previous audio startup is still pending"));
  EXPECT_TRUE(second_mic->calls().empty());
  rig.run_for(60s);
  EXPECT_TRUE(stuck_feed->dropped);  // dropped on its thread when the opener finally returned
}

TEST(SupervisorTest, BackOffThenWaitForACommand) {
  Rig rig;
  auto mic = rig.opener();
  rig.start_joint(mic, rig.opener());
  rig.run_for(60s);
  EXPECT_EQ(mic->call_times(), (std::vector<Duration>{0s, 1s, 3s, 7s}));
  rig.handle->retry(std::string("USB Mic"), false);
  rig.run_for(1500ms);
  auto calls = mic->calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4].at, 60s);  // at once, then a fresh back-off of 1 s
  EXPECT_EQ(calls[4].device, std::optional<std::string>("USB Mic"));
  EXPECT_EQ(calls[5].at, 61s);
}

// ---- Device changes

using quon_platform::audio::FakeHost;

// Whether the last Ready or Failed message of `source` is a Failed one.
bool shown_as_failed(const Rig& rig, SourceKind source) {
  std::optional<bool> failed;
  for (const auto& stamped : rig.log) {
    if (const auto* ready = std::get_if<SourceReady>(&stamped.message); ready && ready->source == source)
      failed = false;
    if (const auto* f = std::get_if<SourceFailed>(&stamped.message); f && f->source == source) failed = true;
  }
  return failed.value_or(false);
}

// Both sources deliver and then lose their server: the stream ends and three start attempts fail, and
// from then on each source waits, tried on no timer, shown as failed. Scripted next: the sources back.
struct Outage {
  Rig rig;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<Feed> mic_feed = std::make_shared<Feed>();
  std::shared_ptr<Feed> speaker_feed = std::make_shared<Feed>();
  std::shared_ptr<Feed> mic_back = std::make_shared<Feed>();
  std::shared_ptr<Feed> speaker_back = std::make_shared<Feed>();
  std::shared_ptr<Opener> mic = rig.opener();
  std::shared_ptr<Opener> speaker = rig.opener();

  // `during` runs while both sources still deliver.
  explicit Outage(const std::function<void(FakeHost&)>& during = nullptr) {
    rig.watch_devices = quon_audio_actual::sources::device_watcher(host);
    mic->script({.takes = 0s, .result = mic_feed, .device = "USB Mic"});
    speaker->script({.takes = 0s, .result = speaker_feed, .device = std::nullopt});
    for (int i = 0; i < 3; ++i) {
      mic->script({.takes = 0s, .result = CaptureError(Kind::MicOpenFailed), .device = std::nullopt});
      speaker->script(
          {.takes = 0s, .result = CaptureError(Kind::SpeakerStreamSetupFailed), .device = std::nullopt});
    }
    mic->script({.takes = 0s, .result = mic_back, .device = "USB Mic"});
    speaker->script({.takes = 0s, .result = speaker_back, .device = std::nullopt});
    rig.start_joint(mic, speaker, {.device = "USB Mic"});
    rig.every(100ms, 10, [&](int step) {
      mic_feed->chunk(4'800, 0.1f);
      speaker_feed->chunk(4'800, 0.2f);
      if (step == 5 && during) during(*host);
    });
    mic_feed->end();
    speaker_feed->end();
    rig.run_for(10min);
  }
};

TEST(DeviceChangeTest, AWaitingSourceIsTriedOnNoTimerAndShownAsFailed) {
  Outage outage;
  EXPECT_EQ(outage.host->device_watches(), 1u);
  EXPECT_EQ(outage.mic->call_times(), (std::vector<Duration>{0s, 2s, 4s, 8s}));
  EXPECT_EQ(outage.speaker->calls().size(), 4u);
  EXPECT_TRUE(shown_as_failed(outage.rig, SourceKind::Mic));
  EXPECT_TRUE(shown_as_failed(outage.rig, SourceKind::Speaker));
  outage.rig.handle.reset();
  outage.rig.settle();
  EXPECT_EQ(outage.host->device_watches(), 0u);  // the watch ends with the capture
}

TEST(DeviceChangeTest, EveryKindOfChangeStartsBothWaitingSourcesAgain) {
  const std::vector<std::pair<std::string, std::function<void(FakeHost&)>>> changes = {
      {"input added",
       [](FakeHost& host) {
         host.add_input({.device = quon_platform::audio::fake_input("usb", "USB Mic")});
       }},
      {"output added",
       [](FakeHost& host) {
         host.add_output({.device = quon_platform::audio::fake_output("hdmi", "HDMI")});
       }},
      {"server back", [](FakeHost& host) { host.server_back(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Outage outage;
    const Duration changed_at = outage.rig.now();
    change(*outage.host);
    outage.rig.run_for(100ms);
    outage.mic_back->chunk(4'800, 0.3f);
    outage.speaker_back->chunk(4'800, 0.4f);
    outage.rig.run_for(100ms);

    const auto mic_calls = outage.mic->calls();
    ASSERT_EQ(mic_calls.size(), 5u);
    EXPECT_EQ(mic_calls[4].at, changed_at);                                 // at once
    EXPECT_EQ(mic_calls[4].device, std::optional<std::string>("USB Mic"));  // its own device
    EXPECT_EQ(outage.speaker->calls().size(), 5u);
    EXPECT_FALSE(shown_as_failed(outage.rig, SourceKind::Mic));
    EXPECT_FALSE(shown_as_failed(outage.rig, SourceKind::Speaker));
    const auto chunks = outage.rig.of<Chunk>();
    ASSERT_FALSE(chunks.empty());
    const Chunk& last = chunks.back().second;
    EXPECT_FALSE(last.gap);
    EXPECT_EQ(last.mic->front(), 0.3f);
    EXPECT_EQ(last.system->front(), 0.4f);
  }
}

// A change that came while the sources still delivered is old news once they wait.
TEST(DeviceChangeTest, AChangeBeforeTheLastAttemptDoesNotRestartAWaitingSource) {
  Outage outage([](FakeHost& host) { host.server_back(); });
  EXPECT_EQ(outage.mic->calls().size(), 4u);
  EXPECT_EQ(outage.speaker->calls().size(), 4u);
  EXPECT_TRUE(shown_as_failed(outage.rig, SourceKind::Mic));
}

TEST(SupervisorTest, StallsFillTheAvoidListAndThirtySecondsOfDeliveryResetIt) {
  Rig rig;
  auto a = std::make_shared<Feed>();
  auto b = std::make_shared<Feed>();
  auto mic = rig.opener();
  mic->script({.takes = 0s, .result = CaptureError(Kind::MicOpenFailed), .device = std::nullopt});
  mic->script({.takes = 0s, .result = a, .device = "Mic A"});
  mic->script({.takes = 0s, .result = b, .device = "Mic B"});
  rig.start_joint(mic, rig.opener());
  rig.run_for(1s);  // the first start failed; the second opens "Mic A"
  rig.every(100ms, 10, [&](int) { a->chunk(4'800); });
  rig.run_for(7s);  // "Mic A" stalls at 6.9 s
  auto failed = rig.of<SourceFailed>();
  std::vector<CaptureError> mic_errors;
  for (auto& [at, f] : failed) {
    if (f.source == SourceKind::Mic) mic_errors.push_back(f.error);
  }
  ASSERT_GE(mic_errors.size(), 2u);
  EXPECT_EQ(mic_errors[1].fmt(),
            "microphone capture initialization failed: audio stream stopped delivering frames");
  auto calls = mic->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].avoid, std::vector<std::string>{"Mic A"});
  // Opened at 1 s, last chunk at 1.9 s, stalled at 6.9 s, second failure in a row: 2 s back-off.
  EXPECT_EQ(calls[2].at, 8900ms);

  // "Mic B" delivers for 31 s and then stalls: the count and the avoid list were reset at 30 s, so the
  // back-off is 1 s again and only "Mic B" is avoided.
  rig.every(100ms, 310, [&](int) { b->chunk(4'800); });
  rig.run_for(6500ms);
  calls = mic->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].avoid, std::vector<std::string>{"Mic B"});
  // First chunk at 9 s, last at 39.9 s, stalled at 44.9 s, then 1 s.
  EXPECT_EQ(calls[3].at, 45'900ms);
}

TEST(SupervisorTest, CommandsRestartOnlyWhenTheyCallForIt) {
  Rig rig;
  auto mic_feed = std::make_shared<Feed>();
  auto speaker_feed = std::make_shared<Feed>();
  auto speaker_again = std::make_shared<Feed>();
  auto speaker_third = std::make_shared<Feed>();
  auto mic_again = std::make_shared<Feed>();
  auto mic = rig.opener();
  auto speaker = rig.opener();
  mic->script({.takes = 0s, .result = mic_feed, .device = "Desk Mic"});
  mic->script({.takes = 0s, .result = mic_again, .device = "Desk Mic"});
  speaker->script({.takes = 0s, .result = speaker_feed, .device = std::nullopt});
  speaker->script({.takes = 0s, .result = speaker_again, .device = std::nullopt});
  speaker->script({.takes = 0s, .result = speaker_third, .device = std::nullopt});
  rig.start_joint(mic, speaker);
  mic_feed->chunk(4'800);
  rig.run_for(100ms);

  // The microphone delivers: the same device without force is ignored. System audio has not delivered
  // yet: it restarts.
  rig.handle->retry(std::nullopt, false);
  rig.run_for(100ms);
  EXPECT_EQ(mic->calls().size(), 1u);
  EXPECT_EQ(speaker->calls().size(), 2u);
  EXPECT_TRUE(speaker_feed->dropped);

  // System audio delivers now: a retry leaves it alone; a forced one restarts the microphone at once.
  speaker_again->chunk(4'800);
  rig.run_for(100ms);
  rig.handle->retry(std::nullopt, true);
  rig.run_for(100ms);
  EXPECT_EQ(mic->calls().size(), 2u);
  EXPECT_EQ(speaker->calls().size(), 2u);
  EXPECT_EQ(mic->calls()[1].at, 300ms);

  rig.handle->restart_speaker();
  rig.run_for(100ms);
  EXPECT_EQ(speaker->calls().size(), 3u);

  std::vector<std::string> reasons;
  for (auto& [at, failed] : rig.of<SourceFailed>()) reasons.push_back(failed.error.fmt());
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "system audio capture initialization failed: retry requested",
                         "microphone capture initialization failed: retry requested",
                         "system audio capture initialization failed: retry requested",
                     }));
}

TEST(SupervisorTest, AStartUpThreadThatCannotStartCountsAsAClosedChannel) {
  Rig rig;
  rig.spawn_failures = 2;  // the first attempts of both sources
  auto mic = rig.opener();
  auto speaker = rig.opener();
  rig.start_joint(mic, speaker);
  rig.run_for(1500ms);
  auto failed = rig.of<SourceFailed>();
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ(failed[0].second.error.fmt(), "microphone capture initialization failed: channel closed");
  EXPECT_EQ(failed[1].second.error.fmt(), "system audio capture initialization failed: channel closed");
  EXPECT_EQ(mic->call_times(), (std::vector<Duration>{1s}));  // after the usual back-off
}

TEST(SupervisorTest, CancellingWhileAnOpenerRunsEndsTheCaptureAtOnce) {
  Rig rig;
  auto late = std::make_shared<Feed>();
  auto mic = rig.opener();
  mic->script({.takes = 10s, .result = late, .device = std::nullopt});
  rig.start_joint(mic, rig.opener());
  rig.run_for(1s);
  rig.handle.reset();
  rig.settle();
  // Nothing of the capture waits any more; only the opener's own thread is still blocked.
  EXPECT_EQ(rig.clock->next_deadline(), rig.clock->now() + 9s);
  rig.run_for(10s);
  EXPECT_TRUE(late->dropped);
}

// ---- Microphone-only capture

class FakeMic : public stream::MicSteps {
 public:
  std::optional<CaptureError> input_error, start_error, build_error;
  std::shared_ptr<Feed> feed = std::make_shared<Feed>();
  RingDevice* ring_device = nullptr;  // set: the stream reads this device's ring instead of the feed
  std::optional<std::string> asked_device;
  std::size_t asked_chunk = 0;

  std::expected<std::unique_ptr<Input>, CaptureError> init_input(const std::optional<std::string>& device,
                                                                 const std::vector<std::string>&) override {
    asked_device = device;
    if (input_error) return std::unexpected(*input_error);
    return std::make_unique<Input>();
  }
  std::expected<std::unique_ptr<Running>, CaptureError> start_stream(std::unique_ptr<Input>) override {
    if (start_error) return std::unexpected(*start_error);
    return std::make_unique<Running>();
  }
  std::expected<std::unique_ptr<async_ring::SourceStream>, CaptureError> build_source_stream(
      std::unique_ptr<Running>, std::uint32_t target_rate, std::size_t chunk_frames) override {
    asked_chunk = chunk_frames;
    if (build_error) return std::unexpected(*build_error);
    if (ring_device) return ring_device->open(chunk_frames, target_rate);
    return std::make_unique<FeedStream>(feed);
  }
};

TEST(MicOnlyCaptureTest, ChunksGetASilentSystemSideAndTheEndIsFatal) {
  Rig rig;
  FakeMic fake;
  quon_audio::CaptureConfig config;
  config.device = "Desk Mic";
  config.chunk_frames = 960;  // not consulted: always 4,800
  auto handle = stream::start_mic_only(rig.io.get_executor(), config, fake);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->retry);
  EXPECT_FALSE(handle->restart_speaker);
  EXPECT_EQ(fake.asked_device, config.device);
  EXPECT_EQ(fake.asked_chunk, 4'800u);
  rig.handle.emplace(std::move(*handle));
  fake.feed->chunk(4'800, 0.25f);
  fake.feed->chunk(1'234, 0.5f);
  fake.feed->end();
  rig.run_for(100ms);
  auto chunks = rig.of<Chunk>();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(*chunks[1].second.mic, std::vector<float>(1'234, 0.5f));
  EXPECT_EQ(*chunks[1].second.system, std::vector<float>(1'234, 0.0f));
  EXPECT_TRUE(rig.of<SourceReady>().empty());
  ASSERT_TRUE(std::holds_alternative<Fatal>(rig.log.back().message));
  EXPECT_EQ(std::get<Fatal>(rig.log.back().message).error, CaptureError(Kind::MicStreamEnded));
  EXPECT_TRUE(fake.feed->dropped);
}

// The microphone's ring parks between chunks: its wait and the capture's wait for it race nothing, so
// nothing ends by throwing while the microphone delivers.
TEST(MicOnlyCaptureTest, TheSteadyStateThrowsNoException) {
  ASSERT_NO_FATAL_FAILURE(expect_the_counters_see_exceptions());
  Rig rig;
  RingDevice mic_device{44'100, rig.clock};
  FakeMic fake;
  fake.ring_device = &mic_device;
  rig.handle.emplace(std::move(*stream::start_mic_only(rig.io.get_executor(), {}, fake)));
  const auto deliver = [&](int) { ASSERT_TRUE(mic_device.deliver(std::vector<float>(4'410, 0.25f))); };
  expect_a_steady_state_without_exceptions(rig, deliver);
  EXPECT_TRUE(rig.of<Fatal>().empty());
}

TEST(MicOnlyCaptureTest, AConverterErrorIsFatalAndCancellationStopsIt) {
  {
    Rig rig;
    FakeMic fake;
    rig.handle.emplace(std::move(*stream::start_mic_only(rig.io.get_executor(), {}, fake)));
    fake.feed->fail("converter broke");
    rig.run_for(100ms);
    ASSERT_EQ(rig.log.size(), 1u);
    EXPECT_EQ(std::get<Fatal>(rig.log.back().message).error, CaptureError(Kind::MicResampleFailed));
  }
  {
    Rig rig;
    FakeMic fake;
    rig.handle.emplace(std::move(*stream::start_mic_only(rig.io.get_executor(), {}, fake)));
    rig.run_for(1s);
    EXPECT_FALSE(fake.feed->dropped);
    rig.handle.reset();
    rig.settle();
    EXPECT_TRUE(fake.feed->dropped);
  }
}

TEST(MicOnlyCaptureTest, StartFailures) {
  struct Case {
    std::optional<CaptureError> input, start, build;
    CaptureError expected;
  };
  const CaptureError pending = mic_reason("previous microphone startup is still pending");
  const Case cases[] = {
      {CaptureError(Kind::NoInputDevice), std::nullopt, std::nullopt, CaptureError(Kind::MicOpenFailed)},
      {std::nullopt, pending, std::nullopt, pending},
      {std::nullopt, std::nullopt, CaptureError(Kind::MicOpenFailed),
       CaptureError(Kind::MicStreamSetupFailed)},
  };
  for (const Case& c : cases) {
    Rig rig;
    FakeMic fake;
    fake.input_error = c.input;
    fake.start_error = c.start;
    fake.build_error = c.build;
    auto handle = stream::start_mic_only(rig.io.get_executor(), {}, fake);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), c.expected);
  }
}

}  // namespace
