/*
 * Pins down the JSON layer to the letter: how typed values are read, which error text and position
 * a bad input gives, how values are written, and where nesting stops. The sample types describe
 * themselves through json_fields or json_variants, and parse_as then goes from text to a typed
 * value or an error. The same typed readers also run on trees that did not come straight from
 * text: from_json turns a library value into such a tree, and read takes it from there.
 * read_document instead builds a library value and reports over-deep nesting and repeated keys
 * beside it.
 */
#include "quon_base/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace json = quon_base::json;

// Small records shaped like the program's own, to prove the rules on realistic layouts.
namespace sample {

enum class Source { Mic, MicAndSystem };
// Argument-dependent lookup can find this overload through std::type_identity<Source>, because the
// namespace of a template argument counts, so the function has to live beside its enum. The texts
// here are the exact spelling in JSON: "Mic" is refused where "mic" is read.
constexpr auto json_variants(std::type_identity<Source>) {
  return json::variants<Source>({{"mic", Source::Mic}, {"mic_and_system", Source::MicAndSystem}});
}

// Three variants, because the error wording depends on the count: one gives "expected `only`", two
// are joined by "or", and three are listed after "expected one of".
enum class Kind3 { Microphone, Screen, Notifications };
constexpr auto json_variants(std::type_identity<Kind3>) {
  return json::variants<Kind3>({{"microphone", Kind3::Microphone},
                                {"screen", Kind3::Screen},
                                {"notifications", Kind3::Notifications}});
}

enum class Lonely { Only };
constexpr auto json_variants(std::type_identity<Lonely>) {
  return json::variants<Lonely>({{"only", Lonely::Only}});
}

struct Into {
  std::string recording_id;
  std::uint16_t run = 0;
  std::string key;
  std::uint64_t from_ms = 0;
  std::string title;
  friend bool operator==(const Into&, const Into&) = default;
};
// The order of the fields is part of the format. It gives the order of keys when writing and the
// meaning of each place in the array form, so ["id",2,"k",5,"t"] fills recording_id, run, key,
// from_ms and title in turn.
inline auto json_fields(std::type_identity<Into>) {
  return json::record("Into", json::field("recordingId", &Into::recording_id), json::field("run", &Into::run),
                      json::field("key", &Into::key), json::field("fromMs", &Into::from_ms),
                      json::field("title", &Into::title));
}

struct SealedKey {
  std::uint32_t key_version = 0;
  std::string sealed;
  friend bool operator==(const SealedKey&, const SealedKey&) = default;
};
inline auto json_fields(std::type_identity<SealedKey>) {
  return json::record("SealedKey", json::field("keyVersion", &SealedKey::key_version),
                      json::field("sealed", &SealedKey::sealed));
}

// The widths matter to the range checks: seq refuses 65536 because it has 16 bits, and the
// unsigned 64-bit members refuse -1.
struct ManifestPiece {
  std::uint16_t seq = 0;
  std::string file;
  std::uint64_t start_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const ManifestPiece&, const ManifestPiece&) = default;
};
inline auto json_fields(std::type_identity<ManifestPiece>) {
  return json::record(
      "ManifestPiece", json::field("seq", &ManifestPiece::seq), json::field("file", &ManifestPiece::file),
      json::field("startMs", &ManifestPiece::start_ms),
      json::field("durationMs", &ManifestPiece::duration_ms), json::field("bytes", &ManifestPiece::bytes));
}

// Members held in std::optional may be absent or null in the text and are written as null when
// empty. pieces is not optional, so leaving it out is an error and null is refused, even though an
// empty list is a valid value.
struct Manifest {
  std::uint32_t version = 1;
  std::optional<std::string> recording_id;
  std::optional<std::string> device_id;
  std::uint16_t run = 0;
  Source source = Source::Mic;
  std::string mime;
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> finished_at_ms;
  std::optional<std::string> local_key;
  std::optional<SealedKey> sealed_key;
  std::vector<ManifestPiece> pieces;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};
inline auto json_fields(std::type_identity<Manifest>) {
  return json::record(
      "Manifest", json::field("version", &Manifest::version),
      json::field("recordingId", &Manifest::recording_id), json::field("deviceId", &Manifest::device_id),
      json::field("run", &Manifest::run), json::field("source", &Manifest::source),
      json::field("mime", &Manifest::mime), json::field("startedAtMs", &Manifest::started_at_ms),
      json::field("finishedAtMs", &Manifest::finished_at_ms), json::field("localKey", &Manifest::local_key),
      json::field("sealedKey", &Manifest::sealed_key), json::field("pieces", &Manifest::pieces));
}

struct InstalledApp {
  std::string id;
  std::string name;
  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};
inline auto json_fields(std::type_identity<InstalledApp>) {
  return json::record("InstalledApp", json::field("id", &InstalledApp::id),
                      json::field("name", &InstalledApp::name));
}

// With field_with_default a missing member keeps the initialiser given here, so changing one
// changes what older or shorter texts read as. The default stands in only for absence:
// {"detectMeetings":null} is still an error.
struct Settings {
  bool detect_meetings = true;
  bool respect_focus = false;
  std::vector<InstalledApp> ignored_apps;
  std::vector<InstalledApp> always_ask_apps;
  friend bool operator==(const Settings&, const Settings&) = default;
};
inline auto json_fields(std::type_identity<Settings>) {
  return json::record("Settings", json::field_with_default("detectMeetings", &Settings::detect_meetings),
                      json::field_with_default("respectFocus", &Settings::respect_focus),
                      json::field_with_default("ignoredApps", &Settings::ignored_apps),
                      json::field_with_default("alwaysAskApps", &Settings::always_ask_apps));
}

struct DeviceFile {
  std::string device_id;
};
inline auto json_fields(std::type_identity<DeviceFile>) {
  return json::record("DeviceFile", json::field("deviceId", &DeviceFile::device_id));
}

