// The native bookkeeping behind the pages' uploads: which recordings wait to be sent and which are settled,
// each recording's `upload.json`, the deletion of a settled recording, and the naming and writing of the
// files the pages hand over for the Downloads folder.
//
// Folders are walked in the order the system lists them. An entry counts by its own type: links are never
// followed into files and sub-folders are not entered; only the walk of the recordings root takes a link to
// a folder as a folder. Nothing here logs: every failure is the answer's text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quon_base/files.h"
#include "quon_base/json.h"
#include "quon_platform/shell.h"
#include "quon_recorder/records.h"

namespace quon_desktop_lib::upload {

using quon_platform::Json;

inline constexpr std::string_view kStateFileName = "upload.json";

// The longest `upload.json` read; a larger file reads as no state.
inline constexpr std::size_t kMaxStateBytes = 8 << 20;

// One entry of the `upload_waiting` answer.
struct WaitingRecording {
  std::string dir;  // the root joined with the folder's name, as listed
  std::string recording_id;
  std::string device_id;
  std::uint16_t run = 0;
  quon_recorder::Source source = quon_recorder::Source::Mic;
  std::string mime;
  std::uint64_t started_at_ms = 0;
  std::uint64_t duration_ms = 0;  // the largest start plus duration over the pieces
  std::uint16_t pieces = 0;
  Json state;  // the folder's `upload.json`, or null
};

inline auto json_fields(std::type_identity<WaitingRecording>) {
  namespace json = quon_base::json;
  return json::record(
      "WaitingRecording", json::field("dir", &WaitingRecording::dir),
      json::field("recordingId", &WaitingRecording::recording_id),
      json::field("deviceId", &WaitingRecording::device_id), json::field("run", &WaitingRecording::run),
      json::field("source", &WaitingRecording::source), json::field("mime", &WaitingRecording::mime),
      json::field("startedAtMs", &WaitingRecording::started_at_ms),
      json::field("durationMs", &WaitingRecording::duration_ms),
      json::field("pieces", &WaitingRecording::pieces), json::field("state", &WaitingRecording::state));
}

// One entry of the `upload_kept` answer.
struct KeptRecording {
  std::string dir;
  std::string recording_id;
  std::uint64_t started_at_ms = 0;
  std::uint64_t bytes = 0;  // the regular files directly in the folder
  Json state;
};

inline auto json_fields(std::type_identity<KeptRecording>) {
  namespace json = quon_base::json;
  return json::record("KeptRecording", json::field("dir", &KeptRecording::dir),
                      json::field("recordingId", &KeptRecording::recording_id),
                      json::field("startedAtMs", &KeptRecording::started_at_ms),
                      json::field("bytes", &KeptRecording::bytes),
                      json::field("state", &KeptRecording::state));
}

// ---- Folder listings ----

enum class EntryKind { File, Folder, Link, Other };

struct Entry {
  std::string name;
  EntryKind kind = EntryKind::Other;  // the entry's own type, links not followed
  std::uint64_t size = 0;             // of a regular file
  bool leads_to_folder = false;       // a folder, or a link that resolves to one
};

// The entries of `folder` in the system's order, without "." and "..". An entry whose type cannot be read
// is left out.
std::expected<std::vector<Entry>, quon_base::files::Error> list_folder(const std::filesystem::path& folder);

// The sum of the sizes of the regular files of a listing; 0 when the listing failed.
std::uint64_t folder_bytes(const std::expected<std::vector<Entry>, quon_base::files::Error>& listing);

// ---- Upload state ----

// The folder's `upload.json` as one JSON document (nesting up to 128 levels), members in file order. JSON
// null when it is missing, not a regular file, larger than `kMaxStateBytes` or not JSON.
Json read_state(const std::filesystem::path& folder);

// Settled: an object whose member `outcome` is a JSON string (the empty one too).
bool is_settled(const Json& state);

// Appends `state` to `out`: keys in ascending byte order at every depth, two spaces per level, no line
// break at the end.
void write_state_pretty(const nlohmann::json& state, std::string& out);

// Moves `temporary` over `target`, replacing it, and flushes the folder so that the move survives a power
// cut. On failure the target is unchanged.
std::expected<void, quon_base::files::Error> rename_into_place(std::filesystem::path&& temporary,
                                                               const std::filesystem::path& target);

// Replaces the canonical folder's `upload.json` by `state`: written whole to "upload.json.partial" (never
// through a link), then moved over. The system's error text on failure, `upload.json` then unchanged.
std::expected<void, std::string> write_state(const std::filesystem::path& folder,
                                             const nlohmann::json& state);

// ---- Lists and deletion ----

// What identifies the content of a file or folder without reading it: a file replaced by a move is a
// new inode, and one written in place has new times (and most often a new size).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// What the lists need of a manifest: all of it but the pieces, which count only by number and length.
struct ManifestFacts {
  bool loads = false;  // false: the folder is passed over
  std::optional<std::string> recording_id;
  std::optional<std::string> device_id;
  std::uint16_t run = 0;
  quon_recorder::Source source = quon_recorder::Source::Mic;
  std::string mime;
  std::uint64_t started_at_ms = 0;
  std::uint64_t duration_ms = 0;  // the largest start plus duration over the pieces
  std::size_t pieces = 0;
};

// One folder as a list last read it. Each part is kept with the stamp of the file it came from and is
// read again when that stamp changes; no stamp: the file could not be examined.
struct FolderMemory {
  bool manifest_read = false;
  std::optional<FileStamp> manifest_stamp;
  ManifestFacts manifest;
  bool state_read = false;
  std::optional<FileStamp> state_stamp;
  Json state;
  // The folder's own stamp and its manifest's when `bytes` was summed: pieces are written before the
  // manifest that lists them is moved into place, which changes the folder.
  std::optional<std::pair<FileStamp, FileStamp>> bytes_stamps;
  std::uint64_t bytes = 0;
  // The folder's entry in the list's answer as last built, written out compactly; empty when the
  // folder is left out. Built again only when a part it comes from changed.
  std::string entry;
  std::uint64_t started_at_ms = 0;
  bool listed = false;  // marks the folders listed now while the others are forgotten
};

// What the waiting and kept lists remember between calls, so that a repeated listing costs a look at
// each folder's stamps and reads only the files that changed. Folders no longer listed are forgotten.
struct ListingMemory {
  std::mutex mutex;  // held for a whole listing
  // By the folder's path as listed, one map for each list.
  std::unordered_map<std::string, FolderMemory> waiting;
  std::unordered_map<std::string, FolderMemory> kept;
};

// The recordings that wait to be sent, as the compact text of the answer's JSON array of
// `WaitingRecording`, sorted by start (stable): folders whose manifest has an id and a device id, is not
// `live_id`, lists a piece and is not settled. A missing root is an empty list. A folder `held_back` names
// (by its name in the root) is left out unread: the start-up salvage has still to look at it. It may be
// asked from several threads at once.
std::expected<std::string, std::string> list_waiting(
    const std::filesystem::path& root, const std::optional<std::string>& live_id, ListingMemory& memory,
    const std::function<bool(const std::string&)>& held_back = nullptr);

// The settled recordings with their size on disk, as the compact text of the answer's JSON array of
// `KeptRecording`, sorted by start (stable). A missing root is an empty list.
std::expected<std::string, std::string> list_kept(const quon_platform::Shell& shell, ListingMemory& memory);

// Deletes the settled recording folder `dir`: "Not settled: it still waits to be sent.", the manifest's
// error, "Being recorded." for the running recording, or the system's text when the deletion fails part
// way. Links inside it are removed as links.
std::expected<void, std::string> forget(const quon_platform::Shell& shell, std::string_view dir);

// ---- Saving downloads ----

// Every control character (U+0000 to U+001F, U+007F to U+009F) and each of / \ : * ? " < > | becomes a
// blank; the text keeps its number of characters. `text` is UTF-8; invalid sequences become U+FFFD.
std::string clean_file_name(std::string_view text);

// The first `limit` characters of `text` (all of it when shorter).
std::string truncate_chars(std::string_view text, std::size_t limit);

// The longest stored name in bytes: a numbered form (" (999)", 6 bytes) still fits the system's 255.
inline constexpr std::size_t kMaxNameBytes = 249;

// The name a requested one is stored under: cleaned, white space trimmed, leading full stops removed,
// trimmed again, "Recording" when nothing is left, else cut to 150 characters and then, at a character
// boundary, to `kMaxNameBytes`.
std::string stored_name(std::string_view requested);

// The stem and extension of a name, split at its last full stop unless that is its first character.
struct NameParts {
  std::string stem;
  std::string extension;  // with its full stop; empty when there is none
};
NameParts split_name(std::string_view name);

// The numbered form "stem (n)extension".
std::string numbered_name(const NameParts& parts, int number);

inline constexpr std::string_view kNoFreeName = "There is no free name for this file in Downloads.";

// Writes `bytes` into `folder` as `name`, or as the first of "stem (2)ext" to "stem (999)ext" that is
// free. Each file is created exclusively and never through a link, so a name taken meanwhile, or a link
// planted under it, moves on to the next number. The path written, `kNoFreeName`, or the system's text.
std::expected<std::filesystem::path, std::string> save_download(const std::filesystem::path& folder,
                                                                std::string_view name,
                                                                std::span<const std::uint8_t> bytes);

}  // namespace quon_desktop_lib::upload
