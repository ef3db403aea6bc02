// Whole-file reads and atomic replacement of small state files.
//
// A replacement never leaves a half-written target: the bytes go to a sibling named like the target with
// ".partial" appended ("settings.json.partial"), which is flushed to disk, renamed over the target, and
// then the folder is flushed so that the rename itself survives a power cut.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quon_base::files {

// A failed system call, by its errno value.
struct Error {
  int code = 0;

  // The file or a folder on its path does not exist (and only that).
  bool not_found() const;
  // "No such file or directory (os error 2)".
  std::string text() const;
};

// The whole content of a file.
std::expected<std::string, Error> read(const std::filesystem::path& path);

// The temporary sibling a replacement writes first: the full name with ".partial" appended.
std::filesystem::path partial_path(const std::filesystem::path& target);

struct ReplaceOptions {
  // Permission bits of the temporary file and so of the target, set from the moment it is created (also
  // when a leftover temporary file had others). Nothing: the usual 0666 less the umask.
  std::optional<mode_t> mode;
};

// Writes `bytes` whole to `partial_path(target)`, flushes it, renames it over `target` and flushes the
// folder. When a step before the rename fails the target is untouched and the temporary file is removed.
std::expected<void, Error> replace(const std::filesystem::path& target, std::string_view bytes,
                                   const ReplaceOptions& options = {});

// Creates `folder` and any missing parents, each new one with `mode` (less the umask). An existing
// folder is left as it is.
std::expected<void, Error> create_folders(const std::filesystem::path& folder, mode_t mode = 0755);

}  // namespace quon_base::files
