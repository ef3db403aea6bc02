// Turning what a loopback stream reads into mono samples. Free of the sound server, so tests can feed it
// directly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

namespace quon_platform::audio::pulse {

// Writes the first channel of up to out.size() frames of interleaved 32-bit floats into `out`, starting at
// frame `first_frame`; `data` null stands for a hole in the stream and gives zeros. Returns the frames
// written. Bytes are copied, so `data` needs no float alignment.
inline std::size_t first_channel(const void* data, std::size_t channels, std::size_t first_frame,
                                 std::size_t frames, std::span<float> out) {
  const std::size_t count = std::min(frames - std::min(frames, first_frame), out.size());
  if (data == nullptr || channels == 0) {
    std::fill_n(out.begin(), count, 0.0f);
    return count;
  }
  const auto* bytes = static_cast<const std::byte*>(data);
  const std::size_t stride = channels * sizeof(float);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&out[i], bytes + (first_frame + i) * stride, sizeof(float));
  }
  return count;
}

}  // namespace quon_platform::audio::pulse
