/*
 * Seals plaintext into piece files on disk and checks their bytes, sizes, permissions and
 * failures. A sealer is created for a path, takes writes of any length, and hands over its file on
 * finish; that file must be finished in turn before the piece is read back and opened. A piece is
 * a 56-byte header followed by chunks of up to 65,536 plaintext bytes, each with a 16-byte tag.
 * Fixed random bytes make outputs repeatable where exact bytes are compared. Some tests use
 * RecordingSealer, which seals the pieces of a recording one after another.
 */
#include "quon_seal/piece.h"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "quon_test/temp_folder.h"
#include "seal_test_support.h"

#include <quon_seal/ids.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

using namespace seal_test;
using quon_seal::Error;

// Run 2 and seq 7 differ from each other, so a header that swapped them would be noticed.
const quon_seal::PieceIdentity identity{*quon_seal::parse_id("01923c5e-8a00-7b11-8c22-d33e44f55a66"),
                                        *quon_seal::parse_id("0190f2a4-5b6c-7d8e-9f01-23456789abcd"), 2, 7};

// Gives 7, 38, 69 and so on, wrapping at 256: i = 9 makes 286, stored as 30. The shared pattern
// vector holds the hash of a piece sealed from such bytes, so changing the formula breaks that
// test.
Bytes pattern(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

// The large shared vector stores a hash in place of the full bytes; this makes the matching
// lowercase text.
std::string sha256_hex(const Bytes& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) text += {kDigits[digest[i] >> 4], kDigits[digest[i] & 15]};
  return text;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and the
// same key, and may overwrite both freely.
class PieceTest : public ::testing::Test {
 protected:
  // Seals `plaintext` in uneven writes and returns the file's bytes.
  Bytes seal(const Bytes& plaintext, const quon_seal::RandomSource& random = quon_seal::system_random(),
             const std::string& name = "piece.zvr") {
    auto sealer = quon_seal::ChunkSealer::create(dir.path() / name, key, identity, random);
    EXPECT_TRUE(sealer.has_value());
    // 10,000 does not divide the chunk size, so writes straddle chunk borders: the seventh covers
    // bytes 60,000 to 69,999 and crosses 65,536. Empty plaintext makes no write at all.
    for (std::size_t at = 0; at < plaintext.size(); at += 10'000) {
      const auto part =
          std::span(plaintext).subspan(at, std::min<std::size_t>(10'000, plaintext.size() - at));
      EXPECT_TRUE(sealer->write(part).has_value());
    }
    // The file may be read only after both calls, since finish still has to seal the bytes held
    // back for the last chunk.
    auto file = sealer->finish();
    EXPECT_TRUE(file.has_value());
    EXPECT_TRUE(file->finish().has_value());
    return read_file(dir.path() / name);
  }

  quon_test::TempFolder dir{"seal"};
  quon_seal::SecretKey key = filled_key(0x5a);
};

TEST_F(PieceTest, SizesFollowTheChunkRule) {
  // Empty plaintext still gets one chunk that is only a tag, so 56 + 16 = 72. A full 65,536 bytes
  // add no empty chunk after them, while one byte more starts a second chunk of 1 + 16 = 17 bytes.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 72}, {1, 73}, {65'536, 56 + 65'552}, {65'537, 56 + 65'552 + 17}, {2 * 65'536, 56 + 2 * 65'552}};
  for (const auto& [plain, sealed] : cases) {
    const Bytes plaintext = pattern(plain);
    const Bytes file = seal(plaintext);
    EXPECT_EQ(file.size(), sealed) << plain;
    // The size computed in advance has to agree with the real file, not just with the table.
    EXPECT_EQ(quon_seal::sealed_piece_size(plain), sealed) << plain;
    const auto opened = quon_seal::open_piece(file, key);
    ASSERT_TRUE(opened.has_value()) << plain;
    EXPECT_EQ(opened->plaintext, plaintext) << plain;
    EXPECT_EQ(opened->header.recording_id, identity.recording_id);
    EXPECT_EQ(opened->header.device_id, identity.device_id);
    EXPECT_EQ(opened->header.run, identity.run);
    EXPECT_EQ(opened->header.seq, identity.seq);
  }
}

TEST_F(PieceTest, HeaderIsLaidOutAsTheFormatSays) {
  const Bytes file = seal({}, fixed_random(from_hex("b0b1b2b3b4b5b6b7")));
  // In order: four magic bytes, the version and three zero bytes, the recording id at 8, the
  // device id at 24, run at 40 and seq at 42 with the high byte first, the nonce prefix at 44 and
  // four zero bytes at 52.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 56), from_hex("5a565231010000000192"
                                                             "3c5e8a007b118c22d33e44f55a66"
                                                             "0190f2a45b6c7d8e9f0123456789abcd"
                                                             "00020007"
                                                             "b0b1b2b3b4b5b6b7"
                                                             "00000000"));
}

TEST_F(PieceTest, EveryPieceDrawsItsOwnNoncePrefix) {
  const Bytes first = seal(pattern(100), quon_seal::system_random(), "0000.zvr");
  const Bytes second = seal(pattern(100), quon_seal::system_random(), "0001.zvr");
  // Bytes 44 to 51 are the nonce prefix. Both pieces use one key, so equal prefixes would repeat
  // nonces under it.
  EXPECT_FALSE(std::equal(first.begin() + 44, first.begin() + 52, second.begin() + 44));
}

TEST_F(PieceTest, SharedVectorsMatchByteForByte) {
  const auto v = shared_vectors();
  // The fixture's key is replaced for this test, because seal always uses the member.
  key = key_of(from_hex(v["recordingKey"]));
  for (const auto& piece : v["pieces"]) {
    EXPECT_EQ(seal(from_hex(piece["plaintext"]), fixed_random(from_hex(piece["noncePrefix"]))),
              from_hex(piece["sealed"]));
  }
  const auto& large = v["patternPiece"];
  const Bytes sealed = seal(pattern(large["plaintextLength"]), fixed_random(from_hex(large["noncePrefix"])));
  // Length is compared before the hash, as it says more about what went wrong than two unequal
  // digests do.
  EXPECT_EQ(sealed.size(), large["sealedLength"].get<std::size_t>());
  EXPECT_EQ(sha256_hex(sealed), large["sealedSha256"]);
}

// The plaintext is encrypted as it arrives: however it is cut into writes, the file is the same.
TEST_F(PieceTest, TheWayThePlaintextIsCutIntoWritesChangesNoByte) {
  const Bytes plaintext = pattern(2 * 65'536 + 1'234);
  const Bytes prefix = from_hex("0102030405060708");
  const Bytes expected = seal(plaintext, fixed_random(prefix));
  // Steps of 65,535 and 65,537 drift past the chunk border by one byte per write, the small ones
  // fill a chunk from many writes, and the last hands over everything at once. The expected file
  // was cut at 10,000.
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{4'095},
                                 std::size_t{65'535}, std::size_t{65'537}, plaintext.size()}) {
    // Each round uses the same path, so create has to accept a file that already exists and
    // replace its content.
    const auto path = dir.path() / "cut.zvr";
    auto sealer = quon_seal::ChunkSealer::create(path, key, identity, fixed_random(prefix));
    ASSERT_TRUE(sealer.has_value());
    for (std::size_t at = 0; at < plaintext.size(); at += step)
      ASSERT_TRUE(sealer->write(std::span(plaintext).subspan(at, std::min(step, plaintext.size() - at))));
    auto file = sealer->finish();
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->finish().has_value());
    EXPECT_EQ(read_file(path), expected) << step;
  }
}

