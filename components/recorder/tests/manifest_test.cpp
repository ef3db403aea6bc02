/*
 * Pins down the JSON form of a recording's manifest from both sides: what save writes, byte for
 * byte against golden files, and what load accepts or refuses, with the wording of its errors. The
 * tests share a fixture that gives a temporary folder and the path of recording.json inside it.
 * Reading tests put text there by hand and call load; writing tests call save and read the raw
 * file. The last tests turn to the file itself: its kind, size and permissions.
 */
#include "quon_recorder/manifest.h"

#include <sys/stat.h>

#include <quon_base/base64.h>
#include <quon_seal/ids.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "opus_check.h"
#include "quon_test/temp_folder.h"

namespace {

using quon_recorder::Manifest;
using quon_recorder::ManifestPiece;
using quon_recorder::Source;

// Binary mode keeps the comparison exact to the byte. A path that does not open reads as an empty
// string, so a missing file shows up as a failed comparison.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string golden(const char* name) {
  return read_text(std::filesystem::path(QUON_TEST_DATA_DIR) / name);
}

// The sealed golden record: the shared vectors' ids and wrapped key, two pieces, finished and sealed.
Manifest sealed_record() {
  quon_recorder::SealParams seal;
  const auto local_key = *quon_base::base64::decode(
      "oKGio6SlpqeoqaqrxjleDmHuJJhKTK34K1fu8UCdayOmgnRbpDccvUOWSz4Ubpf2dSTVvuAtXrRzjC3T");
  // The copy checks no length and does not grow its target, so the decoded key must fit in
  // wrapped_key.
  std::ranges::copy(local_key, seal.wrapped_key.begin());
  seal.recording_id = *quon_seal::parse_id("01923c5e-8a00-7b11-8c22-d33e44f55a66");
  seal.device_id = *quon_seal::parse_id("0190f2a4-5b6c-7d8e-9f01-23456789abcd");
  seal.run = 2;
  Manifest manifest = Manifest::create(Source::MicAndSystem, &seal, 1'718'000'000'000);
  manifest.finished_at_ms = 1'718'000'061'234;
  manifest.sealed_key = quon_recorder::SealedKey{3,
                                                 "Z13VdO13iTELPS52gfN5C0ZsdzsVIf7PNld5WDcepS8E9k0w4wZYgLCqThZ"
                                                 "yvP0UW2zWddMeld+xXnJ1Tx9fYNpbjbdJkR6aotf+XDrnahM="};
  // The second piece starts at 30,000 ms, where the first ends, and the two durations add up to
  // 61,234 ms, the same as finish time minus start time. Keep these in step when changing one of
  // them, and change the golden file with them.
  manifest.pieces = {ManifestPiece{0, "0000.zvr", 0, 30'000, 241'172},
                     ManifestPiece{1, "0001.zvr", 30'000, 31'234, 250'001}};
  return manifest;
}

// GoogleTest builds a new fixture for each test, so no test sees another's recording.json. `temp`
// has to stay declared before `dir`, which is initialised from it.
class ManifestTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir / "recording.json"; }

  const quon_test::TempFolder temp{"manifest"};
  const std::filesystem::path dir = temp.path();
};

TEST_F(ManifestTest, NewUnsealedRecordSavesAsTheGoldenFile) {
  const Manifest manifest = Manifest::create(Source::Mic, nullptr, 1'718'000'000'000);
  ASSERT_TRUE(manifest.save(dir).has_value());
  EXPECT_EQ(read_text(file()), golden("manifest_unsealed.json"));
  // A save that succeeds must leave no partial file beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(dir / "recording.json.partial"));
  EXPECT_EQ(Manifest::load(dir), manifest);
}

TEST_F(ManifestTest, SealedRecordSavesAsTheGoldenFileAndLoadsBack) {
  const Manifest manifest = sealed_record();
  ASSERT_TRUE(manifest.save(dir).has_value());
  EXPECT_EQ(read_text(file()), golden("manifest_sealed.json"));
  EXPECT_EQ(Manifest::load(dir), manifest);
}

TEST_F(ManifestTest, StringsAreEscapedAsJsonRequires) {
  Manifest manifest = Manifest::create(Source::Mic, nullptr, 0);
  manifest.pieces = {ManifestPiece{0,
                                   "a\"b\\c\n\x01\x7f"
                                   "é",
                                   0, 0, 0}};
  ASSERT_TRUE(manifest.save(dir).has_value());
  EXPECT_NE(read_text(file()).find(R"("file": "a\"b\\c\n\u0001)"
                                   "\x7f"
                                   "é\""),
            std::string::npos);
  EXPECT_EQ(Manifest::load(dir), manifest);
}

