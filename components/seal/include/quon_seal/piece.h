// The sealed piece file: a plain 56-byte header, then the plaintext sealed with AES-256-GCM under the
// recording key in chunks of 65,536 bytes, each stored as ciphertext followed by its 16-byte tag.
//
// Header (big-endian integers):
//   0  "ZVR1"          4  version 1       5  three zero bytes
//   8  recording id   24  device id      40  run (u16)        42  seq (u16)
//  44  nonce prefix (8 random bytes, new for every piece)      52  four zero bytes
// Chunk i (from 0): nonce = nonce prefix | i as u32 big-endian; associated data = the 56 header bytes.
//
// There is no length field and no end marker: a reader takes chunks of 65,552 bytes until fewer remain, and
// the rest (at least 16 bytes) is the last chunk. An empty plaintext still has one chunk (its tag alone); a
// plaintext that is a multiple of 65,536 ends with a full chunk. A file cut exactly at a chunk boundary
// therefore opens as a shorter piece. The pages read this format byte for byte: it must not change.
#pragma once

#include "quon_seal/buffered_file.h"
#include "quon_seal/error.h"
#include "quon_seal/ids.h"
#include "quon_seal/keys.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quon_seal {

// What a recording's pieces share, kept by RecordingSealer and lent to one ChunkSealer at a time.
struct SealingParts;
struct ReturnSealingParts {
  std::shared_ptr<SealingParts> owner;
  void operator()(SealingParts* parts) const;
};

inline constexpr std::array<std::uint8_t, 4> kPieceMagic = {'Z', 'V', 'R', '1'};
inline constexpr std::uint8_t kPieceVersion = 1;
inline constexpr std::size_t kPieceHeaderBytes = 56;
inline constexpr std::size_t kChunkPlaintextBytes = 65536;
inline constexpr std::size_t kChunkTagBytes = 16;
inline constexpr std::size_t kSealedChunkBytes = kChunkPlaintextBytes + kChunkTagBytes;

// The sealed size of n plaintext bytes: 56 + n + 16 * max(1, ceil(n / 65,536)).
std::uint64_t sealed_piece_size(std::uint64_t plaintext_bytes);

struct PieceHeader {
  Id recording_id{};
  Id device_id{};
  std::uint16_t run = 0;
  std::uint16_t seq = 0;
  std::array<std::uint8_t, 8> nonce_prefix{};

  std::array<std::uint8_t, kPieceHeaderBytes> encode() const;
  bool operator==(const PieceHeader&) const = default;
};

// Which piece a sealer writes; the nonce prefix is drawn when the piece is opened.
struct PieceIdentity {
  Id recording_id{};
  Id device_id{};
  std::uint16_t run = 0;
  std::uint16_t seq = 0;
};

// Seals one piece into its file. Lives from the piece's opening to its finish; belongs to one thread.
// Writes of 4 KiB or more are encrypted straight from the caller's bytes; smaller ones (an Ogg page's
// packets) are gathered in the chunk buffer and encrypted there together, which costs far less than a
// cipher call each. Failures carry fixed texts: "sealing a chunk failed" (after which the piece takes
// nothing more), "the piece is already finished", or the file system's own text.
class ChunkSealer {
 public:
  // A piece alone, keyed for itself: creates the file, draws its nonce prefix, writes the header through
  // the file's buffer. NoRandomness when no nonce prefix could be drawn (nothing is created then).
  static std::expected<ChunkSealer, Error> create(const std::filesystem::path& path, const SecretKey& key,
                                                  const PieceIdentity& identity,
                                                  const RandomSource& random = system_random());

  ChunkSealer(ChunkSealer&&) noexcept;
  ChunkSealer& operator=(ChunkSealer&&) noexcept;
  // Wipes the plaintext still gathered and hands the shared parts back to their recording.
  ~ChunkSealer();

