// Small text helpers shared by error and debug texts.
#pragma once

#include <string>
#include <string_view>

namespace quon_base {

// The text in double quotes as a reader of an error or debug text expects it: \" \\ \n \r \t \0 escaped,
// other control bytes as \u{..}.
std::string debug_quoted(std::string_view text);

}  // namespace quon_base
