// Turns a stream of mono samples at a source rate into chunks of a fixed length at the capture rate, one
// sample in and one chunk out at a time.
//
// A ResampleStage is either a pass-through buffer that only cuts chunks (source rate = capture rate) or a
// Driver around a Converter (converter.h) built for capture rate / source rate. The Driver queues input until
// a whole input chunk is there, converts it in one call and queues the output, which is then re-cut into
// chunks. At the end of a source (or before a rate change) `drain` converts the partial input chunk completed
// with zeros, so the output there ends with the converted zeros. Buffers are allocated when a stage is built
// or switched; taking a chunk allocates the chunk handed out.
#pragma once

#include "quon_resampler/converter.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quon_resampler::driver {

using ResampleError = converter::ConverterError;

// A first-in-first-out queue of samples over one reusable buffer.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity = 0) { buffer_.reserve(capacity); }
  std::size_t size() const { return buffer_.size() - head_; }
  bool empty() const { return size() == 0; }
  void push(float sample);
  void push(const float* samples, std::size_t count);
  // Moves the first `count` samples (at most size()) to the end of `out`.
  void pop_into(std::vector<float>& out, std::size_t count);
  void clear();
  void reserve(std::size_t capacity);

 private:
  void compact();
  std::vector<float> buffer_;
  std::size_t head_ = 0;
};

class Driver {
 public:
  Driver(converter::Converter converter, std::size_t output_chunk, std::size_t input_chunk);

  void push_sample(float sample) { input_queue_.push(sample); }
  // Converts every whole input chunk that is queued; answers whether any output was produced.
  std::expected<bool, ResampleError> process_queued();
  // Converts what is queued completed with zeros to one input chunk (nothing when the queue is empty).
  std::expected<void, ResampleError> flush();
  // Puts a new converter in place (only when nothing is queued) and resizes the buffers for it.
  void replace_converter(converter::Converter converter, std::size_t output_chunk, std::size_t input_chunk);

  std::size_t input_queued() const { return input_queue_.size(); }
  SampleQueue& output_queue() { return output_queue_; }
  std::size_t output_chunk() const { return output_chunk_; }

 private:
  std::expected<bool, ResampleError> process();
  void size_buffers();

  converter::Converter converter_;
  SampleQueue input_queue_;
  std::vector<float> input_buffer_;
  std::vector<float> output_buffer_;
  SampleQueue output_queue_;
  std::size_t output_chunk_;
  std::size_t input_chunk_;
};

class ResampleStage {
 public:
  // Pass-through when source_rate equals target_rate, otherwise a converter with ratio
  // target_rate / source_rate and input chunk max(chunk_frames, 1). Fails only when the converter cannot be
  // built.
  static std::expected<ResampleStage, ResampleError> create(std::uint32_t source_rate,
                                                            std::uint32_t target_rate,
                                                            std::size_t chunk_frames);

  bool is_resampling() const { return driver_ != nullptr; }
  void push_sample(float sample);
  // A whole chunk when there is one; with `flush`, otherwise whatever is left (if anything).
  std::optional<std::vector<float>> take_chunk(bool flush);
  // Converts every queued whole input chunk (resampling only); answers whether output was produced.
  std::expected<bool, ResampleError> process_queued();
  // Converts everything queued (the partial input chunk completed with zeros); answers whether the output
  // is now empty.
  std::expected<bool, ResampleError> drain();
  // Rebuilds the stage for a new source rate. Call only after drain() reported an empty output.
  std::expected<void, ResampleError> switch_rate(std::uint32_t source_rate, std::uint32_t target_rate,
                                                 std::size_t chunk_frames);

 private:
  ResampleStage(std::size_t chunk_frames, std::unique_ptr<Driver> driver);
  static std::expected<converter::Converter, ResampleError> build(std::uint32_t source_rate,
                                                                  std::uint32_t target_rate,
                                                                  std::size_t chunk_frames);

  std::size_t chunk_;
  SampleQueue passthrough_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace quon_resampler::driver