  // Adds the bytes to the current chunk, sealing each chunk as it reaches 65,536 bytes.
  std::expected<void, Error> write(std::span<const std::uint8_t> bytes);

  // Seals the current chunk as it is (ends it with its tag) and writes it into the file's buffer; the chunk
  // buffer holds no plaintext afterwards (it is wiped when sealing fails).
  std::expected<void, Error> seal_chunk();

  // Writes out the sealed chunks the file buffer holds; the current partial chunk stays in memory.
  std::expected<void, Error> flush();

  // Seals the last chunk (the one empty chunk of an empty piece too) and hands over the file, which the
  // caller writes out, forces to disk and closes. Runs once: a second call is a programming error.
  std::expected<BufferedFile, Error> finish();

  const PieceHeader& header() const { return header_; }

 private:
  friend class RecordingSealer;
  ChunkSealer();
  std::expected<void, Error> ready() const;
  // Begins the current chunk in the cipher if it has not begun, and encrypts the gathered plaintext.
  bool encrypt_gathered();
  void wipe_gathered();
  std::expected<void, Error> sealing_failed();

  // Borrowed for the piece's life: the keyed cipher (part-way through the current chunk) and the chunk
  // buffer.
  std::unique_ptr<SealingParts, ReturnSealingParts> parts_;
  PieceHeader header_;
  std::array<std::uint8_t, kPieceHeaderBytes> header_bytes_{};
  std::optional<BufferedFile> file_;
  // The current chunk: `filled_` bytes in the buffer, of which the first `encrypted_` are encrypted and the
  // rest is plaintext gathered from small writes; `begun_` once the cipher has begun it.
  std::size_t filled_ = 0;
  std::size_t encrypted_ = 0;
  bool begun_ = false;
  std::uint32_t counter_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

// Seals the pieces of one recording, one after another, under its key. What every piece would otherwise
// set up again is made once and kept: the cipher keyed with the recording key, the chunk buffer, and the
// pieces' nonce prefixes, drawn from the random source 32 at a time (one system call for 32 pieces). On the
// thread of its sealers, which may outlive it.
class RecordingSealer {
 public:
  explicit RecordingSealer(const SecretKey& key, RandomSource random = system_random());

  // The recording's next piece, as ChunkSealer::create makes it. Opening a piece while the one before is
  // still open (not finished or dropped) is a programming error.
  std::expected<ChunkSealer, Error> open_piece(const std::filesystem::path& path,
                                               const PieceIdentity& identity);

 private:
  friend class ChunkSealer;
  RecordingSealer(const SecretKey& key, RandomSource random, std::size_t prefixes_per_draw);
  std::shared_ptr<SealingParts> parts_;
};

struct OpenedPiece {
  PieceHeader header;
  std::vector<std::uint8_t> plaintext;
};

// Reads a sealed piece with its recording key: the pages' side of the format, kept here for tests and tools
// (the program itself never decrypts a piece). CutShort for a file under 72 bytes or a last chunk under 16,
// NotAPiece for another magic, UnsupportedVersion for another version, Authentication for a wrong key or
// any changed byte.
std::expected<OpenedPiece, Error> open_piece(std::span<const std::uint8_t> file, const SecretKey& key);

// The start of a sealed piece that authenticates: its chunks from the first one up to (not including) the
// first that fails, read as `open_piece` would read the file cut there. For a piece whose writing stopped
// half way (the program was killed, the disk was full).
struct PiecePrefix {
  PieceHeader header;
  std::vector<std::uint8_t> plaintext;  // of the chunks that authenticate
  std::uint64_t file_bytes = 0;         // the header and those chunks
  std::uint32_t chunks = 0;             // how many authenticate; 0 when not even the first does
};

// CutShort for a file shorter than its header, NotAPiece and UnsupportedVersion as `open_piece`.
std::expected<PiecePrefix, Error> open_piece_prefix(std::span<const std::uint8_t> file, const SecretKey& key);

}  // namespace quon_seal