TEST_F(ManifestTest, ReadingRules) {
  // `head` ends with a comma and `tail` has none, so a case can put another member between them or
  // leave `tail` out and supply its own `pieces`. Cases that need a different `source` cut `head`
  // just before that key and write the rest again.
  const std::string head =
      R"("version":1,"recordingId":"r","deviceId":"d","run":1,"source":"mic","mime":"m","startedAtMs":5,)";
  const std::string tail = R"("finishedAtMs":null,"localKey":null,"sealedKey":null,"pieces":[])";
  // The array form gives the eleven members by position, hence the errors for lengths 10 and 12. A
  // version other than 1 loads, as do unknown keys, but a repeated known key is refused. 65536 is
  // one more than a 16-bit `seq` can hold. `error` is a part of the expected message, not the
  // whole of it.
  const struct {
    const char* what;
    std::string text;
    std::string error;  // empty: loads
  } cases[] = {
      {"object form", "{" + head + tail + "}", ""},
      {"white space around", " \n{" + head + tail + "}\n\t ", ""},
      {"array form", R"([1,"r","d",1,"mic","m",5,null,null,{"keyVersion":1,"sealed":"s"},[[0,"f",0,1,2]]])",
       ""},
      {"sealed key as an array", "{" + head + R"("sealedKey":[7,"s"],"pieces":[])" + "}", ""},
      {"unknown keys are skipped", "{" + head + R"("extra":{"deep":[1,{"x":null}]},)" + tail + "}", ""},
      {"nullable keys may be missing", "{" + head + R"("pieces":[])" + "}", ""},
      {"another version",
       std::string("{") + R"("version":2,"recordingId":null,"deviceId":null,"run":0,"source":"mic",)" +
           R"("mime":"m","startedAtMs":0,)" + tail + "}",
       ""},
      {"source as a unit object",
       "{" + head.substr(0, head.find("\"source\"")) + R"("source":{"mic_and_system":null},)" +
           R"("mime":"m","startedAtMs":5,)" + tail + "}",
       ""},
      {"missing pieces", "{" + head + R"("finishedAtMs":null)" + "}", "missing field `pieces`"},
      {"missing version", "{" + head.substr(head.find("\"recordingId\"")) + tail + "}",
       "missing field `version`"},
      {"duplicate key", "{" + head + R"("run":2,)" + tail + "}", "duplicate field `run`"},
      {"source with a capital",
       "{" + head.substr(0, head.find("\"source\"")) + R"("source":"Mic",)" +
           R"("mime":"m","startedAtMs":5,)" + tail + "}",
       "unknown variant `Mic`, expected `mic` or `mic_and_system`"},
      {"null pieces", "{" + head + R"("pieces":null)" + "}", "invalid type: null, expected a sequence"},
      {"seq beyond 16 bits",
       "{" + head + R"("pieces":[{"seq":65536,"file":"f","startMs":0,"durationMs":1,"bytes":2}])" + "}",
       "invalid value"},
      {"negative startMs",
       "{" + head + R"("pieces":[{"seq":1,"file":"f","startMs":-1,"durationMs":1,"bytes":2}])" + "}",
       "invalid value"},
      {"fraction",
       "{" + head + R"("pieces":[{"seq":1.5,"file":"f","startMs":0,"durationMs":1,"bytes":2}])" + "}",
       "invalid type"},
      {"piece key missing",
       "{" + head + R"("pieces":[{"seq":1,"file":"f","startMs":0,"durationMs":1}])" + "}",
       "missing field `bytes`"},
      {"sealed key half given", "{" + head + R"("sealedKey":{"keyVersion":1},"pieces":[])" + "}",
       "missing field `sealed`"},
      {"array form too short", R"([1,"r","d",1,"mic","m",5,null,null,null])", "invalid length 10"},
      {"array form too long", R"([1,"r","d",1,"mic","m",5,null,null,null,[],0])", "invalid length 12"},
      {"text where a number belongs",
       "{" + head + R"("pieces":[{"seq":"1","file":"f","startMs":0,"durationMs":1,"bytes":2}])" + "}",
       "invalid type"},
      {"text after the value", "{" + head + tail + "} {}", "trailing"},
      {"not JSON", "recording", "syntax error"},
  };
  for (const auto& c : cases) {
    // Opening the stream truncates the file, so nothing of the previous case remains behind a
    // shorter text.
    write_text(file(), c.text);
    const auto loaded = Manifest::load(dir);
    if (c.error.empty()) {
      // The streamed message is evaluated only if the expectation fails, so error() is not called
      // on a record that loaded.
      EXPECT_TRUE(loaded.has_value()) << c.what << ": " << loaded.error().text;
    } else {
      // This must be an ASSERT: the lines below read the error, which does not exist when the load
      // succeeded.
      ASSERT_FALSE(loaded.has_value()) << c.what;
      EXPECT_NE(loaded.error().text.find(c.error), std::string::npos)
          << c.what << ": " << loaded.error().text;
      // Errors about a field's meaning, such as a missing key, must give a position just as syntax
      // errors do.
      EXPECT_NE(loaded.error().text.find(" at line "), std::string::npos)
          << c.what << ": " << loaded.error().text;
    }
  }
}

