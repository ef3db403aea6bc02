// Reading base64 (standard alphabet of RFC 4648). The writer is quon_recorder::base64_encode.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quon_seal {

// Every "=" at the end is dropped first, so the fill is optional. Groups of four characters give three
// bytes; a final group of three or two gives two or one (leftover bits are ignored). A final group of one
// character, or any character outside the alphabet (an inner "=", white space, "-", "_"), gives nothing.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace quon_seal