// Holds both float widths because the shortest text differs between them: 0.1f must write as 0.1,
// while the same value widened to double would need 0.10000000149011612.
struct Peaks {
  float mic_peak = 0;
  std::optional<float> system_peak;
  double ratio = 0;
};
inline auto json_fields(std::type_identity<Peaks>) {
  return json::record("Peaks", json::field("micPeak", &Peaks::mic_peak),
                      json::field("systemPeak", &Peaks::system_peak), json::field("ratio", &Peaks::ratio));
}

// state takes any JSON unread. Its type is nlohmann::json, which keeps object keys sorted, unlike
// json::Json, which the tests below expect to keep text order.
struct Marked {
  std::string dir;
  nlohmann::json state;
};
inline auto json_fields(std::type_identity<Marked>) {
  return json::record("Marked", json::field("dir", &Marked::dir), json::field("state", &Marked::state));
}

}  // namespace sample

namespace {

using namespace sample;

// Folds success into the text "ok", so a case that should fail but reads shows up as an ordinary
// string mismatch instead of an access to an error that is not there.
template <typename T>
std::string error_of(std::string_view text) {
  auto read = json::parse_as<T>(text);
  return read ? std::string("ok") : read.error().text();
}

// Same as error_of, but with the line and column in the text. The two are kept apart so that the
// large table can check wording without counting columns.
template <typename T>
std::string located_error_of(std::string_view text) {
  auto read = json::parse_as<T>(text);
  return read ? std::string("ok") : read.error().text_with_position();
}

struct TextCase {
  // A pointer to one instance of error_of. All instances share this signature whatever type they
  // read, which lets a single table mix booleans, enums and records.
  std::string (*reader)(std::string_view);
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the input as the parameter's value
// in place of a dump of the struct's bytes.
void PrintTo(const TextCase& row, std::ostream* out) {
  *out << row.input;
}

class QuotedTexts : public testing::TestWithParam<TextCase> {};

TEST_P(QuotedTexts, ReaderGivesTheTextToTheLetter) {
  EXPECT_EQ(GetParam().reader(GetParam().input), GetParam().expected) << GetParam().input;
}

// Must stay equal in content to the Into built by hand in
// RecordReadsTheSameFromObjectAndArrayForm.
const std::string into_object = R"({"recordingId":"id","run":2,"key":"k","fromMs":5,"title":"t"})";

// A wrong kind gives "invalid type", while an integer that does not fit gives "invalid value":
// 70000 exceeds the u16 maximum 65535. A fraction point or exponent makes a number floating even
// when it is whole, as in 2.0 or 1e3, and so does 18446744073709551616, one past the u64 maximum.
// Array elements are read before surplus ones are counted, so 2.5 in second place is reported
// ahead of the length 6. In "01" the 0 is already a complete number, which leaves the 1 as
// trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Json, QuotedTexts,
    testing::Values(
        // Scalars: what was found, what was expected.
        TextCase{error_of<bool>, "null", "invalid type: null, expected a boolean"},
        TextCase{error_of<bool>, "1", "invalid type: integer `1`, expected a boolean"},
        TextCase{error_of<std::uint16_t>, R"("x")", R"(invalid type: string "x", expected u16)"},
        TextCase{error_of<std::uint16_t>, "70000", "invalid value: integer `70000`, expected u16"},
        TextCase{error_of<std::uint16_t>, "-1", "invalid value: integer `-1`, expected u16"},
        TextCase{error_of<std::uint16_t>, "1.5", "invalid type: floating point `1.5`, expected u16"},
        TextCase{error_of<std::uint16_t>, "2.0", "invalid type: floating point `2.0`, expected u16"},
        TextCase{error_of<std::uint16_t>, "true", "invalid type: boolean `true`, expected u16"},
        TextCase{error_of<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
        TextCase{error_of<std::uint64_t>, "18446744073709551616",
                 "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        TextCase{error_of<std::uint64_t>, "1e3", "invalid type: floating point `1000.0`, expected u64"},
        TextCase{error_of<std::int64_t>, "9223372036854775808",
                 "invalid value: integer `9223372036854775808`, expected i64"},
        TextCase{error_of<double>, R"("1")", R"(invalid type: string "1", expected f64)"},
        TextCase{error_of<std::string>, "5", "invalid type: integer `5`, expected a string"},
        TextCase{error_of<std::string>, "[]", "invalid type: sequence, expected a string"},
        TextCase{error_of<std::string>, "{}", "invalid type: map, expected a string"},
        TextCase{error_of<std::string>, "0.000001", "invalid type: floating point `1e-6`, expected a string"},
        TextCase{error_of<std::string>, "0.0001", "invalid type: floating point `0.0001`, expected a string"},
        TextCase{error_of<std::vector<std::string>>, R"("a")",
                 R"(invalid type: string "a", expected a sequence)"},
        TextCase{error_of<bool>, R"("a\"b\\c\nd\u0001")",
                 R"(invalid type: string "a\"b\\c\nd\u{1}", expected a boolean)"},
        // Unit enums from a string, or from a one-key object with null.
        TextCase{error_of<Source>, R"("system")",
                 "unknown variant `system`, expected `mic` or `mic_and_system`"},
        TextCase{error_of<Source>, R"("Mic")", "unknown variant `Mic`, expected `mic` or `mic_and_system`"},
        TextCase{error_of<Source>, R"({"system":null})",
                 "unknown variant `system`, expected `mic` or `mic_and_system`"},
        TextCase{error_of<Kind3>, R"("camera")",
                 "unknown variant `camera`, expected one of `microphone`, `screen`, `notifications`"},
        TextCase{error_of<Lonely>, R"("other")", "unknown variant `other`, expected `only`"},
        TextCase{error_of<Source>, "{}", "invalid value: map, expected map with a single key"},
        TextCase{error_of<Source>, R"({"mic":null,"mic_and_system":null})",
                 "invalid value: map, expected map with a single key"},
        TextCase{error_of<Source>, R"({"mic":true})", "invalid type: boolean `true`, expected unit"},
        TextCase{error_of<Source>, R"({"mic":{}})", "invalid type: map, expected unit"},
        TextCase{error_of<Source>, "5", "invalid type: integer `5`, expected string or map"},
        TextCase{error_of<Source>, "null", "invalid type: null, expected string or map"},
        TextCase{error_of<Source>, "[]", "invalid type: sequence, expected string or map"},
        // Records in object form.
        TextCase{error_of<Into>, R"({"recordingId":"id","run":2,"key":"k","fromMs":5})",
                 "missing field `title`"},
        TextCase{error_of<Into>, R"({"run":2})", "missing field `recordingId`"},
        TextCase{error_of<Into>, R"({"run":2,"run":3})", "duplicate field `run`"},
        TextCase{error_of<Into>, R"({"recordingId":"id","run":70000,"key":"k","fromMs":5,"title":"t"})",
                 "invalid value: integer `70000`, expected u16"},
        TextCase{error_of<Into>, R"({"recordingId":"id","run":1,"key":"k","fromMs":-5,"title":"t"})",
                 "invalid value: integer `-5`, expected u64"},
        TextCase{error_of<Into>, R"({"recordingId":"id","run":1,"key":"k","fromMs":5,"title":null})",
                 "invalid type: null, expected a string"},
        TextCase{error_of<Into>, R"("into")", R"(invalid type: string "into", expected struct Into)"},
        TextCase{error_of<Into>, "7", "invalid type: integer `7`, expected struct Into"},
        TextCase{error_of<Into>, "null", "invalid type: null, expected struct Into"},
        // Records in array form.
        TextCase{error_of<Into>, R"(["id",2,"k",5])",
                 "invalid length 4, expected struct Into with 5 elements"},
        TextCase{error_of<Into>, "[]", "invalid length 0, expected struct Into with 5 elements"},
        TextCase{error_of<Into>, R"(["id",2,"k",5,"t",6])",
                 "invalid length 6, expected fewer elements in array"},
        TextCase{error_of<Into>, R"(["id",2.5,"k",5,"t",6])",
                 "invalid type: floating point `2.5`, expected u16"},
        TextCase{error_of<InstalledApp>, R"(["zoom"])",
                 "invalid length 1, expected struct InstalledApp with 2 elements"},
        TextCase{error_of<Settings>, "[true,false,[],[],5]",
                 "invalid length 5, expected fewer elements in array"},
        TextCase{error_of<Settings>, R"({"ignoredApps":[7]})",
                 "invalid type: integer `7`, expected struct InstalledApp"},
        TextCase{error_of<Settings>, R"({"detectMeetings":null})", "invalid type: null, expected a boolean"},
        TextCase{error_of<Settings>, R"({"ignoredApps":{}})", "invalid type: map, expected a sequence"},
        TextCase{error_of<Settings>, R"("x")", R"(invalid type: string "x", expected struct Settings)"},
        TextCase{error_of<Settings>, R"({"respectFocus":true,"respectFocus":true})",
                 "duplicate field `respectFocus`"},
        // Manifest rules: required and nullable fields, nested records.
        TextCase{error_of<Manifest>, R"({"version":1,"run":0,"source":"mic","mime":"m","startedAtMs":1})",
                 "missing field `pieces`"},
        TextCase{error_of<Manifest>,
                 R"({"version":1,"run":0,"source":"mic","mime":"m","startedAtMs":1,"pieces":null})",
                 "invalid type: null, expected a sequence"},
        TextCase{error_of<Manifest>,
                 R"({"version":1,"run":0,"source":"Mic","mime":"m","startedAtMs":1,"pieces":[]})",
                 "unknown variant `Mic`, expected `mic` or `mic_and_system`"},
        TextCase{
            error_of<Manifest>,
            R"({"version":1,"run":0,"source":"mic","mime":"m","startedAtMs":1,"pieces":[{"seq":65536,"file":"f","startMs":0,"durationMs":0,"bytes":0}]})",
            "invalid value: integer `65536`, expected u16"},
        TextCase{
            error_of<Manifest>,
            R"({"version":1,"run":0,"source":"mic","mime":"m","startedAtMs":1,"pieces":[{"seq":1,"file":"f","startMs":-1,"durationMs":0,"bytes":0}]})",
            "invalid value: integer `-1`, expected u64"},
        TextCase{
            error_of<Manifest>,
            R"({"version":1,"run":0,"source":"mic","mime":"m","startedAtMs":1,"pieces":[],"sealedKey":{"keyVersion":1}})",
            "missing field `sealed`"},
        TextCase{error_of<Manifest>, R"([1,null,null,0,"mic","m",1,null,null,null])",
                 "invalid length 10, expected struct Manifest with 11 elements"},
        // Text that is not one JSON value.
        TextCase{error_of<bool>, "", "EOF while parsing a value"},
        TextCase{error_of<bool>, " \n\t ", "EOF while parsing a value"},
        TextCase{error_of<bool>, "true x", "trailing characters"},
        TextCase{error_of<Settings>, "{} {}", "trailing characters"},
        TextCase{error_of<std::uint16_t>, "12x", "trailing characters"},
        TextCase{error_of<std::uint16_t>, "01", "trailing characters"},
        TextCase{error_of<std::uint16_t>, "0-", "trailing characters"},
        TextCase{error_of<double>, "1e5-", "trailing characters"},
        TextCase{error_of<double>, "-1.5E+2 5", "trailing characters"},
        TextCase{error_of<bool>, "\xEF\xBB\xBFtrue", "expected value"}));

TEST(Json, SyntaxErrorsNameTheProblemButNotTheBytesRead) {
  // In turn: a string that never ends, a bare word, an array left open, a missing colon and a
  // trailing comma. The first two carry a word that must not turn up in the message, since error
  // texts may be shown or logged while the input holds key material.
  for (const std::string_view text :
       {R"({"key": "secretkeymaterial)", R"({"key": secretkeymaterial})", R"([1, 2)", R"({"a" 1})", "[1,]"}) {
    auto parsed = json::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), json::ErrorKind::Syntax);
    EXPECT_FALSE(parsed.error().text().empty());
    EXPECT_EQ(parsed.error().text().find("secret"), std::string::npos) << parsed.error().text();
    // The library starts its own messages with a tag containing "json.exception", so finding it
    // here would mean that its text was passed on whole.
    EXPECT_EQ(parsed.error().text().find("json.exception"), std::string::npos) << parsed.error().text();
    // A syntax error must say where it happened, as the message leaves out the text that was read.
    EXPECT_TRUE(parsed.error().position().has_value());
  }
  // The wording still says what was being parsed and what was expected, only without quoting the
  // input.
  EXPECT_EQ(json::parse("[1, 2").error().text(),
            "syntax error while parsing array - unexpected end of input; expected ']'");
}

TEST(Json, ErrorsCarryTheLineAndColumnWhereTheProblemShows) {
  // The missing field is noticed at the closing brace of its record.
  EXPECT_EQ(located_error_of<Into>("{\n  \"run\": 2\n}"), "missing field `recordingId` at line 3 column 1");
  // A wrong value is reported where the value ends.
  EXPECT_EQ(located_error_of<Into>("{\"recordingId\": 5}"),
            "invalid type: integer `5`, expected a string at line 1 column 17");
  // Columns count from 1 and point at the last byte of the value. On the second line a blank,
  // "run", the colon and another blank take columns 1 to 8, so the five digits of 70000 end at
  // column 13.
  EXPECT_EQ(located_error_of<Into>("{\"recordingId\": \"x\",\n \"run\": 70000\n}"),
            "invalid value: integer `70000`, expected u16 at line 2 column 13");
  // A repeated key is reported at the key.
  EXPECT_EQ(located_error_of<Settings>("{\"respectFocus\": true,\n\"respectFocus\": true}"),
            "duplicate field `respectFocus` at line 2 column 14");
  // Trailing text is reported at its first byte that is not blank: the x stands after two blanks
  // on the second line.
  EXPECT_EQ(located_error_of<bool>("true\n  x"), "trailing characters at line 2 column 3");
  // A number ends at its last digit, whatever byte follows it.
  EXPECT_EQ(located_error_of<std::string>("12"),
            "invalid type: integer `12`, expected a string at line 1 column 2");
  EXPECT_EQ(located_error_of<std::string>("-1.25e1\n"),
            "invalid type: floating point `-12.5`, expected a string at line 1 column 7");
  // The array form reports positions in the same way, and the line break before the element
  // restarts the column count.
  EXPECT_EQ(located_error_of<Into>("[\"id\",\n70000]"),
            "invalid value: integer `70000`, expected u16 at line 2 column 5");
  EXPECT_EQ(located_error_of<std::uint16_t>("0 1"), "trailing characters at line 1 column 3");
  // Column 0 means that no byte of the line has been read.
  EXPECT_EQ(located_error_of<bool>(""), "EOF while parsing a value at line 1 column 0");
  // Without a position, the text stays the same.
  json::Value value;
  value.kind = json::Kind::Null;
  EXPECT_EQ(json::read<bool>(value).error().text_with_position(), "invalid type: null, expected a boolean");
}

TEST(Json, RecordReadsTheSameFromObjectAndArrayForm) {
  // The values follow the member order of Into, which is also the order its fields are declared
  // in.
  const Into expected{"id", 2, "k", 5, "t"};
  EXPECT_EQ(json::parse_as<Into>(into_object).value(), expected);
  // No names are present here, so place alone decides which member gets which element.
  EXPECT_EQ(json::parse_as<Into>(R"(["id",2,"k",5,"t"])").value(), expected);
  // Keys in any order, unknown keys skipped whatever their values.
  EXPECT_EQ(
      json::parse_as<Into>(
          R"({"title":"t","extra":{"deep":[1,{"x":null}]},"fromMs":5,"key":"k","run":2,"recordingId":"id","extra":7})")
          .value(),
      expected);
}

TEST(Json, SettingsTakeDefaultsForMissingKeysAndTrailingElements) {
  // An empty object and an empty array both leave each of the four members at its initialiser.
  EXPECT_EQ(json::parse_as<Settings>("{}").value(), Settings{});
  EXPECT_EQ(json::parse_as<Settings>("[]").value(), Settings{});
  const Settings focus = json::parse_as<Settings>(R"({"respectFocus":true})").value();
  // The text says nothing about detectMeetings, so the true seen here comes from the initialiser.
  EXPECT_TRUE(focus.detect_meetings);
  EXPECT_TRUE(focus.respect_focus);
  // Two elements fill the first two declared fields, and the lists behind them keep their
  // defaults. detect_meetings is true by default, so the false proves that the first element was
  // used.
  const Settings two = json::parse_as<Settings>("[false,true]").value();
  EXPECT_FALSE(two.detect_meetings);
  EXPECT_TRUE(two.respect_focus);
  EXPECT_TRUE(two.ignored_apps.empty());
  // An application as an object or as a two-element array.
  const Settings apps =
      json::parse_as<Settings>(R"({"ignoredApps":[["zoom","Zoom"],{"name":"Teams","id":"teams","x":1}]})")
          .value();
  // The object form lists name before id and has an unknown x, yet gives the same layout as the
  // array form, where id comes first.
  EXPECT_EQ(apps.ignored_apps, (std::vector<InstalledApp>{{"zoom", "Zoom"}, {"teams", "Teams"}}));
}

TEST(Json, NullableFieldsReadAbsentOrNullAsEmpty) {
  // Version 2 is used because the initialiser is 1, so the check below shows that the number came
  // from the text.
  const Manifest absent =
      json::parse_as<Manifest>(
          R"({"version":2,"run":0,"source":"mic","mime":"m","startedAtMs":1,"pieces":[]})")
          .value();
  EXPECT_EQ(absent.version, 2u);
  EXPECT_FALSE(absent.recording_id);
  EXPECT_FALSE(absent.local_key);
  EXPECT_FALSE(absent.sealed_key);
  EXPECT_FALSE(absent.finished_at_ms);
  // The same members are now null, and the source is given as a one-key object with null, the
  // other accepted spelling of a plain variant.
  const Manifest nulls =
      json::parse_as<Manifest>(
          R"({"version":2,"recordingId":null,"run":0,"source":{"mic_and_system":null},"mime":"m",
                                 "startedAtMs":1,"finishedAtMs":null,"sealedKey":null,"pieces":[]})")
          .value();
  EXPECT_FALSE(nulls.recording_id);
  EXPECT_FALSE(nulls.sealed_key);
  EXPECT_EQ(nulls.source, Source::MicAndSystem);
}

