/*
 * Sends commands to the desktop dispatcher by name with JSON or raw arguments, and compares the
 * answers, error texts and files on disk with exact expectations. The fixtures stack: a Program
 * per test, then a folder with a hand-written manifest for piece uploads, or device and master
 * keys with a sealed recording, and on top of those keys a recording fed by a fake capture. Calls
 * pass through Program, whose Call result holds JSON, raw bytes or an error. The tests about
 * waiting take the recording slot's active_lock themselves, so that the order between threads is
 * forced and not left to timing.
 */
#include "quon_desktop_lib/commands.h"

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "quon_base/base64.h"
#include "quon_base/sync.h"
#include "quon_desktop_lib/device.h"
#include "quon_recorder/manifest.h"
#include "quon_seal/ids.h"
#include "quon_seal/keys.h"
#include "quon_test/eventually.h"

namespace {

using namespace commands_test;
using quon_recorder::Manifest;
using quon_recorder::ManifestPiece;

std::string base64_of(std::span<const std::uint8_t> bytes) {
  return quon_base::base64::encode(bytes);
}

// GoogleTest constructs a new fixture object for each test, so every test starts with its own
// Program, and events, opened URLs or recordings of one test are not seen by the next.
class CommandsTest : public testing::Test {
 protected:
  Program program;
};

// ---- matching ----

TEST_F(CommandsTest, NamesMatchByteForByteOnly) {
  // The near misses cover letter case, spaces around the name, a swapped separator, a bare prefix,
  // the empty name and a trailing newline. Trimming or case folding in the lookup would make one
  // of them match.
  for (const std::string name :
       {"Device_id", "device_id ", " device_id", "device-id", "DEVICE_ID", "", "device", "recording_status\n",
        "Meeting_settings", "upload-waiting", "Location_now"}) {
    SCOPED_TRACE(name);
    const Call call = program.call(name);
    EXPECT_FALSE(call.handled);
    // The name is repeated unchanged in the error, so the trailing newline of "recording_status\n"
    // must show up in the middle of the text.
    EXPECT_EQ(call.error(), "Command " + name + " not found");
  }
}

TEST_F(CommandsTest, AnUnknownNameIsLeftUnanswered) {
  // The shell gives the not-found answer; the handler only declines.
  std::optional<ipc::Answer> answer;
  // The callback writes to `answer` by reference, which is why `answer` is declared first and
  // outlives the responder.
  const ipc::Responder responder([&](ipc::Answer a) { answer = std::move(a); });
  ipc::Request request;
  request.command = "no_such_command";
  EXPECT_FALSE(quon_desktop_lib::invoke_handler(program.shell(), std::move(request), responder));
  EXPECT_FALSE(responder.answered());
}

TEST_F(CommandsTest, EveryAnsweredCommandIsInTheTable) {
  // The check runs one way only: each answered command must be listed in all_commands, while a
  // listed command that has no answer here does not fail the test.
  for (std::string_view name : quon_desktop_lib::commands::answered_commands) {
    EXPECT_NE(std::find(quon_desktop_lib::commands::all_commands.begin(),
                        quon_desktop_lib::commands::all_commands.end(), name),
              quon_desktop_lib::commands::all_commands.end())
        << name;
  }
}

// ---- argument errors ----

struct ArgumentCase {
  std::string command;
  Json args;
  // Compared as a whole string, so backticks, quotes and the wording are all part of what callers
  // may rely on.
  std::string error;
};

// Arguments are read in a fixed order and reading stops at the first bad one. With `dir` 7 and
// `seq` "x" both wrong, only `dir` is reported; with `source` "system" and `into` 5, only `source`
// is.
TEST_F(CommandsTest, ArgumentErrorsNameTheFirstBadArgument) {
  // The numbers sit at or beyond the type limits: 65536 is one above the u16 maximum, 4294967296
  // is one above the u32 maximum, and negative values fail for u16 and u64 alike. A JSON array as
  // the whole argument set has no keys, so it reads like a missing `dir`. `into` may itself be an
  // array, but then it needs exactly five elements: four and six give different errors.
  const std::vector<ArgumentCase> cases{
      {"upload_piece",
       {{"dir", "x"}, {"seq", 70000}},
       "invalid args `seq` for command `upload_piece`: invalid value: integer `70000`, expected u16"},
      {"upload_piece",
       {{"dir", "x"}, {"seq", -1}},
       "invalid args `seq` for command `upload_piece`: invalid value: integer `-1`, expected u16"},
      {"upload_piece",
       {{"dir", "x"}, {"seq", 1.5}},
       "invalid args `seq` for command `upload_piece`: invalid type: floating point `1.5`, expected u16"},
      {"upload_piece", Json::object(),
       "invalid args `dir` for command `upload_piece`: command upload_piece missing required key dir"},
      {"upload_piece", Json::array({"x", 1}),
       "invalid args `dir` for command `upload_piece`: command upload_piece missing required key dir"},
      {"upload_piece",
       {{"dir", 7}, {"seq", "x"}},
       "invalid args `dir` for command `upload_piece`: invalid type: integer `7`, expected a string"},
      {"seal_recording_key",
       {{"dir", "x"}, {"keyVersion", 4294967296ull}, {"publicKey", "x"}},
       "invalid args `keyVersion` for command `seal_recording_key`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"seal_recording_key",
       {{"dir", "x"}, {"keyVersion", 1}},
       "invalid args `publicKey` for command `seal_recording_key`: command seal_recording_key missing "
       "required key publicKey"},
      {"permission_settings",
       {{"kind", "Screen"}},
       "invalid args `kind` for command `permission_settings`: unknown variant `Screen`, expected one of "
       "`microphone`, `screen`, `notifications`"},
      {"permission_request",
       {{"kind", nullptr}},
       "invalid args `kind` for command `permission_request`: invalid type: null, expected string or map"},
      {"pause_recording", Json::object(),
       "invalid args `paused` for command `pause_recording`: command pause_recording missing required key "
       "paused"},
      {"pause_recording",
       {{"paused", nullptr}},
       "invalid args `paused` for command `pause_recording`: invalid type: null, expected a boolean"},
      {"pause_recording",
       {{"paused", "true"}},
       "invalid args `paused` for command `pause_recording`: invalid type: string \"true\", expected a "
       "boolean"},
      {"start_recording",
       {{"source", "system"}},
       "invalid args `source` for command `start_recording`: unknown variant `system`, expected `mic` or "
       "`mic_and_system`"},
      {"start_recording",
       {{"source", {{"mic", 1}}}},
       "invalid args `source` for command `start_recording`: invalid type: integer `1`, expected unit"},
      {"start_recording",
       {{"source", Json::object()}},
       "invalid args `source` for command `start_recording`: invalid value: map, expected map with a single "
       "key"},
      {"start_recording",
       {{"source", 5}},
       "invalid args `source` for command `start_recording`: invalid type: integer `5`, expected string or "
       "map"},
      {"start_recording",
       {{"source", "system"}, {"into", 5}},
       "invalid args `source` for command `start_recording`: unknown variant `system`, expected `mic` or "
       "`mic_and_system`"},
      {"start_recording",
       {{"source", "mic"}, {"device", 5}},
       "invalid args `device` for command `start_recording`: invalid type: integer `5`, expected a string"},
      {"start_recording",
       {{"source", "mic"}, {"into", {{"recordingId", "r"}, {"run", 1}, {"key", "k"}, {"fromMs", 0}}}},
       "invalid args `into` for command `start_recording`: missing field `title`"},
      {"start_recording",
       {{"source", "mic"},
        {"into", {{"recordingId", "r"}, {"run", 1}, {"key", "k"}, {"fromMs", 0}, {"title", nullptr}}}},
       "invalid args `into` for command `start_recording`: invalid type: null, expected a string"},
      {"start_recording",
       {{"source", "mic"}, {"into", Json::array({"r", 1, "k", 0})}},
       "invalid args `into` for command `start_recording`: invalid length 4, expected struct Into with 5 "
       "elements"},
      {"start_recording",
       {{"source", "mic"}, {"into", Json::array({"r", 1, "k", 0, "t", 6})}},
       "invalid args `into` for command `start_recording`: invalid length 6, expected fewer elements in "
       "array"},
      {"start_recording",
       {{"source", "mic"}, {"into", Json::array({"r", 65536, "k", 0, "t"})}},
       "invalid args `into` for command `start_recording`: invalid value: integer `65536`, expected u16"},
      {"start_recording",
       {{"source", "mic"}, {"into", Json::array({"r", 1, "k", -5, "t"})}},
       "invalid args `into` for command `start_recording`: invalid value: integer `-5`, expected u64"},
      {"start_recording",
       {{"source", "mic"}, {"into", "x"}},
       "invalid args `into` for command `start_recording`: invalid type: string \"x\", expected struct Into"},
  };
  // One Program serves all cases. None of them gets as far as starting a recording, so no case can
  // disturb the next.
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const Call call = program.call(c.command, c.args);
    // A bad argument still counts as handled: the command was found and gave the error itself,
    // unlike an unknown name, which the handler declines.
    EXPECT_TRUE(call.handled);
    EXPECT_EQ(call.error(), c.error);
  }
}

