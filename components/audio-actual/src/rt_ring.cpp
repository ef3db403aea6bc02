#include "quon_audio_actual/rt_ring.h"

#include "quon_base/log.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace quon_audio_actual::rt_ring {

namespace detail {

RingState::RingState(std::size_t capacity_wanted)
    : capacity(std::bit_ceil(std::max<std::size_t>(capacity_wanted, 1))), data(new float[capacity]()) {}

}  // namespace detail

std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity) {
  auto state = std::make_shared<detail::RingState>(capacity);
  return {RingProducer(state), RingConsumer(state)};
}

std::size_t RingProducer::free() const {
  const std::uint64_t written = state_->written.load(std::memory_order_relaxed);
  const std::uint64_t read = state_->read.load(std::memory_order_acquire);
  return state_->capacity - static_cast<std::size_t>(written - read);
}

std::size_t RingProducer::push(const float* samples, std::size_t count) {
  const auto role = enter_role();
  detail::RingState& ring = *state_;
  const std::uint64_t written = ring.written.load(std::memory_order_relaxed);
  count = std::min(count, free());
  const std::size_t mask = ring.capacity - 1;
  const std::size_t start = static_cast<std::size_t>(written) & mask;
  const std::size_t first = std::min(count, ring.capacity - start);
  std::memcpy(ring.data.get() + start, samples, first * sizeof(float));
  std::memcpy(ring.data.get(), samples + first, (count - first) * sizeof(float));
  ring.written.store(written + count, std::memory_order_release);
  return count;
}

std::size_t RingConsumer::available() const {
  const std::uint64_t written = state_->written.load(std::memory_order_acquire);
  const std::uint64_t read = state_->read.load(std::memory_order_relaxed);
  return static_cast<std::size_t>(written - read);
}

std::size_t RingConsumer::pop(float* out, std::size_t count) {
  const auto role = enter_role();
  detail::RingState& ring = *state_;
  const std::uint64_t read = ring.read.load(std::memory_order_relaxed);
  count = std::min(count, available());
  const std::size_t mask = ring.capacity - 1;
  const std::size_t start = static_cast<std::size_t>(read) & mask;
  const std::size_t first = std::min(count, ring.capacity - start);
  std::memcpy(out, ring.data.get() + start, first * sizeof(float));
  std::memcpy(out + first, ring.data.get(), (count - first) * sizeof(float));
  ring.read.store(read + count, std::memory_order_release);
  return count;
}

RtProducer::RtProducer(RingProducer ring, std::size_t channels, std::shared_ptr<Shared> shared)
    : scratch_(kScratchSamples), ring_(std::move(ring)), channels_(channels), shared_(std::move(shared)) {}

namespace {

template <typename Sample>
void push_block(RtProducer& producer, std::span<const Sample> block, float scale) {
  const std::size_t c = producer.channels();
  if (c == 0 || block.size() < c) return;
  const std::size_t frames = block.size() / c;
  producer.push_frames(frames, [&](std::size_t first, std::size_t count, float* out) {
    const Sample* in = block.data() + first * c;
    if (c == 1) {
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]) * scale;
      return;
    }
    const float channels = static_cast<float>(c);
    for (std::size_t i = 0; i < count; ++i) {
      float sum = 0.0f;
      for (std::size_t ch = 0; ch < c; ++ch) sum += static_cast<float>(in[i * c + ch]) * scale;
      out[i] = sum / channels;
    }
  });
}

}  // namespace

void on_data(RtProducer& producer, std::span<const std::int8_t> block) {
  push_block(producer, block, 0.0078125f);
}

void on_data(RtProducer& producer, std::span<const std::int16_t> block) {
  push_block(producer, block, 1.0f / 32'768.0f);
}

void on_data(RtProducer& producer, std::span<const std::int32_t> block) {
  push_block(producer, block, 1.0f / 2'147'483'648.0f);
}

void on_data(RtProducer& producer, std::span<const float> block) {
  push_block(producer, block, 1.0f);
}

void end_producer_side(Shared& shared) {
  shared.alive.store(false);
  shared.waker.wake();
}

void on_error(Shared& shared, std::string_view error_text) {
  quon_base::log::error("quon_audio_actual::mic", "mic_stream_error", {{"error", std::string(error_text)}});
  end_producer_side(shared);
}

}  // namespace quon_audio_actual::rt_ring
