// The upload bookkeeping through the dispatcher over the fake shell: what waits, what is settled, the
// upload state on disk, the folder rule and the deletion of a settled recording; and the location and
// permission queries of the side services.
#include "quon_desktop_lib/upload.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "quon_desktop_lib/permissions.h"
#include "quon_recorder/manifest.h"
#include "quon_test/temp_folder.h"

namespace {

using namespace commands_test;
using quon_recorder::Manifest;
using quon_recorder::ManifestPiece;

// The names of a folder's entries in the order the system lists them.
std::vector<std::string> listing_order(const fs::path& folder) {
  // readdir gives the names in the file system's own order, neither sorted nor by creation, so a
  // test that expects this order has to read it back from the folder instead of writing it down.
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // readdir also returns the folder itself and its parent, which the upload lists never name.
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// The defaults describe a recording that is ready to be sent: both ids present and one piece. A
// test changes just the field whose effect it checks; resetting an id leaves the manifest without
// it.
struct Recording {
  std::optional<std::string> recording_id = "0190a000-0000-7000-8000-00000000000a";
  std::optional<std::string> device_id = "0190a000-0000-7000-8000-0000000000dd";
  std::uint64_t started_at_ms = 1'000;
  int pieces = 1;
};

// Each test gets its own Program and drives the module by command name, as the pages do. Folders
// come from add(), while settle() plants upload.json directly and so bypasses the checks of
// upload_mark; that is how broken states and outcomes on a running recording get onto the disk.
class UploadTest : public testing::Test {
 protected:
  // A recording folder directly in the root with its manifest (pieces of 30 s, each with a file).
  fs::path add(const std::string& name, const Recording& recording = {}) {
    const fs::path folder = program.root() / name;
    fs::create_directories(folder);
    Manifest manifest = Manifest::create(quon_recorder::Source::Mic, nullptr, recording.started_at_ms);
    manifest.recording_id = recording.recording_id;
    manifest.device_id = recording.device_id;
    manifest.run = 2;
    for (int seq = 0; seq < recording.pieces; ++seq) {
      const std::string file = "piece-" + std::to_string(seq) + ".qpc";
      write_file(folder / file, std::string(100, 'p'));
      // Pieces lie end to end: piece 2 starts at 60,000 ms and lasts 30,000, so a recording of
      // three pieces ends at 90,000 ms, the durationMs a listing is expected to report. The 100 is
      // the size of the file written just above.
      manifest.pieces.push_back(ManifestPiece{static_cast<std::uint16_t>(seq), file,
                                              static_cast<std::uint64_t>(seq) * 30'000, 30'000, 100});
    }
    EXPECT_TRUE(manifest.save(folder).has_value());
    return folder;
  }
  // The text is written as it stands, valid JSON or not.
  void settle(const fs::path& folder, std::string_view outcome = R"({"outcome":"uploaded","sent":[]})") {
    write_file(folder / "upload.json", outcome);
  }

  // A failed call is recorded with its error text and answered with a null value, so the test goes
  // on to its own comparison instead of following a null pointer.
  Json waiting() {
    const Call call = program.call("upload_waiting");
    EXPECT_NE(call.json(), nullptr) << call.error();
    return call.json() ? *call.json() : Json();
  }
  Json kept() {
    const Call call = program.call("upload_kept");
    EXPECT_NE(call.json(), nullptr) << call.error();
    return call.json() ? *call.json() : Json();
  }
  // Keeps the order of the list, so comparing the result checks the sorting as well as which
  // folders are present.
  static std::vector<std::string> dirs(const Json& list) {
    std::vector<std::string> out;
    for (const Json& entry : list) out.push_back(entry["dir"].get<std::string>());
    return out;
  }
  std::string text(const fs::path& folder) const { return folder.string(); }

  // These two return the whole Call because most tests look at its error text; an empty text means
  // that the command succeeded.
  Call forget(const std::string& dir) { return program.call("upload_forget", {{"dir", dir}}); }
  Call mark(const std::string& dir, Json state) {
    return program.call("upload_mark", {{"dir", dir}, {"state", std::move(state)}});
  }

  Program program;
};

// ---- lists ----

TEST_F(UploadTest, BeforeTheFirstRecordingBothListsAreEmpty) {
  // The root folder does not exist until something is recorded. Both lists take that as nothing to
  // show, while a command that names a folder in it reports the system's error.
  ASSERT_FALSE(fs::exists(program.root()));
  EXPECT_EQ(waiting(), Json::array());
  EXPECT_EQ(kept(), Json::array());
  EXPECT_EQ(forget(text(program.root() / "2026-01-01_10-00-00")).error(),
            "No such file or directory (os error 2)");
}

TEST_F(UploadTest, AStringOutcomeSettlesAndAnythingElseWaits) {
  struct Case {
    std::string file;  // upload.json; empty: none
    bool settled;
    std::string state;  // what the answers carry
  };
  // Only an object whose "outcome" is a string settles a recording, and the empty string is
  // enough. An array that merely contains the word does not. Text that cannot be parsed, or has
  // something after the value, leaves the recording waiting with a null state; so do the 200
  // nested arrays, which are well-formed but too deep to be accepted.
  const std::vector<Case> cases = {
      {"", false, "null"},
      {R"({"outcome":""})", true, R"({"outcome":""})"},
      {R"({"outcome":"gone","sent":["1/0"]})", true, R"({"outcome":"gone","sent":["1/0"]})"},
      {R"({"outcome":null})", false, R"({"outcome":null})"},
      {R"({"outcome":0})", false, R"({"outcome":0})"},
      {R"({"outcome":1})", false, R"({"outcome":1})"},
      {R"({"outcome":false})", false, R"({"outcome":false})"},
      {R"({"outcome":{}})", false, R"({"outcome":{}})"},
      {R"({"outcome":[]})", false, R"({"outcome":[]})"},
      {R"({"sent":["1/0"],"atMs":5})", false, R"({"sent":["1/0"],"atMs":5})"},
      {R"(["outcome","x"])", false, R"(["outcome","x"])"},
      {"not json", false, "null"},
      {R"({"outcome":"x"} trailing)", false, "null"},
      {std::string(200, '[') + std::string(200, ']'), false, "null"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Recording recording;
    // The lists are sorted by start time, so giving case i the start 1,000 + i makes each list
    // follow the order of the table, whatever order the folders are read in.
    recording.started_at_ms = 1'000 + i;
    const fs::path folder = add("r" + std::to_string(i), recording);
    if (!cases[i].file.empty()) settle(folder, cases[i].file);
  }
  const Json waiting_list = waiting();
  const Json kept_list = kept();
  std::size_t w = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    const std::string dir = text(program.root() / ("r" + std::to_string(i)));
    const Json& list = cases[i].settled ? kept_list : waiting_list;
    // One cursor per list: case 0 is waiting[0], cases 1 and 2 are kept[0] and kept[1], and case 3
    // is waiting[1]. The reference lets the increment below move the cursor that was used.
    std::size_t& at = cases[i].settled ? k : w;
    ASSERT_LT(at, list.size());
    EXPECT_EQ(list[at]["dir"], dir);
    // The text is compared, not just the value, so the order of the keys counts too: "sent" has to
    // stay before "atMs", as in the file.
    EXPECT_EQ(list[at]["state"].dump(), cases[i].state);
    ++at;
  }
  // Both cursors must end at the end of their list, here 12 waiting and 2 kept. An entry left over
  // would mean that a recording was listed twice or in the wrong list.
  EXPECT_EQ(w, waiting_list.size());
  EXPECT_EQ(k, kept_list.size());
}

TEST_F(UploadTest, EntriesThatAreNoUsableRecordingArePassedOver) {
  // Neither the root nor these folders exist yet, so write_file has to create the parents of what
  // it writes.
  write_file(program.root() / "stray.txt", "x");
  settle(program.root() / "no-manifest");
  Recording no_id;
  no_id.recording_id.reset();
  settle(add("no-id", no_id));
  // Without a recording id a folder is in neither list, so it is tried both settled and unsettled.
  add("no-id-waiting", no_id);
  Recording no_device;
  no_device.device_id.reset();
  // The same missing device id is tried twice: the settled folder is still kept, the unsettled one
  // does not wait.
  const fs::path settled_without_device = add("no-device-settled", no_device);
  settle(settled_without_device);
  add("no-device", no_device);
  Recording no_piece;
  no_piece.pieces = 0;
  add("no-piece", no_piece);
  write_file(program.root() / "broken" / "recording.json", "{");
  // The one usable recording shows that the listing carries on past the bad entries instead of
  // stopping or failing at one of them.
  const fs::path good = add("good");

  EXPECT_EQ(dirs(waiting()), std::vector<std::string>{text(good)});
  // Settled folders need no device id and no piece.
  EXPECT_EQ(dirs(kept()), std::vector<std::string>{text(settled_without_device)});
}

TEST_F(UploadTest, EntriesFollowTheManifestAndEqualStartsKeepTheListingOrder) {
  Recording early;
  early.started_at_ms = 500;
  early.pieces = 3;
  // These eight folders all start at 1,000 ms, and the names are created out of alphabetical
  // order, so a listing that breaks ties by name can be told from one that keeps the folder's
  // order.
  for (const char* name : {"b", "d", "a", "c"}) settle(add(std::string("kept-") + name));
  for (const char* name : {"b", "d", "a", "c"}) add(std::string("wait-") + name);
  // Added after the others but started at 500 ms, so these two have to move to the front of their
  // lists.
  add("early", early);
  settle(add("kept-early", early));

  std::vector<std::string> expected_waiting = {text(program.root() / "early")};
  std::vector<std::string> expected_kept = {text(program.root() / "kept-early")};
  // The expected order of equal starts is taken from the folder itself, which holds only if the
  // sort by start time is stable. "kept-early" also begins with "kept-" and is skipped because it
  // already stands first.
  for (const std::string& name : listing_order(program.root())) {
    if (name.starts_with("wait-")) expected_waiting.push_back(text(program.root() / name));
    if (name.starts_with("kept-") && name != "kept-early")
      expected_kept.push_back(text(program.root() / name));
  }
  const Json waiting_list = waiting();
  EXPECT_EQ(dirs(waiting_list), expected_waiting);
  EXPECT_EQ(dirs(kept()), expected_kept);

  const Json expected = Json::parse(R"({"dir":"","recordingId":"0190a000-0000-7000-8000-00000000000a",
      "deviceId":"0190a000-0000-7000-8000-0000000000dd","run":2,"source":"mic",
      "mime":"audio/ogg;codecs=opus","startedAtMs":500,"durationMs":90000,"pieces":3,"state":null})");
  // The path differs from run to run, so it is blanked in a copy; the rest is compared as text,
  // which fixes the order of the fields as well as their values.
  Json first = waiting_list[0];
  first["dir"] = "";
  EXPECT_EQ(first.dump(), expected.dump());
}

TEST_F(UploadTest, BytesCountOnlyTheFilesDirectlyInTheFolder) {
  Recording recording;
  recording.pieces = 2;
  const fs::path folder = add("rec", recording);
  settle(folder, R"({"outcome":"closed"})");
  write_file(folder / "notes.txt", std::string(7, 'n'));
  write_file(folder / "sub" / "inner.bin", std::string(5000, 'i'));
  write_file(program.outside() / "large.bin", std::string(100'000, 'l'));
  fs::create_symlink(program.outside() / "large.bin", folder / "link-to-large");
  fs::create_directory_symlink(program.outside(), folder / "link-to-folder");

  // Apart from the manifest, whose size is read from the disk, this makes 227 bytes. The 5,000
  // bytes in the subfolder, the 100,000 behind the link and the links themselves must not be
  // added.
  const std::uint64_t expected =
      fs::file_size(folder / "recording.json") + 20 + 200 + 7;  // upload.json, two pieces, notes
  const Json list = kept();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["bytes"], expected);
  EXPECT_EQ(list[0]["state"], Json::parse(R"({"outcome":"closed"})"));
  EXPECT_EQ(list[0]["startedAtMs"], 1'000);
  EXPECT_EQ(list[0]["recordingId"], "0190a000-0000-7000-8000-00000000000a");
}

// A link in the root counts as the folder it leads to while that folder is one of the root's; a link that
// leads out of the root is left out unread, as every other command refuses it.
TEST_F(UploadTest, ALinkInTheRootCountsAsAFolderOnlyWhileItLeadsToOneOfTheRoots) {
  Recording recording;
  const fs::path elsewhere = program.outside() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path real = add("real", recording);
  // The recording is made complete in the root and then moved out, so where the link leads is the
  // only reason left to refuse it.
  fs::rename(real, elsewhere / "real");
  fs::create_directory_symlink(elsewhere / "real", program.root() / "linked");
  EXPECT_EQ(forget(text(program.root() / "linked")).error(), "Not a recording folder.");
  EXPECT_EQ(waiting(), Json::array());
  const fs::path inside = add("inside", recording);
  fs::create_directory_symlink(inside, program.root() / "alias");
  std::vector<std::string> listed = dirs(waiting());
  // Both names lead to one folder and so share a start time, which leaves their order to the file
  // system. Sorting makes the comparison independent of it.
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{text(program.root() / "alias"), text(inside)}));
}

// ---- the folder rule ----

TEST_F(UploadTest, OnlyAFolderDirectlyInTheRootPasses) {
  const fs::path folder = add("rec");
  settle(folder);
  fs::create_directories(folder / "deeper");
  fs::create_directories(program.outside() / "outside");
  fs::create_directory_symlink(program.outside() / "outside", program.root() / "link-out");
  // The root itself, a folder one level too deep, folders elsewhere and a link that leads out are
  // all refused with the same message, by both commands.
  for (const fs::path& refused : {program.root(), folder / "deeper", program.outside() / "outside",
                                  program.root() / "link-out", program.outside()}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(mark(text(refused), Json::object()).error(), "Not a recording folder.");
    EXPECT_EQ(forget(text(refused)).error(), "Not a recording folder.");
  }
  // The refused upload_mark on the link must not have written a state into the folder behind it.
  EXPECT_FALSE(fs::exists(program.outside() / "outside" / "upload.json"));
  const std::string missing = text(program.root() / "nothing");
  EXPECT_EQ(mark(missing, Json::object()).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(forget(missing).error(), "No such file or directory (os error 2)");
  // The rule applies to the folder a path leads to, not to its spelling: "rec/deeper/.." and
  // "recordings/../recordings/rec" both end at rec, directly in the root.
  for (const std::string& accepted : {text(folder / "deeper" / ".."), text(folder) + "/",
                                      text(program.root() / ".." / "recordings" / "rec")}) {
    SCOPED_TRACE(accepted);
    const Call marked = mark(accepted, Json{{"outcome", "uploaded"}});
    EXPECT_EQ(marked.error(), "");
    EXPECT_EQ(read_file(folder / "upload.json"), "{\n  \"outcome\": \"uploaded\"\n}");
  }
  // The path given runs through "deeper", which is deleted along with the rest, so the deletion
  // cannot depend on that spelling staying valid while it works.
  EXPECT_EQ(forget(text(folder / "deeper" / "..")).error(), "");
  EXPECT_FALSE(fs::exists(folder));
}

// ---- upload_mark ----

TEST_F(UploadTest, MarkWritesTheObjectSortedAndIndented) {
  const fs::path folder = add("rec");
  // The keys come unsorted at each level. They are written in byte order: "Upper" before the
  // lower-case keys, "a b" before "atMs" because a space sorts before "t", and "é" last because
  // its UTF-8 bytes are above ASCII. 1.0 keeps its fraction, and the null outcome leaves the
  // folder in the waiting list for the check further down.
  const Json state = Json::parse(R"({"zeta":{"b":[1,{"y":2.5,"x":-3}],"a":{}},"sent":["1/0","1/1"],
      "outcome":null,"Upper":true,"atMs":1767261600000,"empty":[],"\u00e9":"caf\u00e9","a b":1.0})");
  ASSERT_EQ(mark(text(folder), state).error(), "");
  EXPECT_EQ(read_file(folder / "upload.json"), R"({
  "Upper": true,
  "a b": 1.0,
  "atMs": 1767261600000,
  "empty": [],
  "outcome": null,
  "sent": [
    "1/0",
    "1/1"
  ],
  "zeta": {
    "a": {},
    "b": [
      1,
      {
        "x": -3,
        "y": 2.5
      }
    ]
  },
  "é": "café"
})");
  // The state is first written under this name and then moved over upload.json, so nothing may
  // remain here after a success.
  EXPECT_FALSE(fs::exists(folder / "upload.json.partial"));
  // What was written is what the lists hand back.
  EXPECT_EQ(waiting()[0]["state"]["zeta"]["b"][1], Json::parse(R"({"x":-3,"y":2.5})"));
  // Each write replaces the whole state.
  ASSERT_EQ(mark(text(folder), Json{{"outcome", "gone"}}).error(), "");
  EXPECT_EQ(read_file(folder / "upload.json"), "{\n  \"outcome\": \"gone\"\n}");
  // The string outcome moves the folder from one list to the other; it is never in both.
  EXPECT_EQ(waiting(), Json::array());
  EXPECT_EQ(kept().size(), 1u);
}

