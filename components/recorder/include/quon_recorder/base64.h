// Writing base64 (standard alphabet of RFC 4648, "=" fill). The reader is quon_seal::base64_decode.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quon_recorder {

// 4 * ceil(n / 3) characters for n bytes: 60 bytes give 80, 80 bytes give 108.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace quon_recorder
