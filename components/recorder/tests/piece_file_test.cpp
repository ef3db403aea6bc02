/*
 * Checks how PieceFile puts one piece on disk, either sealed through a RecordingSealer or as plain
 * bytes. A piece is opened, written in steps, perhaps flushed, and finished, which closes it; the
 * tests then read the file back and, for a sealed one, open it with the recording key. Others
 * cover failures: calls with no piece open, errors from the file system and a disk that fills up.
 * One test runs the whole piece_writer over a channel to compare real piece sizes with the bound
 * given to readers.
 */
#include "piece_file.h"
#include "quon_recorder/piece_writer.h"

#include <quon_seal/ids.h>
#include <quon_seal/keys.h>
#include <quon_seal/piece.h>

#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "opus_check.h"
#include "quon_test/temp_folder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quon_recorder::IoError;
using quon_recorder::PieceFile;

// Mixing in the higher byte of the index makes neighbouring blocks of 256 differ: byte 0 is 0 and
// byte 256 is 1. Blocks that are lost or swapped nearby therefore show in a comparison.
Bytes ogg_like(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  return bytes;
}

class PieceFileTest : public ::testing::Test {
 protected:
  PieceFileTest() {
    seal.recording_id = quon_seal::new_recording_id();
    seal.device_id = quon_seal::new_recording_id();
    seal.recording_key.bytes.fill(0x42);
    seal.run = 4;
    // The sealer is built from the key, so this has to follow the fill. That is why `recording` is
    // an optional and not a plain member.
    recording.emplace(seal.recording_key);
  }
  const quon_test::TempFolder temp{"piece"};
  const std::filesystem::path dir = temp.path();
  quon_recorder::SealParams seal;
  std::optional<quon_seal::RecordingSealer> recording;
};