TEST_F(CommandsTest, BytesPayloadIsAnArgumentErrorOfTheFirstKey) {
  // A bytes payload carries no keys, so the error always falls on the first key the command asks
  // for. `recording_status` asks for none and therefore answers normally.
  const ipc::Raw bytes{{1, 2, 3}};
  EXPECT_EQ(
      program.call_raw("upload_piece", bytes).error(),
      "invalid args `dir` for command `upload_piece`: command upload_piece expected a value for key dir "
      "but the IPC call used a bytes payload");
  EXPECT_EQ(
      program.call_raw("start_recording", bytes).error(),
      "invalid args `source` for command `start_recording`: command start_recording expected a value for "
      "key source but the IPC call used a bytes payload");
  // Commands without arguments do not look at the payload.
  EXPECT_EQ(program.call_raw("recording_status", bytes).error(), "");
}

TEST_F(CommandsTest, GoodStartArgumentsReachTheRecordingStart) {
  // Each of these forms reads; what answers is the recording start.
  const std::vector<Json> forms{
      {{"source", {{"mic_and_system", nullptr}}}, {"device", nullptr}, {"into", nullptr}},
      {{"source", "mic"}, {"device", ""}, {"unknown", 1}},
      {{"source", "mic"},
       {"into",
        {{"recordingId", "r"}, {"run", 1}, {"key", "k"}, {"fromMs", 0}, {"title", "t"}, {"extra", 1}}}},
      {{"source", "mic"}, {"into", Json::array({"r", 65535, "k", 18446744073709551615ull, "t"})}},
  };
  for (const Json& args : forms) {
    SCOPED_TRACE(args.dump());
    // Only argument errors are ruled out, since the start itself may succeed or fail for other
    // reasons. The stop afterwards frees the slot for the next form, and its result is dropped
    // because there may be nothing to stop.
    EXPECT_THAT(program.call("start_recording", args).error(),
                testing::Not(testing::HasSubstr("invalid args")));
    (void)program.call("stop_recording");
  }
}

