// Turning what a loopback stream reads into mono float samples. Free of the sound server, so tests can feed
// it directly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace quon_platform::audio::pulse {

// The sample formats a loopback stream reads in: the sink's own where it is one of these, so the server
// converts nothing.
enum class FrameFormat { Float32, Int16, Int32 };

inline std::size_t sample_bytes(FrameFormat format) {
  return format == FrameFormat::Int16 ? sizeof(std::int16_t) : sizeof(float);
}

// One sample at `at` as a float in [-1, 1]; integers are scaled by their full range.
inline float sample_at(const std::byte* at, FrameFormat format) {
  switch (format) {
    case FrameFormat::Int16: {
      std::int16_t value = 0;
      std::memcpy(&value, at, sizeof value);
      return static_cast<float>(value) * (1.0f / 32768.0f);
    }
    case FrameFormat::Int32: {
      std::int32_t value = 0;
      std::memcpy(&value, at, sizeof value);
      return static_cast<float>(static_cast<double>(value) * (1.0 / 2147483648.0));
    }
    case FrameFormat::Float32:
    default: {
      float value = 0;
      std::memcpy(&value, at, sizeof value);
      return value;
    }
  }
}

// Writes the first channel of up to out.size() frames of interleaved samples in `format` into `out` as
// floats, starting at frame `first_frame`; `data` null stands for a hole in the stream and gives zeros.
// Returns the frames written. Bytes are copied, so `data` needs no alignment.
inline std::size_t first_channel(const void* data, std::size_t channels, std::size_t first_frame,
                                 std::size_t frames, std::span<float> out,
                                 FrameFormat format = FrameFormat::Float32) {
  const std::size_t count = std::min(frames - std::min(frames, first_frame), out.size());
  if (data == nullptr || channels == 0) {
    std::fill_n(out.begin(), count, 0.0f);
    return count;
  }
  const auto* bytes = static_cast<const std::byte*>(data);
  const std::size_t stride = channels * sample_bytes(format);
  for (std::size_t i = 0; i < count; ++i) out[i] = sample_at(bytes + (first_frame + i) * stride, format);
  return count;
}

}  // namespace quon_platform::audio::pulse
