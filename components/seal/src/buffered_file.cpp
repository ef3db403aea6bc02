/*
 * Collects small writes in memory and passes them to a POSIX file descriptor in larger calls,
 * while big writes go straight through, behind whatever was waiting. Both ways use loops that
 * carry on after partial or interrupted writes. A descriptor of -1 marks an object that was closed
 * or moved from, and write, flush and finish then answer with EBADF. Only finish reports whether
 * the data was forced to disk; the destructor writes out and closes too, but drops any failure.
 */
#include "quon_seal/buffered_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <quon_base/system.h>

namespace quon_seal {

namespace {

Error os_error(int errnum) {
  return Error::io(quon_base::os_error_text(errnum));
}

}  // namespace

std::expected<BufferedFile, Error> BufferedFile::create(const std::filesystem::path& path) {
  // Pieces hold a user's recorded audio: private to the user, and never written through a link.
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return std::unexpected(os_error(errno));
  return BufferedFile(descriptor);
}

BufferedFile::BufferedFile(int descriptor)
    : descriptor_(descriptor), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferBytes)) {}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      buffer_(std::move(other.buffer_)),
      buffered_(std::exchange(other.buffered_, 0)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    // The target's own file must be written out and closed first, or its descriptor would leak and
    // its buffered bytes would be lost.
    close_quietly();
    descriptor_ = std::exchange(other.descriptor_, -1);
    buffer_ = std::move(other.buffer_);
    buffered_ = std::exchange(other.buffered_, 0);
  }
  return *this;
}

BufferedFile::~BufferedFile() {
  close_quietly();
}

void BufferedFile::close_quietly() {
  if (descriptor_ < 0) return;
  (void)flush();
  ::close(descriptor_);
  descriptor_ = -1;
}

std::expected<void, Error> BufferedFile::write_through(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (written == 0) return std::unexpected(Error::io("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, Error> BufferedFile::write_both(std::span<const std::uint8_t> first,
                                                    std::span<const std::uint8_t> second) {
  while (!first.empty()) {
    // iovec has no const form, hence the casts; writev only reads the bytes.
    std::array<iovec, 2> parts{iovec{const_cast<std::uint8_t*>(first.data()), first.size()},
                               iovec{const_cast<std::uint8_t*>(second.data()), second.size()}};
    const ssize_t written = ::writev(descriptor_, parts.data(), static_cast<int>(parts.size()));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (written == 0) return std::unexpected(Error::io("failed to write whole buffer"));
    const auto count = static_cast<std::size_t>(written);
    if (count < first.size()) {
      first = first.subspan(count);
      continue;
    }
    // What was written beyond `first` came from `second`: with 56 and 65,552 bytes and 1,000
    // written, 944 of `second` are done and 64,608 remain.
    second = second.subspan(count - first.size());
    first = {};
  }
  return write_through(second);
}

std::expected<void, Error> BufferedFile::write(std::span<const std::uint8_t> bytes) {
  if (descriptor_ < 0) return std::unexpected(os_error(EBADF));
  // Large writes skip the buffer: one copy fewer for whole sealed chunks, and one call for the buffered
  // bytes (a piece's header) and the chunk together.
  if (bytes.size() >= kBufferBytes) {
    const std::size_t pending = std::exchange(buffered_, 0);
    return write_both({buffer_.get(), pending}, bytes);
  }
  // A sum of exactly 8,192 still fits: 8,000 + 192 is just copied, while 8,000 + 193 empties the
  // buffer first.
  if (buffered_ + bytes.size() > kBufferBytes) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  return {};
}

std::expected<void, Error> BufferedFile::flush() {
  if (descriptor_ < 0) return std::unexpected(os_error(EBADF));
  // The count is cleared before the write, so after a failure no later flush, nor the destructor,
  // writes the same bytes a second time.
  const std::size_t pending = std::exchange(buffered_, 0);
  return write_through({buffer_.get(), pending});
}

std::expected<void, Error> BufferedFile::finish() {
  if (descriptor_ < 0) return std::unexpected(os_error(EBADF));
  std::expected<void, Error> result = flush();
  if (result && ::fsync(descriptor_) != 0) result = std::unexpected(os_error(errno));
  // The member becomes -1 before the close, so even if that fails the destructor does not close
  // the same number again, which may by then belong to another file.
  const int descriptor = std::exchange(descriptor_, -1);
  if (::close(descriptor) != 0 && result) result = std::unexpected(os_error(errno));
  return result;
}

}  // namespace quon_seal
