// Small text helpers shared by the components (error and debug texts, names compared without case, UTF-8).
#pragma once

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

// The shell's text for a command argument it refuses:
// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace quon_base