// ---- device_id, recordings_dir, permissions ----

TEST_F(CommandsTest, DeviceIdIsTheIdentitysCanonicalText) {
  // The identity is obtained through the same shell before the command runs, so the command has to
  // answer that same id and not a newly made one.
  const auto identity = quon_desktop_lib::device::identity(program.shell());
  ASSERT_TRUE(identity) << identity.error();
  const Call call = program.call("device_id");
  ASSERT_NE(call.json(), nullptr) << call.error();
  EXPECT_EQ(*call.json(), Json(quon_seal::format_id((*identity)->id)));
  // The pattern pins lower-case hex in groups of 8, 4, 4, 4 and 12 digits, independently of
  // format_id, which the line above uses for the expected value.
  EXPECT_THAT(call.json()->get<std::string>(),
              testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
}

TEST_F(CommandsTest, RecordingsDirIsTheRootInsideTheDataFolder) {
  const Call call = program.call("recordings_dir");
  ASSERT_NE(call.json(), nullptr) << call.error();
  EXPECT_EQ(*call.json(), Json(program.root().string()));
  // Asking for the path must not create the folder; it is still absent after the answer.
  EXPECT_FALSE(fs::exists(program.root()));

  // When the shell cannot name its folder, its own error text becomes the command's error without
  // any addition.
  program.shell().set_folder_error("unknown path");
  EXPECT_EQ(program.call("recordings_dir").error(), "unknown path");
}

TEST_F(CommandsTest, PermissionCommands) {
  // A null JSON value is the success answer here. `kind` reads both as a string and as a one-key
  // map with null, and for these two kinds no settings page is opened.
  EXPECT_EQ(*program.call("permission_settings", {{"kind", "screen"}}).json(), Json(nullptr));
  EXPECT_EQ(*program.call("permission_settings", {{"kind", {{"notifications", nullptr}}}}).json(),
            Json(nullptr));
  EXPECT_TRUE(program.shell().opened_urls().empty());
  // Of the three kinds only the microphone opens a page, so the list goes from empty to exactly
  // one URL.
  EXPECT_EQ(*program.call("permission_settings", {{"kind", "microphone"}}).json(), Json(nullptr));
  EXPECT_EQ(program.shell().opened_urls(), std::vector<std::string>{"ms-settings:privacy-microphone"});

  for (const char* kind : {"microphone", "screen", "notifications"}) {
    const Call call = program.call("permission_request", {{"kind", kind}});
    ASSERT_NE(call.json(), nullptr) << call.error();
    EXPECT_EQ(*call.json(), Json("granted"));
  }
  // Still the one URL from the settings call above: permission_request answers "granted" for each
  // kind without opening anything.
  EXPECT_EQ(program.shell().opened_urls().size(), 1u);
}

// ---- list_input_devices ----

TEST_F(CommandsTest, ListInputDevicesAnswersTheLayersDevicesAndDefault) {
  using quon_platform::audio::fake_input;
  // Without a single input the answer still carries a default name, so the page never has to deal
  // with a missing one here.
  EXPECT_EQ(*program.call("list_input_devices").json(),
            Json::parse(R"({"devices":[],"default":"Unknown Microphone"})"));

  // Two inputs share the name "Desk Mic" under different ids, and the third is a speaker monitor.
  // The expected answer drops the monitor and keeps both equal names, because devices are listed
  // by name without merging duplicates.
  for (const auto& [id, name] :
       {std::pair{"desk", "Desk Mic"}, std::pair{"speakers.monitor", "Monitor of Speakers"},
        std::pair{"usb", "Desk Mic"}}) {
    quon_platform::audio::FakeHost::Input input;
    input.device = fake_input(id, name);
    program.host().add_input(std::move(input));
  }
  program.host().set_default_input(fake_input("usb", "Desk Mic"));
  const Call call = program.call("list_input_devices");
  ASSERT_NE(call.json(), nullptr) << call.error();
  // Comparing the dumped text also fixes the key order, `devices` before `default`, which a
  // comparison of parsed values need not do.
  EXPECT_EQ(call.json()->dump(), R"({"devices":["Desk Mic","Desk Mic"],"default":"Desk Mic"})");
}

// ---- upload_piece ----

class UploadPieceTest : public CommandsTest {
 protected:
  // Writes a manifest whose entries each exercise one rule of the piece lookup, then creates files
  // for only three of them.
  void SetUp() override {
    folder = program.root() / "2026-01-01 10-00-00";
    Manifest manifest = Manifest::create(quon_recorder::Source::Mic, nullptr, 1);
    // Sequence number 1 appears twice, to show which entry wins. Entries 2 to 5 and 8 hold names
    // with a slash, a backslash or a leading dot; 6 has an empty name; 7 has an acceptable name
    // but no file on disk.
    manifest.pieces = {
        {0, "0000.zvr", 0, 30000, 5},
        {1, "first.zvr", 30000, 30000, 5},
        {1, "second.zvr", 60000, 1, 6},
        {2, "a/b", 0, 0, 0},
        {3, "a\\b", 0, 0, 0},
        {4, ".hidden", 0, 0, 0},
        {5, "..", 0, 0, 0},
        {6, "", 0, 0, 0},
        {7, "missing.zvr", 0, 0, 0},
        {8, "x\\", 0, 0, 0},
    };
    fs::create_directories(folder);
    ASSERT_TRUE(manifest.save(folder));
    // The explicit length of 5 is needed because the data begins with a zero byte: built from the
    // literal alone, the string would end there and be empty.
    write_file(folder / "0000.zvr", std::string("\x00\xff\x01zz", 5));
    write_file(folder / "first.zvr", "first");
    write_file(folder / "second.zvr", "second");
  }

  // The 16-bit parameter keeps each request within the range the command accepts, so the errors
  // seen through this helper come from the lookup and not from argument reading.
  Call piece(const fs::path& dir, std::uint16_t seq) {
    return program.call("upload_piece", {{"dir", dir.string()}, {"seq", seq}});
  }

  fs::path folder;
};

TEST_F(UploadPieceTest, AnswersTheStoredBytesRaw) {
  const Call call = piece(folder, 0);
  ASSERT_NE(call.raw(), nullptr) << call.error();
  // The zero byte and 0xff are not valid text, so they would not survive a detour through a JSON
  // string; the answer has to be raw.
  EXPECT_EQ(call.raw()->bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0x01, 'z', 'z'}));
}

