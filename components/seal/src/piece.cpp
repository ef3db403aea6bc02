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
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

std::uint16_t get_u16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

std::array<std::uint8_t, crypto::kNonceBytes> chunk_nonce(const std::array<std::uint8_t, 8>& prefix,
                                                          std::uint32_t index) {
  std::array<std::uint8_t, crypto::kNonceBytes> nonce{};
  std::ranges::copy(prefix, nonce.begin());
  for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
  return nonce;
}

}  // namespace

std::uint64_t sealed_piece_size(std::uint64_t plaintext_bytes) {
  const std::uint64_t chunks =
      std::max<std::uint64_t>(1, (plaintext_bytes + kChunkPlaintextBytes - 1) / kChunkPlaintextBytes);
  return kPieceHeaderBytes + plaintext_bytes + kChunkTagBytes * chunks;
}

std::array<std::uint8_t, kPieceHeaderBytes> PieceHeader::encode() const {
  std::array<std::uint8_t, kPieceHeaderBytes> bytes{};
  std::ranges::copy(piece_magic, bytes.begin());
  bytes[4] = kPieceVersion;
  std::ranges::copy(recording_id, bytes.begin() + 8);
  std::ranges::copy(device_id, bytes.begin() + 24);
  put_u16(bytes.data() + 40, run);
  put_u16(bytes.data() + 42, seq);
  std::ranges::copy(nonce_prefix, bytes.begin() + 44);
  return bytes;
}

ChunkSealer::ChunkSealer() = default;
ChunkSealer::ChunkSealer(ChunkSealer&&) noexcept = default;
ChunkSealer& ChunkSealer::operator=(ChunkSealer&& other) noexcept {
  if (this != &other) {
    wipe_buffer();
    cipher_ = std::move(other.cipher_);
    header_ = other.header_;
    header_bytes_ = other.header_bytes_;
    file_ = std::move(other.file_);
    other.file_.reset();
    buffer_ = std::move(other.buffer_);
    buffered_ = std::exchange(other.buffered_, 0);
    counter_ = other.counter_;
    finished_ = other.finished_;
  }
  return *this;
}

ChunkSealer::~ChunkSealer() {
  wipe_buffer();
}

// Only the first `buffered_` bytes can hold plaintext: the rest is ciphertext or was never written.
void ChunkSealer::wipe_buffer() {
  if (buffer_ && buffered_ > 0) OPENSSL_cleanse(buffer_.get(), buffered_);
  buffered_ = 0;
}

std::expected<ChunkSealer, Error> ChunkSealer::create(const std::filesystem::path& path, const SecretKey& key,
                                                      const PieceIdentity& identity,
                                                      const RandomSource& random) {
  ChunkSealer sealer;
  sealer.header_ = PieceHeader{identity.recording_id, identity.device_id, identity.run, identity.seq, {}};
  if (!random(sealer.header_.nonce_prefix)) return std::unexpected(Error::of(Error::Kind::NoRandomness));
  sealer.header_bytes_ = sealer.header_.encode();

  auto file = BufferedFile::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(sealer.header_bytes_); !written) return std::unexpected(written.error());
  sealer.file_.emplace(std::move(*file));

  sealer.cipher_ = std::make_unique<crypto::Gcm>(crypto::Gcm::Direction::Encrypt, key.bytes);
  sealer.buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kSealedChunkBytes);
  return sealer;
}

std::expected<void, Error> ChunkSealer::write(std::span<const std::uint8_t> bytes) {
  if (!file_) return std::unexpected(already_finished());
  while (!bytes.empty()) {
    if (buffered_ == 0 && bytes.size() >= kChunkPlaintextBytes) {
      // A whole chunk at hand is sealed straight from the caller's bytes: no copy into the buffer first.
      if (auto sealed = seal(bytes.first(kChunkPlaintextBytes)); !sealed) return sealed;
      bytes = bytes.subspan(kChunkPlaintextBytes);
      continue;
    }
    const std::size_t room = kChunkPlaintextBytes - buffered_;
    const std::size_t taken = std::min(room, bytes.size());
    std::memcpy(buffer_.get() + buffered_, bytes.data(), taken);
    buffered_ += taken;
    bytes = bytes.subspan(taken);
    if (buffered_ == kChunkPlaintextBytes) {
      if (auto sealed = seal_chunk(); !sealed) return sealed;
    }
  }
  return {};
}