TEST_F(PieceTest, ARecordingsPiecesShareOneDrawOfNoncePrefixesAndEachHasItsOwn) {
  int draws = 0;
  // Counts the calls and passes them on to the system source, so the pieces still get real random
  // prefixes.
  const quon_seal::RandomSource counting = [&](std::span<std::uint8_t> out) {
    ++draws;
    return quon_seal::system_random()(out);
  };
  quon_seal::RecordingSealer recording(key, counting);
  std::set<Bytes> prefixes;
  // Each piece gets its own seq and its own length, 100 to 132 bytes, so opening one in place of
  // another would be noticed.
  for (std::uint16_t seq = 0; seq < 33; ++seq) {
    const auto path = dir.path() / ("piece-" + std::to_string(seq) + ".zvr");
    const Bytes plaintext = pattern(100u + seq);
    auto sealer = recording.open_piece(path, {identity.recording_id, identity.device_id, identity.run, seq});
    ASSERT_TRUE(sealer.has_value()) << seq;
    ASSERT_TRUE(sealer->write(plaintext));
    auto file = sealer->finish();
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->finish().has_value());
    const auto opened = quon_seal::open_piece(read_file(path), key);
    ASSERT_TRUE(opened.has_value()) << seq;
    EXPECT_EQ(opened->plaintext, plaintext);
    EXPECT_EQ(opened->header.seq, seq);
    // The set drops duplicates, so its size equals the number of pieces only if no prefix came
    // twice.
    prefixes.emplace(opened->header.nonce_prefix.begin(), opened->header.nonce_prefix.end());
  }
  EXPECT_EQ(prefixes.size(), 33u);
  // Two draws for 33 pieces show that one draw supplies prefixes for many pieces and that a new
  // one follows when they run out. A draw per piece would count 33.
  EXPECT_EQ(draws, 2);
}