TEST_F(UploadTest, MarkRefusesStatesThatAreNoObject) {
  const fs::path folder = add("rec");
  // Every kind of JSON value that is not an object is turned down, including null, and no file is
  // created.
  for (const Json& state : {Json::array({1}), Json("outcome"), Json(nullptr), Json(3), Json(true)}) {
    EXPECT_EQ(mark(text(folder), state).error(), "The upload state is an object.");
  }
  EXPECT_FALSE(fs::exists(folder / "upload.json"));
  // The folder is looked at before the state.
  EXPECT_EQ(mark(text(program.root()), Json(nullptr)).error(), "Not a recording folder.");
}

TEST_F(UploadTest, AFailedWriteLeavesTheStateUnchanged) {
  const fs::path folder = add("rec");
  settle(folder, R"({"outcome":"uploaded"})");
  // A folder under the temporary name makes opening it for writing fail, before the move that
  // would replace the old state.
  fs::create_directory(folder / "upload.json.partial");
  EXPECT_EQ(mark(text(folder), Json{{"outcome", 1}}).error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(folder / "upload.json"), R"({"outcome":"uploaded"})");

  // A link planted as the temporary file is not written through.
  fs::remove(folder / "upload.json.partial");
  write_file(program.outside() / "target.txt", "keep");
  fs::create_symlink(program.outside() / "target.txt", folder / "upload.json.partial");
  // This is the error for opening a symbolic link when links must not be followed. Following it
  // would have overwritten a file outside the recordings.
  EXPECT_EQ(mark(text(folder), Json{{"outcome", 1}}).error(),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(folder / "upload.json"), R"({"outcome":"uploaded"})");
  EXPECT_EQ(read_file(program.outside() / "target.txt"), "keep");
}

