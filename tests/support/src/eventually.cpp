/*
 * Polls a condition against the steady clock, looking once more after the deadline so that a
 * change during the last sleep counts.
 */
#include "quon_test/eventually.h"

#include <thread>

namespace quon_test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline,
                std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace quon_test
