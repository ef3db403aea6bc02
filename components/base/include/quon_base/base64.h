// Base64 in the standard alphabet of RFC 4648, written with "=" fill and read as strictly as the caller
// needs: the program's own records take the fill as optional, the update signatures require it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon_base::base64 {

// 4 * ceil(n / 3) characters for n bytes: 60 bytes give 80, 80 bytes give 108.
std::string encode(std::span<const std::uint8_t> bytes);

// How a text must end.
enum class Fill {
  // Every "=" at the end is dropped first. Groups of four characters give three bytes; a final group of
  // three or two gives two or one. A final group of one character gives nothing.
  Optional,
  // Whole groups of four only, the last one ending in at most two "=" that stand for missing bytes.
  Required,
};

// The bytes of `text`, or nothing when it breaks the rule of `fill` or holds a character outside the
// alphabet (an inner "=", white space, "-", "_"). Leftover bits of a short group are ignored.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Fill fill = Fill::Optional);

}  // namespace quon_base::base64
