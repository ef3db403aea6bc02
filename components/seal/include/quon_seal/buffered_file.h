// A file written through an 8,192-byte buffer, forced to disk and closed explicitly, so that every
// failure of the write, the flush to disk or the close is seen. Belongs to one thread.
#pragma once

#include "quon_seal/error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

namespace quon_seal {

class BufferedFile {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  // Creates the file with mode 0600 (truncating a regular file of the same name); a link of that name is
  // refused, never followed.
  static std::expected<BufferedFile, Error> create(const std::filesystem::path& path);

  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  // Writes out what is buffered (best effort) and closes.
  ~BufferedFile();

  // Writes all bytes. Interrupted writes are retried; a write that accepts nothing is an error.
  std::expected<void, Error> write(std::span<const std::uint8_t> bytes);
  // Writes the buffer out to the file.
  std::expected<void, Error> flush();
  // Writes the buffer out, forces the data to disk and closes; the file is closed in every case and
  // the first failure is the result.
  std::expected<void, Error> finish();

 private:
  BufferedFile(int descriptor);
  std::expected<void, Error> write_through(std::span<const std::uint8_t> bytes);
  // Writes `first`, then `second`, in as few calls as the file takes.
  std::expected<void, Error> write_both(std::span<const std::uint8_t> first,
                                        std::span<const std::uint8_t> second);
  void close_quietly();

  int descriptor_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffered_ = 0;
};

}  // namespace quon_seal
