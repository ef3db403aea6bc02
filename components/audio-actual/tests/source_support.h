// Helpers for the source tests: reading a source stream from a plain test thread.
#pragma once

#include <chrono>
#include <memory>
#include <variant>
#include <vector>

#include "quon_audio_actual/async_ring.h"
#include "quon_base/sync.h"
#include "quon_test/eventually.h"

namespace quon_test::sources {

using quon_audio_actual::async_ring::Poll;
using quon_audio_actual::async_ring::SourceStream;
using quon_audio_actual::async_ring::StreamEnd;
using quon_audio_actual::async_ring::StreamPending;

// The stream's next answer that is not pending, or pending when none came within the deadline.
inline Poll next_ready(SourceStream& stream, std::chrono::seconds deadline = std::chrono::seconds(15)) {
  auto waker = std::make_shared<quon_base::sync::Notify>();
  Poll poll = StreamPending{};
  quon_test::eventually(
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

}  // namespace quon_test::sources
