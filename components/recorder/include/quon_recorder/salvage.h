// Crash salvage: the piece that was open when a run stopped without finishing (the program was killed, the
// machine lost power, the disk was full) is cut to its chunks that authenticate, its length is read from
// the Ogg pages they hold, and it is listed in `recording.json` like any closed piece. Nothing is written
// inside a listed piece, and a piece that cannot be read is left on disk as it is.
//
// Runs only on folders that no piece writer owns (at start-up, or after its writer has ended). Writes no
// log events: the caller logs the report.
#pragma once

#include "quon_recorder/manifest.h"

#include <quon_seal/keys.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quon_recorder::salvage {

// The largest piece file read: a 30 s piece takes a few hundred KiB.
inline constexpr std::uint64_t kPieceMaxBytes = 64 * 1024 * 1024;

// A piece left on disk as it was, and why.
struct LeftAlone {
  std::string file;
  std::string reason;
};

struct Report {
  std::vector<ManifestPiece> listed;  // the pieces newly listed, in order
  std::vector<LeftAlone> left;        // at most one: salvage stops at the first piece it cannot read
  std::optional<std::string> error;   // the manifest, the key or the save failed; nothing was listed then
};

// Salvages the folder's unlisted pieces, in seq order from the one after the last listed piece, as long as
// the next one exists and reads. `unfinished_only`: leave a folder whose manifest has `finishedAtMs` alone
// (at start-up); otherwise look whatever the manifest says (after a run whose writer failed). Folders of
// unsealed recordings are left alone.
Report salvage_folder(const std::filesystem::path& dir, const quon_seal::SecretKey& device_key,
                      bool unfinished_only);

}  // namespace quon_recorder::salvage
