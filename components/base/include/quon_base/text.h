// Small text helpers shared by the components (error and debug texts, names compared without case, UTF-8).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quon_base {

// The text in double quotes as a reader of an error or debug text expects it: \" \\ \n \r \t \0 escaped,
// other control bytes as \u{..}.
std::string debug_quoted(std::string_view text);

// The text with A-Z made a-z and every other byte as it is.
std::string lower_ascii(std::string_view text);

// True when the bytes are well-formed UTF-8: no overlong form, surrogate or code point above U+10FFFF.
bool is_utf8(std::string_view bytes);

// The bytes read as UTF-8, each maximal ill-formed part (one that cannot begin or continue a well-formed
// sequence) replaced with U+FFFD, as the JSON writer does.
std::string utf8_lossy(std::string_view bytes);

// One code point read from UTF-8 bytes, and how many bytes it took.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;

  bool operator==(const CodePoint&) const = default;
};

// The code point that starts at byte `at` (below `bytes.size()`): a well-formed sequence as it is, or U+FFFD
// for the maximal ill-formed part that starts there, as `utf8_lossy` replaces it.
CodePoint decode_utf8_at(std::string_view bytes, std::size_t at);

// True for the code points with Unicode's White_Space property.
bool is_white_space(char32_t point);

// The text without the white space (Unicode's White_Space) at either end. Ill-formed bytes are not white
// space: they stay, and so does what lies between them and the ends.
std::string_view trim_white_space(std::string_view text);

// The shell's text for a command argument it refuses:
// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace quon_base
