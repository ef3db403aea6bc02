/*
 * Wraps three system services: random bytes, wall-clock time and error texts.
 */
#include "quon_base/system.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace quon_base {

// Returns false with the whole buffer zeroed if the kernel call fails, so callers must check the
// result. An empty span succeeds without a call.
bool fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // May deliver fewer bytes than asked for, hence the loop and the moving offset.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::uint64_t unix_time_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 would give a negative count, which the cast would turn into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace quon_base
