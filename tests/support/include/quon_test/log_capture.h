// What the code under test logs (to stdout), collected while a capture lives.
#pragma once

#include <cstddef>
#include <string>

namespace quon_test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began; ends the capture.
  std::string take();

 private:
  bool taken_ = false;
};

// How often `what` occurs in `text`, without overlaps.
std::size_t count_of(const std::string& text, const std::string& what);

}  // namespace quon_test