TEST(Json, DuplicateKeysAreRefusedAtEveryLevelButRepeatedUnknownKeysAreSkipped) {
  // Leaves the object open after a comma, so each case below adds its own members and the closing
  // brace.
  const std::string head = R"({"version":1,"run":0,"source":"mic","mime":"m","startedAtMs":1,)";
  EXPECT_EQ(error_of<Manifest>(head + R"("pieces":[],"run":1})"), "duplicate field `run`");
  EXPECT_EQ(
      error_of<Manifest>(head + R"("pieces":[],"sealedKey":{"keyVersion":1,"sealed":"s","sealed":"t"}})"),
      "duplicate field `sealed`");
  EXPECT_EQ(error_of<Manifest>(
                head + R"("pieces":[{"seq":0,"file":"a","startMs":0,"durationMs":0,"bytes":0,"file":"b"}]})"),
            "duplicate field `file`");
  // Refusal does not depend on which value would win: the second value is never taken in place of
  // the first.
  EXPECT_EQ(error_of<DeviceFile>(R"({"deviceId":"a","deviceId":"b"})"), "duplicate field `deviceId`");
  // other is no field of DeviceFile, so its repeats are passed over.
  EXPECT_EQ(error_of<DeviceFile>(R"({"deviceId":"a","other":1,"other":2})"), "ok");
  // The parsed tree keeps repeated members so that readers can see them.
  const json::Value value = json::parse(R"({"a":1,"a":2})").value();
  ASSERT_EQ(value.members.size(), 2u);
  // find gives the first of the repeated members, here 1. A document read with read_document keeps
  // the last one instead.
  EXPECT_EQ(value.find("a")->unsigned_number, 1u);
}

