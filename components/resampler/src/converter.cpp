#include "quon_resampler/converter.h"

#include <fmt/format.h>
#include <cmath>

namespace quon_resampler::converter {

std::expected<Converter, ConverterError> Converter::create(double ratio, std::size_t input_frames) {
  if (!(ratio > 0.0) || !std::isfinite(ratio)) {
    return std::unexpected(ConverterError{fmt::format("invalid resampling ratio: {}", ratio)});
  }
  if (input_frames == 0) return std::unexpected(ConverterError{"input chunk length must be at least 1"});
  return Converter(ratio, input_frames);
}

Converter::Converter(double ratio, std::size_t input_frames)
    : ratio_(ratio),
      step_(1.0 / ratio),
      input_frames_(input_frames),
      output_max_(static_cast<std::size_t>(static_cast<double>(input_frames) * ratio * 2.0 + 10.0)) {}

std::expected<std::size_t, ConverterError> Converter::process(std::span<const float> input,
                                                              std::span<float> output) {
  const std::size_t n = input_frames_;
  if (input.size() != n) {
    return std::unexpected(ConverterError{fmt::format("expected {} input samples, got {}", n, input.size())});
  }
  if (output.size() < output_max_) {
    return std::unexpected(ConverterError{
        fmt::format("output room {} is below the largest output {}", output.size(), output_max_)});
  }
  // Sample i of the joined signal: the history holds i = -3..-1, the input i = 0..n-1.
  auto at = [&](std::ptrdiff_t i) -> float {
    return i < 0 ? history_[3 + i] : input[static_cast<std::size_t>(i)];
  };
  // An output instant at position p needs samples floor(p)-1 .. floor(p)+2, so it can be made while
  // floor(p) + 2 <= n - 1. Positions are never below -2 (see the carry below).
  const double limit = static_cast<double>(n) - 2.0;
  std::size_t written = 0;
  while (position_ < limit && written < output.size()) {
    const double base = std::floor(position_);
    const auto i = static_cast<std::ptrdiff_t>(base);
    const float f = static_cast<float>(position_ - base);
    const float x0 = at(i - 1), x1 = at(i), x2 = at(i + 1), x3 = at(i + 2);
    // Lagrange cubic through the points at -1, 0, 1, 2, evaluated at f.
    const float fm1 = f - 1.0f, fm2 = f - 2.0f, fp1 = f + 1.0f;
    const float y = x0 * (-f * fm1 * fm2 / 6.0f) + x1 * (fp1 * fm1 * fm2 / 2.0f) +
                    x2 * (-fp1 * f * fm2 / 2.0f) + x3 * (fp1 * f * fm1 / 6.0f);
    output[written++] = y;
    position_ += step_;
  }
  position_ -= static_cast<double>(n);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto i = static_cast<std::ptrdiff_t>(n) - 3 + static_cast<std::ptrdiff_t>(k);
    history_[k] = at(i);
  }
  return written;
}

}  // namespace quon_resampler::converter
