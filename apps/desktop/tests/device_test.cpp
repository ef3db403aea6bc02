/*
 * Exercises the device identity code on real files in a temporary folder and checks both the
 * returned value and what is left on disk. Most tests take one path: put writes device.json or
 * device.key, an IdentityCache is asked through a FakeShell that names the folder, and content or
 * mode_of reads the result back. A cache that holds an identity no longer looks at the files, so a
 * test that changes them after a success needs a new cache. Two tests go through the process-wide
 * identity function instead, one of them in forked children.
 */
#include "quon_desktop_lib/device.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "quon_platform/fake/shell.h"
#include "quon_test/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using quon_desktop_lib::device::DeviceFile;
using quon_desktop_lib::device::IdentityCache;
using quon_platform::FakeShell;

// The dashed lower-case form that format_id gives. Tests store the same id in other spellings and
// compare the formatted result with this one.
constexpr std::string_view kKnownId = "01890a5d-ac96-774b-bcce-b302099a8057";

// gtest builds a new fixture object for each test, so no test sees the files of another.
class DeviceTest : public testing::Test {
 protected:
  fs::path folder() const { return root_ / "share" / "app.quon"; }
  fs::path json_path() const { return folder() / "device.json"; }
  fs::path key_path() const { return folder() / "device.key"; }

  // Creates folder(), not the parent of the given path, so the path must lie directly in folder()
  // or in a directory above it. An existing file is replaced. The stream is a temporary, so the
  // bytes are flushed and the file closed at the end of the statement, before the code under test
  // reads it.
  void put(const fs::path& path, std::string_view bytes) const {
    fs::create_directories(folder());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The stream is not checked: an absent file gives the same empty string as an empty one, so
  // tests that care about absence ask fs::exists.
  static std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. If stat
    // fails, the zeroed struct gives mode 0.
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    // Keeps the permission bits together with set-user-id, set-group-id and sticky, and drops the
    // file type, so a private directory compares equal to plain 0700.
    return info.st_mode & 07777;
  }

  // Must stay above root_, which is initialized from it: members are built in the order of their
  // declaration.
  const quon_test::TempFolder temp_{"device"};
  const fs::path root_ = temp_.path();
};

TEST_F(DeviceTest, FirstUseCreatesBothFilesPrivately) {
  FakeShell shell(folder());
  IdentityCache cache;
  const auto identity = cache.get(shell);
  ASSERT_TRUE(identity) << identity.error();

  const std::string text = content(json_path());
  // The whole text has to match, so even a newline after the closing brace would fail. The id must
  // be a lower-case UUID of version 7: the third group starts with 7, the fourth with 8, 9, a or
  // b.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\{\n  \"deviceId\": "
                       "\"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"\n\\}")))
      << text;
  // The id starts at offset 17: brace and newline (2), indent (2), the quoted member name (10),
  // colon and space (2), opening quote (1). A dashed id is 36 characters long.
  EXPECT_EQ(text.substr(17, 36), quon_seal::format_id((*identity)->id));
  const std::string key = content(key_path());
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key, std::string(reinterpret_cast<const char*>((*identity)->key.data()), 32));

  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_FALSE(fs::exists(folder() / "device.json.partial"));
  EXPECT_FALSE(fs::exists(folder() / "device.key.partial"));
  EXPECT_FALSE(fs::exists(folder() / "device.partial"));

  // Later calls answer the cached identity without reading the files.
  fs::remove(json_path());
  fs::remove(key_path());
  const auto again = cache.get(shell);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *identity);
  // Had the cache gone back to the folder, it would have found nothing there and made the files
  // anew.
  EXPECT_FALSE(fs::exists(json_path()));
}

