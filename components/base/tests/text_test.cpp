/*
 * Checks the text helpers: UTF-8 validation, repair and decoding, trimming, lower-casing and one
 * error message. A shared table of byte strings drives two parameterised tests, one against
 * expected repairs and one against the JSON writer, so a new row is covered by both. The decoding
 * and trimming tests keep their own tables, which include ill-formed input too.
 */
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
  // A std::string, so a row can hold a NUL: "a\0b"s keeps three bytes, where a plain literal would
  // end at the NUL.
  std::string bytes;
  bool well_formed;
  std::string lossy;  // each maximal ill-formed part as one U+FFFD
};

// The UTF-8 bytes of U+FFFD, joined into the expected texts below.
const std::string R = "\xEF\xBF\xBD";

// The number of replacements depends on how far a sequence was still valid. E2 82 before "z" is a
// good start cut short, so it becomes one replacement; ED A0 80 already fails at its second byte,
// so each of its three bytes gets its own.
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
  // Repaired text must itself pass the check, whatever the input was.
  EXPECT_TRUE(is_utf8(utf8_lossy(c.bytes)));
}

// The pages receive text through the JSON writer; the conversion must replace exactly as it does.
TEST_P(Utf8, LossyConversionMatchesTheJsonWriter) {
  const std::string& bytes = GetParam().bytes;
  const std::string written = json::write_compact(json::Json(bytes));
  // Parsing the written JSON undoes quoting and escapes, leaving just the writer's replacements to
  // compare.
  EXPECT_EQ(utf8_lossy(bytes), json::Json::parse(written).get<std::string>());
}

// The row's name becomes part of the test's name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8, testing::ValuesIn(utf8_cases()),
                         [](const testing::TestParamInfo<Utf8Case>& test) { return test.param.name; });

TEST(Text, DecodingReadsEachCodePointOrOneReplacementPerIllFormedPart) {
  const struct {
    const char* what;
    std::string bytes;
    std::size_t at;
    // The code point and the bytes it used up. For E2 82 "z" that is U+FFFD and 2, so the next
    // read starts at "z".
    CodePoint expected;
  } cases[] = {
      {"ascii", "a", 0, {U'a', 1}},
      {"nul", "\0"s, 0, {0, 1}},
      {"two bytes", "\xC3\xA9", 0, {0xE9, 2}},
      {"three bytes", "x\xE2\x82\xAC", 1, {0x20AC, 3}},
      {"four bytes", "\xF0\x9F\x8E\x99", 0, {0x1F399, 4}},
      {"the last code point", "\xF4\x8F\xBF\xBF", 0, {0x10FFFF, 4}},
      {"lone continuation byte", "\x80z", 0, {0xFFFD, 1}},
      {"overlong space", "\xC0\xA0", 0, {0xFFFD, 1}},
      {"surrogate", "\xED\xA0\x80", 0, {0xFFFD, 1}},
      {"sequence cut by ascii", "\xE2\x82z", 0, {0xFFFD, 2}},
      {"sequence cut by the end", "\xF0\x9F\x8E", 0, {0xFFFD, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_at(c.bytes, c.at), c.expected) << c.what;
}

TEST(Text, TrimmingRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  // U+00A0, U+3000 and U+2000, which take two, three and three bytes, so trimming must step by
  // whole characters from either end.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", en_quad = "\xE2\x80\x80";
  const struct {
    const char* what;
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"empty", "", ""},
      {"white space alone", " \t\n\r\v\f" + nbsp + ideographic, ""},
      {"ascii white space", "  a b \t\n", "a b"},
      {"no-break, en quad and ideographic spaces", nbsp + en_quad + "name" + ideographic + nbsp, "name"},
      {"next line and line separator", "\xC2\x85x\xE2\x80\xA8", "x"},
      {"inner white space stays", "a" + nbsp + "b", "a" + nbsp + "b"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"ill-formed bytes are not white space", " \xFF x \xC0\xA0 ", "\xFF x \xC0\xA0"},
      {"a cut sequence at the end stays", "x \xE3\x80", "x \xE3\x80"},
      {"non-ascii text", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.what;
}

TEST(Text, InvalidArgsNamesTheKeyTheCommandAndTheReason) {
  // The command is passed first, but the message names the key first.
  EXPECT_EQ(invalid_args("upload_mark", "dir", "missing field `dir`"),
            "invalid args `dir` for command `upload_mark`: missing field `dir`");
}

TEST(Text, LowerAsciiChangesOnlyAsciiCapitals) {
  // The bytes C3 89 are a capital outside ASCII and must come through unchanged.
  EXPECT_EQ(lower_ascii("HRESULT 0X80070005 \xC3\x89t\xC3\xA9"), "hresult 0x80070005 \xC3\x89t\xC3\xA9");
}

}  // namespace
}  // namespace quon_base