TEST(Json, DeviceFileReadsItsObjectAndOneElementArrayForms) {
  EXPECT_EQ(json::parse_as<DeviceFile>(" \r\n{\"deviceId\": \"x\", \"more\": [1, 2]}\n\t ").value().device_id,
            "x");
  EXPECT_EQ(json::parse_as<DeviceFile>(R"(["x"])").value().device_id, "x");
  // Each text is damaged in one way: empty, field missing, wrong type, key repeated, a brace too
  // many, trailing text, an element too many. The repeated key has the same value both times and
  // is still refused.
  for (const std::string_view damaged : {"", "{}", R"({"deviceId":5})", R"({"deviceId":"a","deviceId":"a"})",
                                         R"({"deviceId":"a"}})", R"({"deviceId":"a"} x)", R"(["x","y"])"}) {
    EXPECT_FALSE(json::parse_as<DeviceFile>(damaged)) << damaged;
  }
}

// An empty value means that the input must be refused.
struct RangeCase {
  std::string input;
  std::optional<std::uint16_t> value;
};

void PrintTo(const RangeCase& row, std::ostream* out) {
  *out << row.input;
}

class U16Range : public testing::TestWithParam<RangeCase> {};

TEST_P(U16Range, AcceptsExactlyTheWholeNumbersThatFit) {
  auto read = json::parse_as<std::uint16_t>(GetParam().input);
  if (GetParam().value) {
    // Asserted before the dereference below, because read holds no number when it failed.
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, *GetParam().value);
  } else {
    EXPECT_FALSE(read);
  }
}

