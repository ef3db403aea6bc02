// A streaming sample-rate converter: one channel, cubic polynomial interpolation through the four input
// samples around each output instant, a fixed input length per call and a varying output count per call with
// a known largest value. The ratio (output rate / input rate) is fixed for the converter's life.
//
// State carries over between calls (the fractional read position and the last three input samples), so
// consecutive calls join without seams. The first output sample is the first input sample; the output trails
// the input by two input samples, which the next call (or a flush with zeros) releases.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace quon_resampler::converter {

struct ConverterError {
  std::string text;
  const std::string& fmt() const { return text; }
};

class Converter {
 public:
  // Fails for a ratio of 0 or less (or not a number) and for an input length of 0.
  static std::expected<Converter, ConverterError> create(double ratio, std::size_t input_frames);

  double ratio() const { return ratio_; }
  // Every call consumes exactly this many input samples.
  std::size_t input_frames_next() const { return input_frames_; }
  // No call writes more than this: input_frames x ratio x 2.0 + 10, truncated.
  std::size_t output_frames_max() const { return output_max_; }

  // Converts one input chunk (exactly input_frames_next() samples) into `output` (at least
  // output_frames_max() samples) and answers how many output samples were written.
  std::expected<std::size_t, ConverterError> process(std::span<const float> input, std::span<float> output);

 private:
  Converter(double ratio, std::size_t input_frames);

  double ratio_;
  double step_;  // input samples per output sample
  std::size_t input_frames_;
  std::size_t output_max_;
  double position_ = 0.0;               // next output instant, in input samples from the current call's start
  float history_[3] = {0.f, 0.f, 0.f};  // the previous call's last three samples
};

}  // namespace quon_resampler::converter