TEST_F(DeviceTest, ReadsOtherSpellingsOfTheIdWithoutRewriting) {
  FakeShell shell(folder());
  // The nested deviceId is a decoy with a wrong type: only the member at the top level counts. The
  // real one is in upper case and has no dashes.
  const std::string stored =
      "{\"other\": [1, {\"deviceId\": 2}], \"deviceId\": \"01890A5DAC96774BBCCEB302099A8057\"}";
  put(json_path(), stored);
  put(key_path(), std::string(32, '\x07'));
  IdentityCache cache;
  const auto identity = cache.get(shell);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(quon_seal::format_id((*identity)->id), kKnownId);
  EXPECT_EQ((*identity)->key, (std::array<std::uint8_t, 32>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                            7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(content(json_path()), stored);

  // The one-element array form of the record, and dashes anywhere.
  put(json_path(), " [\"01-890a5dac96774bbcceb302099a805-7\"]\n");
  // The first cache already holds an identity and would answer without seeing the array form.
  IdentityCache other;
  const auto from_array = other.get(shell);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(quon_seal::format_id((*from_array)->id), kKnownId);
}

TEST_F(DeviceTest, DamagedDeviceJsonIsRefusedAndLeftAlone) {
  FakeShell shell(folder());
  // Among the rules broken here: the id must be a string, given once (a repeat with the same value
  // is refused too), with exactly 32 hex digits and nothing after the record. The entry with a
  // zero byte needs its explicit length, since a plain C string would end there. The 200,000 open
  // brackets would overflow the stack of a parser that recurses without a limit.
  const std::string damaged[] = {
      "",
      "   ",
      "{}",
      "[]",
      "null",
      "{\"deviceId\": 5}",
      "{\"deviceId\": null}",
      "{\"deviceId\": \"01890a5d-ac96-774b-bcce-b302099a8057\", \"deviceId\": "
      "\"01890a5d-ac96-774b-bcce-b302099a8057\"}",
      "{\"deviceId\": \"01890a5d-ac96-774b-bcce-b302099a805\"}",
      "{\"deviceId\": \"01890a5d-ac96-774b-bcce-b302099a8057\"} x",
      "{\"deviceId\": \"01890a5d-ac96-774b-bcce-b302099a805g\"}",
      "[\"01890a5d-ac96-774b-bcce-b302099a8057\", 1]",
      "{\"deviceId\": \"01890a5d",
      std::string("\xff\xfe{\0", 4),
      std::string(200'000, '['),
  };
  // With a good key in place, the refusal can come only from device.json.
  put(key_path(), std::string(32, 'k'));
  for (const std::string& text : damaged) {
    put(json_path(), text);
    IdentityCache cache;
    const auto identity = cache.get(shell);
    ASSERT_FALSE(identity) << text;
    EXPECT_EQ(identity.error(), "device.json is damaged") << text;
    EXPECT_EQ(content(json_path()), text);
  }
}

TEST_F(DeviceTest, DamagedDeviceKeyIsRefused) {
  FakeShell shell(folder());
  put(json_path(), "{\n  \"deviceId\": \"01890a5d-ac96-774b-bcce-b302099a8057\"\n}");
  // Empty, one byte short and one byte too long: only 32 bytes are a key. An empty file counts as
  // damaged and not as missing, so no new key is written over it, which the size check after the
  // call confirms.
  for (std::size_t size : {0u, 31u, 33u}) {
    put(key_path(), std::string(size, 'k'));
    IdentityCache cache;
    const auto identity = cache.get(shell);
    ASSERT_FALSE(identity) << size;
    EXPECT_EQ(identity.error(), "device.key is damaged");
    EXPECT_EQ(content(key_path()).size(), size);
  }
}

TEST_F(DeviceTest, AMissingFileIsMadeAndTheOtherKept) {
  FakeShell shell(folder());
  put(json_path(), "{\"deviceId\": \"01890a5d-ac96-774b-bcce-b302099a8057\"}");
  IdentityCache first;
  const auto with_new_key = first.get(shell);
  ASSERT_TRUE(with_new_key) << with_new_key.error();
  EXPECT_EQ(quon_seal::format_id((*with_new_key)->id), kKnownId);
  EXPECT_EQ(content(key_path()).size(), 32u);

  // Swaps the generated key for a known one, so that the comparison below can tell a kept key from
  // one made again.
  put(key_path(), std::string(32, 'k'));
  fs::remove(json_path());
  IdentityCache second;
  const auto with_new_id = second.get(shell);
  ASSERT_TRUE(with_new_id) << with_new_id.error();
  EXPECT_NE(quon_seal::format_id((*with_new_id)->id), kKnownId);
  EXPECT_EQ((*with_new_id)->key[0], 'k');
  EXPECT_EQ(content(key_path()), std::string(32, 'k'));
  EXPECT_NE(content(json_path()).find(quon_seal::format_id((*with_new_id)->id)), std::string::npos);
}

TEST_F(DeviceTest, ReadFailuresNameTheFile) {
  FakeShell shell(folder());
  // A directory in the file's place is not a missing file, so the call has to report the failed
  // read (EISDIR, 21 on Linux) instead of making a new record.
  fs::create_directories(json_path());
  IdentityCache cache;
  EXPECT_EQ(cache.get(shell).error(), "device.json: Is a directory (os error 21)");

  // The directory is empty, so remove can delete it. With device.json now merely missing, the same
  // cache gets as far as device.key and fails there.
  fs::remove(json_path());
  fs::create_directories(key_path());
  EXPECT_EQ(cache.get(shell).error(), "device.key: Is a directory (os error 21)");
}

TEST_F(DeviceTest, AFailureIsNotCached) {
  FakeShell shell(folder());
  IdentityCache cache;
  shell.set_folder_error("unknown path");
  EXPECT_EQ(cache.get(shell).error(), "unknown path");

  // A folder that cannot be created gives the system's text.
  put(root_ / "file", "x");
  // The parent of this folder is a regular file, so nothing can be created below it: ENOTDIR, 20
  // on Linux.
  FakeShell blocked(root_ / "file" / "app.quon");
  EXPECT_EQ(cache.get(blocked).error(), "Not a directory (os error 20)");

  shell.set_folder_error(std::nullopt);
  // Five bytes instead of 32. There is no device.json yet, so the call writes one before it fails
  // on the key.
  put(key_path(), "short");
  EXPECT_EQ(cache.get(shell).error(), "device.key is damaged");
  // The id made by the failed call stays on disk and is the one the next call reads.
  const auto made = DeviceFile::parse(content(json_path()));
  ASSERT_TRUE(made);

  // A missing key is made again where a short one was refused, so the cache that has failed three
  // times now succeeds.
  fs::remove(key_path());
  const auto identity = cache.get(shell);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(quon_seal::format_id((*identity)->id), made->device_id);
}

TEST_F(DeviceTest, FailedKeyWriteLeavesNoKey) {
  FakeShell shell(folder());
  put(json_path(), "{\"deviceId\": \"01890a5d-ac96-774b-bcce-b302099a8057\"}");
  // A folder in the way of the temporary file makes the write fail before the rename.
  fs::create_directories(folder() / "device.key.partial");
  IdentityCache cache;
  EXPECT_EQ(cache.get(shell).error(), "Is a directory (os error 21)");
  // The key must be absent, not cut short: a missing file is made again by a later call, while one
  // of the wrong size is refused as damaged.
  EXPECT_FALSE(fs::exists(key_path()));
}

TEST_F(DeviceTest, SerializedRecordIsThreeLines) {
  EXPECT_EQ(DeviceFile{std::string(kKnownId)}.serialize().value(),
            "{\n  \"deviceId\": \"01890a5d-ac96-774b-bcce-b302099a8057\"\n}");
}

// The identity as a child process reads it through the process-wide entry point, as hex text.
std::string identity_in_child(const fs::path& folder) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    FakeShell shell(folder);
    const auto identity = quon_desktop_lib::device::identity(shell);
    // On success 36 characters of id, a space and then 64 hex digits. On failure the error text,
    // which the caller tells apart by its length.
    std::string out = identity ? quon_seal::format_id((*identity)->id) + " " : identity.error();
    if (identity) {
      // Two digits for each byte, the high half first: 0x5a gives 5 and then a.
      for (std::uint8_t byte : (*identity)->key)
        out += "0123456789abcdef"[byte >> 4], out += "0123456789abcdef"[byte & 15];
    }
    const ssize_t written = write(pipe_ends[1], out.data(), out.size());
    // Returning would carry on the parent's test run in a second process, and exit would flush
    // output buffers copied from the parent; _exit does neither.
    _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  // The parent has to give up its own write end, or read would never report the end of the data
  // and the loop would hang.
  close(pipe_ends[1]);
  std::string output;
  char buffer[512];
  ssize_t got;
  while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<std::size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  // Waits only after the pipe is drained, so the child cannot be stuck writing while the parent
  // waits for it to end.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return output;
}

TEST_F(DeviceTest, ASecondProcessReadsTheSameIdentity) {
  // The first child makes the files and ends, so the second has nothing but those files to get the
  // same identity from.
  const std::string first = identity_in_child(folder());
  ASSERT_EQ(first.size(), 36u + 1 + 64) << first;
  EXPECT_EQ(identity_in_child(folder()), first);
  EXPECT_NE(content(json_path()).find(first.substr(0, 36)), std::string::npos);
}

TEST_F(DeviceTest, ALostKeyIsMadeAgainAndLoggedAsAnError) {
  FakeShell shell(folder());
  put(json_path(), "{\"deviceId\": \"01890a5d-ac96-774b-bcce-b302099a8057\"}");
  testing::internal::CaptureStdout();
  IdentityCache cache;
  const auto identity = cache.get(shell);
  // Ends the capture before the first assertion, so that failure messages reach the real output.
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(content(key_path()).size(), 32u);
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("device_key_replaced"), std::string::npos) << log;
  EXPECT_NE(log.find("earlier recordings of this device can no longer be opened"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(kKnownId)), std::string::npos) << log;

  // A first start makes both files and has lost nothing.
  fs::remove_all(folder());
  testing::internal::CaptureStdout();
  IdentityCache first;
  ASSERT_TRUE(first.get(shell));
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("device_key_replaced"), std::string::npos);
}

// The same for a lost device.json beside a kept key: the new id no longer matches the earlier recordings'.
TEST_F(DeviceTest, ALostIdIsMadeAgainAndLoggedAsAnError) {
  FakeShell shell(folder());
  const std::string key(32, '\x5a');
  put(key_path(), key);
  testing::internal::CaptureStdout();
  IdentityCache cache;
  const auto identity = cache.get(shell);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(content(key_path()), key);
  const std::string id = quon_seal::format_id((*identity)->id);
  EXPECT_NE(content(json_path()).find(id), std::string::npos);
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("device_id_replaced"), std::string::npos) << log;
  // The log names the new id; the old one went with the lost file.
  EXPECT_NE(log.find("device_id=" + id), std::string::npos) << log;
  EXPECT_NE(log.find("earlier recordings of this device carry another device id"), std::string::npos) << log;

  // A first start makes both files and has lost nothing.
  fs::remove_all(folder());
  testing::internal::CaptureStdout();
  IdentityCache first;
  ASSERT_TRUE(first.get(shell));
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("device_id_replaced"), std::string::npos);
}