TEST_F(UploadPieceTest, ServesTheFirstOfTwoEntriesWithOneSeq) {
  // The manifest is searched in stored order, so the entry for second.zvr, which has the same
  // number, is not reached.
  const Call call = piece(folder, 1);
  ASSERT_NE(call.raw(), nullptr) << call.error();
  EXPECT_EQ(std::string(call.raw()->bytes.begin(), call.raw()->bytes.end()), "first");
}

TEST_F(UploadPieceTest, Failures) {
  // A readable manifest is placed two levels below the root, so the refusal of that folder below
  // comes from its depth and not from a missing recording.json.
  write_file(program.root() / "a" / "b" / "recording.json", read_file(folder / "recording.json"));
  // The calls run while this list is being built, so every result is taken before the manifest is
  // removed further down. The empty name passes the name rule and then resolves to the folder
  // itself, hence the directory error. The last case leaves the folder through ".." and comes
  // back; it ends at a direct child of the root and is served, so its error is empty.
  const std::vector<std::pair<Call, std::string>> cases{
      {piece(folder, 9), "No such piece."},
      {piece(folder, 2), "Not a piece file."},
      {piece(folder, 3), "Not a piece file."},
      {piece(folder, 4), "Not a piece file."},
      {piece(folder, 5), "Not a piece file."},
      {piece(folder, 8), "Not a piece file."},
      {piece(folder, 6), "Is a directory (os error 21)"},
      {piece(folder, 7), "No such file or directory (os error 2)"},
      {piece(program.root(), 0), "Not a recording folder."},
      {piece(program.root() / "a" / "b", 0), "Not a recording folder."},
      {piece(program.outside(), 0), "Not a recording folder."},
      {piece(program.root() / "nothing", 0), "No such file or directory (os error 2)"},
      {piece(folder / ".." / folder.filename(), 0), ""},
  };
  for (const auto& [call, error] : cases) EXPECT_EQ(call.error(), error);

  // The file 0000.zvr is still in place, but without the manifest there is no way from a sequence
  // number to a file name, so the request fails.
  fs::remove(folder / "recording.json");
  EXPECT_EQ(piece(folder, 0).error(), "No such file or directory (os error 2)");
}

