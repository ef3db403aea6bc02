// What the pieces' codec fixes for the program around the recorder. The encoder itself is the component's
// own (src/opus_encoder.h), so libopus stays out of every public header and link.
#pragma once

#include <cstdint>

namespace quon_recorder {

// Every piece is Opus at 48 kHz, whatever the capture's rate was.
inline constexpr std::uint32_t kOpusSampleRate = 48'000;

}  // namespace quon_recorder
