// Crash salvage on runs the real piece writer left: the open piece cut where the program stopped (killed
// at some moment, or the disk full), then salvaged and checked with opusdec on the joined run.
#include "quon_recorder/salvage.h"

#include "file_size_limit.h"
#include "opus_check.h"
#include "quon_recorder/piece_writer.h"
#include "quon_test/temp_folder.h"

#include <gtest/gtest.h>

#include <quon_seal/ids.h>
#include <quon_seal/keys.h>

#include <random>

namespace quon_recorder {
namespace {

namespace fs = std::filesystem;
using quon_seal::kPieceHeaderBytes;
using quon_seal::kSealedChunkBytes;

constexpr std::uint32_t kRate = 48'000;

quon_audio::Samples noise(std::size_t frames, std::uint32_t seed) {
  std::minstd_rand random(seed);
  std::uniform_real_distribution<float> spread(-0.3f, 0.3f);
  auto samples = std::make_shared<std::vector<float>>(frames);
  for (float& sample : *samples) sample = spread(random);
  return samples;
}

struct Sealed {
  quon_seal::SecretKey device_key = *quon_seal::new_recording_key();
  SealParams seal;
  Sealed() {
    seal.recording_id = quon_seal::new_recording_id();
    seal.device_id = quon_seal::new_recording_id();
    seal.recording_key = *quon_seal::new_recording_key();
    seal.wrapped_key = *quon_seal::wrap_local_key(seal.recording_key, device_key, seal.recording_id);
    seal.run = 0;
  }
};

// Runs a sealed stereo writer over `seconds` of noise in 1 s chunks (the first `quiet_seconds` silent),
// pieces of `piece_seconds`.
WriterOutcome write_run(const fs::path& dir, const Sealed& sealed, std::uint32_t seconds,
                        std::uint32_t piece_seconds, std::uint32_t quiet_seconds = 0) {
  Manifest manifest = Manifest::create(Source::MicAndSystem, &sealed.seal, now_ms());
  EXPECT_TRUE(manifest.save(dir));
  auto [tx, rx] = quon_base::channel::unbounded<WriterMessage>();
  for (std::uint32_t i = 0; i < seconds; ++i) {
    if (i < quiet_seconds) {
      auto quiet = std::make_shared<std::vector<float>>(kRate, 0.0f);
      EXPECT_TRUE(tx.try_send(SampleChunk{quiet, quiet}));
    } else {
      EXPECT_TRUE(tx.try_send(SampleChunk{noise(kRate, 2 * i), noise(kRate, 2 * i + 1)}));
    }
  }
  tx = {};
  auto [reply_tx, reply_rx] = quon_base::channel::oneshot<WriterOutcome>();
  piece_writer(PieceWriter{sealed.seal, dir, std::move(manifest), kRate, 2,
                           std::uint64_t{piece_seconds} * kRate, [](Event) {}, std::move(rx),
                           std::move(reply_tx)});
  auto outcome = reply_rx.try_receive();
  EXPECT_TRUE(outcome.has_value());
  return outcome ? std::move(*outcome) : WriterOutcome{};
}

// The pieces the manifest lists, opened and joined into one Ogg file; its decoded frames (opusdec).
long long decoded_run_frames(const fs::path& dir, const quon_seal::SecretKey& key) {
  auto manifest = Manifest::load(dir);
  EXPECT_TRUE(manifest.has_value());
  std::vector<std::uint8_t> joined;
  for (const ManifestPiece& piece : manifest->pieces) {
    auto plain = opus_check::piece_plaintext(dir / piece.file, &key);
    EXPECT_FALSE(plain.empty()) << piece.file;
    joined.insert(joined.end(), plain.begin(), plain.end());
  }
  // Outside the recording's folder, in one of its own that goes with the call.
  const quon_test::TempFolder scratch("salvage-joined");
  const fs::path path = scratch / "joined.opus";
  opus_check::write_bytes(path, joined);
  return opus_check::decoded_frames(path, 2);
}

std::uint64_t listed_frames(const fs::path& dir) {
  std::uint64_t ms = 0;
  const Manifest manifest = *Manifest::load(dir);
  for (const ManifestPiece& piece : manifest.pieces) ms += piece.duration_ms;
  return ms * kRate / 1000;
}

// A run of 45 s in pieces of 30 s: piece 0 (four sealed chunks) and piece 1 (two), closed and finished.
class SalvageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_ = new quon_test::TempFolder("salvage-run");
    sealed_ = new Sealed;
    const WriterOutcome outcome = write_run(run_->path(), *sealed_, 45, 30);
    ASSERT_FALSE(outcome.error.has_value());
    ASSERT_EQ(outcome.pieces.size(), 2u);
  }
  static void TearDownTestSuite() {
    delete run_;
    delete sealed_;
  }

