#include "quon_base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "quon_base/log.h"
#include "quon_base/system.h"

namespace quon_base::files {
namespace {

constexpr std::string_view kTarget = "quon_base::files";

std::unexpected<Error> kind_error(ErrorKind kind, std::uint64_t limit = 0) {
  return std::unexpected(Error{0, kind, limit});
}

// What stands at `path` when opening it without following a link failed with `code`: a link or a special
// file is named as such; anything else keeps the system's error.
std::unexpected<Error> open_error(const std::filesystem::path& path, int code) {
  struct stat info {};
  if ((code == ELOOP || code == ENXIO) && ::lstat(path.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return kind_error(ErrorKind::SymbolicLink);
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return kind_error(ErrorKind::NotRegular);
  }
  return std::unexpected(Error{code});
}

std::expected<void, Error> write_and_rename(int fd, const std::filesystem::path& temporary,
                                            const std::filesystem::path& target, std::string_view bytes,
                                            const ReplaceOptions& options) {
  if (options.mode && ::fchmod(fd, *options.mode) != 0) return last_error();
  if (auto written = write_all(fd, bytes); !written) return written;
  if (::fsync(fd) != 0) return last_error();
  if (::rename(temporary.c_str(), target.c_str()) != 0) return last_error();
  return {};
}

// Replacements of one target within the process take turns, so that one never removes or renames the
// temporary file another is still writing. Other processes are kept out by the single-instance lock.
class PartialTurn {
 public:
  explicit PartialTurn(const std::filesystem::path& temporary) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(temporary, error);
    key_ = (error ? temporary : absolute).lexically_normal().string();
    std::unique_lock lock(mutex());
    freed().wait(lock, [&] { return !held().contains(key_); });
    held().insert(key_);
  }
  PartialTurn(const PartialTurn&) = delete;
  PartialTurn& operator=(const PartialTurn&) = delete;
  ~PartialTurn() {
    {
      const std::lock_guard lock(mutex());
      held().erase(key_);
    }
    freed().notify_all();
  }

 private:
  // Never destroyed: a replacement may still run on another thread while the process exits.
  static std::mutex& mutex() {
    static auto* const value = new std::mutex;
    return *value;
  }
  static std::condition_variable& freed() {
    static auto* const value = new std::condition_variable;
    return *value;
  }
  static std::set<std::string>& held() {
    static auto* const value = new std::set<std::string>;
    return *value;
  }

  std::string key_;
};

// Creates the temporary file anew, never through a link. Whatever holds its name already is the leftover
// of an interrupted write or was put there by someone else: the name is removed (a link's target is left
// alone) and the creation tried once more. A folder of that name is not removed.
std::expected<int, Error> create_partial(const std::filesystem::path& temporary, mode_t mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return last_error();
    struct stat info {};
    if (::lstat(temporary.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      return last_error();
    }
    if (S_ISDIR(info.st_mode)) return std::unexpected(Error{EISDIR});
    if (!S_ISREG(info.st_mode)) {
      log::warn(kTarget, "partial_file_not_regular_removed",
                {{"path", temporary.string()}, {"kind", S_ISLNK(info.st_mode) ? "link" : "special"}});
    }
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return last_error();
  }
  return std::unexpected(Error{EEXIST});
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::unexpected<Error> last_error() {
  return std::unexpected(Error{errno});
}

std::expected<void, Error> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, Error> flush_folder(const std::filesystem::path& folder) {
  const Descriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  // Some file systems cannot flush a folder; the rename is as safe as they allow.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return last_error();
  return {};
}

bool Error::not_found() const {
  return kind == ErrorKind::System && code == ENOENT;
}

std::string Error::text() const {
  switch (kind) {
    case ErrorKind::System:
      break;
    case ErrorKind::SymbolicLink:
      return "Is a symbolic link, not a regular file";
    case ErrorKind::NotRegular:
      return "Not a regular file";
    case ErrorKind::TooLarge:
      return fmt::format("File too large (over {} bytes)", limit);
  }
  return os_error_text(code);
}

std::expected<std::string, Error> read_regular_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes) {
  // Non-blocking so that a FIFO is refused by the check below instead of waiting for a writer.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return open_error(path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return last_error();
  if (S_ISDIR(info.st_mode)) return std::unexpected(Error{EISDIR});
  if (!S_ISREG(info.st_mode)) return kind_error(ErrorKind::NotRegular);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return kind_error(ErrorKind::TooLarge, max_bytes);

  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16 * 1024];
  while (true) {
    // One byte past the limit is enough to tell a file that grew since the check.
    const std::uint64_t room = max_bytes + 1 - content.size();
    const ssize_t got =
        ::read(fd.get(), buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > max_bytes) return kind_error(ErrorKind::TooLarge, max_bytes);
  }
  return content;
}

std::expected<bool, Error> restrict_mode(const std::filesystem::path& path, mode_t allowed) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return open_error(path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return kind_error(ErrorKind::NotRegular);
  const mode_t current = info.st_mode & 07777;
  if ((current & ~allowed) == 0) return false;
  if (::fchmod(fd.get(), current & allowed) != 0) return last_error();
  return true;
}

std::filesystem::path partial_path(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += ".partial";
  return temporary;
}

std::expected<void, Error> replace(const std::filesystem::path& target, std::string_view bytes,
                                   const ReplaceOptions& options) {
  const std::filesystem::path temporary = partial_path(target);
  const PartialTurn turn(temporary);
  auto fd = create_partial(temporary, options.mode.value_or(0666));
  if (!fd) return std::unexpected(fd.error());
  auto result = write_and_rename(*fd, temporary, target, bytes, options);
  ::close(*fd);
  if (!result) {
    ::unlink(temporary.c_str());
    return result;
  }
  return flush_folder(target.parent_path());
}

std::expected<void, Error> overwrite_regular_file(const std::filesystem::path& path, std::string_view bytes,
                                                  mode_t mode) {
  // Not truncated on opening: the file is checked first.
  const Descriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) return open_error(path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return kind_error(ErrorKind::NotRegular);
  if (::ftruncate(fd.get(), 0) != 0) return last_error();
  return write_all(fd.get(), bytes);
}

std::expected<void, Error> create_folders(const std::filesystem::path& folder, mode_t mode) {
  std::filesystem::path partial;
  for (const std::filesystem::path& part : folder) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    if (errno != EEXIST) return last_error();
    struct stat info {};
    if (::stat(partial.c_str(), &info) != 0) return last_error();
    if (!S_ISDIR(info.st_mode)) return std::unexpected(Error{ENOTDIR});
  }
  return {};
}

}  // namespace quon_base::files
