#include "opus_encoder.h"

#include <opus/opus.h>

#include <fmt/format.h>
#include <quon_base/fatal.h>

namespace quon_recorder {

IoError opus_failure(std::string_view operation, int code) {
  return IoError{fmt::format("opus {} failed ({})", operation, code)};
}

void OpusEncoder::Free::operator()(::OpusEncoder* encoder) const {
  opus_encoder_destroy(encoder);
}

std::expected<OpusEncoder, IoError> OpusEncoder::create(int channels) {
  if (channels != 1 && channels != 2) quon_base::fatal("one or two channels");
  int error = OPUS_OK;
  ::OpusEncoder* encoder =
      opus_encoder_create(static_cast<opus_int32>(kOpusSampleRate), channels, OPUS_APPLICATION_VOIP, &error);
  if (encoder == nullptr || error != OPUS_OK) {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    return std::unexpected(opus_failure("encoder", error));
  }
  return OpusEncoder(encoder, channels);
}

std::expected<void, IoError> opus_ctl(OpusEncoder& encoder, int request, std::int32_t value) {
  const int result = opus_encoder_ctl(encoder.raw(), request, static_cast<opus_int32>(value));
  if (result != OPUS_OK) return std::unexpected(opus_failure("ctl", result));
  return {};
}

std::expected<void, IoError> opus_ctl(OpusEncoder& encoder, int request, std::int32_t* out) {
  opus_int32 value = 0;
  const int result = opus_encoder_ctl(encoder.raw(), request, &value);
  if (result != OPUS_OK) return std::unexpected(opus_failure("ctl", result));
  *out = value;
  return {};
}

std::expected<std::size_t, IoError> opus_encode(OpusEncoder& encoder, std::span<const float> pcm,
                                                std::span<std::uint8_t> packet) {
  if (pcm.size() !=
      static_cast<std::size_t>(kOpusFrameFrames) * static_cast<std::size_t>(encoder.channels())) {
    quon_base::fatal("an Opus frame is 960 frames of every channel");
  }
  const int result = opus_encode_float(encoder.raw(), pcm.data(), kOpusFrameFrames, packet.data(),
                                       static_cast<opus_int32>(packet.size()));
  if (result < 0) return std::unexpected(opus_failure("encode", result));
  return static_cast<std::size_t>(result);
}

}  // namespace quon_recorder
