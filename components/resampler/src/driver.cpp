/*
 * Samples enter through push_sample, wait in a queue and leave through take_chunk; with a driver
 * in place they cross a second queue, which process_queued fills one converter call at a time.
 * Pushing converts nothing, so a caller has to run process_queued between pushing and taking. To
 * change the rate it calls drain, then take_chunk(true) until the output is empty, and then
 * switch_rate, which can discard samples still queued. Converter errors travel up as unexpected
 * values, while a buffer of the wrong size ends in fatal.
 */
#include "quon_resampler/driver.h"

#include "quon_base/fatal.h"

#include <algorithm>

namespace quon_resampler::driver {

// ---- SampleQueue

void SampleQueue::push(float sample) {
  compact();
  buffer_.push_back(sample);
}

void SampleQueue::push(const float* samples, std::size_t count) {
  compact();
  buffer_.insert(buffer_.end(), samples, samples + count);
}

void SampleQueue::pop_into(std::vector<float>& out, std::size_t count) {
  count = std::min(count, size());
  out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_),
             buffer_.begin() + static_cast<std::ptrdiff_t>(head_ + count));
  head_ += count;
  // Rewinding as soon as the queue is empty spares compact() a copy, and the vector keeps its
  // capacity for the next pushes.
  if (head_ == buffer_.size()) clear();
}

void SampleQueue::clear() {
  buffer_.clear();
  head_ = 0;
}

void SampleQueue::reserve(std::size_t capacity) {
  compact();
  buffer_.reserve(capacity);
}

// Moves the live samples to the front once the consumed part is at least as large as them, so the buffer
// does not grow past about twice its content and each sample moves a bounded number of times.
void SampleQueue::compact() {
  // With 10 samples stored and 4 consumed, 6 are live and nothing moves; at 5 consumed, the 5 live
  // ones are copied down and the buffer shrinks to 5. As head_ is then at least size(), the copied
  // ranges cannot overlap.
  if (head_ == 0 || head_ < size()) return;
  std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), buffer_.end(), buffer_.begin());
  buffer_.resize(buffer_.size() - head_);
  head_ = 0;
}

// ---- Driver

Driver::Driver(converter::Converter converter, std::size_t output_chunk, std::size_t input_chunk)
    : converter_(converter), output_chunk_(output_chunk), input_chunk_(input_chunk) {
  input_queue_.reserve(std::max<std::size_t>(input_chunk_, 1));
  size_buffers();
}

void Driver::size_buffers() {
  input_buffer_.clear();
  input_buffer_.reserve(std::max<std::size_t>(input_chunk_, 1));
  // The buffer needs real length, not just capacity, because the converter refuses an output view
  // below its maximum. For 480 input samples at ratio 2 that is 480 x 2 x 2 + 10 = 1930.
  output_buffer_.assign(converter_.output_frames_max(), 0.0f);
  output_queue_.reserve(std::max(output_chunk_, converter_.output_frames_max()));
}

void Driver::replace_converter(converter::Converter converter, std::size_t output_chunk,
                               std::size_t input_chunk) {
  converter_ = converter;
  output_chunk_ = output_chunk;
  input_chunk_ = input_chunk;
  // This reads the new converter and chunk sizes, so it must follow the assignments. The output
  // queue keeps its content: samples already converted at the old rate stay ahead of the new ones.
  size_buffers();
  input_queue_.clear();
  input_queue_.reserve(std::max<std::size_t>(input_chunk_, 1));
}

std::expected<bool, ResampleError> Driver::process_queued() {
  bool produced = false;
  const std::size_t needed = converter_.input_frames_next();
  // At ratio 2 with input chunks of 480, the first pass yields 956 samples, since the converter
  // trails by two input samples, and each later pass yields 960.
  while (input_queue_.size() >= needed) {
    input_buffer_.clear();
    input_queue_.pop_into(input_buffer_, needed);
    auto result = process();
    if (!result) return std::unexpected(result.error());
    produced = produced || *result;
  }
  return produced;
}