TEST_F(PieceTest, ARecordingWithoutRandomnessCreatesNoPiece) {
  quon_seal::RecordingSealer recording(key, failing_random());
  // The failure has to come before the file is created, otherwise an empty piece would stay in the
  // folder.
  EXPECT_EQ(recording.open_piece(dir.path() / "piece.zvr", identity).error(),
            Error::of(Error::Kind::NoRandomness));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "piece.zvr"));
}

// The pieces of a recording share one cipher and chunk buffer, so they are sealed one after another.
TEST_F(PieceTest, ARecordingOpensItsNextPieceOnlyOnceTheOneBeforeIsClosed) {
  quon_seal::RecordingSealer recording(key);
  {
    // This piece is never finished. Leaving the scope destroys its sealer, which must release the
    // shared state just as a finish would, or the next open_piece could not succeed.
    auto dropped = recording.open_piece(dir.path() / "0000.zvr", identity);
    ASSERT_TRUE(dropped.has_value());
  }
  auto open = recording.open_piece(dir.path() / "0001.zvr", identity);
  ASSERT_TRUE(open.has_value());
  // The piece above is still open, so this call must end the process. EXPECT_DEATH runs it in a
  // child process, and the empty pattern accepts any message.
  EXPECT_DEATH((void)recording.open_piece(dir.path() / "0002.zvr", identity), "");
}

