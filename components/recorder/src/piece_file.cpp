#include "piece_file.h"

#include "opus_encoder.h"
#include "quon_recorder/piece_writer.h"

#include <utility>

namespace quon_recorder {

namespace {

std::unexpected<IoError> failure(const quon_seal::Error& error) {
  return std::unexpected(IoError{quon_seal::to_string(error)});
}

std::expected<void, IoError> passed_on(std::expected<void, quon_seal::Error> result) {
  if (!result) return failure(result.error());
  return {};
}

}  // namespace

std::uint64_t largest_piece_file_bytes(std::uint64_t frames_per_piece) {
  // A page header (27 bytes) and lacing values (one per 255 bytes, plus one) for every packet.
  constexpr std::uint64_t kPacketBytes = kOpusMaxPacketBytes + 27 + kOpusMaxPacketBytes / 255 + 1;
  // The encoder's look-ahead flushed at the end of the stream, and a packet held back for the next page.
  constexpr std::uint64_t kExtraPackets = 4;
  // OpusHead and OpusTags with their pages come to a few hundred bytes.
  constexpr std::uint64_t kHeaderPagesBytes = 1024;
  const std::uint64_t packets = (frames_per_piece + kOpusFrameFrames - 1) / kOpusFrameFrames + kExtraPackets;
  const std::uint64_t plain = packets * kPacketBytes + kHeaderPagesBytes;
  const std::uint64_t chunks = plain / quon_seal::kChunkPlaintextBytes + 1;
  return quon_seal::kPieceHeaderBytes + plain + chunks * quon_seal::kChunkTagBytes;
}

std::expected<PieceFile, IoError> PieceFile::open_plain(const std::filesystem::path& path) {
  auto file = quon_seal::BufferedFile::create(path);
  if (!file) return failure(file.error());
  PieceFile piece;
  piece.state_.emplace<quon_seal::BufferedFile>(std::move(*file));
  return piece;
}

std::expected<PieceFile, IoError> PieceFile::open_sealed(const std::filesystem::path& path,
                                                         quon_seal::RecordingSealer& recording,
                                                         const SealParams& seal, std::uint16_t seq) {
  auto sealer = recording.open_piece(path, {seal.recording_id, seal.device_id, seal.run, seq});
  if (!sealer) return failure(sealer.error());
  PieceFile piece;
  piece.state_.emplace<quon_seal::ChunkSealer>(std::move(*sealer));
  return piece;
}

std::expected<void, IoError> PieceFile::write(std::span<const std::uint8_t> bytes) {
  if (failure_) return std::unexpected(*failure_);
  if (auto* plain = std::get_if<quon_seal::BufferedFile>(&state_))
    return kept(passed_on(plain->write(bytes)));
  if (auto* sealed = std::get_if<quon_seal::ChunkSealer>(&state_))
    return kept(passed_on(sealed->write(bytes)));
  return std::unexpected(IoError{"no piece is open"});
}

std::expected<void, IoError> PieceFile::flush() {
  if (failure_) return std::unexpected(*failure_);
  if (auto* plain = std::get_if<quon_seal::BufferedFile>(&state_)) return kept(passed_on(plain->flush()));
  if (auto* sealed = std::get_if<quon_seal::ChunkSealer>(&state_)) return kept(passed_on(sealed->flush()));
  return std::unexpected(IoError{"no piece is open"});
}

std::expected<void, IoError> PieceFile::finish() {
  auto state = std::exchange(state_, std::monostate{});
  // After a failure the file is closed as it is, when `state` goes: nothing more is sealed or written.
  if (auto earlier = std::exchange(failure_, std::nullopt)) return std::unexpected(std::move(*earlier));
  if (auto* plain = std::get_if<quon_seal::BufferedFile>(&state)) return passed_on(plain->finish());
  if (auto* sealed = std::get_if<quon_seal::ChunkSealer>(&state)) {
    auto file = sealed->finish();
    if (!file) return failure(file.error());
    return passed_on(file->finish());
  }
  return std::unexpected(IoError{"no piece is open"});
}

std::expected<void, IoError> PieceFile::kept(std::expected<void, IoError> result) {
  if (!result) failure_ = result.error();
  return result;
}

}  // namespace quon_recorder