TEST_F(ManifestTest, ReadValuesLandInTheirFields) {
  // The numbers from `run` onwards are all different, apart from the key version, so two swapped
  // members would show. In the piece, 4 is the sequence number, 7 the start, 8 the duration and 9
  // the size in bytes.
  write_text(file(),
             R"([1,"r","d",3,"mic_and_system","m",5,6,"k",{"keyVersion":1,"sealed":"s"},[[4,"f",7,8,9]]])");
  const auto loaded = Manifest::load(dir);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->recording_id, "r");
  EXPECT_EQ(loaded->run, 3);
  EXPECT_EQ(loaded->source, Source::MicAndSystem);
  EXPECT_EQ(loaded->finished_at_ms, 6u);
  EXPECT_EQ(loaded->local_key, "k");
  EXPECT_EQ(loaded->sealed_key, (quon_recorder::SealedKey{1, "s"}));
  EXPECT_EQ(loaded->pieces, (std::vector<ManifestPiece>{{4, "f", 7, 8, 9}}));
}

TEST_F(ManifestTest, FileSystemFailures) {
  // The folder exists but is still empty, so this is the error for a recording without a record.
  EXPECT_EQ(Manifest::load(dir).error().text, "No such file or directory (os error 2)");
  const auto gone = dir / "deleted";
  const auto saved = Manifest::create(Source::Mic, nullptr, 0).save(gone);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text, "No such file or directory (os error 2)");
  // Saving must not create the missing folder: a recording whose folder was deleted stays deleted.
  EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST_F(ManifestTest, SaveReplacesTheWholeFile) {
  // The sealed record goes first because it is the longer one. If save wrote over the old bytes
  // without replacing them, its tail would remain after the shorter record.
  ASSERT_TRUE(sealed_record().save(dir).has_value());
  const Manifest smaller = Manifest::create(Source::Mic, nullptr, 1'718'000'000'000);
  ASSERT_TRUE(smaller.save(dir).has_value());
  EXPECT_EQ(read_text(file()), golden("manifest_unsealed.json"));
}

TEST_F(ManifestTest, OnlyARegularFileOfBoundedSizeLoads) {
  const quon_test::TempFolder outside("manifest-outside");
  // The link's target is a record that loads by itself, so the refusal below can only come from
  // the link.
  ASSERT_TRUE(sealed_record().save(outside.path()).has_value());

  std::filesystem::create_symlink(outside / "recording.json", file());
  EXPECT_EQ(Manifest::load(dir).error().text, "Is a symbolic link, not a regular file");
  // Each step frees the name first, since neither create_symlink nor mkfifo replaces an existing
  // entry.
  std::filesystem::remove(file());

  // No process has this FIFO open for writing, so an ordinary blocking open for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(Manifest::load(dir).error().text, "Not a regular file");
  std::filesystem::remove(file());

  std::filesystem::create_symlink("/dev/zero", file());
  EXPECT_EQ(Manifest::load(dir).error().text, "Is a symbolic link, not a regular file");
  // Without this removal write_text would follow the link and write to the device instead of
  // creating a file.
  std::filesystem::remove(file());

  // One byte over the limit. The text is also not valid JSON, so the expected message shows that
  // size is judged before content.
  write_text(file(), std::string(quon_recorder::kManifestMaxBytes + 1, ' '));
  EXPECT_EQ(Manifest::load(dir).error().text, "File too large (over 4194304 bytes)");
}

TEST_F(ManifestTest, SavedFileIsPrivateToTheUser) {
  // Under this mask a file created with the usual 0666 would end up as 0644, so 0600 has to come
  // from save itself.
  const mode_t previous = umask(022);
  const auto saved = sealed_record().save(dir);
  // The mask belongs to the whole process, so it is put back before the ASSERT, which may leave
  // the test early.
  umask(previous);
  ASSERT_TRUE(saved.has_value());
  struct stat info {};
  ASSERT_EQ(stat(file().c_str(), &info), 0);
  // The mask 07777 drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
