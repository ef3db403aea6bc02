// Our own thin layer over libopus's encoder: creation, requests and the encoding of one frame. The layouts
// written are one stream (one coupled stream for two channels, none for one), for which libopus's plain
// encoder makes the very packets of the multistream encoder at less cost; the OpusHead stays the
// multistream one (mapping family 0).
// Every libopus failure becomes an IoError with the text "opus {operation} failed ({code})", the operation
// being "encoder", "ctl", "encode" or "lookahead" and the code libopus's negative result (for "lookahead",
// the value read).
#pragma once

#include "quon_recorder/io_error.h"
#include "quon_recorder/opus.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

struct OpusEncoder;

namespace quon_recorder {

inline constexpr int kOpusFrameFrames = 960;  // 20 ms at 48 kHz
inline constexpr std::size_t kOpusMaxPacketBytes = 4'000;

// libopus request codes the piece writer uses.
inline constexpr int kOpusSetBitrateRequest = 4002;
inline constexpr int kOpusGetLookaheadRequest = 4027;

// "opus encode failed (-3)".
IoError opus_failure(std::string_view operation, int code);

// The encoder, freed when dropped.
class OpusEncoder {
 public:
  // 48 kHz, one stream, coupled for two channels, channel mapping [0, 1], application VOIP.
  // `channels` must be 1 or 2 (anything else is a broken assumption).
  static std::expected<OpusEncoder, IoError> create(int channels);

  int channels() const { return channels_; }
  ::OpusEncoder* raw() const { return encoder_.get(); }

 private:
  struct Free {
    void operator()(::OpusEncoder* encoder) const;
  };
  OpusEncoder(::OpusEncoder* encoder, int channels) : encoder_(encoder), channels_(channels) {}

  std::unique_ptr<::OpusEncoder, Free> encoder_;
  int channels_ = 0;
};

// A request that sets an integer value (such as the bit rate).
std::expected<void, IoError> opus_ctl(OpusEncoder& encoder, int request, std::int32_t value);

// A request that reads an integer value into `out` (such as the lookahead).
std::expected<void, IoError> opus_ctl(OpusEncoder& encoder, int request, std::int32_t* out);

// Encodes one 20 ms frame: `pcm` holds 960 interleaved frames of the encoder's channels. Answers the
// packet's length in `packet`.
std::expected<std::size_t, IoError> opus_encode(OpusEncoder& encoder, std::span<const float> pcm,
                                                std::span<std::uint8_t> packet);

}  // namespace quon_recorder
