// Small facts asked of the operating system: random bytes, the wall clock, error texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quon_base {

// Fills `out` from the kernel's random source (getrandom). Returns false when the system gives none;
// `out` is then left zeroed so that no half-random key can be used by mistake.
[[nodiscard]] bool fill_random(std::span<std::uint8_t> out);

// Milliseconds since the Unix epoch from the precise wall clock; 0 when the clock reads before 1970.
std::uint64_t unix_time_ms();

// The system's text for an errno value in the form the program shows everywhere:
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace quon_base
