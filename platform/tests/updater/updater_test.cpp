/*
 * Runs the signature check and the Linux updater against real minisign keys and a local update
 * server. The signature tests sign a payload, alter one part of the input and expect verify() to
 * name the reason. The updater tests publish a manifest and payload into the served folder, then
 * take an updater through check, download and install; small marker files beside a served path
 * make the server misbehave. Settings are handed over when an updater is made, so a test changes
 * them before it calls updater().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "quon_platform/linux_updater.h"
#include "quon_platform/update_signature.h"
#include "quon_platform/updater.h"
#include "quon_test/temp_folder.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace quon_platform::updater;
using quon_platform::updater::support::KeyPair;
using quon_platform::updater::support::read_file;
using quon_platform::updater::support::Server;
using quon_platform::updater::support::write_file;

namespace {

// Works by length, not up to a zero byte, so the program files used in the install test come
// through whole.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

struct Folder : ::testing::Test {
  // Must stay declared before `folder`, which is initialised from it; members are built in the
  // order of declaration.
  const quon_test::TempFolder temp{"updater"};
  const fs::path folder = temp.path();
};

}  // namespace

// Two key pairs and one payload for the verify() tests. Both keys sign the same payload file, and
// sign() writes to the same payload.minisig each time, so a later signature replaces the earlier
// one on disk.
struct Signatures : Folder {
  KeyPair key;
  KeyPair other;
  fs::path payload_file;
  std::vector<std::uint8_t> payload;
  void SetUp() override {
    Folder::SetUp();
    key = KeyPair::make(folder, "release");
    other = KeyPair::make(folder, "other");
    payload_file = folder / "payload";
    write_file(payload_file, "the new program\n");
    payload = bytes_of(read_file(payload_file));
  }
};

TEST_F(Signatures, TheMinisignPublicKeyFileIs152Base64Characters) {
  // 152 characters are 38 groups of four, which hold at most 114 bytes. KeyPair::make tries up to
  // 20 keys to reach this length and returns the last one even if it did not.
  EXPECT_EQ(key.pubkey.size(), 152u);
}

TEST_F(Signatures, AcceptsThePrehashedAndTheLegacyForm) {
  // The version stands between other fields here, so verify() has to pick it out of the trusted
  // comment rather than compare the whole text.
  const std::string prehashed = key.sign(payload_file, "timestamp:1 version:0.3.0 file:quon");
  EXPECT_TRUE(verify(key.pubkey, prehashed, payload, "0.3.0").has_value());
  const std::string legacy = key.sign(payload_file, "version:0.3.0", true);
  auto result = verify(key.pubkey, legacy, payload, "0.3.0");
  // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
  // result that holds a value.
  EXPECT_TRUE(result.has_value()) << result.error();
}

TEST_F(Signatures, RefusesEveryTamperedPart) {
  using support::base64;
  using support::unbase64;
  const std::string good = key.sign(payload_file, "version:0.3.0");
  // Read now, because the signatures made by the other key below overwrite this file.
  const std::string good_file = read_file(payload_file.string() + ".minisig");

  std::vector<std::uint8_t> changed = payload;
  // Flips the lowest bit of the fourth byte, the space after "the" (0x20 becomes 0x21); the length
  // stays the same.
  changed[3] ^= 1;

  // Another key's signature under this key's id reaches the signature check itself.
  const std::string foreign_file = [&] {
    // Called for the file it writes; the returned base64 text is not needed, since the file is
    // edited line by line.
    other.sign(payload_file, "version:0.3.0");
    std::string text = read_file(payload_file.string() + ".minisig");
    const std::string mine = read_file(key.public_file);
    // The key itself is on the second line, after the comment line; the signature file is laid out
    // the same way at its start.
    const std::size_t key_at = mine.find('\n') + 1;
    const std::string key_line = unbase64(mine.substr(key_at, mine.find('\n', key_at) - key_at));
    const std::size_t sig_at = text.find('\n') + 1;
    const std::size_t sig_size = text.find('\n', sig_at) - sig_at;
    std::string sig = unbase64(text.substr(sig_at, sig_size));
    // With its own key id the signature would be refused as "signed with another key", before the
    // signature is compared. Bytes 2 to 9 are replaced and the length is unchanged, so the line
    // encodes to its old size.
    std::copy_n(key_line.begin() + 2, 8, sig.begin() + 2);  // "Ed" or "ED", then the key id
    text.replace(sig_at, sig_size, base64(sig));
    return base64(text);
  }();
  const std::string other_key = other.sign(payload_file, "version:0.3.0");

  std::string comment_changed = good_file;
  // Both texts have 13 characters. The row using this asks for version 0.4.0, so the version check
  // cannot be what refuses it; the signature over the trusted comment has to.
  comment_changed.replace(comment_changed.find("version:0.3.0"), 13, "version:0.4.0");

  // Rows start from the accepted combination of key, signature, payload and version and spoil one
  // aspect. The cuts and additions of four characters keep whole base64 groups, so the text still
  // decodes and its length has to give it away.
  const struct {
    std::string_view name;
    std::string pubkey;
    std::string signature;
    std::vector<std::uint8_t> payload;
    std::string version;
    std::string_view reason;
  } cases[] = {
      {"one changed byte", key.pubkey, good, changed, "0.3.0", "signature does not match"},
      {"another key", key.pubkey, foreign_file, payload, "0.3.0", "signature does not match"},
      {"key ids that differ", key.pubkey, other_key, payload, "0.3.0", "signed with another key"},
      {"a changed trusted comment", key.pubkey, base64(comment_changed), payload, "0.4.0",
       "trusted comment does not match"},
      {"another version than the manifest", key.pubkey, good, payload, "0.3.1", "for another version"},
      {"a cut signature file", key.pubkey, base64(good_file.substr(0, good_file.size() - 20)), payload,
       "0.3.0", "not a minisign signature"},
      {"a cut signature text", key.pubkey, good.substr(0, good.size() - 4), payload, "0.3.0",
       "not a minisign signature"},
      {"a public key of 148 characters", key.pubkey.substr(0, 148), good, payload, "0.3.0",
       "not a minisign public key"},
      {"a public key of 156 characters", key.pubkey + "AAAA", good, payload, "0.3.0",
       "not a minisign public key"},
      {"a public key that is not base64", std::string(152, '*'), good, payload, "0.3.0",
       "not a minisign public key"},
  };
  for (const auto& c : cases) {
    const auto result = verify(c.pubkey, c.signature, c.payload, c.version);
    // Stops here on an accepted row, because the next line reads error(), which needs a failed
    // result.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.reason), std::string::npos) << c.name << ": " << result.error();
  }
  // The counterpart to the table: the unaltered parts are still accepted, so the refusals came
  // from what the rows changed.
  EXPECT_TRUE(verify(key.pubkey, good, payload, "0.3.0").has_value());
}

struct LinuxUpdaterTest : Folder {
  KeyPair key;
  fs::path site;
  // Held by pointer because the server can start only once its folder exists, in SetUp. Derived
  // members are destroyed before the base class, so the server stops before the temporary folder
  // object goes.
  std::unique_ptr<Server> server;
  Settings settings;

  void SetUp() override {
    Folder::SetUp();
    key = KeyPair::make(folder, "release");
    site = folder / "site";
    fs::create_directories(site / "desktop/stable");
    // Has to run before the endpoint is set: the port is known only once the server has reported
    // it.
    server = std::make_unique<Server>(site);
    settings.pubkey = key.pubkey;
    settings.current_version = "0.2.0";
    // The updater fills in the placeholders; for this platform the result is linux-x86_64.json,
    // the file manifest_path() names.
    settings.endpoints = {server->base() + "/desktop/stable/{{target}}-{{arch}}.json"};
    settings.timeout = std::chrono::seconds(5);
  }

  fs::path manifest_path() const { return site / "desktop/stable/linux-x86_64.json"; }

  // Publishes `content` as version `version` with a signature naming `signed_version`.
  void publish(const std::string& version, const std::string& content, const std::string& signed_version = "",
               const std::string& extra = "") {
    // Written before signing, since sign() reads the file from disk.
    write_file(site / "payload", content);
    const std::string signature =
        key.sign(site / "payload", "version:" + (signed_version.empty() ? version : signed_version));
    // The unknown member checks that the parser skips what it does not know. `extra` goes in just
    // before the closing brace, so it has to begin with a comma; the values are inserted without
    // JSON escaping.
    write_file(manifest_path(), R"({"version":")" + version + R"(","notes":"Fixes.","unknown":[1,{"x":2}],)" +
                                    R"("platforms":{"linux-x86_64":{"url":")" + server->base() +
                                    R"(/payload","signature":")" + signature + R"("}})" + extra + "}");
  }

  // Makes a new updater from the current `settings` at each call; changes made to them afterwards
  // are not passed to it.
  std::shared_ptr<Updater> updater(LinuxOptions options = {}) {
    auto made = make_linux_updater(settings, options);
    EXPECT_TRUE(made.has_value());
    return *made;
  }
};

TEST_F(LinuxUpdaterTest, ChecksDownloadsAndVerifies) {
  publish("0.3.0", "new program");
  auto found = updater()->check();
  ASSERT_TRUE(found.has_value()) << found.error();
  // Two layers: the outer result tells whether the check worked, the inner one whether there is an
  // update.
  ASSERT_TRUE(found->has_value());
  const Update& update = **found;
  EXPECT_EQ(update.version, "0.3.0");
  EXPECT_EQ(update.current_version, "0.2.0");
  EXPECT_EQ(update.notes, "Fixes.");
  EXPECT_EQ(update.published, std::nullopt);
  // The manifest must be kept byte for byte, with the member the parser skipped.
  EXPECT_EQ(update.raw_json, read_file(manifest_path()));
  // A different updater object does the download, so the Update has to carry all that is needed.
  auto bytes = updater()->download(update);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(*bytes, bytes_of("new program"));
}

TEST_F(LinuxUpdaterTest, NoUpdateWithoutThisPlatformOrANewerVersion) {
  publish("0.2.0", "same");
  auto same = updater()->check();
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_FALSE(same->has_value());
  // A pre-release ranks below its release, so 0.2.0-rc.1 is older than the current 0.2.0.
  publish("0.2.0-rc.1", "older");
  EXPECT_FALSE(updater()->check()->has_value());
  // The version is far newer, so the missing entry for this platform alone decides; that is no
  // update, not an error.
  write_file(manifest_path(),
             R"({"version":"9.0.0","platforms":{"windows-x86_64":{"url":"x","signature":"y"}}})");
  auto other = updater()->check();
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_FALSE(other->has_value());
}

TEST_F(LinuxUpdaterTest, BadAnswersAreErrors) {
  const struct {
    std::string_view name;
    std::string manifest;
    std::string status;
  } cases[] = {
      {"404", "", "404"},
      {"500", "", "500"},
      {"text that is not JSON", "<html>hello</html>", ""},
      {"a version that is a number", R"({"version":3,"platforms":{}})", ""},
      {"no platforms", R"({"version":"1.0.0"})", ""},
  };
  for (const auto& c : cases) {
    // Clears what the row before left, or its status would also apply to this one. Removing a file
    // that is not there is no error.
    fs::remove(manifest_path());
    fs::remove(manifest_path().string() + ".status");
    if (!c.manifest.empty()) write_file(manifest_path(), c.manifest);
    if (!c.status.empty()) write_file(manifest_path().string() + ".status", c.status);
    EXPECT_FALSE(updater()->check().has_value()) << c.name;
  }
}

TEST_F(LinuxUpdaterTest, RefusesPlainHttpBeyondLoopbackAndOversizedDownloads) {
  publish("0.3.0", "new program");
  // The first star takes the check's result, the second the update in it. Below only the url
  // changes, so version and signature still belong to the published payload.
  Update update = **updater()->check();

  // A redirect to plain http on another host.
  write_file(site / "moved.redirect", "http://example.invalid/payload");
  update.url = server->base() + "/moved";
  EXPECT_FALSE(updater()->download(update).has_value());
  // A redirect on loopback is followed.
  write_file(site / "local.redirect", server->base() + "/payload");
  update.url = server->base() + "/local";
  EXPECT_TRUE(updater()->download(update).has_value());

  // Announced beyond 512 MiB: refused before any byte is kept.
  write_file(site / "payload.length", std::to_string(kMaxPayloadBytes + 1));
  // The real payload has 11 bytes, so the refusal can come only from the announced length.
  update.url = server->base() + "/payload";
  auto announced = updater()->download(update);
  ASSERT_FALSE(announced.has_value());
  EXPECT_NE(announced.error().find("larger than allowed"), std::string::npos) << announced.error();
  fs::remove(site / "payload.length");

  // Without a length the count stops the transfer.
  write_file(site / "big", std::string(64 * 1024, 'x'));
  write_file(site / "big.unsized", "");
  update.url = server->base() + "/big";
  LinuxOptions small;
  // The file has 65536 bytes, well past this cap, and the server gives no length that could be
  // checked beforehand.
  small.max_bytes = 1000;
  auto unsized = updater(small)->download(update);
  ASSERT_FALSE(unsized.has_value());
  EXPECT_NE(unsized.error().find("larger than allowed"), std::string::npos) << unsized.error();
}

// The largest resident size of this process since `reset_peak_memory`, from the kernel's own count.
std::uint64_t peak_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the value in kB: for "VmHWM:  5120 kB" the text after the six-character
    // label parses as 5120, stopping at the unit, and the result is 5242880.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_memory() {
  // Writing 5 sets the kernel's peak back to the current resident size; without it an earlier peak
  // of the process could hide growth during the download.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A server that sends without end: the payload goes to a file as it arrives and the cap ends it there, so
// this process's memory stays where it was (held in memory, 256 MiB would be resident before the refusal);
// nothing of the download stays beside the program.
TEST_F(LinuxUpdaterTest, AnEndlessDownloadIsRefusedAtTheCapWithMemoryStayingFlat) {
  publish("0.3.0", "new program");
  Update update = **updater()->check();
  write_file(site / "endless", "");
  write_file(site / "endless.endless", "");
  update.url = server->base() + "/endless";
  const fs::path program = folder / "bin" / "quon";
  fs::create_directories(program.parent_path());
  write_file(program, "old");
  LinuxOptions options;
  options.program = program;
  // Four times the 64 MiB of growth allowed below, so a download buffered in memory would clearly
  // exceed that limit.
  options.max_bytes = 256 * 1024 * 1024;
  // Longer than the fixture's five seconds, so that the cap and not the clock ends the transfer;
  // set before the updater is made.
  settings.timeout = std::chrono::seconds(120);
  auto endless = updater(options);
  reset_peak_memory();
  const std::uint64_t before = peak_memory_bytes();
  auto refused = endless->download(update);
  // Read directly after the download. The peak cannot fall without a reset, so the unsigned
  // difference below does not wrap.
  const std::uint64_t peak = peak_memory_bytes();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("larger than allowed"), std::string::npos) << refused.error();
  EXPECT_LT(peak - before, 64u * 1024 * 1024) << "peak grew from " << before << " to " << peak;
  // Counts the folder's entries: the program alone, with no partial download beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
  // A payload within the cap still arrives whole through the file.
  update.url = server->base() + "/payload";
  // The same updater is used again, so a refused download must not spoil the next one.
  EXPECT_EQ(endless->download(update).value(), bytes_of("new program"));
}

TEST_F(LinuxUpdaterTest, AServerThatNeverAnswersEndsAtTheTimeLimit) {
  write_file(manifest_path().string() + ".silent", "");
  settings.timeout = std::chrono::seconds(1);
  auto result = updater()->check();
  ASSERT_FALSE(result.has_value());
  // Leaves out the first letter to match both "Timed out" and "timed out".
  EXPECT_NE(result.error().find("imed out"), std::string::npos) << result.error();
}

TEST_F(LinuxUpdaterTest, ABadEndpointIsTheParsersMessage) {
  settings.endpoints = {"not a url {{target}}"};
  auto made = make_linux_updater(settings, {});
  ASSERT_FALSE(made.has_value());
  EXPECT_FALSE(made.error().empty());
  // The same placeholders parse within a proper address, so the braces are not what made the
  // endpoint above fail.
  EXPECT_TRUE(parse_url("https://updates.example/desktop/stable/{{target}}-{{arch}}.json").has_value());
}

TEST_F(LinuxUpdaterTest, InstallReplacesTheProgramFile) {
  const fs::path program = folder / "bin" / "quon";
  fs::create_directories(program.parent_path());
  write_file(program, "old");
  LinuxOptions options;
  options.program = program;
  // A real program of the machine the test runs on, which therefore has to be x86-64 Linux.
  const std::string elf = read_file("/bin/true");
  auto done = updater(options)->install(Update{}, bytes_of(elf));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(program), elf);
  struct stat info {};
  ASSERT_EQ(::stat(program.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and special bits. The old file was
  // written without execute permission, so the mode has to come from install.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);

  // Not an x86-64 program: refused, the file stays, nothing is left behind.
  std::string arm = elf;
  // Bytes 18 and 19 of an ELF header name the machine, low byte first. The rest of the file stays
  // valid, so the refusal rests on this field.
  arm[18] = static_cast<char>(183);  // EM_AARCH64
  arm[19] = 0;
  auto refused = updater(options)->install(Update{}, bytes_of(arm));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the update is not a program for Linux on x86-64");
  auto text = updater(options)->install(Update{}, bytes_of("#!/bin/sh\n"));
  ASSERT_FALSE(text.has_value());
  // Checked after both refusals: the program installed first must still be there unchanged.
  EXPECT_EQ(read_file(program), elf);
  EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);

  // The folder is gone: the system's text.
  fs::remove_all(program.parent_path());
  auto gone = updater(options)->install(Update{}, bytes_of(elf));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
}
