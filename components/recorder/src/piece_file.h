// The piece writer's output file: no piece open, a plain piece (the Ogg bytes as they are) or a sealed
// piece (through quon_seal::ChunkSealer). Belongs to the piece-writer thread alone.
//
// Failures carry the text the piece writer passes on: "no piece is open", "sealing a chunk failed",
// "the piece is already finished", or the file system's own text. The first failure of a piece is sticky:
// every later write, flush and finish answers it without touching the file, so a piece that lost bytes is
// never continued behind the gap. A failed piece stays on disk as far as it was written.
#pragma once

#include "quon_recorder/io_error.h"
#include "quon_recorder/records.h"

#include <quon_seal/buffered_file.h>
#include <quon_seal/piece.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>

namespace quon_recorder {

class PieceFile {
 public:
  // No piece open.
  PieceFile() = default;

  static std::expected<PieceFile, IoError> open_plain(const std::filesystem::path& path);

  // Creates the file and writes the header naming the run's recording, device and run and this piece's
  // `seq`, with a fresh nonce prefix. `recording` is the recording's sealer (keyed with
  // `seal.recording_key`); its previous piece must be finished.
  static std::expected<PieceFile, IoError> open_sealed(const std::filesystem::path& path,
                                                       quon_seal::RecordingSealer& recording,
                                                       const SealParams& seal, std::uint16_t seq);

  bool is_open() const { return !std::holds_alternative<std::monostate>(state_); }

  // Writes all bytes; a sealed piece seals each chunk as it fills.
  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes);

  // Plain: writes the file buffer out. Sealed: writes out the sealed chunks only; the current partial chunk
  // stays in memory, unsealed, until `finish`.
  std::expected<void, IoError> flush();

  // Seals the last chunk (sealed), writes everything out, forces it to disk and closes the file, which is
  // closed in every case; the first failure is the result. After an earlier failure it only closes the
  // file. No piece is open afterwards.
  std::expected<void, IoError> finish();

 private:
  // Remembers the first failure of the open piece.
  std::expected<void, IoError> kept(std::expected<void, IoError> result);

  std::variant<std::monostate, quon_seal::BufferedFile, quon_seal::ChunkSealer> state_;
  std::optional<IoError> failure_;
};

}  // namespace quon_recorder