TEST_F(PieceTest, DamagedFilesDoNotOpen) {
  // 70,000 bytes make one full chunk and a second of 4,464, so damage can be tried in both a full
  // and a short chunk.
  const Bytes good = seal(pattern(70'000));
  const Error authentication = Error::of(Error::Kind::Authentication);
  const Error cut_short = Error::of(Error::Kind::CutShort);
  // Every case gets its own altered copy, so no damage carries over into the next one.
  const auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes copy = good;
    copy[at] = value;
    return copy;
  };
  const auto cut = [&](std::size_t length) { return Bytes(good.begin(), good.begin() + length); };
  const std::size_t first_chunk_end = 56 + 65'552;

  // Magic and version are judged before anything is decrypted and have errors of their own;
  // changes to the other header fields show up as failed authentication. A cut that leaves 15
  // bytes cannot hold a tag and is CutShort. One that leaves 65,452 bytes of the first chunk is
  // taken for a short last chunk, whose final 16 bytes are then no valid tag.
  const struct {
    const char* what;
    Bytes file;
    Error error;
  } cases[] = {
      {"body byte of the first chunk", changed(100, good[100] ^ 1), authentication},
      {"tag of the first chunk", changed(first_chunk_end - 1, good[first_chunk_end - 1] ^ 1), authentication},
      {"body byte of the last chunk", changed(first_chunk_end + 3, good[first_chunk_end + 3] ^ 1),
       authentication},
      {"reserved byte after the version", changed(5, 1), authentication},
      {"recording id", changed(8, good[8] ^ 1), authentication},
      {"device id", changed(39, good[39] ^ 1), authentication},
      {"run", changed(41, good[41] ^ 1), authentication},
      {"seq", changed(43, good[43] ^ 1), authentication},
      {"nonce prefix", changed(44, good[44] ^ 1), authentication},
      {"reserved bytes at the end of the header", changed(55, 1), authentication},
      {"magic", changed(0, 'X'), Error::of(Error::Kind::NotAPiece)},
      {"version", changed(4, 2), Error::unsupported_version(2)},
      {"a file under 72 bytes", cut(71), cut_short},
      {"a header alone", cut(56), cut_short},
      {"a tail under 16 bytes", cut(first_chunk_end + 15), cut_short},
      {"a cut in the middle of a chunk", cut(first_chunk_end - 100), authentication},
      {"a cut in the middle of the last chunk", cut(good.size() - 1), authentication},
  };
  for (const auto& c : cases) {
    const auto opened = quon_seal::open_piece(c.file, key);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what;
  }
  EXPECT_EQ(quon_seal::open_piece(good, filled_key(0x5b)).error(), authentication);
}

// No end marker by design: the pages read a file cut exactly at a chunk boundary as a shorter piece.
TEST_F(PieceTest, ACutAtAChunkBoundaryOpensAsAShorterPiece) {
  const Bytes plaintext = pattern(70'000);
  const Bytes good = seal(plaintext);
  // The cut keeps the header and the whole first chunk with its tag, and drops the 4,464-byte rest
  // entirely.
  const auto opened = quon_seal::open_piece(std::span(good).first(56 + 65'552), key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plaintext, Bytes(plaintext.begin(), plaintext.begin() + 65'536));
}

TEST_F(PieceTest, FlushWritesNoPartialChunk) {
  const auto path = dir.path() / "piece.zvr";
  auto sealer = quon_seal::ChunkSealer::create(path, key, identity);
  ASSERT_TRUE(sealer.has_value());
  ASSERT_TRUE(sealer->write(pattern(1000)).has_value());
  ASSERT_TRUE(sealer->flush().has_value());
  // Only the header is on disk; the 1,000 bytes wait in memory. Sealing them now would put a short
  // chunk in the middle of the piece, where open_piece expects 65,536 bytes.
  EXPECT_EQ(std::filesystem::file_size(path), 56u);
  ASSERT_TRUE(sealer->write(pattern(65'536)).has_value());
  ASSERT_TRUE(sealer->flush().has_value());
  // Together 66,536 bytes have arrived, which fills one chunk and again leaves 1,000 waiting.
  // finish then seals those as the short last chunk with its own tag.
  EXPECT_EQ(std::filesystem::file_size(path), 56u + 65'552u);
  auto file = sealer->finish();
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->finish().has_value());
  EXPECT_EQ(std::filesystem::file_size(path), 56u + 65'552u + 1000u + 16u);
}

TEST_F(PieceTest, AFinishedSealerRefusesMoreWork) {
  auto sealer = quon_seal::ChunkSealer::create(dir.path() / "piece.zvr", key, identity);
  ASSERT_TRUE(sealer.has_value());
  auto file = sealer->finish();
  ASSERT_TRUE(file.has_value());
  // After finish the file belongs to the caller, so the sealer has nothing left to write to. All
  // three calls must report this as an error and not crash.
  const Error finished = Error::io("the piece is already finished");
  EXPECT_EQ(sealer->write(pattern(10)).error(), finished);
  EXPECT_EQ(sealer->flush().error(), finished);
  EXPECT_EQ(sealer->seal_chunk().error(), finished);
}

TEST_F(PieceTest, CreationFailuresLeaveNothingBehind) {
  // create makes no parent folders; the system's own message and error number come through.
  const auto missing = quon_seal::ChunkSealer::create(dir.path() / "gone" / "piece.zvr", key, identity);
  EXPECT_EQ(missing.error(), Error::io("No such file or directory (os error 2)"));
  const auto no_random =
      quon_seal::ChunkSealer::create(dir.path() / "piece.zvr", key, identity, failing_random());
  // As with RecordingSealer, the random prefix has to be in hand before the file is created, which
  // the missing file below confirms.
  EXPECT_EQ(no_random.error(), Error::of(Error::Kind::NoRandomness));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "piece.zvr"));
}

TEST_F(PieceTest, ThePieceFileIsPrivateAndNeverWrittenThroughALink) {
  // umask holds for the whole process, so it is restored right after. With 022 a file created with
  // default rights would get 0644, so 0600 can only come from the sealer itself.
  const mode_t previous = umask(022);
  seal(pattern(1000));
  umask(previous);
  struct stat info {};
  ASSERT_EQ(stat((dir.path() / "piece.zvr").c_str(), &info), 0);
  // The mask strips the file type and keeps the special bits, so a set-user-id bit would fail the
  // test too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const auto outside = dir.path() / "outside";
  std::ofstream(outside, std::ios::binary) << "abc";
  std::filesystem::create_symlink(outside, dir.path() / "linked.zvr");
  // Error 40 is what Linux reports when a file is opened without following links and the last path
  // part is one. The target must keep its three bytes, which shows that it was neither emptied nor
  // written.
  const auto linked = quon_seal::ChunkSealer::create(dir.path() / "linked.zvr", key, identity);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), Error::io("Too many levels of symbolic links (os error 40)"));
  EXPECT_EQ(read_file(outside), (Bytes{'a', 'b', 'c'}));
}

}  // namespace
