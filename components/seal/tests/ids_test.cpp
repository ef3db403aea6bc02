/*
 * Checks how quon_seal builds, prints and reads 16-byte ids. Building is tested with a chosen
 * clock value and chosen random bytes, so that the whole text can be compared. Ids from the system
 * can only be checked by their fixed bits and by clock readings taken around them. Parsing is
 * tested through format_id, which gives one canonical text for each accepted spelling.
 */
#include "quon_seal/ids.h"

#include <quon_base/system.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using quon_seal::Id;

// With all random bits set, any bit that still prints as 0 was forced by the layout; the all-zero
// input shows the bits forced to 1.
constexpr std::array<std::uint8_t, 16> kAllOnes = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr std::array<std::uint8_t, 16> kAllZeros = {};

TEST(NewRecordingIdTest, LaysOutTimeVersionVariantAndRandomBits) {
  const std::uint64_t ms = 0x0123'4567'89abULL;
  // Version 7 replaces the top four bits of byte 6, so ff becomes 7f. The variant replaces the top
  // two bits of byte 8 with 10, so ff becomes bf and 00 becomes 80.
  EXPECT_EQ(quon_seal::format_id(quon_seal::make_recording_id(ms, kAllOnes)),
            "01234567-89ab-7fff-bfff-ffffffffffff");
  EXPECT_EQ(quon_seal::format_id(quon_seal::make_recording_id(ms, kAllZeros)),
            "01234567-89ab-7000-8000-000000000000");
}

TEST(NewRecordingIdTest, KeepsOnlyTheLow48BitsOfTheClockAndZeroBefore1970) {
  // The upper 16 bits, abcd, do not fit the 48-bit time field and are dropped, which leaves a time
  // of 1.
  const Id id = quon_seal::make_recording_id(0xabcd'0000'0000'0001ULL, kAllZeros);
  EXPECT_EQ(quon_seal::format_id(id), "00000000-0001-7000-8000-000000000000");
  EXPECT_EQ(quon_seal::format_id(quon_seal::make_recording_id(0, kAllOnes)),
            "00000000-0000-7fff-bfff-ffffffffffff");
}

TEST(NewRecordingIdTest, SystemIdsCarryVersionVariantAndTheClock) {
  const std::uint64_t before = quon_base::unix_time_ms();
  const Id first = quon_seal::new_recording_id();
  const Id second = quon_seal::new_recording_id();
  const std::uint64_t after = quon_base::unix_time_ms();
  for (const Id& id : {first, second}) {
    EXPECT_EQ(id[6] >> 4, 7);
    EXPECT_EQ(id[8] >> 6, 2);
    std::uint64_t ms = 0;
    // Bytes 0 to 5 hold the time with the highest byte first, so shifting them in one by one gives
    // the milliseconds back.
    for (int i = 0; i < 6; ++i) ms = (ms << 8) | id[i];
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
  }
  // Both ids may fall in the same millisecond, and then only their random bits keep them apart.
  EXPECT_NE(first, second);
}

TEST(ParseIdTest, AcceptedTextsGiveTheCanonicalForm) {
  const std::string canonical = "0190f2a4-5b6c-7d8e-9f01-23456789abcd";
  // Hyphens may stand anywhere or be left out, and case does not matter; what counts is that 32
  // hex digits remain.
  const std::string accepted[] = {
      canonical,
      "0190F2A4-5B6C-7D8E-9F01-23456789ABCD",
      "0190f2a45b6c7d8e9f0123456789abcd",
      "-0190f2a4--5b6c7d8e9f0123456789abcd-",
      "0-1-9-0f2a45b6c7d8e9f0123456789abcd",
  };
  for (const std::string& text : accepted) {
    const auto id = quon_seal::parse_id(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(quon_seal::format_id(*id), canonical) << text;
  }
  EXPECT_EQ(quon_seal::parse_id(canonical), (Id{0x01, 0x90, 0xf2, 0xa4, 0x5b, 0x6c, 0x7d, 0x8e, 0x9f, 0x01,
                                                0x23, 0x45, 0x67, 0x89, 0xab, 0xcd}));
}

TEST(ParseIdTest, VersionAndVariantAreNotChecked) {
  EXPECT_TRUE(quon_seal::parse_id("f47ac10b-58cc-4372-a567-0e02b2c3d479").has_value());
  EXPECT_EQ(quon_seal::parse_id("00000000-0000-0000-0000-000000000000"), Id{});
}

TEST(ParseIdTest, RefusedTexts) {
  // Apart from hyphens no other character is skipped, not even a space or a brace, and 31 or 33
  // digits are refused as well as none.
  const std::string refused[] = {
      "",
      "-",
      "{0190f2a4-5b6c-7d8e-9f01-23456789abcd}",
      "urn:uuid:0190f2a4-5b6c-7d8e-9f01-23456789abcd",
      "0190f2a4-5b6c-7d8e-9f01-23456789abc",
      "0190f2a4-5b6c-7d8e-9f01-23456789abcde",
      "0190f2a4-5b6c-7d8e-9f01-23456789abc ",
      " 0190f2a4-5b6c-7d8e-9f01-23456789abcd",
      "0190f2a4-5b6c-7d8e-9f01-23456789abcg",
  };
  for (const std::string& text : refused) EXPECT_FALSE(quon_seal::parse_id(text).has_value()) << text;
}

}  // namespace
