/*
 * Offers text helpers for quoting, ASCII lower-casing, UTF-8 checking and decoding, trimming and
 * one error message. The UTF-8 functions all rest on sequence_at, which judges one sequence and
 * says how far to move on. That length is at least 1 even for bad input, so their loops reach the
 * end. They handle ASCII bytes themselves before calling it.
 */
#include "quon_base/text.h"

#include <utility>

#include <fmt/format.h>

namespace quon_base {
namespace {

// At `at` (a byte that is not ASCII): the length of the well-formed sequence that starts there, and
// whether it is one; when it is not, the length of its maximal ill-formed part (at least 1).
std::pair<std::size_t, bool> sequence_at(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t length = 0;
  unsigned char low = 0x80;  // range of the second byte
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong forms and F5 upwards lies beyond U+10FFFF, so they fall to
  // the last branch, as does a stray continuation byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte refuses overlong forms after E0 and F0, surrogates after ED, and
    // values above U+10FFFF after F4.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t valid = 1;
  // Stops at the first unfit byte or at the end of the text. For E2 82 41 it gives length 2 and
  // false, so the 41 is read afresh as "A".
  for (; valid < length && at + valid < bytes.size(); ++valid) {
    const auto next = static_cast<unsigned char>(bytes[at + valid]);
    const bool ok = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!ok) break;
  }
  return {valid, valid == length};
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const auto [length, whole] = sequence_at(bytes, at);
    if (!whole) return false;
    at += length;
  }
  return true;
}

// Puts one U+FFFD in place of each ill-formed part, not of each byte: E2 82 41 gives one mark and
// "A", while ED A0 80 gives three marks. A mark takes three bytes, so the result can outgrow the
// reserved size.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      out.push_back(bytes[at]);
      ++at;
      continue;
    }
    const auto [length, whole] = sequence_at(bytes, at);
    if (whole) {
      out.append(bytes.substr(at, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    at += length;
  }
  return out;
}

// Needs at < bytes.size(). Ill-formed input gives U+FFFD with the length of the bad part, so a
// caller can tell it from a real U+FFFD only by looking at the bytes.
CodePoint decode_utf8_at(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {lead, 1};
  const auto [length, whole] = sequence_at(bytes, at);
  if (!whole) return {0xFFFD, length};
  // sequence_at has checked every byte: the lead's payload bits, then six from each continuation byte.
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i)
    point = (point << 6) | (static_cast<unsigned char>(bytes[at + i]) & 0x3F);
  return {point, length};
}

bool is_white_space(char32_t point) {
  return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
         point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 ||
         point == 0x202F || point == 0x205F || point == 0x3000;
}

// Returns a view into the caller's text, so it lasts only as long as that text. Text of nothing
// but white space gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint point = decode_utf8_at(text, begin);
    if (!is_white_space(point.value)) break;
    begin += point.length;
  }
  // Forward to the end, as only a walk from a known start finds where each code point begins.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const CodePoint point = decode_utf8_at(text, at);
    at += point.length;
    // Moves only past a code point that is not white space, so inner spaces stay and the trailing
    // run is left out.
    if (!is_white_space(point.value)) end = at;
  }
  return text.substr(begin, end - begin);
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

}  // namespace quon_base