// 65535 is 2^16 - 1, the last value that fits, and 65536 is the first that does not. 1e2 equals
// 100 and would fit, but its exponent makes it a floating point number, and those are refused even
// when whole.
INSTANTIATE_TEST_SUITE_P(Json, U16Range,
                         testing::Values(RangeCase{"0", 0}, RangeCase{"65535", 65535}, RangeCase{"65536", {}},
                                         RangeCase{"-1", {}}, RangeCase{"0.5", {}}, RangeCase{"1e2", {}},
                                         RangeCase{"\"1\"", {}}, RangeCase{"null", {}}));

// These limits do not survive a trip through double, which holds 53 bits of precision:
// 18446744073709551615 would round to 2^64. They pass only if integers stay integers all the way
// in both directions.
TEST(Json, WideIntegersKeepEveryDigit) {
  EXPECT_EQ(json::parse_as<std::uint64_t>("18446744073709551615").value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::write_compact(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(json::parse_as<std::int64_t>("-9223372036854775808").value(),
            std::numeric_limits<std::int64_t>::min());
  // The reverse is allowed: a field of type double takes a number written without a fraction.
  EXPECT_EQ(json::parse_as<double>("3").value(), 3.0);
}

// "-0" is a negative number as the text goes: no unsigned field takes it, in a file or in a page's call.
TEST(Json, MinusZeroIsRefusedWhereANumberMayNotBeNegative) {
  // An integer cannot hold the sign of a zero, so the value has to be carried as floating point,
  // and the type check then refuses it with this text.
  const std::string refused = "invalid type: floating point `-0.0`, expected u64";
  const auto piece =
      json::parse_as<ManifestPiece>(R"({"seq":1,"file":"f","startMs":-0,"durationMs":1,"bytes":2})");
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().text(), refused);
  EXPECT_FALSE(json::parse_as<std::uint16_t>("-0"));
  EXPECT_FALSE(json::parse_as<std::uint64_t>(" -0 "));
  // The second way in: text to library value, library value to tree, tree to number. The sign must
  // survive each step, or the message would differ from the one given for a file.
  const auto page = json::read_document(R"({"startMs":-0})");
  ASSERT_TRUE(page);
  const auto value = json::from_json(page->value["startMs"]);
  ASSERT_TRUE(value);
  const auto read = json::read<std::uint64_t>(*value);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), refused);
  // Zero itself, and negative numbers where they belong, still read.
  EXPECT_EQ(json::parse_as<std::uint64_t>("0").value(), 0u);
  EXPECT_EQ(json::parse_as<std::int64_t>("-1").value(), -1);
  // -0.0 and 0.0 compare equal, so this proves that the value is accepted, not that the sign is
  // kept.
  EXPECT_EQ(json::parse_as<double>("-0").value(), 0.0);
}