TEST_F(UploadTest, ArgumentsAreReadBeforeAnyWork) {
  const fs::path folder = add("rec");
  // The folder is a valid one, so the missing key is the only thing that can fail here; the check
  // at the end shows that no state was written on the way.
  EXPECT_EQ(program.call("upload_mark", {{"dir", text(folder)}}).error(),
            "invalid args `state` for command `upload_mark`: command upload_mark missing required key state");
  EXPECT_EQ(program.call("upload_mark", {{"dir", 5}, {"state", Json::object()}}).error(),
            "invalid args `dir` for command `upload_mark`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(program.call("upload_forget").error(),
            "invalid args `dir` for command `upload_forget`: command upload_forget missing required key dir");
  // A command called with raw bytes has no keys to read, which is reported as an argument error
  // like the others.
  EXPECT_EQ(
      program.call_raw("upload_forget", ipc::Raw{{1, 2}}).error(),
      "invalid args `dir` for command `upload_forget`: command upload_forget expected a value for key dir "
      "but the IPC call used a bytes payload");
  EXPECT_FALSE(fs::exists(folder / "upload.json"));
}

// ---- upload_forget ----

TEST_F(UploadTest, ForgetDeletesASettledFolderButNothingBehindItsLinks) {
  const fs::path folder = add("rec");
  settle(folder);
  write_file(program.outside() / "keep.txt", "mine");
  fs::create_directories(program.outside() / "keep-folder");
  write_file(program.outside() / "keep-folder" / "inner.txt", "mine too");
  // Both links must be removed as links. A deletion that followed them would empty places outside
  // the recordings, while the real subfolder below has to go with its contents.
  fs::create_symlink(program.outside() / "keep.txt", folder / "link.txt");
  fs::create_directory_symlink(program.outside() / "keep-folder", folder / "link-folder");
  write_file(folder / "sub" / "deep.bin", "x");
  const fs::path other = add("other");

  const Call call = forget(text(folder));
  ASSERT_NE(call.json(), nullptr) << call.error();
  EXPECT_EQ(*call.json(), Json(nullptr));
  // symlink_status does not follow links, so even a dangling link left under this name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(read_file(program.outside() / "keep.txt"), "mine");
  EXPECT_EQ(read_file(program.outside() / "keep-folder" / "inner.txt"), "mine too");
  EXPECT_TRUE(fs::exists(other / "recording.json"));
}

