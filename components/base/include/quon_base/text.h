// Small text helpers shared by the components (error and debug texts, names compared without case).
#pragma once

#include <string>
#include <string_view>

namespace quon_base {

// The text in double quotes as a reader of an error or debug text expects it: \" \\ \n \r \t \0 escaped,
// other control bytes as \u{..}.
std::string debug_quoted(std::string_view text);

// The text with A-Z made a-z and every other byte as it is.
std::string lower_ascii(std::string_view text);

}  // namespace quon_base