// ---- seal_recording_key ----

class SealTest : public CommandsTest {
 protected:
  // The order matters: make_recording wraps the recording key with device_key and stores
  // device_id, so both must be set from the identity before it is called. Using the shell's real
  // identity is what allows the command to unwrap that key later.
  void SetUp() override {
    auto identity = quon_desktop_lib::device::identity(program.shell());
    ASSERT_TRUE(identity) << identity.error();
    device_key = quon_seal::SecretKey(std::span<const std::uint8_t, 32>((*identity)->key));
    device_id = (*identity)->id;
    master_private = *quon_seal::new_recording_key();
    master_public = base64_of(quon_seal::x25519_public_key(master_private));
    folder = make_recording(program.root() / "2026-01-01 10-00-00");
  }

  // A sealed recording folder as the recording start leaves it.
  fs::path make_recording(const fs::path& dir) {
    quon_recorder::SealParams seal;
    seal.recording_id = quon_seal::new_recording_id();
    seal.device_id = device_id;
    seal.recording_key = *quon_seal::new_recording_key();
    // The wrapped copy is what the manifest keeps as its local key. It is made with the recording
    // id, so key and id have to come from the same recording.
    seal.wrapped_key = *quon_seal::wrap_local_key(seal.recording_key, device_key, seal.recording_id);
    // Each call overwrites the fixture's recording_key and recording_id, so after a second
    // make_recording they belong to the newer folder and no longer to `folder`.
    recording_key = seal.recording_key;
    recording_id = seal.recording_id;
    fs::create_directories(dir);
    EXPECT_TRUE(Manifest::create(quon_recorder::Source::MicAndSystem, &seal, 5).save(dir));
    return dir;
  }

  Call seal(const fs::path& dir, const std::string& public_key, std::uint32_t key_version = 3) {
    return program.call("seal_recording_key",
                        {{"dir", dir.string()}, {"keyVersion", key_version}, {"publicKey", public_key}});
  }

  // Loads from disk on every call, so a test sees what was stored and not a copy from before the
  // command.
  Manifest manifest() { return *Manifest::load(folder); }

  // Loads, changes and saves the real record, so that just the chosen field is damaged and the
  // rest stays valid. Changes add up over several calls within one test.
  void rewrite(const std::function<void(Manifest&)>& change) {
    Manifest record = manifest();
    change(record);
    ASSERT_TRUE(record.save(folder));
  }

  quon_seal::SecretKey device_key;
  quon_seal::Id device_id{};
  quon_seal::SecretKey master_private;
  std::string master_public;
  quon_seal::SecretKey recording_key;
  quon_seal::Id recording_id{};
  fs::path folder;
};

TEST_F(SealTest, SealsTheKeyToTheMasterKeyAndStoresIt) {
  // 4294967295 is the highest u32. It must come back unchanged in the answer and in the manifest,
  // without turning negative or losing digits.
  const Call call = seal(folder, master_public, 4294967295u);
  ASSERT_NE(call.json(), nullptr) << call.error();
  const Json& answer = *call.json();
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer.begin().key(), "keyVersion");
  EXPECT_EQ(answer["keyVersion"], 4294967295u);
  const std::string sealed = answer["sealed"].get<std::string>();
  // 108 characters are 27 base64 groups of four, so a sealed key decodes to at most 81 bytes.
  EXPECT_EQ(sealed.size(), 108u);

  const auto bytes = quon_base::base64::decode(sealed);
  ASSERT_TRUE(bytes);
  // Opening with the master private key and the recording id, and getting recording_key back,
  // proves the whole path: the command unwrapped the local key with the device key and sealed that
  // same key to the master key.
  const auto opened = quon_seal::open_sealed_key(*bytes, master_private, recording_id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, recording_key);

  EXPECT_EQ(manifest().sealed_key, (quon_recorder::SealedKey{4294967295u, sealed}));
}

