// The stop for a broken programming assumption: the text goes to stderr and the process aborts.
// Never used for bad input or failing devices; those are values.
#pragma once

#include <string_view>

namespace quon_base {

[[noreturn]] void fatal(std::string_view text);

}  // namespace quon_base
