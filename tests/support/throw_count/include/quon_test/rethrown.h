// Counts the exceptions this program raises again from an exception_ptr (linking quon_throw_count). Asio
// hands the error of an awaited operation to its coroutine that way (std::rethrow_exception), not through
// __cxa_throw, so the throw counter alone does not see the losing side of an `a || b` race end.
#pragma once

#include <cstdint>

namespace quon_test {

// Exceptions raised again from an exception_ptr in this process so far, on any thread.
std::uint64_t rethrown_exceptions();

}  // namespace quon_test
