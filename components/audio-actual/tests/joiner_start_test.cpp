// The joiner when one side starts late: the zeros it gave the late side while its partner went on alone
// stand for the silence the late side hands on for its own late start, which is then dropped, so both
// sides stay in step. Sound is never dropped.
#include <gtest/gtest.h>

#include <vector>

#include "quon_audio_actual/capture/joiner.h"

namespace {

namespace joiner = quon_audio_actual::capture::joiner;
using quon_audio::SourceKind;

constexpr std::size_t kChunk = 4'800;

// Frames of the system side until its first loud sample, and of the microphone until its first loud sample,
// over everything the joiner made.
struct Onsets {
  std::size_t mic = 0;
  std::size_t system = 0;
};

Onsets onsets(const std::vector<quon_audio::Chunk>& chunks) {
  Onsets found;
  bool mic_found = false, system_found = false;
  std::size_t at = 0;
  for (const auto& chunk : chunks) {
    for (std::size_t i = 0; i < chunk.mic->size() && !mic_found; ++i) {
      if ((*chunk.mic)[i] != 0.0f) found.mic = at + i, mic_found = true;
    }
    for (std::size_t i = 0; i < chunk.system->size() && !system_found; ++i) {
      if ((*chunk.system)[i] != 0.0f) found.system = at + i, system_found = true;
    }
    at += chunk.mic->size();
  }
  return found;
}

// Both sides hear the same sound at the same moment, 2 s after the start; the system side delivers from the
// start, the microphone's first packet comes `late_chunks` later and carries its late start as silence.
TEST(JoinerLateStart, ASideThatStartedLateHearsTheSoundWhenItsPartnerDoes) {
  for (std::size_t late_chunks : {0u, 3u, 5u, 12u}) {
    joiner::Joiner j;
    j.set_active(SourceKind::Mic, true);
    j.set_active(SourceKind::Speaker, true);
    const std::size_t sound_at = 20;  // chunks
    auto chunk_of = [&](std::size_t n) { return std::vector<float>(kChunk, n >= sound_at ? 0.5f : 0.0f); };
    std::vector<quon_audio::Chunk> out;
    for (std::size_t n = 0; n < 40; ++n) {
      j.push(SourceKind::Speaker, chunk_of(n));
      // The microphone's backlog comes all at once when its first packet arrives.
      if (n == late_chunks) {
        for (std::size_t m = 0; m <= late_chunks; ++m) j.push(SourceKind::Mic, chunk_of(m));
      } else if (n > late_chunks) {
        j.push(SourceKind::Mic, chunk_of(n));
      }
      while (auto chunk = j.next_pair()) out.push_back(std::move(*chunk));
    }
    const Onsets found = onsets(out);
    EXPECT_EQ(found.mic, sound_at * kChunk) << late_chunks << " chunks late";
    EXPECT_EQ(found.system, sound_at * kChunk) << late_chunks << " chunks late";
  }
}

// What the late side hands on after the zeros it was given is sound: kept whole, as before.
TEST(JoinerLateStart, SoundFromALateSideIsNeverDropped) {
  joiner::Joiner j;
  j.set_active(SourceKind::Mic, true);
  j.set_active(SourceKind::Speaker, true);
  for (int i = 0; i < 6; ++i) j.push(SourceKind::Speaker, std::vector<float>(kChunk, 1.0f));
  ASSERT_TRUE(j.next_pair());
  ASSERT_TRUE(j.next_pair());  // two chunks went out with zeros for the microphone
  std::vector<float> first(kChunk, 2.0f);
  first[0] = 0.0f;  // a silent start shorter than what is owed, then sound
  j.push(SourceKind::Mic, first);
  j.push(SourceKind::Mic, std::vector<float>(kChunk, 0.0f));  // silence after sound is the side's own
  auto chunk = j.next_pair();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->mic->size(), kChunk - 1);
  EXPECT_EQ(chunk->mic->front(), 2.0f);
  chunk = j.next_pair();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->mic->size(), kChunk);
}

// A side whose first packet comes after its partner's (it is not active until then): the partner goes on
// alone with zeros for it, and the silence its stream hands on for the wait before that packet is dropped,
// so its sound lands where the partner's does.
TEST(JoinerLateStart, ASideNotYetActiveDropsTheSilenceAlreadyCovered) {
  joiner::Joiner j;
  j.set_active(SourceKind::Speaker, true);
  const std::size_t sound_at = 8;
  auto chunk_of = [&](std::size_t n) { return std::vector<float>(kChunk, n >= sound_at ? 0.5f : 0.0f); };
  std::vector<quon_audio::Chunk> out;
  for (std::size_t n = 0; n < 12; ++n) {
    j.push(SourceKind::Speaker, chunk_of(n));
    if (n == 5) {
      // Both streams started at chunk 0; the microphone's first packet comes now, after its silence.
      j.set_active(SourceKind::Mic, true);
      for (std::size_t m = 0; m <= n; ++m) j.push(SourceKind::Mic, chunk_of(m));
    } else if (n > 5) {
      j.push(SourceKind::Mic, chunk_of(n));
    }
    while (auto chunk = j.next_pair()) out.push_back(std::move(*chunk));
  }
  const Onsets found = onsets(out);
  EXPECT_EQ(found.system, sound_at * kChunk);
  EXPECT_EQ(found.mic, sound_at * kChunk);
}

// A side whose stream opened late (a slow device): the zeros its partner went out with before then stood for
// time before its stream, which its start-up silence does not cover; only the zeros after its opening are
// dropped from that silence, so its sound lands where the partner's does.
TEST(JoinerLateStart, ZerosGivenBeforeASideOpenedAreNotDroppedFromItsSilence) {
  joiner::Joiner j;
  j.set_active(SourceKind::Speaker, true);
  const std::size_t sound_at = 8;
  auto chunk_of = [&](std::size_t n) { return std::vector<float>(kChunk, n >= sound_at ? 0.5f : 0.0f); };
  std::vector<quon_audio::Chunk> out;
  for (std::size_t n = 0; n < 12; ++n) {
    if (n == 3) j.opened(SourceKind::Mic);  // the microphone's stream starts as chunk 3 begins
    j.push(SourceKind::Speaker, chunk_of(n));
    if (n == 5) {
      // Its first packet comes now, after the silence for its wait since chunk 3.
      j.set_active(SourceKind::Mic, true);
      for (std::size_t m = 3; m <= n; ++m) j.push(SourceKind::Mic, chunk_of(m));
    } else if (n > 5) {
      j.push(SourceKind::Mic, chunk_of(n));
    }
    while (auto chunk = j.next_pair()) out.push_back(std::move(*chunk));
  }
  const Onsets found = onsets(out);
  EXPECT_EQ(found.system, sound_at * kChunk);
  EXPECT_EQ(found.mic, sound_at * kChunk);
}

// A side that failed owes only from its failure on: what it owed before is gone with its queue.
TEST(JoinerLateStart, AFailureClearsWhatWasOwed) {
  joiner::Joiner j;
  j.set_active(SourceKind::Mic, true);
  j.set_active(SourceKind::Speaker, true);
  for (int i = 0; i < 5; ++i) j.push(SourceKind::Speaker, std::vector<float>(kChunk, 1.0f));
  ASSERT_TRUE(j.next_pair());  // one chunk went out with zeros for the microphone
  j.set_active(SourceKind::Mic, false);
  j.clear(SourceKind::Mic);
  j.set_active(SourceKind::Mic, true);
  j.push(SourceKind::Mic, std::vector<float>(kChunk, 0.0f));
  EXPECT_EQ(j.queued(SourceKind::Mic), 1u);
}

}  // namespace
