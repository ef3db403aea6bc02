// The record of a recording folder, stored as `recording.json`: which recording, device and run the folder
// holds, what was captured, when it started and finished, the recording key wrapped for this device and
// sealed to an account, and the closed pieces. Written pretty-printed, keys in the order below, every key
// present; replaced whole on every save.
#pragma once

#include "quon_recorder/io_error.h"
#include "quon_recorder/records.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quon_recorder {

inline constexpr std::string_view manifest_file_name = "recording.json";
inline constexpr std::string_view piece_mime = "audio/ogg;codecs=opus";

// The recording key sealed to a master public key.
struct SealedKey {
  std::uint32_t key_version = 0;  // as the pages gave it
  std::string sealed;             // base64 of the 80 sealed bytes

  bool operator==(const SealedKey&) const = default;
};

struct ManifestPiece {
  std::uint16_t seq = 0;
  std::string file;  // name inside the folder
  std::uint64_t start_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;

  bool operator==(const ManifestPiece&) const = default;
};

struct Manifest {
  std::uint32_t version = 1;
  std::optional<std::string> recording_id;  // null when not sealed
  std::optional<std::string> device_id;     // null when not sealed
  std::uint16_t run = 0;
  Source source = Source::Mic;
  std::string mime{piece_mime};
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> finished_at_ms;
  std::optional<std::string> local_key;  // base64 of the 60-byte wrapped key
  std::optional<SealedKey> sealed_key;
  std::vector<ManifestPiece> pieces;

  bool operator==(const Manifest&) const = default;

  // A new record: with sealing parameters, the ids in text form, their run and the wrapped key; without,
  // those null and run 0. No pieces, not finished, not sealed to an account yet.
  static Manifest create(Source source, const SealParams* seal, std::uint64_t started_at_ms);
};

// Wall-clock milliseconds since the Unix epoch, rounded down; 0 before 1970.
std::uint64_t now_ms();

}  // namespace quon_recorder
