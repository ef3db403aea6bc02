// Helpers for the source tests: reading a source stream from a plain test thread, capturing log lines,
// waiting with a generous deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quon_audio_actual/async_ring.h"
#include "quon_base/sync.h"

namespace quon_test::sources {

using quon_audio_actual::async_ring::Poll;
using quon_audio_actual::async_ring::SourceStream;
using quon_audio_actual::async_ring::StreamEnd;
using quon_audio_actual::async_ring::StreamPending;

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds deadline = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// The stream's next answer that is not pending, or pending when none came within the deadline.
inline Poll next_ready(SourceStream& stream, std::chrono::seconds deadline = std::chrono::seconds(15)) {
  auto waker = std::make_shared<quon_base::sync::Notify>();
  Poll poll = StreamPending{};
  eventually(
      [&] {
        poll = stream.next_chunk(waker);
        return !std::holds_alternative<StreamPending>(poll);
      },
      deadline);
  return poll;
}

// Reads chunks until `count` samples came (or the stream ended or failed); the samples read.
inline std::vector<float> read_samples(SourceStream& stream, std::size_t count) {
  std::vector<float> samples;
  while (samples.size() < count) {
    Poll poll = next_ready(stream);
    auto* chunk = std::get_if<std::vector<float>>(&poll);
    if (chunk == nullptr) break;
    samples.insert(samples.end(), chunk->begin(), chunk->end());
  }
  return samples;
}

// Collects what is logged (to stdout) while it lives.
class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStdout(); }
  ~LogCapture() {
    if (!taken_) testing::internal::GetCapturedStdout();
  }
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace quon_test::sources
