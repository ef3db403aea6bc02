#include "quon_base/base64.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quon_base::base64 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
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
    EXPECT_EQ(encode(bytes_of(plain)), encoded) << plain;
  }
  EXPECT_EQ(encode(std::array<std::uint8_t, 3>{0xfb, 0xff, 0xfe}), "+//+");
}

TEST(Base64EncodeTest, KeySizesGiveTheStoredLengths) {
  EXPECT_EQ(encode(std::vector<std::uint8_t>(60)).size(), 80u);
  EXPECT_EQ(encode(std::vector<std::uint8_t>(80)).size(), 108u);
}

TEST(Base64RoundTripTest, EveryLengthAndByteValueComesBack) {
  std::vector<std::uint8_t> data;
  for (int length = 0; length < 300; ++length) {
    for (const Fill fill : {Fill::Optional, Fill::Required}) {
      const auto decoded = decode(encode(data), fill);
      ASSERT_TRUE(decoded.has_value()) << length;
      EXPECT_EQ(*decoded, data) << length;
    }
    data.push_back(static_cast<std::uint8_t>(length * 7 + 3));
  }
}

TEST(Base64DecodeTest, AcceptedTexts) {
  const std::pair<std::string_view, Bytes> cases[] = {
      {"", {}},
      {"=", {}},
      {"===", {}},
      {"Zg==", {'f'}},
      {"Zg=", {'f'}},
      {"Zg", {'f'}},
      {"Zg=====", {'f'}},
      {"Zh==", {'f'}},  // leftover bits of a short group are ignored
      {"Zm8", {'f', 'o'}},
      {"Zm9v", {'f', 'o', 'o'}},
      {"Zm9vYmFy", {'f', 'o', 'o', 'b', 'a', 'r'}},
      {"+//+", {0xfb, 0xff, 0xfe}},
  };
  for (const auto& [text, bytes] : cases) {
    const auto decoded = decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64DecodeTest, RefusedTexts) {
  const std::string_view refused[] = {
      "Z",         // a final group of one character
      "Zm9vY",     // the same after full groups
      "Zg==Zg==",  // fill inside the text
      "Zm9v\nYmFy", "Zm9v YmFy", "-_-_", "Zm9v!", "Zg==\n",
  };
  for (std::string_view text : refused) EXPECT_FALSE(decode(text).has_value()) << text;
}

// The update signatures' rule: whole groups of four, at most two "=" and only at the very end.
TEST(Base64DecodeTest, RequiredFillTakesOnlyWholeGroups) {
  const std::pair<std::string_view, Bytes> accepted[] = {
      {"", {}},
      {"Zg==", {'f'}},
      {"Zh==", {'f'}},  // leftover bits are ignored here too
      {"Zm8=", {'f', 'o'}},
      {"Zm9v", {'f', 'o', 'o'}},
      {"Zm9vYg==", {'f', 'o', 'o', 'b'}},
  };
  for (const auto& [text, bytes] : accepted) {
    const auto decoded = decode(text, Fill::Required);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
  const std::string_view refused[] = {
      "Zg",        "Zg=",      "Zm8",  "Zg=====",  // no fill, short fill, too much fill
      "Z===",      "====",     "=",                // fill where a character must stand
      "Zg=A",      "Zg==Zg==",                     // something after the fill
      "Zm9\nYmE=", "Zm9 YmE=", "-_-_", "Zm9!",    "Zg==\n",
  };
  for (std::string_view text : refused) EXPECT_FALSE(decode(text, Fill::Required).has_value()) << text;
}

}  // namespace
}  // namespace quon_base::base64