  // A copy of the run as a kill would have left it: `open` is the piece that was being written (the ones
  // after it do not exist), cut to `bytes`; the manifest lists the pieces before it and is not finished.
  fs::path killed_copy(std::uint16_t open, std::uint64_t bytes) {
    const fs::path dir = temp_ / "recording";
    fs::copy(run_->path(), dir);
    Manifest manifest = *Manifest::load(dir);
    for (std::size_t seq = open + 1; seq < manifest.pieces.size(); ++seq)
      fs::remove(dir / manifest.pieces[seq].file);
    manifest.pieces.resize(open);
    manifest.finished_at_ms.reset();
    EXPECT_TRUE(manifest.save(dir));
    if (bytes < fs::file_size(dir / piece_file_name(true, open)))
      fs::resize_file(dir / piece_file_name(true, open), bytes);
    return dir;
  }

  static inline quon_test::TempFolder* run_ = nullptr;
  static inline Sealed* sealed_ = nullptr;
  const quon_test::TempFolder temp_{"salvage"};
};

TEST_F(SalvageTest, TheOpenPieceIsCutToItsLastChunkThatAuthenticatesAndListed) {
  struct Case {
    const char* name;
    std::uint16_t open;
    std::uint64_t bytes;       // what the kill left of the open piece
    std::uint64_t kept_bytes;  // what the salvage keeps
  };
  const std::uint64_t whole_first = fs::file_size(run_->path() / "0000.zvr");
  const std::uint64_t whole_second = fs::file_size(run_->path() / "0001.zvr");
  ASSERT_GT(whole_first, kPieceHeaderBytes + 3 * kSealedChunkBytes);
  const Case cases[] = {
      {"just after the first piece began", 0, kPieceHeaderBytes + kSealedChunkBytes + 4'000,
       kPieceHeaderBytes + kSealedChunkBytes},
      {"mid-piece", 0, kPieceHeaderBytes + 2 * kSealedChunkBytes + 30'000,
       kPieceHeaderBytes + 2 * kSealedChunkBytes},
      {"just before the first piece would close", 0, whole_first - 100,
       kPieceHeaderBytes + 3 * kSealedChunkBytes},
      {"at a chunk boundary of a later piece", 1, kPieceHeaderBytes + kSealedChunkBytes,
       kPieceHeaderBytes + kSealedChunkBytes},
      {"a later piece closed but not yet listed", 1, whole_second, whole_second},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path dir = killed_copy(test.open, test.bytes);
    const salvage::Report report = salvage::salvage_folder(dir, sealed_->device_key, true);
    ASSERT_FALSE(report.error.has_value()) << *report.error;
    EXPECT_TRUE(report.left.empty());
    ASSERT_EQ(report.listed.size(), 1u);
    const ManifestPiece& listed = report.listed.front();
    EXPECT_EQ(listed.seq, test.open);
    EXPECT_EQ(listed.file, piece_file_name(true, test.open));
    EXPECT_EQ(listed.bytes, test.kept_bytes);
    EXPECT_EQ(fs::file_size(dir / listed.file), test.kept_bytes);
    EXPECT_EQ(listed.start_ms, test.open * 30'000u);
    EXPECT_GT(listed.duration_ms, 0u);

    const Manifest manifest = *Manifest::load(dir);
    ASSERT_EQ(manifest.pieces.size(), test.open + 1u);
    EXPECT_EQ(manifest.pieces.back(), listed);
    EXPECT_FALSE(manifest.finished_at_ms.has_value());
    // The whole recording decodes to its listed length, within one Opus frame.
    const long long decoded = decoded_run_frames(dir, sealed_->seal.recording_key);
    EXPECT_NEAR(static_cast<double>(decoded), static_cast<double>(listed_frames(dir)), 960.0);

    // A second look finds nothing more to do and writes nothing.
    const auto before = fs::last_write_time(dir / "recording.json");
    const salvage::Report again = salvage::salvage_folder(dir, sealed_->device_key, true);
    EXPECT_TRUE(again.listed.empty());
    EXPECT_TRUE(again.left.empty());
    EXPECT_EQ(fs::last_write_time(dir / "recording.json"), before);
    fs::remove_all(dir);
  }
}

TEST_F(SalvageTest, AnEmptyOrDamagedOpenPieceIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    std::optional<std::size_t> flip;  // a byte changed at this offset
    std::string reason;
  };
  const Case cases[] = {
      {"empty", 0, std::nullopt, "cut short"},
      {"the header alone", kPieceHeaderBytes, std::nullopt, "no chunk of it authenticates"},
      {"a changed byte in the first chunk", kPieceHeaderBytes + 2 * kSealedChunkBytes,
       kPieceHeaderBytes + 100, "no chunk of it authenticates"},
      {"a changed header", kPieceHeaderBytes + 2 * kSealedChunkBytes, 45, "no chunk of it authenticates"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path dir = killed_copy(1, test.bytes);
    const fs::path piece = dir / "0001.zvr";
    if (test.flip) {
      auto bytes = opus_check::read_bytes(piece);
      bytes[*test.flip] ^= 0x01;
      opus_check::write_bytes(piece, bytes);
    }
    const auto content = opus_check::read_bytes(piece);
    const salvage::Report report = salvage::salvage_folder(dir, sealed_->device_key, true);
    EXPECT_FALSE(report.error.has_value());
    EXPECT_TRUE(report.listed.empty());
    ASSERT_EQ(report.left.size(), 1u);
    EXPECT_EQ(report.left.front().file, "0001.zvr");
    EXPECT_NE(report.left.front().reason.find(test.reason), std::string::npos) << report.left.front().reason;
    EXPECT_EQ(opus_check::read_bytes(piece), content);
    EXPECT_EQ(Manifest::load(dir)->pieces.size(), 1u);
    fs::remove_all(dir);
  }
}

TEST_F(SalvageTest, AFinishedRecordingIsLeftAloneAtStartUp) {
  const fs::path dir = temp_ / "recording";
  fs::copy(run_->path(), dir);
  Manifest manifest = *Manifest::load(dir);
  manifest.pieces.resize(1);  // as a failed save after the last piece would leave it
  ASSERT_TRUE(manifest.save(dir));
  EXPECT_TRUE(salvage::salvage_folder(dir, sealed_->device_key, true).listed.empty());
  EXPECT_EQ(salvage::salvage_folder(dir, sealed_->device_key, false).listed.size(), 1u);
}

TEST_F(SalvageTest, AnotherDevicesKeyOpensNothingAndChangesNothing) {
  const fs::path dir = killed_copy(1, kPieceHeaderBytes + kSealedChunkBytes + 10);
  const quon_seal::SecretKey other = *quon_seal::new_recording_key();
  const salvage::Report report = salvage::salvage_folder(dir, other, true);
  ASSERT_TRUE(report.error.has_value());
  EXPECT_TRUE(report.listed.empty());
  EXPECT_EQ(fs::file_size(dir / "0001.zvr"), kPieceHeaderBytes + kSealedChunkBytes + 10);
}

// A full disk stops the writer inside a piece: once space is back, the salvage keeps what that piece holds,
// so the recording loses no more than a crash would.
TEST(SalvageAfterAFullDisk, ThePieceWhoseWriteFailedIsListedWithWhatItHolds) {
  const quon_test::TempFolder temp("salvage-full");
  const Sealed sealed;
  WriterOutcome outcome;
  {
    // Each file may grow to 80 KB: the silent pieces fit, the noisy third one fails in its second chunk.
    opus_check::FileSizeLimit limit(80'000);
    outcome = write_run(temp.path(), sealed, 36, 12, 24);
  }
  ASSERT_TRUE(outcome.error.has_value());
  ASSERT_EQ(outcome.pieces.size(), 2u);
  ASSERT_EQ(Manifest::load(temp.path())->pieces.size(), 2u);
  ASSERT_TRUE(fs::exists(temp.path() / "0002.zvr"));

  const salvage::Report report = salvage::salvage_folder(temp.path(), sealed.device_key, false);
  ASSERT_FALSE(report.error.has_value()) << *report.error;
  ASSERT_EQ(report.listed.size(), 1u);
  EXPECT_EQ(report.listed.front().file, "0002.zvr");
  EXPECT_EQ(report.listed.front().start_ms, 24'000u);
  EXPECT_GT(report.listed.front().duration_ms, 0u);
  const long long decoded = decoded_run_frames(temp.path(), sealed.seal.recording_key);
  EXPECT_NEAR(static_cast<double>(decoded), static_cast<double>(listed_frames(temp.path())), 960.0);
}

}  // namespace
}  // namespace quon_recorder