std::expected<void, ResampleError> Driver::flush() {
  if (input_queue_.empty()) return {};
  input_buffer_.clear();
  input_queue_.pop_into(input_buffer_, input_queue_.size());
  // With 100 of 480 samples queued, this appends 380 zeros. More than 480 would be cut off here,
  // so process_queued() has to run first, as drain() does.
  input_buffer_.resize(converter_.input_frames_next(), 0.0f);
  auto result = process();
  input_buffer_.clear();
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<bool, ResampleError> Driver::process() {
  // The converter's own sizes make both views fit; anything else is a broken assumption.
  if (input_buffer_.size() != converter_.input_frames_next()) quon_base::fatal("input buffer size mismatch");
  if (output_buffer_.size() < converter_.output_frames_max()) quon_base::fatal("output buffer size mismatch");
  auto written = converter_.process(input_buffer_, output_buffer_);
  if (!written) return std::unexpected(written.error());
  const std::size_t count = std::min(*written, output_buffer_.size());
  output_queue_.push(output_buffer_.data(), count);
  // A successful call can still write nothing: with input chunks of one sample, the converter's
  // first two calls produce no output.
  return count > 0;
}

// ---- ResampleStage

ResampleStage::ResampleStage(std::size_t chunk_frames, std::unique_ptr<Driver> driver)
    : chunk_(chunk_frames), passthrough_(driver ? 0 : chunk_frames), driver_(std::move(driver)) {}

std::expected<converter::Converter, ResampleError> ResampleStage::build(std::uint32_t source_rate,
                                                                        std::uint32_t target_rate,
                                                                        std::size_t chunk_frames) {
  // A source rate of 0 gives infinity and a target rate of 0 gives 0; Converter::create turns both
  // into an error.
  const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
  return converter::Converter::create(ratio, std::max<std::size_t>(chunk_frames, 1));
}

std::expected<ResampleStage, ResampleError> ResampleStage::create(std::uint32_t source_rate,
                                                                  std::uint32_t target_rate,
                                                                  std::size_t chunk_frames) {
  if (source_rate == target_rate) return ResampleStage(chunk_frames, nullptr);
  auto converter = build(source_rate, target_rate, chunk_frames);
  if (!converter) return std::unexpected(converter.error());
  return ResampleStage(chunk_frames, std::make_unique<Driver>(*converter, chunk_frames, chunk_frames));
}

void ResampleStage::push_sample(float sample) {
  if (driver_) {
    driver_->push_sample(sample);
  } else {
    passthrough_.push(sample);
  }
}

// With 1000 samples queued and chunks of 480, two calls return 480 each. The last 40 wait for more
// input, or leave as a short chunk when flush is set.
std::optional<std::vector<float>> ResampleStage::take_chunk(bool flush) {
  SampleQueue& queue = driver_ ? driver_->output_queue() : passthrough_;
  std::size_t count = 0;
  if (queue.size() >= chunk_) {
    count = chunk_;
  } else if (flush && !queue.empty()) {
    count = queue.size();
  } else {
    return std::nullopt;
  }
  std::vector<float> chunk;
  chunk.reserve(count);
  queue.pop_into(chunk, count);
  return chunk;
}

std::expected<bool, ResampleError> ResampleStage::process_queued() {
  // In pass-through, false only means that nothing was converted; take_chunk() may still have a
  // chunk ready.
  if (!driver_) return false;
  return driver_->process_queued();
}

std::expected<bool, ResampleError> ResampleStage::drain() {
  // Nothing needs converting here, so samples left in the buffer give false until take_chunk(true)
  // has removed them.
  if (!driver_) return passthrough_.empty();
  auto processed = driver_->process_queued();
  if (!processed) return std::unexpected(processed.error());
  if (driver_->input_queued() > 0) {
    auto flushed = driver_->flush();
    if (!flushed) return std::unexpected(flushed.error());
  }
  return driver_->output_queue().empty();
}

std::expected<void, ResampleError> ResampleStage::switch_rate(std::uint32_t source_rate,
                                                              std::uint32_t target_rate,
                                                              std::size_t chunk_frames) {
  chunk_ = chunk_frames;
  if (source_rate == target_rate) {
    driver_.reset();
    passthrough_ = SampleQueue(chunk_frames);
    return {};
  }
  // Building first means a rejected ratio leaves the current driver or pass-through buffer in
  // place.
  auto converter = build(source_rate, target_rate, chunk_frames);
  if (!converter) return std::unexpected(converter.error());
  if (driver_) {
    driver_->replace_converter(*converter, chunk_frames, chunk_frames);
  } else {
    driver_ = std::make_unique<Driver>(*converter, chunk_frames, chunk_frames);
    passthrough_ = SampleQueue();
  }
  return {};
}

}  // namespace quon_resampler::driver
