/*
 * Builds 16-byte recording ids in the UUID version 7 layout and converts ids to and from
 * hyphenated hex text. The millisecond time comes first, most significant byte in front, so ids
 * from different milliseconds sort bytewise by time. The remaining bits are random apart from the
 * version and variant marks.
 */
#include "quon_seal/ids.h"

#include <quon_base/system.h>

namespace quon_seal {

Id new_recording_id() {
  std::array<std::uint8_t, 16> random{};
  // Treated as infallible: on a failure the random bits stay zero and the id is still well formed.
  (void)quon_base::fill_random(random);
  return make_recording_id(quon_base::unix_time_ms(), random);
}

Id make_recording_id(std::uint64_t unix_ms, const std::array<std::uint8_t, 16>& random) {
  Id id = random;
  // Byte 0 takes bits 47 to 40 and byte 5 the lowest eight; time bits above 48 are dropped.
  for (int i = 0; i < 6; ++i) id[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  // The high four bits carry the version, so a random 0xab becomes 0x7b.
  id[6] = static_cast<std::uint8_t>(0x70 | (random[6] & 0x0f));
  id[8] = static_cast<std::uint8_t>(0x80 | (random[8] & 0x3f));
  return id;
}

std::string format_id(const Id& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[id[i] >> 4]);
    text.push_back(kDigits[id[i] & 0x0f]);
  }
  return text;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Id> parse_id(std::string_view text) {
  Id id{};
  std::size_t digit_count = 0;
  for (char c : text) {
    // Hyphens are skipped wherever they stand, so 32 bare digits parse as well.
    if (c == '-') continue;
    const int value = hex_value(c);
    // The count is tested before the write, so a 33rd digit cannot index past the id.
    if (value < 0 || digit_count == 32) return std::nullopt;
    auto& byte = id[digit_count / 2];
    // An even digit overwrites the byte and an odd one fills its low half: 'a' then '7' gives
    // 0xa0, then 0xa7.
    byte = static_cast<std::uint8_t>(digit_count % 2 == 0 ? value << 4 : byte | value);
    ++digit_count;
  }
  if (digit_count != 32) return std::nullopt;
  return id;
}

}  // namespace quon_seal
