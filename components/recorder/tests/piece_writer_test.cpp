#include "quon_recorder/piece_writer.h"

#include "file_size_limit.h"
#include "opus_check.h"
#include "quon_test/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quon_seal/ids.h>
#include <quon_seal/keys.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace quon_recorder {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kRate = 48'000;

quon_audio::Samples tone(std::size_t frames, float frequency, std::size_t offset = 0,
                         float amplitude = 0.3f) {
  auto samples = std::make_shared<std::vector<float>>(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    (*samples)[i] =
        amplitude * std::sin(2.0f * 3.14159265f * frequency * static_cast<float>(i + offset) / kRate);
  }
  return samples;
}

// White noise: it keeps the encoder near its bit rate, so a second of packets is 6 KB (mono) or 8 KB.
quon_audio::Samples noise(std::size_t frames, std::uint32_t seed, float amplitude = 0.3f) {
  std::minstd_rand random(seed);
  std::uniform_real_distribution<float> spread(-amplitude, amplitude);
  auto samples = std::make_shared<std::vector<float>>(frames);
  for (float& sample : *samples) sample = spread(random);
  return samples;
}

quon_audio::Samples silence(std::size_t frames) {
  return std::make_shared<std::vector<float>>(frames, 0.0f);
}

SealParams test_seal() {
  SealParams seal;
  seal.recording_id = quon_seal::new_recording_id();
  seal.device_id = quon_seal::new_recording_id();
  seal.recording_key = *quon_seal::new_recording_key();
  quon_seal::SecretKey device_key = *quon_seal::new_recording_key();
  seal.wrapped_key = *quon_seal::wrap_local_key(seal.recording_key, device_key, seal.recording_id);
  seal.run = 3;
  return seal;
}

template <typename... Chunks>
std::vector<WriterMessage> chunks(Chunks... list) {
  std::vector<WriterMessage> out;
  (out.push_back(std::move(list)), ...);
  return out;
}

struct RunResult {
  WriterOutcome outcome;
  std::vector<Piece> piece_events;
};

class PieceWriterTest : public ::testing::Test {
 protected:
  // Runs a writer over `messages` on the test thread (the channel is closed after them) and answers what
  // it reported.
  RunResult run_writer(std::vector<WriterMessage> messages, std::uint16_t channels,
                       std::optional<SealParams> seal, std::uint64_t frames_per_piece = 30 * kRate) {
    Manifest manifest = Manifest::create(channels == 1 ? Source::Mic : Source::MicAndSystem,
                                         seal ? &*seal : nullptr, now_ms());
    EXPECT_TRUE(manifest.save(dir_));
    auto [tx, rx] = quon_base::channel::unbounded<WriterMessage>();
    for (auto& message : messages) EXPECT_TRUE(tx.try_send(std::move(message)));
    tx = {};
    auto [reply_tx, reply_rx] = quon_base::channel::oneshot<WriterOutcome>();
    auto events = std::make_shared<std::vector<Piece>>();
    PieceWriter writer{std::move(seal),
                       dir_,
                       std::move(manifest),
                       kRate,
                       channels,
                       frames_per_piece,
                       [events](Event event) { events->push_back(std::get<Piece>(event)); },
                       std::move(rx),
                       std::move(reply_tx)};
    piece_writer(std::move(writer));
    auto outcome = reply_rx.try_receive();
    EXPECT_TRUE(outcome.has_value());
    return {std::move(*outcome), *events};
  }

