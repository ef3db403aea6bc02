// Whole-file reads and atomic replacement of small state files.
//
// Everything the program reads from its folders is outside input: `read_regular_file` opens it without
// following a link, takes only a regular file and refuses one larger than the caller's limit, so that a
// link to a file elsewhere, a FIFO or a device never stands in for the program's own file.
//
// A replacement never leaves a half-written target: the bytes go to a sibling named like the target with
// ".partial" appended ("settings.json.partial"), which is flushed to disk, renamed over the target, and
// then the folder is flushed so that the rename itself survives a power cut. The sibling is always a new
// file made by the replacement itself, never opened through a link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quon_base::files {

enum class ErrorKind {
  System,        // a failed system call; `code` holds its errno value
  SymbolicLink,  // the name is a symbolic link
  NotRegular,    // a FIFO, socket or device where a regular file belongs
  TooLarge,      // a regular file larger than the reader's limit (`limit`)
};

struct Error {
  int code = 0;
  ErrorKind kind = ErrorKind::System;
  std::uint64_t limit = 0;

  // The file or a folder on its path does not exist (and only that).
  bool not_found() const;
  // "No such file or directory (os error 2)", "Is a symbolic link, not a regular file", "Not a regular
  // file", "File too large (over 4096 bytes)".
  std::string text() const;
};

// The whole content of the regular file at `path`, at most `max_bytes` of it. A symbolic link (dangling or
// not) as the last component is refused without being followed, as is anything that is not a regular file
// (a folder gives the system's "Is a directory"); opening never waits (a FIFO is refused at once). A file
// that holds more than `max_bytes` is refused whole (TooLarge) before it is read into memory.
std::expected<std::string, Error> read_regular_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes);

// Clears the permission bits of the regular file or folder at `path` that `allowed` does not hold (0644
// with 0600 becomes 0600), without following a link. True when bits were cleared, false when the mode was
// already as tight.
std::expected<bool, Error> restrict_mode(const std::filesystem::path& path, mode_t allowed);

// The temporary sibling a replacement writes first: the full name with ".partial" appended.
std::filesystem::path partial_path(const std::filesystem::path& target);

struct ReplaceOptions {
  // Permission bits of the temporary file and so of the target, set from the moment it is created.
  // Nothing: the usual 0666 less the umask.
  std::optional<mode_t> mode;
};

// Writes `bytes` whole to `partial_path(target)`, flushes it, renames it over `target` and flushes the
// folder. The temporary file is created anew (O_EXCL, no link followed): a leftover of an interrupted
// write, a link or a special file of that name is removed first (only the name; a link's target is never
// touched); a folder of that name fails with "Is a directory". Replacements of one target within the
// process take turns. When a step before the rename fails the target is untouched and the temporary file
// is removed. A target that is a link is replaced by the file, never written through.
std::expected<void, Error> replace(const std::filesystem::path& target, std::string_view bytes,
                                   const ReplaceOptions& options = {});

// Writes `bytes` whole over the file at `path` in place, without a temporary file: for small files whose
// torn state reads as no file. A missing file is created with `mode` (less the umask); an existing one must
// be a regular file and is truncated. A link of that name is refused, never followed, and so is a FIFO or a
// device (opening never waits).
std::expected<void, Error> overwrite_regular_file(const std::filesystem::path& path, std::string_view bytes,
                                                  mode_t mode = 0666);

// Creates `folder` and any missing parents, each new one with `mode` (less the umask). An existing
// folder is left as it is.
std::expected<void, Error> create_folders(const std::filesystem::path& folder, mode_t mode = 0755);

// ---- Building blocks for callers that work with descriptors themselves ----

// Closes a descriptor (when not negative) as it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// The system call that just failed, as its errno value.
std::unexpected<Error> last_error();

// Writes `bytes` whole to `fd`, again after an interruption.
std::expected<void, Error> write_all(int fd, std::string_view bytes);

// Flushes `folder` (the current folder when empty), so that a rename inside it survives a power cut. A file
// system that cannot flush a folder (EINVAL) counts as flushed: the rename is as safe as it allows.
std::expected<void, Error> flush_folder(const std::filesystem::path& folder);

}  // namespace quon_base::files