TEST_F(UploadTest, ForgetRefusesWhatStillWaitsAndTheRunningRecording) {
  const fs::path waiting_folder = add("waiting");
  // The file has an outcome, but a number does not settle, so the recording has to stay.
  settle(waiting_folder, R"({"outcome":1})");
  EXPECT_EQ(forget(text(waiting_folder)).error(), "Not settled: it still waits to be sent.");
  const fs::path broken = program.root() / "broken";
  // The state would count as settled, but there is no recording.json beside it. The folder is
  // refused and its file left in place.
  settle(broken);
  EXPECT_EQ(forget(text(broken)).error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(waiting_folder / "recording.json"));
  EXPECT_TRUE(fs::exists(broken / "upload.json"));

  const Call started = program.call("start_recording", {{"source", "mic"}});
  ASSERT_NE(started.json(), nullptr) << started.error();
  const std::string dir = (*started.json())["dir"].get<std::string>();
  // The settled check comes first.
  EXPECT_EQ(forget(dir).error(), "Not settled: it still waits to be sent.");
  // Written directly because upload_mark accepts no outcome while the recording runs. With the
  // settled check passed, only the running recording can be the reason for the refusal.
  settle(dir, R"({"outcome":"closed"})");
  EXPECT_EQ(forget(dir).error(), "Being recorded.");
  EXPECT_TRUE(fs::exists(fs::path(dir) / "recording.json"));
  ASSERT_NE(program.call("stop_recording").json(), nullptr);
  EXPECT_EQ(forget(dir).error(), "");
  EXPECT_FALSE(fs::exists(dir));
}

