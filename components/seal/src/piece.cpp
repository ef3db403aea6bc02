/*
 * Writes and reads pieces: an unencrypted header, then chunks encrypted with AES-256-GCM, each
 * followed by its tag. A RecordingSealer keeps one cipher, one chunk buffer and a stock of nonce
 * prefixes, and lends them to one ChunkSealer at a time. Its write fills the buffer, seal_chunk
 * adds the tag and passes the chunk to the file, and finish hands the file back. The header is
 * bound into each tag and the chunk index into each nonce, so altered headers and reordered chunks
 * fail to open.
 */
#include "quon_seal/piece.h"

#include "crypto.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>

namespace quon_seal {

namespace {

Error already_finished() {
  return Error::io("the piece is already finished");
}

void put_u16(std::uint8_t* out, std::uint16_t value) {
  // Big-endian: 0x1234 is stored as 0x12, 0x34, and get_u16 reverses it.
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

std::uint16_t get_u16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

constexpr std::size_t kNoncePrefixBytes = 8;
constexpr std::size_t kNoncePrefixesPerDraw = 32;
// From this size on a write is encrypted where it lies; below it, a cipher call costs more than the copy.
constexpr std::size_t kDirectWriteBytes = 4096;

std::array<std::uint8_t, crypto::kNonceBytes> chunk_nonce(const std::array<std::uint8_t, 8>& prefix,
                                                          std::uint32_t index) {
  std::array<std::uint8_t, crypto::kNonceBytes> nonce{};
  std::ranges::copy(prefix, nonce.begin());
  // The index fills the last four bytes, most significant first, so index 258 ends the nonce in 00
  // 01 02. Under one key, nonces stay distinct through the prefix between pieces and the index
  // within a piece.
  for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
  return nonce;
}

}  // namespace

std::uint64_t sealed_piece_size(std::uint64_t plaintext_bytes) {
  // Rounds up to whole chunks: one byte more than a full chunk makes two chunks and so two tags.
  // The minimum of 1 matches finish, which seals one empty chunk for a piece without data.
  const std::uint64_t chunks =
      std::max<std::uint64_t>(1, (plaintext_bytes + kChunkPlaintextBytes - 1) / kChunkPlaintextBytes);
  return kPieceHeaderBytes + plaintext_bytes + kChunkTagBytes * chunks;
}

// open_piece and open_piece_prefix read these same fixed offsets, so a change to the layout has to
// be made in all three. Bytes 5 to 7 stay zero but are authenticated with the rest.
std::array<std::uint8_t, kPieceHeaderBytes> PieceHeader::encode() const {
  std::array<std::uint8_t, kPieceHeaderBytes> bytes{};
  std::ranges::copy(kPieceMagic, bytes.begin());
  bytes[4] = kPieceVersion;
  std::ranges::copy(recording_id, bytes.begin() + 8);
  std::ranges::copy(device_id, bytes.begin() + 24);
  put_u16(bytes.data() + 40, run);
  put_u16(bytes.data() + 42, seq);
  std::ranges::copy(nonce_prefix, bytes.begin() + 44);
  return bytes;
}

// What a RecordingSealer reuses from piece to piece, which saves keying the cipher and allocating
// the buffer each time. It is held by shared ownership, so an open ChunkSealer keeps it alive
// after the RecordingSealer is gone.
struct SealingParts {
  SealingParts(const SecretKey& key, RandomSource source, std::size_t prefixes_per_draw)
      : cipher(crypto::Gcm::Direction::Encrypt, key.bytes),
        chunk(std::make_unique_for_overwrite<std::uint8_t[]>(kSealedChunkBytes)),
        random(std::move(source)),
        prefixes(prefixes_per_draw * kNoncePrefixBytes),
        next_prefix(prefixes.size()) {}

  // False when the random source gave nothing.
  bool draw_prefix(std::array<std::uint8_t, kNoncePrefixBytes>& prefix) {
    // `next_prefix` starts at the end, so the first call draws. With 32 prefixes of 8 bytes, one
    // draw of 256 bytes serves 32 pieces. After a failed draw it stays at the end, so the next
    // call draws again and never hands out unfilled bytes.
    if (next_prefix == prefixes.size()) {
      if (!random(prefixes)) return false;
      next_prefix = 0;
    }
    std::copy_n(prefixes.begin() + static_cast<std::ptrdiff_t>(next_prefix), kNoncePrefixBytes,
                prefix.begin());
    next_prefix += kNoncePrefixBytes;
    return true;
  }