// finished_at_ms is left empty on purpose to the layout test, which expects it as null among
// filled members. The second piece starts at 30000, where the first ends (0 + 30000).
Manifest sample_manifest() {
  Manifest manifest;
  manifest.recording_id = "0190a0b0-0000-7000-8000-000000000001";
  manifest.device_id = "0190a0b0-0000-7000-8000-000000000002";
  manifest.run = 1;
  manifest.source = Source::MicAndSystem;
  manifest.mime = "audio/ogg;codecs=opus";
  manifest.started_at_ms = 1700000000000;
  manifest.local_key = "AAAA";
  manifest.sealed_key = SealedKey{3, "c2VhbGVk"};
  manifest.pieces = {{0, "0000.zvr", 0, 30000, 12345}, {1, "0001.zvr", 30000, 1500, 678}};
  return manifest;
}

TEST(Json, PrettyFormIsTheFilesLayoutToTheByte) {
  // The raw string begins at the left margin because blanks in front of its lines would become
  // part of the expected text. Nesting is indented by two blanks, and nothing follows the closing
  // brace, not even a newline.
  const std::string expected = R"({
  "version": 1,
  "recordingId": "0190a0b0-0000-7000-8000-000000000001",
  "deviceId": "0190a0b0-0000-7000-8000-000000000002",
  "run": 1,
  "source": "mic_and_system",
  "mime": "audio/ogg;codecs=opus",
  "startedAtMs": 1700000000000,
  "finishedAtMs": null,
  "localKey": "AAAA",
  "sealedKey": {
    "keyVersion": 3,
    "sealed": "c2VhbGVk"
  },
  "pieces": [
    {
      "seq": 0,
      "file": "0000.zvr",
      "startMs": 0,
      "durationMs": 30000,
      "bytes": 12345
    },
    {
      "seq": 1,
      "file": "0001.zvr",
      "startMs": 30000,
      "durationMs": 1500,
      "bytes": 678
    }
  ]
})";
  EXPECT_EQ(json::write_pretty(sample_manifest()), expected);
  // Reading the same text back must give an equal record, so the layout loses nothing, the nested
  // key and pieces included.
  EXPECT_EQ(json::parse_as<Manifest>(expected).value(), sample_manifest());
}

TEST(Json, EmptyListsAndNullsKeepTheirPlace) {
  // Only mime is set, so the version of 1 and the source "mic" below come from the initialisers.
  Manifest unsealed;
  unsealed.mime = "audio/ogg;codecs=opus";
  const std::string expected = R"({
  "version": 1,
  "recordingId": null,
  "deviceId": null,
  "run": 0,
  "source": "mic",
  "mime": "audio/ogg;codecs=opus",
  "startedAtMs": 0,
  "finishedAtMs": null,
  "localKey": null,
  "sealedKey": null,
  "pieces": []
})";
  // Empty optionals are written as null instead of being left out, and an empty list stays on one
  // line as [].
  EXPECT_EQ(json::write_pretty(unsealed), expected);
  EXPECT_EQ(json::parse_as<Manifest>(expected).value(), unsealed);
  EXPECT_EQ(json::write_pretty(json::Json::object()), "{}");
  EXPECT_EQ(json::write_pretty(Settings{}),
            "{\n  \"detectMeetings\": true,\n  \"respectFocus\": false,\n  \"ignoredApps\": [],\n"
            "  \"alwaysAskApps\": []\n}");
}

TEST(Json, DeviceFileIsThreeLines) {
  // There are two line breaks in all and none at the end, so code that compares or appends to the
  // text must not count on a final newline.
  EXPECT_EQ(json::write_pretty(DeviceFile{"0190a0b0-0000-7000-8000-000000000002"}),
            "{\n  \"deviceId\": \"0190a0b0-0000-7000-8000-000000000002\"\n}");
}

TEST(Json, CompactFormHasNoBlanksAndKeepsDeclaredOrder) {
  Settings settings;
  settings.always_ask_apps = {{"zoom", "Zoom"}};
  EXPECT_EQ(
      json::write_compact(settings),
      R"({"detectMeetings":true,"respectFocus":false,"ignoredApps":[],"alwaysAskApps":[{"id":"zoom","name":"Zoom"}]})");
  // A filled optional is written as the bare record, with no wrapper around it.
  EXPECT_EQ(json::write_compact(sample_manifest().sealed_key), R"({"keyVersion":3,"sealed":"c2VhbGVk"})");
  // The same array form reads back the same record.
  EXPECT_EQ(json::parse_as<Settings>(R"([true,false,[],[["zoom","Zoom"]]])").value(), settings);
}

