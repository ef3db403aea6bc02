#include "quon_recorder/piece_writer.h"

#include "opus_check.h"
#include "quon_test/temp_folder.h"

#include <gtest/gtest.h>

#include <quon_seal/ids.h>
#include <quon_seal/keys.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace quon_recorder {
namespace {

// A child process records without end; the parent kills it with SIGKILL once a few pieces are closed.
// Everything `recording.json` lists must then open and decode, and it must list exactly the closed pieces.
TEST(CrashSafety, PiecesClosedBeforeAKillSurviveIt) {
  const quon_test::TempFolder temp("crash");
  const std::filesystem::path dir = temp.path();
  SealParams seal;
  seal.recording_id = quon_seal::new_recording_id();
  seal.device_id = quon_seal::new_recording_id();
  seal.recording_key = *quon_seal::new_recording_key();
  seal.wrapped_key =
      *quon_seal::wrap_local_key(seal.recording_key, *quon_seal::new_recording_key(), seal.recording_id);
  const quon_seal::SecretKey key = seal.recording_key;
  Manifest manifest = Manifest::create(Source::MicAndSystem, &seal, now_ms());
  ASSERT_TRUE(manifest.save(dir));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto [tx, rx] = quon_base::channel::unbounded<WriterMessage>();
    std::thread feeder([tx = std::move(tx)] {
      for (std::size_t offset = 0;; offset += 4'800) {
        auto mic = std::make_shared<std::vector<float>>(4'800);
        for (std::size_t i = 0; i < mic->size(); ++i) {
          (*mic)[i] = 0.3f * std::sin(static_cast<float>(offset + i) * 0.05f);
        }
        (void)tx.try_send(SampleChunk{mic, mic});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    feeder.detach();
    auto [reply_tx, reply_rx] = quon_base::channel::oneshot<WriterOutcome>();
    // Half-second pieces, so that several close quickly.
    piece_writer(
        PieceWriter{seal, dir, manifest, 48'000, 2, 24'000, nullptr, std::move(rx), std::move(reply_tx)});
    ::_exit(0);
  }

  // Wait until the record lists three pieces, then a little more so that the kill lands mid-piece.
  for (int i = 0; i < 20'000; ++i) {
    auto stored = Manifest::load(dir);
    if (stored && stored->pieces.size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto stored = Manifest::load(dir);
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_FALSE(stored->finished_at_ms.has_value());
  ASSERT_GE(stored->pieces.size(), 3u);
  std::vector<std::uint8_t> joined;
  std::uint64_t listed_ms = 0;
  for (std::size_t i = 0; i < stored->pieces.size(); ++i) {
    const ManifestPiece& piece = stored->pieces[i];
    EXPECT_EQ(piece.seq, i);
    EXPECT_EQ(piece.bytes, std::filesystem::file_size(dir / piece.file));
    auto plain = opus_check::piece_plaintext(dir / piece.file, &key);
    ASSERT_FALSE(plain.empty()) << piece.file << " does not open";
    ASSERT_TRUE(opus_check::pages(plain)) << piece.file << " does not end on a page boundary";
    joined.insert(joined.end(), plain.begin(), plain.end());
    listed_ms += piece.duration_ms;
  }
  // Every closed piece is listed: no later piece file is complete (the open one, if any, is not listed
  // and does not open).
  const auto next = dir / piece_file_name(true, static_cast<std::uint16_t>(stored->pieces.size() + 1));
  EXPECT_FALSE(std::filesystem::exists(next));

  const auto stream = dir / "joined.opus";
  opus_check::write_bytes(stream, joined);
  const long long frames = opus_check::decoded_frames(stream, 2);
  // The listed pieces hold their counted audio, less what the encoder held back at the last cut.
  EXPECT_GE(frames, static_cast<long long>(listed_ms * 48 - 2 * 960 - 400));
}

}  // namespace
}  // namespace quon_recorder