// The pages record their progress while the recording runs, but cannot settle it: once stopped it waits.
TEST_F(UploadTest, MarkTakesNoOutcomeForTheRunningRecording) {
  const Call started = program.call("start_recording", {{"source", "mic"}});
  ASSERT_NE(started.json(), nullptr) << started.error();
  const fs::path dir = (*started.json())["dir"].get<std::string>();
  // Sends 32 seconds at 48,000 samples a second in 320 chunks of 100 ms, enough for the engine to
  // complete one piece of 30 s.
  for (std::uint64_t offset = 0; offset < 32 * 48'000; offset += 4'800) {
    ASSERT_TRUE(program.capture().send(recording_fakes::chunk(4'800, offset, 0.3f, 0.0f)));
  }
  // The piece reaches the manifest some time after the samples were sent, so the test polls for
  // it, for about a minute at most (6,000 waits of 10 ms).
  for (int wait = 0; wait < 6000 && Manifest::load(dir)->pieces.empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(mark(dir.string(), Json{{"fromMs", 5}}).error(), "");
  // The whole state is refused, not just its outcome: the file still holds what the call before it
  // wrote.
  EXPECT_EQ(mark(dir.string(), Json{{"fromMs", 5}, {"outcome", "uploaded"}}).error(), "Being recorded.");
  EXPECT_EQ(read_file(dir / "upload.json"), "{\n  \"fromMs\": 5\n}");

  ASSERT_NE(program.call("stop_recording").json(), nullptr);
  EXPECT_EQ(dirs(waiting()), std::vector<std::string>{dir.string()});
  EXPECT_EQ(kept(), Json::array());
  // Stopped, it settles as any other.
  ASSERT_EQ(mark(dir.string(), Json{{"outcome", "uploaded"}}).error(), "");
  EXPECT_EQ(dirs(kept()), std::vector<std::string>{dir.string()});
}

// A link in the root that leads out of it is left out of the kept list unread, as every command refuses it.
TEST_F(UploadTest, AKeptListLeavesOutALinkThatLeadsOutOfTheRoot) {
  const fs::path elsewhere = program.outside() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path real = add("real");
  // Settled before it is moved out, so it would belong in the kept list if the link were followed.
  settle(real);
  fs::rename(real, elsewhere / "real");
  fs::create_directory_symlink(elsewhere / "real", program.root() / "linked");
  EXPECT_EQ(forget(text(program.root() / "linked")).error(), "Not a recording folder.");
  EXPECT_EQ(kept(), Json::array());
  // A link that stays inside the root counts as the folder it leads to.
  const fs::path inside = add("inside");
  settle(inside);
  fs::create_directory_symlink(inside, program.root() / "alias");
  // The folder counts once under its own name and once as "alias"; "linked" is still left out.
  EXPECT_EQ(kept().size(), 2u);
}

// The recording engine's folder while it runs, over the fake capture: with a piece it still does not wait.
TEST_F(UploadTest, TheRecordingInProgressDoesNotWait) {
  const Call started = program.call("start_recording", {{"source", "mic"}});
  ASSERT_NE(started.json(), nullptr) << started.error();
  const fs::path dir = (*started.json())["dir"].get<std::string>();
  for (std::uint64_t offset = 0; offset < 32 * 48'000; offset += 4'800) {
    ASSERT_TRUE(program.capture().send(recording_fakes::chunk(4'800, offset, 0.3f, 0.0f)));
  }
  for (int wait = 0; wait < 6000 && Manifest::load(dir)->pieces.empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With a piece and no state, the folder has what a waiting one needs; only the fact that it is
  // still being recorded keeps it out of the list.
  ASSERT_EQ(Manifest::load(dir)->pieces.size(), 1u);
  EXPECT_EQ(waiting(), Json::array());

  ASSERT_NE(program.call("stop_recording").json(), nullptr);
  const Json list = waiting();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["dir"], dir.string());
  // Stopping may add a piece for the sound after the first one, so the count is only bounded from
  // below.
  EXPECT_GE(list[0]["pieces"], 1);
  EXPECT_EQ(list[0]["recordingId"], Manifest::load(dir)->recording_id.value());
}

// No samples are sent, so the manifest has no piece when the recording stops, and there is nothing
// to upload.
TEST_F(UploadTest, AStoppedRecordingWithoutAPieceDoesNotWait) {
  const Call started = program.call("start_recording", {{"source", "mic"}});
  ASSERT_NE(started.json(), nullptr) << started.error();
  ASSERT_NE(program.call("stop_recording").json(), nullptr);
  EXPECT_EQ(waiting(), Json::array());
}

// ---- location and permissions ----

TEST_F(UploadTest, LocationIsUnsupportedWhateverTheArguments) {
  // The command does not look at its arguments: an unknown key, null, an array and, below, raw
  // bytes all get the same answer instead of an argument error.
  for (const Json& args : {Json::object(), Json{{"precise", true}}, Json(nullptr), Json::array({1})}) {
    const Call call = program.call("location_now", args);
    ASSERT_NE(call.json(), nullptr) << call.error();
    EXPECT_EQ(quon_base::json::write_compact(*call.json()), R"({"error":"unsupported"})");
  }
  const Call raw = program.call_raw("location_now", ipc::Raw{{1}});
  ASSERT_NE(raw.json(), nullptr);
  EXPECT_EQ(*raw.json(), Json::parse(R"({"error":"unsupported"})"));
}

TEST_F(UploadTest, PermissionStatusAnswersLikeTheRequest) {
  for (const char* kind : {"microphone", "screen", "notifications"}) {
    const Call status = program.call("permission_status", {{"kind", kind}});
    ASSERT_NE(status.json(), nullptr) << status.error();
    EXPECT_EQ(*status.json(), *program.call("permission_request", {{"kind", kind}}).json());
    EXPECT_EQ(*status.json(), "granted");
  }
  // The fixture's registry is a fake one that the test may fill.
  auto* registry = const_cast<quon_platform::FakeRegistry*>(
      dynamic_cast<const quon_platform::FakeRegistry*>(program.recordings().parts.registry.get()));
  // The cast yields null if the registry is of another type, and the test then stops before using
  // it.
  ASSERT_NE(registry, nullptr);
  registry->set(quon_platform::RegistryRoot::LocalMachine,
                std::string(quon_desktop_lib::permissions::kConsentKey), "Value",
                {quon_platform::RegistryValue::Type::Text, "deny"});
  // The denied consent changes the answer for the microphone alone, and the request reports the
  // same as the status for each kind.
  for (const auto& [kind, answer] : {std::pair{"microphone", "denied"}, std::pair{"screen", "granted"},
                                     std::pair{"notifications", "granted"}}) {
    const Call status = program.call("permission_status", {{"kind", kind}});
    ASSERT_NE(status.json(), nullptr) << status.error();
    EXPECT_EQ(*status.json(), answer) << kind;
    EXPECT_EQ(*status.json(), *program.call("permission_request", {{"kind", kind}}).json());
  }
  EXPECT_EQ(program.call("permission_status", {{"kind", "camera"}}).error(),
            "invalid args `kind` for command `permission_status`: unknown variant `camera`, expected one of "
            "`microphone`, `screen`, `notifications`");
  EXPECT_EQ(
      program.call("permission_status").error(),
      "invalid args `kind` for command `permission_status`: command permission_status missing required key "
      "kind");
}

// ---- the module's own steps ----

TEST(UploadModule, FolderBytesOfAFailedListingIsZero) {
  // The failed listing is handed on as it is: folder_bytes counts it as 0, so a caller needs no
  // check of its own, while the listing itself still carries the system's error code.
  EXPECT_EQ(quon_desktop_lib::upload::folder_bytes(quon_desktop_lib::upload::list_folder("/no/such/folder")),
            0u);
  EXPECT_EQ(quon_desktop_lib::upload::list_folder("/no/such/folder").error().code, ENOENT);
}

TEST(UploadModule, ReadStateTakesOnlyARegularFile) {
  const quon_test::TempFolder temp("state");
  const fs::path folder = temp.path();
  // A folder under the state's name is not read and counts as no state.
  fs::create_directories(folder / "upload.json");
  EXPECT_EQ(quon_desktop_lib::upload::read_state(folder), Json(nullptr));
  fs::remove(folder / "upload.json");
  write_file(folder / "real.json", R"({"outcome":"x"})");
  // The link leads to a regular file with a valid state, so the null answer can only come from its
  // being a link.
  fs::create_symlink(folder / "real.json", folder / "upload.json");
  EXPECT_EQ(quon_desktop_lib::upload::read_state(folder), Json(nullptr));
  // Without this the next write would go through the link into real.json and leave the link in
  // place.
  fs::remove(folder / "upload.json");
  write_file(folder / "upload.json", std::string(quon_desktop_lib::upload::kMaxStateBytes + 1, ' '));
  EXPECT_EQ(quon_desktop_lib::upload::read_state(folder), Json(nullptr));
  // Spaces around the value are accepted, unlike other text after it.
  write_file(folder / "upload.json", R"( {"outcome":"x"} )");
  EXPECT_EQ(quon_desktop_lib::upload::read_state(folder), Json::parse(R"({"outcome":"x"})"));
}

}  // namespace
