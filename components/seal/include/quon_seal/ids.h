// Recording and device identities: 16 bytes laid out as a UUID version 7, and their text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quon_seal {

using Id = std::array<std::uint8_t, 16>;

// A new identity from the wall clock and the system random source: bytes 0-5 the Unix time in
// milliseconds (big-endian, 0 before 1970), version 7 in the high half of byte 6, variant bits `10` at the
// top of byte 8, the other 74 bits random. No counter: two ids of one millisecond are ordered by chance.
Id new_recording_id();

// The same layout from a given time and 16 given random bytes (bytes 0-5 of `random` are not used).
Id make_recording_id(std::uint64_t unix_ms, const std::array<std::uint8_t, 16>& random);

// The canonical text: 36 characters, lower-case hex, groups of 8-4-4-4-12 joined by "-".
std::string format_id(const Id& id);

// Reads any text that is exactly 32 hex digits (either case) once every "-" is removed, wherever the
// dashes stand. Version and variant bits are not checked. Nothing for anything else.
std::optional<Id> parse_id(std::string_view text);

}  // namespace quon_seal