// Sealing the same key to the same master key gives a different text each time. The second call
// uses version 0 after version 1, which shows that a lower version still replaces a higher one.
TEST_F(SealTest, TwoSealsDifferAndTheSecondReplacesTheFirst) {
  const std::string first = seal(folder, master_public, 1).json()->at("sealed").get<std::string>();
  const Call second = seal(folder, master_public, 0);
  ASSERT_NE(second.json(), nullptr) << second.error();
  EXPECT_NE(second.json()->at("sealed").get<std::string>(), first);
  EXPECT_EQ(manifest().sealed_key,
            (quon_recorder::SealedKey{0, second.json()->at("sealed").get<std::string>()}));
}

TEST_F(SealTest, AnyDepthBelowTheRootPassesTheFolderRule) {
  // Sealing accepts folders at any depth, unlike upload_piece, which refuses a recording two
  // levels down.
  const fs::path deep = make_recording(program.root() / "one" / "two");
  EXPECT_EQ(seal(deep, master_public).error(), "");
  // The root itself passes the folder rule and fails only because it holds no recording.json; the
  // data folder around it and the outside folder are refused by the rule.
  EXPECT_EQ(seal(program.root(), master_public).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(seal(program.outside(), master_public).error(), "Not a recording folder.");
  EXPECT_EQ(seal(program.data(), master_public).error(), "Not a recording folder.");
  EXPECT_EQ(seal(program.root() / "nothing", master_public).error(),
            "No such file or directory (os error 2)");
}

TEST_F(SealTest, FailuresLeaveTheFileUntouched) {
  // 31 and 33 bytes lie just either side of the required 32. The 32-byte zero key passes the
  // length check and is refused later, with a different error.
  const std::vector<std::uint8_t> short_key(31, 7), long_key(33, 7), zero_key(32, 0);
  // The file is read anew before each call, since the rewrites below change it between checks. The
  // .partial file must be absent as well, so a failed seal leaves no half-written record behind.
  const auto check = [&](const std::string& public_key, const std::string& error) {
    const std::string before = read_file(folder / "recording.json");
    EXPECT_EQ(seal(folder, public_key).error(), error);
    EXPECT_EQ(read_file(folder / "recording.json"), before);
    EXPECT_FALSE(fs::exists(folder / "recording.json.partial"));
  };
  const std::string must_be_32 = "The master public key must be 32 bytes, base64.";
  check(base64_of(short_key), must_be_32);
  check(base64_of(long_key), must_be_32);
  check("not base64!", must_be_32);
  check("", must_be_32);
  check(base64_of(zero_key), "the master public key is not usable");

  // 59 bytes is one short of the minimum and is reported as cut short; 60 bytes is long enough to
  // be tried and then fails authentication.
  rewrite([](Manifest& m) { m.local_key = quon_base::base64::encode(std::vector<std::uint8_t>(59, 1)); });
  check(master_public, "the piece is cut short");
  rewrite([](Manifest& m) { m.local_key = quon_base::base64::encode(std::vector<std::uint8_t>(60, 1)); });
  check(master_public, "the piece or key failed authentication (wrong key, or changed bytes)");
  // A local key that is not base64 gets the same answer as one that is absent.
  rewrite([](Manifest& m) { m.local_key = "%%%"; });
  check(master_public, "This recording has no local key.");
  rewrite([](Manifest& m) { m.local_key.reset(); });
  check(master_public, "This recording has no local key.");
  // The local key is already gone at this point, yet the error speaks of the recording id: the id
  // is checked before the local key.
  rewrite([](Manifest& m) { m.recording_id = "not an id"; });
  check(master_public, "This recording was not sealed.");
  rewrite([](Manifest& m) { m.recording_id.reset(); });
  check(master_public, "This recording was not sealed.");
  // An unfinished JSON object fails in the parser, whose position ends up in the error, and the
  // broken file is not replaced by a fresh record.
  write_file(folder / "recording.json", "{");
  EXPECT_THAT(seal(folder, master_public).error(), testing::HasSubstr("line 1 column 1"));
  EXPECT_EQ(read_file(folder / "recording.json"), "{");
}

TEST_F(SealTest, KeyIsExaminedBeforeTheManifest) {
  fs::remove(folder / "recording.json");
  // Both things are wrong here, the key length and the missing manifest, and the key error wins.
  // With a good key the same call gets as far as loading and reports the missing file.
  EXPECT_EQ(seal(folder, base64_of(std::vector<std::uint8_t>(31, 7))).error(),
            "The master public key must be 32 bytes, base64.");
  EXPECT_EQ(seal(folder, master_public).error(), "No such file or directory (os error 2)");
}

// ---- recording status, pause, stop ----

class RecordingCommandsTest : public SealTest {
 protected:
  // Uses EXPECT because GoogleTest's ASSERT macros return without a value and so cannot stand in a
  // function that returns Json. After a failed start the caller gets a null value, and its own
  // checks fail on that.
  Json start() {
    const Call call = program.call("start_recording", {{"source", "mic"}});
    EXPECT_NE(call.json(), nullptr) << call.error();
    return call.json() ? *call.json() : Json();
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& event : program.shell().events()) names.push_back(event.name);
    return names;
  }
  // Feeds a little more than one 30-second piece of tone through the fake capture.
  void feed_piece() {
    // Sends 320 chunks of 4,800 frames. At 48,000 frames a second that is 32 seconds: 300 chunks
    // fill the first piece and 20 chunks, two seconds, remain in the open one.
    for (std::uint64_t offset = 0; offset < 32 * 48'000; offset += 4'800) {
      ASSERT_TRUE(program.capture().send(recording_fakes::chunk(4'800, offset, 0.3f, 0.0f)));
    }
  }
};

TEST_F(RecordingCommandsTest, StatusIsNullWithoutARecording) {
  EXPECT_EQ(*program.call("recording_status").json(), Json(nullptr));
}

TEST_F(RecordingCommandsTest, StatusDoesNotWaitForTheSlot) {
  // The test thread holds the slot and makes the call itself, so a status command that waited for
  // the lock would never return.
  auto held = program.recordings().active_lock.try_lock();
  ASSERT_TRUE(held.owns_lock());
  EXPECT_EQ(*program.call("recording_status").json(), Json(nullptr));
}

TEST_F(RecordingCommandsTest, PauseAndStopWithoutARecording) {
  EXPECT_EQ(program.call("pause_recording", {{"paused", true}}).error(), "Not recording.");
  EXPECT_EQ(program.call("stop_recording").error(), "Not recording.");
  // Refused commands must not announce anything to the page.
  EXPECT_TRUE(program.shell().events().empty());
}

TEST_F(RecordingCommandsTest, StartPauseStatusStop) {
  const Json started = start();
  EXPECT_EQ(started["paused"], false);
  EXPECT_EQ(started["origin"]["kind"], "manual");
  // Status gives exactly the value the start answered, so a page that loads later can pick up the
  // same state.
  EXPECT_EQ(*program.call("recording_status").json(), started);
  EXPECT_EQ(program.call("start_recording", {{"source", "mic"}}).error(), "Already recording.");

  // Pausing a paused recording is accepted and gives the same answer again instead of an error.
  for (int i = 0; i < 2; ++i) {
    const Call paused = program.call("pause_recording", {{"paused", true}});
    ASSERT_NE(paused.json(), nullptr) << paused.error();
    // Starting from the first answer and changing one field shows that pausing alters nothing else
    // in the status.
    Json expected = started;
    expected["paused"] = true;
    EXPECT_EQ(*paused.json(), expected);
  }
  EXPECT_EQ((*program.call("recording_status").json())["paused"], true);
  EXPECT_EQ((*program.call("pause_recording", {{"paused", false}}).json())["paused"], false);
  // Every accepted pause call sends an event, even when the state does not change, so two pauses
  // and one resume give true, true, false.
  std::vector<std::string> payloads;
  for (const auto& event : program.shell().events()) {
    if (event.name == "recorder:paused") payloads.push_back(event.payload.dump());
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"true", "true", "false"}));

  const Call stopped = program.call("stop_recording");
  ASSERT_NE(stopped.json(), nullptr) << stopped.error();
  EXPECT_EQ((*stopped.json())["dir"], started["dir"]);
  EXPECT_EQ(*program.call("recording_status").json(), Json(nullptr));
}

// The running recording's piece writer owns its manifest: the sealed key goes to the writer, and survives
// the next piece and the stop.
TEST_F(RecordingCommandsTest, SealingTheRunningRecordingSurvivesPiecesAndStop) {
  // Uses the folder of the running recording, not the finished one that the fixture made in
  // `folder`.
  const fs::path dir = start()["dir"].get<std::string>();
  const Call sealed = seal(dir, master_public, 7);
  ASSERT_NE(sealed.json(), nullptr) << sealed.error();
  const quon_recorder::SealedKey key{7, sealed.json()->at("sealed").get<std::string>()};
  EXPECT_EQ(Manifest::load(dir)->sealed_key, key);

  feed_piece();
  // The piece is saved some time after the audio is sent, so the manifest is polled, for 6000
  // waits of 10 ms or about a minute at most. The assertion after the loop tells success from
  // running out of time.
  for (int wait = 0; wait < 6000 && Manifest::load(dir)->pieces.empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Manifest::load(dir)->pieces.size(), 1u);
  EXPECT_EQ(Manifest::load(dir)->sealed_key, key);

  // Stopping saves the manifest once more with the finish time. A writer that did not know of the
  // key would overwrite it here.
  ASSERT_NE(program.call("stop_recording").json(), nullptr);
  const auto after = Manifest::load(dir);
  EXPECT_TRUE(after->finished_at_ms);
  EXPECT_EQ(after->sealed_key, key);
}

// A recorder that ends by itself drains its writer while a seal waits for the slot: the seal then changes
// only the key in the record that writer saved last, keeping its later pieces and its finish.
TEST_F(RecordingCommandsTest, SealWaitingWhileTheWriterDrainsKeepsWhatItSaved) {
  const fs::path dir = start()["dir"].get<std::string>();
  feed_piece();  // one closed piece and two seconds of the next
  for (int wait = 0; wait < 6000 && Manifest::load(dir)->pieces.empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Manifest::load(dir)->pieces.size(), 1u);

  auto& recordings = program.recordings();
  auto held = recordings.active_lock.try_lock();
  ASSERT_TRUE(held.owns_lock());
  // The seal needs its own thread, because it blocks on the slot this thread holds until
  // held.unlock().
  auto sealing = std::async(std::launch::async, [&] { return seal(dir, master_public, 7); });
  // The seal reads the record and then waits for the slot: the fault this guards against shows only then.
  ASSERT_TRUE(quon_test::eventually([&] { return recordings.active_lock.waiters() == 1; }));
  // Ends the recorder from the capture side instead of by a stop command, so the writer saves the
  // rest of the audio and the finish time while the seal is still waiting.
  program.capture().end();
  for (int wait = 0; wait < 6000 && !recordings.active->finished(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(recordings.active->finished());
  // Released only after the recorder has finished, so the record the seal read before waiting is
  // out of date by the time it goes on.
  held.unlock();

  const Call sealed = sealing.get();
  ASSERT_NE(sealed.json(), nullptr) << sealed.error();
  const auto after = Manifest::load(dir);
  ASSERT_TRUE(after);
  // One full 30-second piece and the two-second rest. Writing back the record read before the wait
  // would leave a single piece and no finish time.
  EXPECT_EQ(after->pieces.size(), 2u);
  EXPECT_TRUE(after->finished_at_ms);
  EXPECT_EQ(after->sealed_key, (quon_recorder::SealedKey{7, sealed.json()->at("sealed").get<std::string>()}));
}

// A seal that waits for the slot (held by a start while the microphone opens, or by a stop while the writer
// drains) leaves the main thread free: work posted to it keeps running.
TEST_F(RecordingCommandsTest, SealWaitingForTheSlotLeavesTheMainThreadFree) {
  const fs::path dir = start()["dir"].get<std::string>();
  auto held = program.recordings().active_lock.try_lock();
  ASSERT_TRUE(held.owns_lock());

  std::promise<void> served;
  std::future<ipc::Answer> answer;
  // The shell's main thread: hands the seal to the dispatcher, then serves what is posted to it.
  std::thread main_thread([&] {
    // begin_call hands back a future instead of waiting for the answer. If the seal blocked this
    // thread, the two lines after it would not run and `served` would stay unset.
    answer = program.begin_call("seal_recording_key",
                                {{"dir", dir.string()}, {"keyVersion", 2}, {"publicKey", master_public}});
    program.shell().post_to_main([&] { served.set_value(); });
    program.shell().run_posted();
  });
  // The result is kept and checked only after the unlock and the join: returning early would
  // destroy a joinable std::thread, which terminates the process.
  const bool main_free = served.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  held.unlock();
  main_thread.join();
  EXPECT_TRUE(main_free);

  // With the slot free the seal can finish. The join above also makes it proper to read `answer`,
  // which the other thread assigned.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Call sealed{true, answer.get()};
  ASSERT_NE(sealed.json(), nullptr) << sealed.error();
  EXPECT_EQ(Manifest::load(dir)->sealed_key,
            (quon_recorder::SealedKey{2, sealed.json()->at("sealed").get<std::string>()}));
}

}  // namespace
