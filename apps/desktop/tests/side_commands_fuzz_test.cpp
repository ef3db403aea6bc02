// Random folder texts, upload states, file name headers and bodies at the upload, download and location
// commands: every call is answered once, nothing crashes, and nothing outside the recordings root and the
// Downloads folder changes (the test's whole home folder is compared before and after).

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "quon_recorder/manifest.h"

namespace {

using namespace commands_test;

// The single engine in Random starts from this constant, so a run repeats the same sequence of
// draws. Adding, removing or reordering a draw shifts every later one, and with it the inputs of
// all the calls after it.
constexpr std::uint64_t kSeed = 20261218;
constexpr int kCallsPerCommand = 300;

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares whole path components rather than characters, so /h/root-2 does not count as inside
// /h/root, while the folder itself does. The test is purely lexical: links and ".." are not
// resolved.
bool lies_in(const fs::path& path, const fs::path& folder) {
  const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// Every entry below `home` outside the two folders the commands may change: its kind and content (a
// file's bytes, a link's target), links not followed.
std::map<std::string, std::string> snapshot(const fs::path& home, const fs::path& root,
                                            const fs::path& downloads) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    if (lies_in(path, root) || lies_in(path, downloads)) {
      // Matching the folder itself stops the descent here, so nothing below it is read and not
      // even the folder's own entry is recorded.
      it.disable_recursion_pending();
      continue;
    }
    // symlink_status describes the link and not its target, so a dangling link is recorded too,
    // and a link swapped for a file with equal bytes shows up as a change.
    const auto status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
      entries[path.string()] = "link " + fs::read_symlink(path).string();
    } else if (fs::is_regular_file(status)) {
      entries[path.string()] = "file " + content(path);
    } else {
      entries[path.string()] = "other";
    }
  }
  return entries;
}

class Random {
 public:
  // Uniform over 0 to n - 1 with both ends included, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }

  std::string bytes(int max_length) {
    std::string out;
    // The length is drawn once, in the loop's initializer, and may be 0.
    for (int i = pick(max_length + 1); i > 0; --i) out.push_back(static_cast<char>(pick(256)));
    return out;
  }

  // Mostly visible ASCII with percent escapes, dots and separators; sometimes any byte.
  std::string header() {
    if (pick(8) == 0) return bytes(40);
    // The mix holds cut-off and non-hex escapes as well as escapes that decode to invalid UTF-8.
    // Joining makes new ones: "%2" followed by "a" becomes the escape "%2a".
    static const std::vector<std::string> parts = {
        "%", "%2", "%2E",    "%2F",       "%5C", "%00",      "%FF",    "%C3%A9", "%F0%9F%98%80",
        ".", "..", "/",      " ",         "\t",  "a",        "report", ".pdf",   "%G1",
        "*", "|",  "%E0%80", "%ED%A0%80", "CON", "x.tar.gz", "(2)"};
    std::string out;
    for (int i = pick(12); i > 0; --i)
      out += parts[static_cast<std::size_t>(pick(static_cast<int>(parts.size())))];
    // 300 to 599 extra characters push the name past the 255 bytes that the test accepts for a
    // saved file.
    if (pick(20) == 0) out += std::string(static_cast<std::size_t>(300 + pick(300)), 'n');
    return out;
  }

  Json value(int depth = 0) {
    // Beyond depth 3 only the six scalar cases remain, which ends the recursion: containers nest
    // at most four deep.
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return pick(2) == 0 ? Json(pick(1'000'000)) : Json(-pick(1000));
      case 3:
        return pick(1000) / 7.0;
      case 4:
        return pick(3) == 0 ? Json("") : Json(bytes(8));
      case 5:
        return "uploaded";
      case 6: {
        Json array = Json::array();
        for (int i = pick(5); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        static const std::vector<std::string> keys = {"outcome", "sent", "atMs", "", "\xff", "zz", "a"};
        for (int i = pick(5); i > 0; --i) {
          // A key drawn twice overwrites its earlier value, so the object may hold fewer entries
          // than the loop has turns.
          object[keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))]] = value(depth + 1);
        }
        return object;
      }
    }
  }

  Json state() {
    switch (pick(6)) {
      case 0: {
        Json deep = Json::object();
        // Each turn wraps the previous object, giving 200 levels around an empty one, far deeper
        // than value() can reach.
        for (int i = 0; i < 200; ++i) deep = Json{{"d", deep}};
        return deep;
      }
      case 1:
        return Json{{"outcome", pick(2) == 0 ? Json("gone") : value()}};
      default:
        return value();
    }
  }

 private:
  std::mt19937_64 engine_{kSeed};
};