TEST_F(DeviceTest, LooserModesAreTightenedAtLoad) {
  FakeShell shell(folder());
  put(json_path(), "{\"deviceId\": \"01890a5d-ac96-774b-bcce-b302099a8057\"}");
  put(key_path(), std::string(32, 'k'));
  // chmod sets the bits exactly, whereas the modes that put leaves depend on the umask of the test
  // run.
  ASSERT_EQ(chmod(folder().c_str(), 0755), 0);
  ASSERT_EQ(chmod(key_path().c_str(), 0644), 0);
  IdentityCache cache;
  ASSERT_TRUE(cache.get(shell));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
}

TEST_F(DeviceTest, EachShellKeepsTheIdentityOfItsOwnDataFolder) {
  FakeShell first(root_ / "first" / "app.quon");
  FakeShell second(root_ / "second" / "app.quon");
  const auto one = quon_desktop_lib::device::identity(first);
  const auto other = quon_desktop_lib::device::identity(second);
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE((*one)->id, (*other)->id);
  EXPECT_NE((*one)->key, (*other)->key);
  EXPECT_NE(content(root_ / "first" / "app.quon" / "device.json").find(quon_seal::format_id((*one)->id)),
            std::string::npos);
  EXPECT_NE(content(root_ / "second" / "app.quon" / "device.json").find(quon_seal::format_id((*other)->id)),
            std::string::npos);
  // Each shell asks again and gets its own cached identity back.
  EXPECT_EQ(quon_desktop_lib::device::identity(first).value(), *one);
  EXPECT_EQ(quon_desktop_lib::device::identity(second).value(), *other);
  // The process-wide function keeps its cache in the state of the shell it is given, which is how
  // two shells in one process get separate identities.
  EXPECT_NE(first.try_state<IdentityCache>(), nullptr);
}

}  // namespace
