// The record of a recording folder, stored as `recording.json`: which recording, device and run the folder
// holds, what was captured, when it started and finished, the recording key wrapped for this device and
// sealed to an account, and the closed pieces. Written pretty-printed, keys in the order below, every key
// present; replaced whole on every save.
#pragma once

#include "quon_recorder/io_error.h"
#include "quon_recorder/records.h"

#include <quon_base/json.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quon_recorder {

inline constexpr std::string_view kManifestFileName = "recording.json";
inline constexpr std::string_view kPieceMime = "audio/ogg;codecs=opus";
// The largest `recording.json` read: a run's 620 pieces take about 100 KiB.
inline constexpr std::uint64_t kManifestMaxBytes = 4 * 1024 * 1024;

// The recording key sealed to a master public key.
struct SealedKey {
  std::uint32_t key_version = 0;  // as the pages gave it
  std::string sealed;             // base64 of the 80 sealed bytes

  bool operator==(const SealedKey&) const = default;
};

inline auto json_fields(std::type_identity<SealedKey>) {
  namespace json = quon_base::json;
  return json::record("SealedKey", json::field("keyVersion", &SealedKey::key_version),
                      json::field("sealed", &SealedKey::sealed));
}

struct ManifestPiece {
  std::uint16_t seq = 0;
  std::string file;  // name inside the folder
  std::uint64_t start_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;

  bool operator==(const ManifestPiece&) const = default;
};

inline auto json_fields(std::type_identity<ManifestPiece>) {
  namespace json = quon_base::json;
  return json::record(
      "ManifestPiece", json::field("seq", &ManifestPiece::seq), json::field("file", &ManifestPiece::file),
      json::field("startMs", &ManifestPiece::start_ms),
      json::field("durationMs", &ManifestPiece::duration_ms), json::field("bytes", &ManifestPiece::bytes));
}

struct Manifest {
  std::uint32_t version = 1;
  std::optional<std::string> recording_id;  // null when not sealed
  std::optional<std::string> device_id;     // null when not sealed
  std::uint16_t run = 0;
  Source source = Source::Mic;
  std::string mime{kPieceMime};
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> finished_at_ms;
  std::optional<std::string> local_key;  // base64 of the 60-byte wrapped key
  std::optional<SealedKey> sealed_key;
  std::vector<ManifestPiece> pieces;

  bool operator==(const Manifest&) const = default;

  // A new record: with sealing parameters, the ids in text form, their run and the wrapped key; without,
  // those null and run 0. No pieces, not finished, not sealed to an account yet.
  static Manifest create(Source source, const SealParams* seal, std::uint64_t started_at_ms);

  // Reads `recording.json` in the folder. A missing or unreadable file gives the system's text; a link, a
  // special file or one over `kManifestMaxBytes` is refused with the file reader's text; bad content the
  // JSON reader's, with its line and column. Unknown keys are skipped; `version` is not compared.
  static std::expected<Manifest, IoError> load(const std::filesystem::path& folder);

  // Replaces `recording.json` in the folder: written whole to "recording.json.partial" (mode 0600), forced
  // to disk, renamed over the file, folder flushed. On failure the old file stays as it was.
  std::expected<void, IoError> save(const std::filesystem::path& folder) const;
};

// The object form, keys in this order; missing nullable keys read as null. Also read from an array of the
// 11 values in this order.
inline auto json_fields(std::type_identity<Manifest>) {
  namespace json = quon_base::json;
  return json::record(
      "Manifest", json::field("version", &Manifest::version),
      json::field("recordingId", &Manifest::recording_id), json::field("deviceId", &Manifest::device_id),
      json::field("run", &Manifest::run), json::field("source", &Manifest::source),
      json::field("mime", &Manifest::mime), json::field("startedAtMs", &Manifest::started_at_ms),
      json::field("finishedAtMs", &Manifest::finished_at_ms), json::field("localKey", &Manifest::local_key),
      json::field("sealedKey", &Manifest::sealed_key), json::field("pieces", &Manifest::pieces));
}

// Wall-clock milliseconds since the Unix epoch, rounded down; 0 before 1970.
std::uint64_t now_ms();

}  // namespace quon_recorder