std::expected<void, Error> ChunkSealer::seal_chunk() {
  return seal({buffer_.get(), buffered_});
}

std::expected<void, Error> ChunkSealer::seal(std::span<const std::uint8_t> plain) {
  const auto nonce = chunk_nonce(header_.nonce_prefix, counter_);
  const std::span<std::uint8_t, kChunkTagBytes> tag(buffer_.get() + plain.size(), kChunkTagBytes);
  const bool in_place = plain.data() == buffer_.get();
  const bool encrypted = in_place ? cipher_->encrypt(nonce, header_bytes_, {buffer_.get(), plain.size()}, tag)
                                  : cipher_->encrypt(nonce, header_bytes_, plain, buffer_.get(), tag);
  if (!encrypted) {
    wipe_buffer();
    return std::unexpected(Error::io("sealing a chunk failed"));
  }
  // The buffer holds ciphertext now, which needs no wiping.
  buffered_ = 0;
  if (!file_) return std::unexpected(already_finished());
  auto written = file_->write({buffer_.get(), plain.size() + kChunkTagBytes});
  if (!written) return written;
  ++counter_;
  return {};
}

std::expected<void, Error> ChunkSealer::flush() {
  if (!file_) return std::unexpected(already_finished());
  return file_->flush();
}

std::expected<BufferedFile, Error> ChunkSealer::finish() {
  // Finishing twice would hand out a file that is gone: a fault of the caller, not of the disk.
  if (finished_) std::abort();
  finished_ = true;
  if (buffered_ > 0 || counter_ == 0) {
    if (auto sealed = seal_chunk(); !sealed) {
      file_.reset();
      return std::unexpected(sealed.error());
    }
  }
  BufferedFile file = std::move(*file_);
  file_.reset();
  wipe_buffer();
  return file;
}

std::expected<OpenedPiece, Error> open_piece(std::span<const std::uint8_t> file, const SecretKey& key) {
  if (file.size() < kPieceHeaderBytes + kChunkTagBytes)
    return std::unexpected(Error::of(Error::Kind::CutShort));
  if (!std::equal(piece_magic.begin(), piece_magic.end(), file.begin()))
    return std::unexpected(Error::of(Error::Kind::NotAPiece));
  if (file[4] != kPieceVersion) return std::unexpected(Error::unsupported_version(file[4]));

  OpenedPiece opened;
  const auto header_bytes = file.first<kPieceHeaderBytes>();
  std::copy_n(file.begin() + 8, 16, opened.header.recording_id.begin());
  std::copy_n(file.begin() + 24, 16, opened.header.device_id.begin());
  opened.header.run = get_u16(file.data() + 40);
  opened.header.seq = get_u16(file.data() + 42);
  std::copy_n(file.begin() + 44, 8, opened.header.nonce_prefix.begin());

  crypto::Gcm gcm(crypto::Gcm::Direction::Decrypt, key.bytes);
  std::span<const std::uint8_t> body = file.subspan(kPieceHeaderBytes);
  std::uint32_t index = 0;
  while (!body.empty()) {
    const std::size_t chunk = std::min(kSealedChunkBytes, body.size());
    if (chunk < kChunkTagBytes) {
      OPENSSL_cleanse(opened.plaintext.data(), opened.plaintext.size());
      return std::unexpected(Error::of(Error::Kind::CutShort));
    }
    const std::size_t length = chunk - kChunkTagBytes;
    const std::size_t at = opened.plaintext.size();
    opened.plaintext.insert(opened.plaintext.end(), body.begin(), body.begin() + length);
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

}  // namespace quon_seal