  crypto::Gcm cipher;
  // The current chunk (ciphertext, and the plaintext of small writes until it is encrypted) and room for
  // its tag.
  std::unique_ptr<std::uint8_t[]> chunk;
  RandomSource random;
  std::vector<std::uint8_t> prefixes;  // drawn ahead, used from `next_prefix` on
  std::size_t next_prefix;
  // True while a ChunkSealer holds the parts: open_piece sets it and the deleter
  // ReturnSealingParts clears it.
  bool lent = false;
};

void ReturnSealingParts::operator()(SealingParts* parts) const {
  // Frees nothing: giving the parts back only marks them as available for the next piece.
  parts->lent = false;
}

RecordingSealer::RecordingSealer(const SecretKey& key, RandomSource random)
    : RecordingSealer(key, std::move(random), kNoncePrefixesPerDraw) {}

RecordingSealer::RecordingSealer(const SecretKey& key, RandomSource random, std::size_t prefixes_per_draw)
    : parts_(std::make_shared<SealingParts>(key, std::move(random), prefixes_per_draw)) {}

std::expected<ChunkSealer, Error> RecordingSealer::open_piece(const std::filesystem::path& path,
                                                              const PieceIdentity& identity) {
  // Two open pieces would interleave their chunks in the one cipher and buffer.
  if (parts_->lent) std::abort();
  ChunkSealer sealer;
  sealer.header_ = PieceHeader{identity.recording_id, identity.device_id, identity.run, identity.seq, {}};
  // Drawn before the file is created, so a failing random source leaves no file behind. If a later
  // step fails, the prefix is used up and not handed out again.
  if (!parts_->draw_prefix(sealer.header_.nonce_prefix))
    return std::unexpected(Error::of(Error::Kind::NoRandomness));
  // Kept for the life of the piece, because these exact bytes are the associated data of each
  // chunk.
  sealer.header_bytes_ = sealer.header_.encode();

  auto file = BufferedFile::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(sealer.header_bytes_); !written) return std::unexpected(written.error());
  sealer.file_.emplace(std::move(*file));
  // Set only after the last step that can return an error, so a failed opening leaves the parts
  // free for another try.
  parts_->lent = true;
  sealer.parts_ = std::unique_ptr<SealingParts, ReturnSealingParts>(parts_.get(), ReturnSealingParts{parts_});
  return sealer;
}

ChunkSealer::ChunkSealer() = default;
ChunkSealer::ChunkSealer(ChunkSealer&&) noexcept = default;

ChunkSealer& ChunkSealer::operator=(ChunkSealer&& other) noexcept {
  if (this != &other) {
    // Has to run while `parts_` still points at this sealer's own buffer; the assignment after it
    // gives those parts back.
    wipe_gathered();
    parts_ = std::move(other.parts_);
    header_ = other.header_;
    header_bytes_ = other.header_bytes_;
    file_ = std::move(other.file_);
    // A moved-from optional still counts as holding a value, so it is emptied by hand for ready()
    // to refuse further writes on `other`.
    other.file_.reset();
    filled_ = std::exchange(other.filled_, 0);
    encrypted_ = std::exchange(other.encrypted_, 0);
    begun_ = std::exchange(other.begun_, false);
    counter_ = other.counter_;
    failed_ = other.failed_;
    finished_ = other.finished_;
  }
  return *this;
}

ChunkSealer::~ChunkSealer() {
  wipe_gathered();
}

std::expected<ChunkSealer, Error> ChunkSealer::create(const std::filesystem::path& path, const SecretKey& key,
                                                      const PieceIdentity& identity,
                                                      const RandomSource& random) {
  // A piece alone draws exactly its own prefix; the parts live on with the sealer.
  return RecordingSealer(key, random, 1).open_piece(path, identity);
}

std::expected<void, Error> ChunkSealer::ready() const {
  if (!file_) return std::unexpected(already_finished());
  if (failed_) return std::unexpected(Error::io("sealing a chunk failed"));
  return {};
}

// Only the gathered bytes hold plaintext: the rest of the buffer is ciphertext or was never written.
void ChunkSealer::wipe_gathered() {
  // `encrypted_` never exceeds `filled_`: bytes below it are ciphertext, and those from it up to
  // `filled_` are plaintext still waiting. `parts_` is null once the piece is finished or moved
  // from.
  if (parts_ && filled_ > encrypted_) OPENSSL_cleanse(parts_->chunk.get() + encrypted_, filled_ - encrypted_);
  filled_ = encrypted_;
}

// The cipher is then in an unknown state, part-way through a chunk: the piece takes nothing more.
std::expected<void, Error> ChunkSealer::sealing_failed() {
  wipe_gathered();
  failed_ = true;
  return std::unexpected(Error::io("sealing a chunk failed"));
}

bool ChunkSealer::encrypt_gathered() {
  // Begun on first use, even when nothing is gathered, so an empty chunk still gets its nonce and
  // has the header bound into its tag.
  if (!begun_) {
    if (!parts_->cipher.begin(chunk_nonce(header_.nonce_prefix, counter_), header_bytes_)) return false;
    begun_ = true;
  }
  std::uint8_t* const gathered = parts_->chunk.get() + encrypted_;
  if (!parts_->cipher.encrypt_part({gathered, filled_ - encrypted_}, gathered)) return false;
  encrypted_ = filled_;
  return true;
}

std::expected<void, Error> ChunkSealer::write(std::span<const std::uint8_t> bytes) {
  if (auto usable = ready(); !usable) return usable;
  while (!bytes.empty()) {
    // A full chunk is sealed at once below, so `filled_` is under the chunk size here, the part is
    // never empty and the loop always advances.
    const auto part = bytes.first(std::min(kChunkPlaintextBytes - filled_, bytes.size()));
    std::uint8_t* const at = parts_->chunk.get() + filled_;
    if (part.size() >= kDirectWriteBytes) {
      // Gathered bytes go first because the cipher must see the plaintext in order. If 100 bytes
      // were gathered and 5000 more arrive with room for them, the 100 are encrypted in place and
      // the 5000 go straight to offset 100.
      if (!encrypt_gathered() || !parts_->cipher.encrypt_part(part, at)) return sealing_failed();
      filled_ += part.size();
      encrypted_ = filled_;
    } else {
      std::memcpy(at, part.data(), part.size());
      filled_ += part.size();
    }
    bytes = bytes.subspan(part.size());
    // Sealing now, and not when the next byte arrives, means data that exactly fills its chunks
    // leaves `filled_` at 0, so finish adds no empty chunk.
    if (filled_ == kChunkPlaintextBytes) {
      if (auto sealed = seal_chunk(); !sealed) return sealed;
    }
  }
  return {};
}

std::expected<void, Error> ChunkSealer::seal_chunk() {
  if (auto usable = ready(); !usable) return usable;
  std::uint8_t* const chunk = parts_->chunk.get();
  if (!encrypt_gathered() ||
      !parts_->cipher.end(std::span<std::uint8_t, kChunkTagBytes>(chunk + filled_, kChunkTagBytes)))
    return sealing_failed();
  const std::size_t sealed = filled_ + kChunkTagBytes;
  // The state moves on to the next chunk before the file write, so even if that write fails, this
  // nonce is not used again for other data.
  filled_ = encrypted_ = 0;
  begun_ = false;
  ++counter_;
  return file_->write({chunk, sealed});
}

std::expected<void, Error> ChunkSealer::flush() {
  if (!file_) return std::unexpected(already_finished());
  // Reaches only chunks already sealed. Bytes in the chunk buffer stay there, since they have no
  // tag yet.
  return file_->flush();
}

std::expected<BufferedFile, Error> ChunkSealer::finish() {
  // Finishing twice would hand out a file that is gone: a fault of the caller, not of the disk.
  if (finished_) std::abort();
  // Set before the work, so a finish that fails counts as well and must not be repeated.
  finished_ = true;
  // Seals a last, shorter chunk if there is one. A piece without data gets one empty chunk, so its
  // header is still covered by a tag.
  if (filled_ > 0 || counter_ == 0) {
    if (auto sealed = seal_chunk(); !sealed) {
      file_.reset();
      return std::unexpected(sealed.error());
    }
  }
  BufferedFile file = std::move(*file_);
  file_.reset();
  // Gives the shared parts back now, so the next piece can be opened while the caller still holds
  // the returned file.
  parts_.reset();
  return file;
}

std::expected<OpenedPiece, Error> open_piece(std::span<const std::uint8_t> file, const SecretKey& key) {
  // The smallest piece is a header and one empty chunk, which is a tag alone.
  if (file.size() < kPieceHeaderBytes + kChunkTagBytes)
    return std::unexpected(Error::of(Error::Kind::CutShort));
  if (!std::equal(kPieceMagic.begin(), kPieceMagic.end(), file.begin()))
    return std::unexpected(Error::of(Error::Kind::NotAPiece));
  // Magic and version are tested before any decryption, so a foreign file or another version gets
  // its own error and not a failed authentication.
  if (file[4] != kPieceVersion) return std::unexpected(Error::unsupported_version(file[4]));

  OpenedPiece opened;
  const auto header_bytes = file.first<kPieceHeaderBytes>();
  // These fields are not yet verified when read; each chunk's tag covers the header bytes, and the
  // result is returned only after the tags have matched.
  std::copy_n(file.begin() + 8, 16, opened.header.recording_id.begin());
  std::copy_n(file.begin() + 24, 16, opened.header.device_id.begin());
  opened.header.run = get_u16(file.data() + 40);
  opened.header.seq = get_u16(file.data() + 42);
  std::copy_n(file.begin() + 44, 8, opened.header.nonce_prefix.begin());

  crypto::Gcm gcm(crypto::Gcm::Direction::Decrypt, key.bytes);
  std::span<const std::uint8_t> body = file.subspan(kPieceHeaderBytes);
  std::uint32_t index = 0;
  while (!body.empty()) {
    // Every chunk but the last has the full size, so no lengths are stored. A last chunk of 116
    // bytes is 100 of data and 16 of tag.
    const std::size_t chunk = std::min(kSealedChunkBytes, body.size());
    if (chunk < kChunkTagBytes) {
      OPENSSL_cleanse(opened.plaintext.data(), opened.plaintext.size());
      return std::unexpected(Error::of(Error::Kind::CutShort));
    }
    const std::size_t length = chunk - kChunkTagBytes;
    const std::size_t at = opened.plaintext.size();
    opened.plaintext.insert(opened.plaintext.end(), body.begin(), body.begin() + length);
    // Taken after the insert, because growing the vector may move its storage. The ciphertext just
    // appended is decrypted where it lies.
    const std::span<std::uint8_t> data(opened.plaintext.data() + at, length);
    const std::span<const std::uint8_t, kChunkTagBytes> tag(body.data() + length, kChunkTagBytes);
    if (!gcm.decrypt(chunk_nonce(opened.header.nonce_prefix, index), header_bytes, data, tag)) {
      OPENSSL_cleanse(opened.plaintext.data(), opened.plaintext.size());
      return std::unexpected(Error::of(Error::Kind::Authentication));
    }
    body = body.subspan(chunk);
    ++index;
  }
  return opened;
}

// Reads the same format as open_piece but keeps the leading chunks that verify: a chunk that
// fails, or a tail too short for a tag, ends the reading without an error. If no chunk verifies,
// `chunks` stays 0 and the header fields are only as read, since nothing has authenticated them.
std::expected<PiecePrefix, Error> open_piece_prefix(std::span<const std::uint8_t> file,
                                                    const SecretKey& key) {
  if (file.size() < kPieceHeaderBytes) return std::unexpected(Error::of(Error::Kind::CutShort));
  if (!std::equal(kPieceMagic.begin(), kPieceMagic.end(), file.begin()))
    return std::unexpected(Error::of(Error::Kind::NotAPiece));
  if (file[4] != kPieceVersion) return std::unexpected(Error::unsupported_version(file[4]));

  PiecePrefix prefix;
  const auto header_bytes = file.first<kPieceHeaderBytes>();
  std::copy_n(file.begin() + 8, 16, prefix.header.recording_id.begin());
  std::copy_n(file.begin() + 24, 16, prefix.header.device_id.begin());
  prefix.header.run = get_u16(file.data() + 40);
  prefix.header.seq = get_u16(file.data() + 42);
  std::copy_n(file.begin() + 44, 8, prefix.header.nonce_prefix.begin());
  // Grows with each verified chunk, so it ends up as the offset of the first byte not accepted.
  prefix.file_bytes = kPieceHeaderBytes;

  crypto::Gcm gcm(crypto::Gcm::Direction::Decrypt, key.bytes);
  std::span<const std::uint8_t> body = file.subspan(kPieceHeaderBytes);
  while (body.size() >= kChunkTagBytes) {
    const std::size_t chunk = std::min(kSealedChunkBytes, body.size());
    const std::size_t length = chunk - kChunkTagBytes;
    const std::size_t at = prefix.plaintext.size();
    prefix.plaintext.insert(prefix.plaintext.end(), body.begin(),
                            body.begin() + static_cast<std::ptrdiff_t>(length));
    const std::span<std::uint8_t> data(prefix.plaintext.data() + at, length);
    const std::span<const std::uint8_t, kChunkTagBytes> tag(body.data() + length, kChunkTagBytes);
    // `chunks` doubles as the chunk index in the nonce, so it may rise only after a chunk has
    // verified. A chunk cut off midway has other bytes where its tag is expected, so it fails
    // here.
    if (!gcm.decrypt(chunk_nonce(prefix.header.nonce_prefix, prefix.chunks), header_bytes, data, tag)) {
      // Only the failed chunk is dropped; the ones before it have verified. It is wiped first
      // because resize shortens the vector without clearing the memory.
      OPENSSL_cleanse(data.data(), data.size());
      prefix.plaintext.resize(at);
      break;
    }
    prefix.file_bytes += chunk;
    ++prefix.chunks;
    body = body.subspan(chunk);
  }
  return prefix;
}

}  // namespace quon_seal