  void empty_folder() {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  // The run's pieces (as the manifest lists them) opened and joined into one Ogg stream file.
  std::filesystem::path join_run(const quon_seal::SecretKey* key) {
    auto manifest = Manifest::load(dir_);
    EXPECT_TRUE(manifest.has_value());
    std::vector<std::uint8_t> joined;
    for (const ManifestPiece& piece : manifest->pieces) {
      auto plain = opus_check::piece_plaintext(dir_ / piece.file, key);
      EXPECT_FALSE(plain.empty()) << piece.file;
      joined.insert(joined.end(), plain.begin(), plain.end());
    }
    auto path = dir_ / "joined.opus";
    opus_check::write_bytes(path, joined);
    return path;
  }

  const quon_test::TempFolder temp_{"piece-writer"};
  const std::filesystem::path dir_ = temp_.path();
};

TEST_F(PieceWriterTest, SealedStereoRunDecodesWithIndependentTools) {
  SealParams seal = test_seal();
  const quon_seal::SecretKey key = seal.recording_key;
  // 3.5 pieces of one second each, in chunks that do not line up with pieces or Opus frames.
  std::vector<WriterMessage> messages;
  std::size_t fed = 0;
  while (fed < 168'000) {
    const std::size_t frames = std::min<std::size_t>(4'700, 168'000 - fed);
    messages.push_back(SampleChunk{tone(frames, 440, fed), tone(frames, 880, fed)});
    fed += frames;
  }
  RunResult result = run_writer(std::move(messages), 2, seal, kRate);

  ASSERT_EQ(result.outcome.error, std::nullopt);
  ASSERT_EQ(result.outcome.pieces.size(), 4u);
  EXPECT_EQ(result.piece_events, result.outcome.pieces);
  for (std::size_t i = 0; i < 4; ++i) {
    const Piece& piece = result.outcome.pieces[i];
    EXPECT_EQ(piece.index, i + 1);
    EXPECT_EQ(piece.seq, i);
    EXPECT_EQ(piece.path, (dir_ / piece_file_name(true, static_cast<std::uint16_t>(i))).string());
    EXPECT_EQ(piece.start_ms, i * 1000);
    EXPECT_EQ(piece.duration_ms, i < 3 ? 1000u : 500u);
    EXPECT_EQ(piece.bytes, std::filesystem::file_size(piece.path));
  }
  auto manifest = Manifest::load(dir_);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->finished_at_ms.has_value());
  ASSERT_EQ(manifest->pieces.size(), 4u);
  EXPECT_EQ(manifest->pieces[3].file, "0003.zvr");
  EXPECT_EQ(manifest->pieces[3].duration_ms, 500u);

  // The header of each piece names the run and the piece.
  auto opened = quon_seal::open_piece(opus_check::read_bytes(dir_ / "0002.zvr"), key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.run, 3);
  EXPECT_EQ(opened->header.seq, 2);