TEST_F(PieceFileTest, SealedPieceOpensToWhatWasWritten) {
  const auto path = dir / "0003.zvr";
  auto piece = PieceFile::open_sealed(path, *recording, seal, 3);
  ASSERT_TRUE(piece.has_value());
  const Bytes plaintext = ogg_like(150'000);
  // 150,000 bytes make 36 writes of 4,096 and a last one of 2,544, so the write sizes need not
  // match the sealed chunks.
  for (std::size_t at = 0; at < plaintext.size(); at += 4'096) {
    ASSERT_TRUE(
        piece->write(std::span(plaintext).subspan(at, std::min<std::size_t>(4'096, plaintext.size() - at))));
  }
  ASSERT_TRUE(piece->finish().has_value());
  EXPECT_FALSE(piece->is_open());

  const Bytes file = opus_check::read_bytes(path);
  EXPECT_EQ(file.size(), quon_seal::sealed_piece_size(plaintext.size()));
  const auto opened = quon_seal::open_piece(file, seal.recording_key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plaintext, plaintext);
  EXPECT_EQ(opened->header.recording_id, seal.recording_id);
  EXPECT_EQ(opened->header.device_id, seal.device_id);
  EXPECT_EQ(opened->header.run, 4);
  EXPECT_EQ(opened->header.seq, 3);
}

TEST_F(PieceFileTest, PlainPieceIsTheBytesAlone) {
  const auto path = dir / "piece-0000.opus";
  auto piece = PieceFile::open_plain(path);
  ASSERT_TRUE(piece.has_value());
  const Bytes plaintext = ogg_like(20'000);
  ASSERT_TRUE(piece->write(std::span(plaintext).first(100)));
  ASSERT_TRUE(piece->flush());
  // For a plain piece, flush brings all bytes written so far to the file, before finish.
  EXPECT_EQ(opus_check::read_bytes(path), Bytes(plaintext.begin(), plaintext.begin() + 100));
  ASSERT_TRUE(piece->write(std::span(plaintext).subspan(100)));
  ASSERT_TRUE(piece->finish());
  EXPECT_EQ(opus_check::read_bytes(path), plaintext);
}

TEST_F(PieceFileTest, SealedFlushKeepsThePartialChunkInMemory) {
  const auto path = dir / "0000.zvr";
  auto piece = PieceFile::open_sealed(path, *recording, seal, 0);
  ASSERT_TRUE(piece.has_value());
  ASSERT_TRUE(piece->write(ogg_like(30'000)));
  ASSERT_TRUE(piece->flush());
  // 30,000 bytes do not fill a chunk, so after the flush the file holds just the header. The
  // sealed rest appears with finish.
  EXPECT_EQ(std::filesystem::file_size(path), quon_seal::kPieceHeaderBytes);
  ASSERT_TRUE(piece->finish());
  EXPECT_EQ(std::filesystem::file_size(path), quon_seal::sealed_piece_size(30'000));
}

// A default-made PieceFile and a finished one behave alike: each call answers with the same error,
// and a second finish is an error too.
TEST_F(PieceFileTest, NothingOpenRefusesEveryCall) {
  PieceFile none;
  const IoError no_piece{"no piece is open"};
  EXPECT_EQ(none.write(ogg_like(1)).error(), no_piece);
  EXPECT_EQ(none.flush().error(), no_piece);
  EXPECT_EQ(none.finish().error(), no_piece);

  auto piece = PieceFile::open_sealed(dir / "0000.zvr", *recording, seal, 0);
  ASSERT_TRUE(piece.has_value());
  ASSERT_TRUE(piece->finish());
  EXPECT_EQ(piece->write(ogg_like(1)).error(), no_piece);
  EXPECT_EQ(piece->finish().error(), no_piece);
}

TEST_F(PieceFileTest, FileSystemFailuresCarryTheSystemText) {
  EXPECT_EQ(PieceFile::open_sealed(dir / "missing" / "0000.zvr", *recording, seal, 0).error(),
            IoError{"No such file or directory (os error 2)"});
  // /dev/full opens normally and refuses data with ENOSPC. The ten bytes stay in the buffer, so
  // write succeeds and the error appears only at finish; a caller that ignores finish's result
  // would miss it.
  auto full = PieceFile::open_plain("/dev/full");
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE(full->write(ogg_like(10)));
  EXPECT_EQ(full->finish().error(), IoError{"No space left on device (os error 28)"});
}

// Full-scale noise on both channels makes the largest packets the encoder gives; the pieces of such a run
// stay within the bound readers use.
TEST_F(PieceFileTest, TheWritersPiecesStayWithinTheLargestPieceSize) {
  constexpr std::uint32_t rate = 48'000;
  quon_recorder::SealParams params = seal;
  quon_seal::SecretKey device_key = *quon_seal::new_recording_key();
  params.wrapped_key = *quon_seal::wrap_local_key(params.recording_key, device_key, params.recording_id);
  quon_recorder::Manifest manifest =
      quon_recorder::Manifest::create(quon_recorder::Source::MicAndSystem, &params, 0);
  ASSERT_TRUE(manifest.save(dir));

  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  auto [tx, rx] = quon_base::channel::unbounded<quon_recorder::WriterMessage>();
  // 25 chunks of 4,800 frames are 120,000 frames, or 2.5 seconds. With one-second pieces that
  // gives two full pieces and a half one, the three expected below.
  for (int chunk = 0; chunk < 25; ++chunk) {
    auto mic = std::make_shared<std::vector<float>>(4'800);
    auto system = std::make_shared<std::vector<float>>(4'800);
    for (float& sample : *mic) sample = noise(random);
    for (float& sample : *system) sample = noise(random);
    ASSERT_TRUE(tx.try_send(quon_recorder::SampleChunk{mic, system}));
  }
  // Dropping the sender closes the channel, which lets piece_writer end once the queue is empty.
  // It runs on this same thread, so with the sender alive it would wait for chunks that nobody can
  // send.
  tx = {};
  auto [reply_tx, reply_rx] = quon_base::channel::oneshot<quon_recorder::WriterOutcome>();
  quon_recorder::piece_writer(quon_recorder::PieceWriter{
      params, dir, manifest, rate, 2, rate, [](quon_recorder::Event) {}, std::move(rx), std::move(reply_tx)});
  // No waiting is needed: piece_writer has returned, so its reply must already be there.
  auto outcome = reply_rx.try_receive();
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->error, std::nullopt);
  ASSERT_EQ(outcome->pieces.size(), 3u);
  for (const quon_recorder::Piece& piece : outcome->pieces) {
    EXPECT_LE(std::filesystem::file_size(piece.path), quon_recorder::largest_piece_file_bytes(rate));
  }
  // A piece of the program's length is a few MiB at most.
  EXPECT_LT(quon_recorder::largest_piece_file_bytes(30 * rate), 8u * 1024 * 1024);
}

TEST_F(PieceFileTest, FirstFailureIsKeptAndNothingIsWrittenBehindIt) {
  // Plain: the buffer's flush fails; sealed: the first full chunk's write fails.
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    const auto path = dir / (sealed ? "0000.zvr" : "plain.opus");
    auto piece = sealed ? PieceFile::open_sealed(path, *recording, seal, 0) : PieceFile::open_plain(path);
    ASSERT_TRUE(piece.has_value());
    // More than one sealed chunk, so the sealed piece has to write to the file during write
    // itself.
    const Bytes bytes = ogg_like(80'000);
    std::expected<void, IoError> failed;
    {
      // The limit holds for every file the process writes, so the scope ends right after the calls
      // that are meant to fail.
      opus_check::FileSizeLimit limit(4'096);
      failed = piece->write(bytes);
      // Flushing only after a successful write keeps the first error in `failed`, whichever of the
      // two calls gives it.
      if (failed) failed = piece->flush();
    }
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), IoError{"File too large (os error 27)"});
    // The part that fits under the limit stays in the file, and the checks after the limit is
    // lifted expect this same size.
    EXPECT_EQ(std::filesystem::file_size(path), 4'096u);

    // Room again: the piece still answers its first failure and stays as it was.
    EXPECT_EQ(piece->write(ogg_like(100)).error(), failed.error());
    EXPECT_EQ(piece->flush().error(), failed.error());
    // finish reports the kept failure once and closes the piece. The next finish therefore answers
    // that no piece is open.
    EXPECT_EQ(piece->finish().error(), failed.error());
    EXPECT_FALSE(piece->is_open());
    EXPECT_EQ(std::filesystem::file_size(path), 4'096u);
    EXPECT_EQ(piece->finish().error(), IoError{"no piece is open"});
  }
}

}  // namespace
