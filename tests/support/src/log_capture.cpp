/*
 * Collects stdout through GoogleTest's capture, with taken_ keeping the destructor from ending it
 * a second time, and counts matches in text.
 */
#include "quon_test/log_capture.h"

#include <gtest/gtest.h>

namespace quon_test {

LogCapture::LogCapture() {
  testing::internal::CaptureStdout();
}

LogCapture::~LogCapture() {
  if (!taken_) testing::internal::GetCapturedStdout();
}

std::string LogCapture::take() {
  taken_ = true;
  return testing::internal::GetCapturedStdout();
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Continues after each match: "aa" occurs once in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace quon_test