  const auto joined = join_run(&key);
  const auto info = opus_check::run("opusinfo '" + joined.string() + "'");
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_THAT(info.output, HasSubstr("quon-recorder (libopus 1.3.1)"));
  EXPECT_THAT(info.output, Not(HasSubstr("WARNING")));
  EXPECT_EQ(opus_check::decoded_frames(joined, 2), 168'000);

  // Both channels carry their own tone.
  const auto left = opus_check::decoded_channel(joined, 2, 0);
  ASSERT_EQ(left.size(), 168'000u);
  float peak = 0;
  for (float sample : left) peak = std::max(peak, std::abs(sample));
  EXPECT_GT(peak, 0.2f);
}

TEST_F(PieceWriterTest, PiecesAreConsecutiveCutsOfOneStream) {
  std::vector<WriterMessage> messages;
  for (std::size_t fed = 0; fed < 120'000; fed += 4'800) {
    messages.push_back(SampleChunk{tone(4'800, 300, fed), nullptr});
  }
  RunResult result = run_writer(std::move(messages), 1, std::nullopt, kRate);
  ASSERT_EQ(result.outcome.error, std::nullopt);
  ASSERT_EQ(result.outcome.pieces.size(), 3u);

  std::optional<std::uint32_t> serial;
  std::uint32_t next_sequence = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto name = piece_file_name(false, static_cast<std::uint16_t>(i));
    EXPECT_EQ(name, "piece-000" + std::to_string(i + 1) + ".opus");
    auto pages = opus_check::pages(opus_check::read_bytes(dir_ / name));
    ASSERT_TRUE(pages) << "piece " << i << " does not end on a page boundary";
    ASSERT_FALSE(pages->empty());
    const bool first = i == 0;
    EXPECT_EQ(pages->front().body.size() >= 8 && std::memcmp(pages->front().body.data(), "OpusHead", 8) == 0,
              first);
    for (const auto& page : *pages) {
      if (!serial) serial = page.serial;
      EXPECT_EQ(page.serial, *serial);
      EXPECT_EQ(page.sequence, next_sequence++);
      EXPECT_EQ((page.flags & 2) != 0, page.sequence == 0);
    }
    const bool last = i == 2;
    EXPECT_EQ((pages->back().flags & 4) != 0, last);
    if (last) {
      auto head = opus_check::pages(opus_check::read_bytes(dir_ / piece_file_name(false, 0)));
      const std::uint16_t pre_skip =
          static_cast<std::uint16_t>(head->front().body[10] | (head->front().body[11] << 8));
      EXPECT_EQ(pages->back().granule, pre_skip + 120'000u);
    }
  }
  EXPECT_EQ(opus_check::decoded_frames(join_run(nullptr), 1), 120'000);
}

TEST_F(PieceWriterTest, RunWithoutAudioLeavesNoPieceAndFinishesTheRecord) {
  RunResult result = run_writer({}, 2, test_seal());
  EXPECT_EQ(result.outcome.error, std::nullopt);
  EXPECT_TRUE(result.outcome.pieces.empty());
  auto manifest = Manifest::load(dir_);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->finished_at_ms.has_value());
  EXPECT_TRUE(manifest->pieces.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "0000.zvr"));
}

TEST_F(PieceWriterTest, ExactlyOnePieceOfFramesEndsTheStreamInThatPiece) {
  RunResult result =
      run_writer(chunks(SampleChunk{tone(24'000, 500), nullptr}, SampleChunk{tone(24'000, 500), nullptr}), 1,
                 std::nullopt, kRate);
  ASSERT_EQ(result.outcome.error, std::nullopt);
  ASSERT_EQ(result.outcome.pieces.size(), 1u);
  EXPECT_EQ(result.outcome.pieces[0].duration_ms, 1000u);
  auto pages = opus_check::pages(opus_check::read_bytes(dir_ / "piece-0001.opus"));
  ASSERT_TRUE(pages);
  EXPECT_NE(pages->back().flags & 4, 0);
}

TEST_F(PieceWriterTest, ShortSystemSideIsFilledWithSilence) {
  // The microphone side decides the length; the missing system samples decode as (near) silence.
  RunResult result =
      run_writer(chunks(SampleChunk{tone(48'000, 440), tone(4'800, 440, 0, 0.5f)}), 2, std::nullopt);
  ASSERT_EQ(result.outcome.error, std::nullopt);
  ASSERT_EQ(result.outcome.pieces.size(), 1u);
  EXPECT_EQ(result.outcome.pieces[0].duration_ms, 1000u);
  const auto joined = join_run(nullptr);
  const auto right = opus_check::decoded_channel(joined, 2, 1);
  ASSERT_EQ(right.size(), 48'000u);
  float late_peak = 0;
  for (std::size_t i = 24'000; i < right.size(); ++i) late_peak = std::max(late_peak, std::abs(right[i]));
  EXPECT_LT(late_peak, 0.05f);
}

TEST_F(PieceWriterTest, SealedKeyIsKeptBySaveAndByLaterPieces) {
  auto [reply_tx, reply_rx] = quon_base::channel::oneshot<std::optional<std::string>>();
  SealedKey key{7, std::string(108, 'A')};
  std::vector<WriterMessage> messages;
  messages.push_back(SampleChunk{tone(48'000, 440), nullptr});
  messages.push_back(KeepSealedKey{key, std::move(reply_tx)});
  messages.push_back(SampleChunk{tone(48'000, 440), nullptr});
  RunResult result = run_writer(std::move(messages), 1, test_seal(), kRate);
  ASSERT_EQ(result.outcome.error, std::nullopt);
  auto reply = reply_rx.try_receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::nullopt);
  auto manifest = Manifest::load(dir_);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->sealed_key, key);
  EXPECT_EQ(manifest->pieces.size(), 2u);
}

TEST_F(PieceWriterTest, RunEndsAfterTheLastAllowedPiece) {
  // 960 frames per piece keeps the limit cheap to reach: 621 pieces' worth of audio.
  std::vector<WriterMessage> messages;
  for (int i = 0; i < 621; ++i) messages.push_back(SampleChunk{tone(960, 440), nullptr});
  RunResult result = run_writer(std::move(messages), 1, test_seal(), 960);
  ASSERT_TRUE(result.outcome.error.has_value());
  EXPECT_EQ(*result.outcome.error, "writing a piece failed: a run holds at most 620 pieces");
  ASSERT_EQ(result.outcome.pieces.size(), 620u);
  EXPECT_EQ(result.outcome.pieces.back().seq, 619);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "0620.zvr"));
  auto manifest = Manifest::load(dir_);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->pieces.size(), 620u);
  EXPECT_TRUE(manifest->finished_at_ms.has_value());
}

TEST_F(PieceWriterTest, ExistingPieceFileIsNeverOverwritten) {
  opus_check::write_bytes(dir_ / "0000.zvr", {1, 2, 3});
  RunResult result = run_writer(chunks(SampleChunk{tone(4'800, 440), tone(4'800, 440)}), 2, test_seal());
  ASSERT_TRUE(result.outcome.error.has_value());
  EXPECT_EQ(*result.outcome.error, "writing a piece failed: File exists (os error 17)");
  EXPECT_EQ(opus_check::read_bytes(dir_ / "0000.zvr"), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(PieceWriterTest, VanishedFolderEndsTheRunWithTheSystemText) {
  // The writer runs on its own thread; the folder disappears after the first piece.
  Manifest manifest = Manifest::create(Source::Mic, nullptr, now_ms());
  ASSERT_TRUE(manifest.save(dir_));
  auto [tx, rx] = quon_base::channel::unbounded<WriterMessage>();
  auto [reply_tx, reply_rx] = quon_base::channel::oneshot<WriterOutcome>();
  std::mutex mutex;
  std::vector<Piece> events;
  std::condition_variable piece_seen;
  PieceWriter writer{std::nullopt,
                     dir_,
                     manifest,
                     kRate,
                     1,
                     kRate,
                     [&](Event event) {
                       std::lock_guard guard(mutex);
                       events.push_back(std::get<Piece>(event));
                       piece_seen.notify_all();
                     },
                     std::move(rx),
                     std::move(reply_tx)};
  std::thread thread([writer = std::move(writer)]() mutable { piece_writer(std::move(writer)); });
  ASSERT_TRUE(tx.try_send(SampleChunk{tone(48'000, 440), nullptr}));
  ASSERT_TRUE(tx.try_send(SampleChunk{tone(4'800, 440), nullptr}));  // closes the first piece
  {
    std::unique_lock lock(mutex);
    piece_seen.wait(lock, [&] { return !events.empty(); });
  }
  // The writer may still be saving the manifest, so a file can appear while the folder is removed.
  std::error_code removing;
  while (std::filesystem::remove_all(dir_, removing), std::filesystem::exists(dir_)) {
  }
  // The writer may already have failed on saving the manifest after the first piece, so this send may
  // find the channel closed; either way the run ends with the system's text.
  (void)tx.try_send(SampleChunk{tone(48'000, 440), nullptr});  // the second piece cannot close
  // The writer closes its end: later sends fail.
  while (tx.is_open()) {
    (void)tx.try_send(SampleChunk{tone(4'800, 440), nullptr});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  tx = {};
  thread.join();
  auto outcome = reply_rx.try_receive();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->error.has_value());
  EXPECT_EQ(*outcome->error, "writing a piece failed: No such file or directory (os error 2)");
  EXPECT_EQ(outcome->pieces.size(), 1u);
}

TEST_F(PieceWriterTest, EveryFullPageHoldsOneSecondOfPackets) {
  // Pieces of 2.5 s cut the page rhythm: each piece ends on a shorter page, the next starts a new count.
  for (const std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
    SCOPED_TRACE(channels);
    empty_folder();
    std::vector<WriterMessage> messages;
    for (std::uint32_t second = 0; second < 7; ++second) {
      messages.push_back(SampleChunk{noise(kRate, second), noise(kRate, 100 + second)});
    }
    RunResult result = run_writer(std::move(messages), channels, std::nullopt, kRate * 5 / 2);
    ASSERT_EQ(result.outcome.error, std::nullopt);
    ASSERT_EQ(result.outcome.pieces.size(), 3u);

    std::size_t full_pages = 0;
    for (const Piece& piece : result.outcome.pieces) {
      auto pages = opus_check::pages(opus_check::read_bytes(piece.path));
      ASSERT_TRUE(pages);
      std::optional<std::uint64_t> granule_before;
      for (std::size_t i = 0; i < pages->size(); ++i) {
        const opus_check::Page& page = (*pages)[i];
        if (page.granule == 0) continue;  // OpusHead and OpusTags
        ASSERT_EQ(page.flags & 1, 0) << "a packet continues across pages";
        if (i + 1 < pages->size()) {
          EXPECT_EQ(page.packets, 50u) << piece.path << " page " << page.sequence;
          if (granule_before) {
            EXPECT_EQ(page.granule - *granule_before, 50u * 960u);
          }
          ++full_pages;
        } else {
          EXPECT_GE(page.packets, 1u);
          EXPECT_LE(page.packets, 50u);
        }
        granule_before = page.granule;
      }
    }
    EXPECT_EQ(full_pages, 6u);  // two in each piece

    // opusinfo reads the page durations on its own: no page is longer than one second.
    const auto joined = join_run(nullptr);
    const auto info = opus_check::run("opusinfo '" + joined.string() + "'");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_THAT(info.output, Not(HasSubstr("WARNING")));
    EXPECT_THAT(info.output, HasSubstr("Page duration:   1000.0ms (max)")) << info.output;
    EXPECT_EQ(opus_check::decoded_frames(joined, channels), 7 * kRate);
  }
}

// A disk that fills up in the middle of a run, at each kind of write: a page written while a chunk is being
// encoded (with much of the chunk still waiting), a sealed chunk, and the close of a piece. The run ends with
// the file system's error; the pieces closed before stay listed and decodable; the piece that lost bytes is
// left on disk and listed nowhere.
TEST_F(PieceWriterTest, WriteFailureEndsTheRunWithThePiecesClosedBefore) {
  struct Case {
    const char* name;
    bool sealed;
    rlim_t limit;
    std::size_t pieces_before;
  };
  const Case cases[] = {
      {"plain, a page in the first piece", false, 20'000, 0},
      {"plain, a page in the second piece", false, 50'000, 1},
      {"sealed, a chunk in the second piece", true, 50'000, 1},
      {"sealed, the close of the second piece", true, 67'000, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    empty_folder();
    std::optional<SealParams> seal;
    if (test.sealed) seal = test_seal();
    // Pieces of 12 s: a silent one (34 KB), then noise (68 KB each), so the limits fall in the second
    // piece. Chunks of 4 s: when a write fails within one, many of its frames still wait to be encoded.
    std::vector<WriterMessage> messages;
    for (int i = 0; i < 3; ++i) messages.push_back(SampleChunk{silence(4 * kRate), nullptr});
    for (std::uint32_t i = 0; i < 6; ++i) messages.push_back(SampleChunk{noise(4 * kRate, i), nullptr});

    RunResult result;
    {
      opus_check::FileSizeLimit limit(test.limit);
      result = run_writer(std::move(messages), 1, seal, 12 * kRate);
    }
    ASSERT_TRUE(result.outcome.error.has_value());
    EXPECT_EQ(*result.outcome.error, "writing a piece failed: File too large (os error 27)");
    ASSERT_EQ(result.outcome.pieces.size(), test.pieces_before);
    EXPECT_EQ(result.piece_events, result.outcome.pieces);

    auto manifest = Manifest::load(dir_);
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(manifest->finished_at_ms.has_value());
    ASSERT_EQ(manifest->pieces.size(), test.pieces_before);
    for (std::size_t i = 0; i < test.pieces_before; ++i) {
      EXPECT_EQ(manifest->pieces[i].file,
                std::filesystem::path(result.outcome.pieces[i].path).filename().string());
    }
    const auto failed = dir_ / piece_file_name(test.sealed, static_cast<std::uint16_t>(test.pieces_before));
    EXPECT_TRUE(std::filesystem::exists(failed));
    if (test.pieces_before > 0) {
      const quon_seal::SecretKey* key = seal ? &seal->recording_key : nullptr;
      const auto joined = join_run(key);
      const long long frames = opus_check::decoded_frames(joined, 1);
      EXPECT_GE(frames, static_cast<long long>(12 * kRate) - 2 * 960);
      EXPECT_LE(frames, static_cast<long long>(12 * kRate));
    }
  }
}

}  // namespace
}  // namespace quon_recorder
