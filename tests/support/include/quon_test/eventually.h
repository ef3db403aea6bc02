// Waiting for another thread or process: polls a condition until it holds, and gives up after a generous
// deadline so that a stuck test fails instead of hanging.
#pragma once

#include <chrono>
#include <functional>

namespace quon_test {

// True as soon as `done` holds; false when it still does not after `deadline`. Between two looks it
// sleeps `step` (longer where each look is costly, such as a process started per look).
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(1));

}  // namespace quon_test
