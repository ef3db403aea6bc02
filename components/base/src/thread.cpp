/*
 * Starts named threads and lets code ask for the name of the thread it runs on.
 */
#include "quon_base/thread.h"

#include <pthread.h>

#include <system_error>

namespace quon_base::thread {

namespace {

// Holds the full name, which the kernel's copy may cut. It stays empty in threads that spawn did
// not name.
thread_local std::string current;

}  // namespace

std::string kernel_name(std::string_view name) {
  // Linux takes 16 bytes including the terminating zero.
  constexpr std::size_t kLimit = 15;
  if (name.size() <= kLimit) return std::string(name);
  // name[cut] is the first byte dropped. If a two-byte character starts at index 14, name[15] is a
  // continuation byte and the cut moves to 14.
  std::size_t cut = kLimit;
  // Back off over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

std::expected<std::thread, std::string> spawn(std::string name, std::move_only_function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      if (!name.empty()) {
        pthread_setname_np(pthread_self(), kernel_name(name).c_str());
        current = std::move(name);
      }
      body();
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

const std::string& current_name() {
  return current;
}

}  // namespace quon_base::thread