TEST(Json, FloatsAreShortestAndNonFiniteOnesAreNull) {
  // 1.0f keeps its ".0", so a floating point member still looks like one in the text.
  EXPECT_EQ(json::write_compact(Peaks{0.1f, 1.0f, 0.5}), R"({"micPeak":0.1,"systemPeak":1.0,"ratio":0.5})");
  // JSON has no notation for NaN or infinity. Writing null keeps the text valid, at the price that
  // the original value cannot be read back.
  EXPECT_EQ(json::write_compact(Peaks{std::nanf(""), std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<double>::infinity()}),
            R"({"micPeak":null,"systemPeak":null,"ratio":null})");
  // Sixteen digits are enough for 1.0 / 3 to read back as the same double, so no more are written.
  EXPECT_EQ(json::write_compact(Peaks{0.0f, std::nullopt, 1.0 / 3}),
            R"({"micPeak":0.0,"systemPeak":null,"ratio":0.3333333333333333})");
  // Whole numbers are accepted for both float widths, also negative ones.
  const Peaks read = json::parse_as<Peaks>(R"({"micPeak":1,"systemPeak":0.25,"ratio":-2})").value();
  EXPECT_EQ(read.mic_peak, 1.0f);
  // Comparing the optional with a plain float also fails when it is empty, so this checks presence
  // and value together.
  EXPECT_EQ(read.system_peak, 0.25f);
  EXPECT_EQ(read.ratio, -2.0);
}

TEST(Json, StringsAreEscapedAsJsonRequires) {
  // Only the quote, the backslash and control characters below 0x20 are escaped, with short forms
  // for newline and tab. The slash, 0x7f and the two UTF-8 bytes of the accented letter go out as
  // they are.
  EXPECT_EQ(json::write_compact(std::string("q\"b\\s/\n\t\x01\x1f\x7f\xc3\xa9")),
            "\"q\\\"b\\\\s/\\n\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  // A byte that is not UTF-8 cannot make writing fail.
  EXPECT_EQ(json::write_compact(std::string("a\xff")), "\"a\xef\xbf\xbd\"");
  EXPECT_EQ(json::parse_as<std::string>(R"("\u00e9\ud83d\ude00\n")").value(), "\xc3\xa9\xf0\x9f\x98\x80\n");
  // Reading is stricter than writing: a byte that is not UTF-8 is refused here, and so is a raw
  // line break inside a string, which must be written as an escape.
  EXPECT_FALSE(json::parse("\"a\xff\""));
  EXPECT_FALSE(json::parse("\"a\nb\""));
}

TEST(Json, AnyJsonFieldPassesThroughAndSortedValuesWriteInByteOrder) {
  const Marked marked =
      json::parse_as<Marked>(R"({"dir":"d","state":{"b":[1,2.5],"a":{"z":null,"B":true}}})").value();
  // b came first in the text but a is written first, and "B" (0x42) goes before "z" (0x7a), since
  // keys are compared by byte and not alphabetically.
  EXPECT_EQ(json::write_pretty(marked.state),
            "{\n  \"a\": {\n    \"B\": true,\n    \"z\": null\n  },\n  \"b\": [\n    1,\n    2.5\n  ]\n}");
  // Sorting is confined to state. The record around it still writes its fields in declared order.
  EXPECT_EQ(json::write_compact(marked), R"({"dir":"d","state":{"a":{"B":true,"z":null},"b":[1,2.5]}})");
  // The inner braces are a key and a value, so this builds an object with one member and not an
  // array.
  EXPECT_EQ(json::write_compact(nlohmann::json{{"x", std::nan("")}}), R"({"x":null})");
}

TEST(Json, VariantsConvertFromAndToText) {
  // Takes the bare text, without the quotes that parse_as needs around a JSON string.
  EXPECT_EQ(json::variant_from_text<Source>("mic_and_system").value(), Source::MicAndSystem);
  // The error is the same as for a variant read from JSON, so callers need no second wording.
  EXPECT_EQ(json::variant_from_text<Source>("system").error().text(),
            "unknown variant `system`, expected `mic` or `mic_and_system`");
  EXPECT_EQ(json::variant_name(Kind3::Screen), "screen");
  EXPECT_EQ(json::write_compact(std::vector<Source>{Source::Mic, Source::MicAndSystem}),
            R"(["mic","mic_and_system"])");
}

TEST(Json, NestingIsBoundedInsteadOfExhaustingTheStack) {
  // The brackets are never closed, so a reader that went to the end would complain about missing
  // input. The expected message shows that reading stops at the limit.
  const std::string deep(100000, '[');
  auto parsed = json::parse(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "recursion limit exceeded");
  // A second { where a key must stand is a syntax error already, so only the failure is checked
  // here and not its text.
  EXPECT_FALSE(json::parse(std::string(100000, '{')));

  // Exactly kMaxDepth levels are accepted, and one more pair of brackets is refused.
  const std::string limit = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::parse(limit));
  const std::string over = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  EXPECT_FALSE(json::parse(over));
}

// The library's value reads as the same tree its text would, so the typed readers give the same answers.
TEST(Json, LibraryValuesReadAsTheTreeTheirTextWould) {
  // b stands before a and the last number is the u64 maximum, so getting the same text back shows
  // that both member order and integer width survive the conversion.
  const std::string text = R"({"b":[true,null,-3,4,1.5,"x"],"a":{"c":18446744073709551615}})";
  auto from_value = json::from_json(json::Json::parse(text));
  auto from_text = json::parse(text);
  ASSERT_TRUE(from_value);
  ASSERT_TRUE(from_text);
  EXPECT_EQ(json::write_compact(json::detail::to_ordered(*from_value)), text);
  const json::Value* list = from_value->find("b");
  // Asserted because the loop below follows the pointer.
  ASSERT_NE(list, nullptr);
  std::vector<std::string> described;
  for (const json::Value& item : list->items) described.push_back(json::describe(item));
  // Whole numbers are described as integers whatever their sign, while 1.5 keeps its own kind.
  EXPECT_EQ(described, (std::vector<std::string>{"boolean `true`", "null", "integer `-3`", "integer `4`",
                                                 "floating point `1.5`", "string \"x\""}));
  EXPECT_EQ(json::describe(*from_value), json::describe(*from_text));

  // Starts from an empty array and wraps it kMaxDepth times, which is still accepted. The one
  // further wrap after the check is refused with the same message that text gives.
  json::Json deep = json::Json::array();
  for (std::size_t i = 0; i < json::kMaxDepth; ++i) deep = json::Json::array({std::move(deep)});
  EXPECT_TRUE(json::from_json(deep));
  deep = json::Json::array({std::move(deep)});
  auto refused = json::from_json(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "recursion limit exceeded");
}