TEST(SideCommandsFuzz, NothingOutsideTheRootAndDownloadsChanges) {
  Program program;
  Random random;
  const fs::path home = program.outside();
  const fs::path root = program.root();
  const fs::path downloads = program.shell().downloads_folder().value();

  // Recordings in the root, one outside it with a settled state, and links between them.
  std::vector<fs::path> folders;
  for (int i = 0; i < 6; ++i) {
    const fs::path folder = root / ("rec-" + std::to_string(i));
    fs::create_directories(folder);
    quon_recorder::Manifest manifest =
        quon_recorder::Manifest::create(quon_recorder::Source::Mic, nullptr, 100);
    // The loop index becomes the last digit, which keeps the ids distinct. An index above 9 would
    // make the id one character too long.
    manifest.recording_id = "0190a000-0000-7000-8000-00000000000" + std::to_string(i);
    manifest.device_id = "0190a000-0000-7000-8000-0000000000dd";
    manifest.pieces.push_back({0, "p.qpc", 0, 30'000, 4});
    ASSERT_TRUE(manifest.save(folder).has_value());
    put(folder / "p.qpc", "four");
    // Recordings 0, 2 and 4 start with a settled state, while 1, 3 and 5 have none.
    if (i % 2 == 0) put(folder / "upload.json", R"({"outcome":"uploaded"})");
    folders.push_back(folder);
  }
  const fs::path decoy = home / "decoy";
  fs::create_directories(decoy);
  // Folder 0 already has its upload.json, so the copy looks like a settled recording but lies
  // outside the root, where any change to it shows in the snapshot.
  fs::copy(folders[0], decoy / "rec", fs::copy_options::recursive);
  put(home / "victim.txt", "the user's");
  fs::create_directory_symlink(decoy / "rec", root / "link-out");
  fs::create_symlink(home / "victim.txt", folders[2] / "link.txt");
  fs::create_directories(downloads);
  // header() can produce both link names, "report.pdf" from two parts and "a" from one. Writing
  // through the links would alter victim.txt or create missing.txt, and the snapshot catches
  // either.
  fs::create_symlink(home / "victim.txt", downloads / "report.pdf");
  fs::create_symlink(home / "missing.txt", downloads / "a");

  const auto before = snapshot(home, root, downloads);
  // Guards against an empty snapshot, which would make the final comparison pass without proving
  // anything.
  ASSERT_GT(before.size(), 4u);

  auto dir_text = [&]() -> std::string {
    switch (random.pick(10)) {
      case 0:
        return random.bytes(20);
      case 1:
        return root.string();
      case 2:
        return (root / "link-out").string();
      case 3:
        return (decoy / "rec").string();
      case 4:
        // With folder 3 this gives rec-3/../rec-1, which names a recording in the root only once
        // the ".." is resolved.
        return (folders[static_cast<std::size_t>(random.pick(6))] / "..").string() + "/rec-1";
      case 5:
        return root.string() + "/" + random.header();
      case 6:
        return std::string(5000, 'x');
      case 7:
        return home.string();
      default:
        return folders[static_cast<std::size_t>(random.pick(6))].string() + (random.pick(2) == 0 ? "/" : "");
    }
  };
  // A refusal counts as an answer too; only a missing handler or a missing answer fails.
  auto answered = [](const Call& call) { return call.handled && call.answer.has_value(); };

  for (int i = 0; i < kCallsPerCommand; ++i) {
    SCOPED_TRACE(i);
    Json mark_args = Json::object();
    // One call in ten has no "dir". Of the others one in ten carries an arbitrary JSON value, so
    // about 81 in 100 carry a text from dir_text.
    if (random.pick(10) != 0) mark_args["dir"] = random.pick(10) == 0 ? random.value() : Json(dir_text());
    if (random.pick(10) != 0) mark_args["state"] = random.state();
    EXPECT_TRUE(answered(program.call("upload_mark", mark_args)));

    Json forget_args = Json::object();
    if (random.pick(10) != 0) forget_args["dir"] = random.pick(10) == 0 ? random.value() : Json(dir_text());
    EXPECT_TRUE(answered(program.call("upload_forget", forget_args)));

    EXPECT_TRUE(
        answered(program.call("upload_waiting", random.pick(3) == 0 ? random.value() : Json::object())));
    EXPECT_TRUE(answered(program.call("upload_kept", random.pick(3) == 0 ? random.value() : Json::object())));
    EXPECT_TRUE(answered(program.call("location_now", random.value())));
    EXPECT_TRUE(answered(program.call("permission_status", Json{{"kind", random.value()}})));

    // save_download carries a header: through the handler with the request built here.
    std::optional<ipc::Answer> answer;
    // The responder writes into `answer` by reference, so `answer` is declared first and outlives
    // it.
    ipc::Responder responder([&](ipc::Answer given) { answer = std::move(given); });
    ipc::Request request;
    request.command = "save_download";
    if (random.pick(6) == 0) {
      request.body = random.value();
    } else {
      const std::string body = random.bytes(64);
      request.body = ipc::Raw{std::vector<std::uint8_t>(body.begin(), body.end())};
    }
    if (random.pick(10) != 0) {
      request.headers.emplace_back(random.pick(4) == 0 ? "X-FILE-NAME" : "x-file-name", random.header());
    }
    const auto handler = quon_desktop_lib::commands::command_handler(program.shell());
    EXPECT_TRUE(handler(std::move(request), responder));
    EXPECT_TRUE(answer.has_value());
    // Random input may rightly be refused, so the path is checked only when the call succeeded.
    if (answer && *answer) {
      const fs::path saved = std::get<Json>(**answer).get<std::string>();
      EXPECT_EQ(saved.parent_path(), downloads);
      EXPECT_LE(saved.filename().string().size(), 255u);
    }
  }

  EXPECT_EQ(snapshot(home, root, downloads), before);
  EXPECT_EQ(content(home / "victim.txt"), "the user's");
  EXPECT_TRUE(fs::exists(decoy / "rec" / "recording.json"));
  for (const auto& entry : fs::recursive_directory_iterator(downloads)) {
    // Entries are visited recursively, so a file saved into a subfolder would fail here because
    // its parent differs.
    EXPECT_EQ(entry.path().parent_path(), downloads) << entry.path();
  }
}

}  // namespace
