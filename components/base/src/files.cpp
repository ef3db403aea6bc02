#include "quon_base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quon_base/system.h"

namespace quon_base::files {
namespace {

std::unexpected<Error> last_error() {
  return std::unexpected(Error{errno});
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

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

std::expected<void, Error> write_and_rename(int fd, const std::filesystem::path& temporary,
                                            const std::filesystem::path& target, std::string_view bytes,
                                            const ReplaceOptions& options) {
  if (options.mode && ::fchmod(fd, *options.mode) != 0) return last_error();
  if (auto written = write_all(fd, bytes); !written) return written;
  if (::fsync(fd) != 0) return last_error();
  if (::rename(temporary.c_str(), target.c_str()) != 0) return last_error();
  return {};
}

std::expected<void, Error> flush_folder(const std::filesystem::path& folder) {
  const Descriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  // Some file systems cannot flush a folder; the rename is as safe as they allow.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return last_error();
  return {};
}

}  // namespace

bool Error::not_found() const {
  return code == ENOENT;
}

std::string Error::text() const {
  return os_error_text(code);
}

std::expected<std::string, Error> read(const std::filesystem::path& path) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  std::string content;
  char buffer[16 * 1024];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

std::filesystem::path partial_path(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += ".partial";
  return temporary;
}

std::expected<void, Error> replace(const std::filesystem::path& target, std::string_view bytes,
                                   const ReplaceOptions& options) {
  const std::filesystem::path temporary = partial_path(target);
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode.value_or(0666));
  if (fd < 0) return last_error();
  auto result = write_and_rename(fd, temporary, target, bytes, options);
  ::close(fd);
  if (!result) {
    ::unlink(temporary.c_str());
    return result;
  }
  return flush_folder(target.parent_path());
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
