/*
 * Turns bytes into base64 text with '=' fill and back, using '+' and '/' as the last two digits.
 * Encoding packs three bytes at a time into four digits and fills out the last group. Decoding
 * first strips the fill as the Fill rule allows, then collects six bits per character and emits a
 * byte as soon as eight are there. A character outside the alphabet voids the whole result.
 */
#include "quon_base/base64.h"

namespace quon_base::base64 {

namespace {

int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The text without its fill, or nothing when the fill breaks the rule.
std::optional<std::string_view> without_fill(std::string_view text, Fill fill) {
  if (fill == Fill::Optional) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return text;
  }
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are taken off. Of "A===" this leaves "A=", and decode then refuses the
  // remaining '='.
  for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(kAlphabet[(group >> 6) & 63]);
    text.push_back(kAlphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: the single byte 0x41 gives "QQ==", two bytes give three
    // digits and one '='.
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Fill fill) {
  const auto digits = without_fill(text, fill);
  // One digit over a multiple of four holds six bits, too few for a byte.
  if (!digits || digits->size() % 4 == 1) return std::nullopt;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits->size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : *digits) {
    const int value = alphabet_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      // Drops the bits already emitted, so only the zero, two or four still waiting carry over.
      bits &= (1u << bit_count) - 1;
    }
  }
  return bytes;
}

}  // namespace quon_base::base64