// A page's message: nesting beyond the reader's limit is read through without recursion and named by the
// keys that lead to it; the rest of the document is still built.
TEST(Json, DocumentReadsThroughNestingTooDeepAndNamesWhereItIs) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string text;
    bool valid;
    // Three outcomes: no value when nothing is too deep, an empty list when the outermost value
    // itself is, and otherwise the keys that lead to the deep value.
    std::optional<std::vector<std::string>> too_deep;
  };
  // The cases wrap this in two objects, the message and its args, so kMaxDepth - 2 brackets reach
  // the limit exactly and kMaxDepth - 1 go one level over.
  const std::string at_limit = std::string(json::kMaxDepth - 2, '[') + std::string(json::kMaxDepth - 2, ']');
  const std::string over_limit =
      std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']');
  // Only keys are named on the way: in the last case the deep value sits inside an array under
  // args, and the path is just "args". Brackets that never close make the text invalid, however
  // deep they go, so the second case gets no document at all.
  const Case cases[] = {
      {deep, true, std::vector<std::string>{}},
      {std::string(100000, '['), false, std::nullopt},
      {R"({"args":{"into":)" + deep + R"(},"cmd":"start_recording"})", true,
       std::vector<std::string>{"args", "into"}},
      {R"({"cmd":"c","args":{"x":)" + at_limit + "}}", true, std::nullopt},
      {R"({"cmd":"c","args":{"x":)" + over_limit + "}}", true, std::vector<std::string>{"args", "x"}},
      {R"({"args":[)" + deep + "]}", true, std::vector<std::string>{"args"}},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters because the longest texts run to more than 200,000.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto read = json::read_document(c.text);
    if (!c.valid) {
      EXPECT_FALSE(read);
      // A failed read has no document, so the checks below would have nothing to look at.
      continue;
    }
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->too_deep, c.too_deep);
  }
  // What follows the deep part is still read.
  const auto message = json::read_document(cases[2].text);
  // cmd comes after the deep value in this text, so finding it shows that reading went on past
  // that value to the end.
  EXPECT_EQ(message->value["cmd"], "start_recording");
}

TEST(Json, DocumentKeepsTextOrderAndTheLastOfRepeatedKeys) {
  const auto read = json::read_document(R"( {"b":1,"a":{"y":[true,null],"x":2},"b":3} )");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->too_deep);
  // b keeps the place of its first appearance but takes the last value, 3.
  EXPECT_EQ(json::write_compact(read->value), R"({"b":3,"a":{"y":[true,null],"x":2}})");
  // Being lenient about depth and repeats does not extend to syntax: an empty text, a second
  // value, a missing value, a byte order mark and a trailing comma are refused.
  for (const char* bad : {"", " ", "{} {}", "{\"a\":}", "\xEF\xBB\xBF{}", "[1,]"}) {
    EXPECT_FALSE(json::read_document(bad)) << bad;
  }
}

// A key given twice is named with the keys that lead to it, at any depth, so the caller can refuse the
// text; the first repeat is the one named.
TEST(Json, DocumentNamesTheFirstRepeatedKeyAndTheWayToIt) {
  struct Case {
    std::string text;
    // Has no value when no object repeats a key.
    std::optional<std::vector<std::string>> repeated;
  };
  // A key counts as repeated only within one object, so the two a members in separate array
  // elements are fine. First means first in the text: the inner k repeats before the second args
  // is reached and is named with its path, while in the last case the second a comes before the
  // repeated b inside it. Array places leave no trace in the path.
  const Case cases[] = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"([{"a":1},{"a":2}])", std::nullopt},
      {R"({"a":1,"a":1})", std::vector<std::string>{"a"}},
      {R"({"cmd":"set_meeting_settings","args":{"settings":{"detectMeetings":false,"detectMeetings":false}}})",
       std::vector<std::string>{"args", "settings", "detectMeetings"}},
      {R"({"args":{"x":[{"k":{},"k":[]}]},"args":{}})", std::vector<std::string>{"args", "x", "k"}},
      {R"({"a":{"b":1},"a":{"b":1,"b":2}})", std::vector<std::string>{"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = json::read_document(c.text);
    // A repeat is no error by itself. The document is still returned, and refusing it is up to the
    // caller.
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->repeated, c.repeated);
  }
}

// 80,000 members: reading and converting them takes one step per member (the object's own lookup, used
// once per member, would take billions).
TEST(Json, WideObjectsReadWholeWithEveryMember) {
  std::string text = "{";
  // Builds k0 to k79999, each with its own number as value. One scan of the members per insertion
  // would average 40,000 comparisons, about 3.2 billion in all.
  for (int i = 0; i < 80000; ++i)
    text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  // Repeats an early key at the very end, so fast insertion must still find and replace the old
  // member.
  text += ",\"k7\":-1}";
  const auto read = json::read_document(text);
  ASSERT_TRUE(read);
  // The text has 80,001 members, and the repeated k7 must not add one to the result.
  ASSERT_EQ(read->value.size(), 80000u);
  EXPECT_EQ(read->value["k7"], -1);
  EXPECT_EQ(read->value["k79999"], 79999);
  const auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  // parse keeps both k7 members in its tree, so turning the tree into a library value has to let
  // the last one win too, or the comparison below fails.
  const json::Json converted = json::read<json::Json>(*parsed).value();
  EXPECT_EQ(converted, read->value);
}

}  // namespace
