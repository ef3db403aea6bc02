#include "quon_base/text.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quon_base/json.h"

namespace quon_base {
namespace {

using namespace std::string_literals;

struct Utf8Case {
  std::string name;
  std::string bytes;
  bool well_formed;
  std::string lossy;  // each maximal ill-formed part as one U+FFFD
};

const std::string R = "\xEF\xBF\xBD";

std::vector<Utf8Case> utf8_cases() {
  return {
      {"Empty", "", true, ""},
      {"Ascii", "plain text", true, "plain text"},
      {"TwoThreeAndFourByteCharacters", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99", true,
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99"},
      {"NulIsACharacter", "a\0b"s, true, "a\0b"s},
      {"LoneContinuationByte", "a\x80z", false, "a" + R + "z"},
      {"ByteNeverInUtf8", "\xFF", false, R},
      {"OverlongSlash", "\xC0\xAF", false, R + R},
      {"OverlongThreeByteForm", "\xE0\x80\xAF", false, R + R + R},
      {"Surrogate", "\xED\xA0\x80", false, R + R + R},
      {"AboveTheLastCodePoint", "\xF4\x90\x80\x80", false, R + R + R + R},
      {"CutSequenceBeforeAscii", "\xE2\x82z", false, R + "z"},
      {"CutSequenceAtTheEnd", "ok\xF0\x9F\x8E", false, "ok" + R},
      {"TwoLeadsInARow", "\xC3\xC3\xA9", false, R + "\xC3\xA9"},
  };
}

class Utf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, CheckAndLossyConversionAgree) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(is_utf8(c.bytes), c.well_formed);
  EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  EXPECT_TRUE(is_utf8(utf8_lossy(c.bytes)));
}

// The pages receive text through the JSON writer; the conversion must replace exactly as it does.
TEST_P(Utf8, LossyConversionMatchesTheJsonWriter) {
  const std::string& bytes = GetParam().bytes;
  const std::string written = json::write_compact(json::Json(bytes));
  EXPECT_EQ(utf8_lossy(bytes), json::Json::parse(written).get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Texts, Utf8, testing::ValuesIn(utf8_cases()),
                         [](const testing::TestParamInfo<Utf8Case>& test) { return test.param.name; });

TEST(Text, InvalidArgsNamesTheKeyTheCommandAndTheReason) {
  EXPECT_EQ(invalid_args("upload_mark", "dir", "missing field `dir`"),
            "invalid args `dir` for command `upload_mark`: missing field `dir`");
}

TEST(Text, LowerAsciiChangesOnlyAsciiCapitals) {
  EXPECT_EQ(lower_ascii("HRESULT 0X80070005 \xC3\x89t\xC3\xA9"), "hresult 0x80070005 \xC3\x89t\xC3\xA9");
}

}  // namespace
}  // namespace quon_base
