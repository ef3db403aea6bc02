#include "quon_seal/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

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
    const auto decoded = quon_seal::base64_decode(text);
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
  for (std::string_view text : refused) EXPECT_FALSE(quon_seal::base64_decode(text).has_value()) << text;
}

}  // namespace
