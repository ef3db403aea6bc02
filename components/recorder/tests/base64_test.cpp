/*
 * Checks base64_encode against fixed texts and lengths, then feeds its output to
 * quon_seal::base64_decode and expects the same bytes back.
 */
#include "quon_recorder/base64.h"

#include <quon_seal/base64.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64EncodeTest, StandardVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(quon_recorder::base64_encode(bytes_of(plain)), encoded) << plain;
  }
  // The 24 bits split into the sextets 62, 63, 63, 62, which need both characters beyond the
  // letters and digits.
  EXPECT_EQ(quon_recorder::base64_encode(std::array<std::uint8_t, 3>{0xfb, 0xff, 0xfe}), "+//+");
}

TEST(Base64EncodeTest, KeySizesGiveTheStoredLengths) {
  EXPECT_EQ(quon_recorder::base64_encode(std::vector<std::uint8_t>(60)).size(), 80u);
  // 80 bytes are 26 groups of three and two bytes over, so 27 groups of four characters.
  EXPECT_EQ(quon_recorder::base64_encode(std::vector<std::uint8_t>(80)).size(), 108u);
}

TEST(Base64RoundTripTest, EveryLengthAndByteValueComesBack) {
  std::vector<std::uint8_t> data;
  for (int length = 0; length < 300; ++length) {
    const auto decoded = quon_seal::base64_decode(quon_recorder::base64_encode(data));
    ASSERT_TRUE(decoded.has_value()) << length;
    EXPECT_EQ(*decoded, data) << length;
    // Since 7 is odd, the first 256 steps give each byte value once.
    data.push_back(static_cast<std::uint8_t>(length * 7 + 3));
  }
}

}  // namespace
