// Counts the C++ exceptions this program throws. Linking quon_throw_count puts a counting __cxa_throw in
// front of the runtime's own; only the programs that measure throwing link it (a capture test and a
// benchmark that show the capture's steady state throws none).
#pragma once

#include <cstdint>

namespace quon_test {

// Exceptions thrown in this process so far, on any thread.
std::uint64_t thrown_exceptions();

}  // namespace quon_test
