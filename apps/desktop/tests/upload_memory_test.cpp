// The upload bookkeeping's lists off the main thread and remembered between calls: a repeated listing
// answers what a fresh walk would after every kind of change to the folders, and the thread that delivers
// the calls keeps its timer going while the lists, a piece and a state write work on large folders.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "quon_base/json.h"
#include "quon_desktop_lib/upload.h"
#include "quon_recorder/manifest.h"

namespace {

using namespace commands_test;
using quon_recorder::Manifest;
using quon_recorder::ManifestPiece;
namespace upload = quon_desktop_lib::upload;

// Writes a recording folder's manifest (without forcing it to disk: these fixtures are large) and one
// piece file; `pieces` of 30 s each.
void write_recording(const fs::path& folder, int number, int pieces) {
  fs::create_directories(folder);
  Manifest manifest = Manifest::create(quon_recorder::Source::Mic, nullptr, 1'000 + (number % 7));
  manifest.recording_id = "0190a000-0000-7000-8000-" + std::to_string(100'000'000'000 + number);
  manifest.device_id = "0190a000-0000-7000-8000-0000000000dd";
  for (int seq = 0; seq < pieces; ++seq) {
    manifest.pieces.push_back(ManifestPiece{static_cast<std::uint16_t>(seq),
                                            "piece-1-" + std::to_string(seq) + ".qpc",
                                            static_cast<std::uint64_t>(seq) * 30'000, 30'000, 225'000});
  }
  write_file(folder / "recording.json", quon_base::json::write_pretty(manifest));
  write_file(folder / "piece-1-0.qpc", std::string(1'000, 'p'));
}

// ---- a remembered listing answers as a fresh one ----

class ListingMemoryTest : public testing::Test {
 protected:
  ListingMemoryTest() {
    for (int i = 0; i < 4; ++i) write_recording(root() / ("r" + std::to_string(i)), i, 2);
    write_file(root() / "r1" / "upload.json", R"({"outcome":"uploaded"})");
    write_file(root() / "r3" / "upload.json", R"({"outcome":"gone","sent":["1/0"]})");
  }
  fs::path root() const { return folder_.path() / "data" / "recordings"; }

  // The listings' answers as the pages get them: the JSON text.
  std::string waiting(upload::ListingMemory& memory) const {
    auto listed = upload::list_waiting(root(), std::nullopt, memory);
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed : std::string();
  }
  std::string kept(upload::ListingMemory& memory) const {
    auto listed = upload::list_kept(shell_, memory);
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed : std::string();
  }

  // After each kind of change to the folders, a listing that remembers the earlier ones answers the same
  // text as a fresh one, and that text is the JSON array of the entries.
  void expect_every_change_seen();

  quon_test::TempFolder folder_{"listing-memory"};
  quon_platform::FakeShell shell_{folder_.path() / "data"};
};

// Replaces a file by a move, as the writers of manifests and states do.
void replace(const fs::path& file, const std::string& text) {
  write_file(fs::path(file.string() + ".partial"), text);
  fs::rename(fs::path(file.string() + ".partial"), file);
}

void ListingMemoryTest::expect_every_change_seen() {
  struct Change {
    std::string what;
    std::function<void(const fs::path& root)> make;
  };
  const std::vector<Change> changes = {
      {"a state settles by a move",
       [](const fs::path& r) { replace(r / "r0" / "upload.json", R"({"outcome":"closed"})"); }},
      {"a state is rewritten in place, same size",
       [](const fs::path& r) { write_file(r / "r1" / "upload.json", R"({"outcome":"uploadeX"})"); }},
      {"a state is rewritten in place to wait",
       [](const fs::path& r) { write_file(r / "r1" / "upload.json", R"({"outcome":7})"); }},
      {"a state becomes invalid JSON", [](const fs::path& r) { write_file(r / "r3" / "upload.json", "{"); }},
      {"a state is removed", [](const fs::path& r) { fs::remove(r / "r3" / "upload.json"); }},
      {"a state becomes a link to a settled one",
       [](const fs::path& r) { fs::create_symlink(r / "r1" / "upload.json", r / "r3" / "upload.json"); }},
      {"a manifest gains a piece and its file",
       [](const fs::path& r) {
         write_file(r / "r2" / "piece-1-9.qpc", std::string(5'000, 'q'));
         write_recording(r / "r2", 2, 3);
       }},
      {"a settled folder gains a file",
       [](const fs::path& r) { write_file(r / "r1" / "notes.txt", "12345"); }},
      {"a manifest loses its device id",
       [](const fs::path& r) {
         Manifest manifest = *Manifest::load(r / "r0");
         manifest.device_id.reset();
         replace(r / "r0" / "recording.json", quon_base::json::write_pretty(manifest));
       }},
      {"a manifest is broken", [](const fs::path& r) { write_file(r / "r2" / "recording.json", "[1,"); }},
      {"a manifest becomes a link",
       [](const fs::path& r) {
         fs::remove(r / "r1" / "recording.json");
         fs::create_symlink(r / "r0" / "recording.json", r / "r1" / "recording.json");
       }},
      {"a folder is removed", [](const fs::path& r) { fs::remove_all(r / "r0"); }},
      {"a folder is renamed", [](const fs::path& r) { fs::rename(r / "r3", r / "r9"); }},
      {"a folder is added", [](const fs::path& r) { write_recording(r / "r5", 5, 4); }},
      {"a folder is replaced by another under its name",
       [](const fs::path& r) {
         fs::remove_all(r / "r5");
         write_recording(r / "r5", 6, 1);
         write_file(r / "r5" / "upload.json", R"({"outcome":"uploaded"})");
       }},
  };
  upload::ListingMemory remembered;
  waiting(remembered);
  kept(remembered);
  for (const Change& change : changes) {
    change.make(root());
    upload::ListingMemory fresh_waiting;
    upload::ListingMemory fresh_kept;
    const std::string fresh = waiting(fresh_waiting);
    EXPECT_EQ(waiting(remembered), fresh) << change.what;
    EXPECT_EQ(kept(remembered), kept(fresh_kept)) << change.what;
    EXPECT_TRUE(quon_base::json::parse_as<Json>(fresh).value_or(Json()).is_array()) << change.what;
  }
}

TEST_F(ListingMemoryTest, ARepeatedListingSeesEveryChangeAFreshOneSees) {
  expect_every_change_seen();
}

// Enough folders around the changed ones that the listings look at them on several threads.
class ListingAmongManyFoldersTest : public ListingMemoryTest {
 protected:
  ListingAmongManyFoldersTest() {
    for (int i = 0; i < 1'200; ++i) {
      const fs::path folder = root() / ("f" + std::to_string(i));
      write_recording(folder, 100 + i, 1 + i % 3);
      if (i % 3 == 0) write_file(folder / "upload.json", R"({"outcome":"uploaded"})");
    }
  }
};

TEST_F(ListingAmongManyFoldersTest, ARepeatedListingSeesEveryChangeAFreshOneSees) {
  expect_every_change_seen();
}

// The recording in progress is left out by its id alone, which no file of its folder shows: the same
// remembered listing leaves it out while it runs and takes it back once it has stopped.
TEST_F(ListingAmongManyFoldersTest, TheRecordingInProgressLeavesAndComesBackWithNothingChangedOnDisk) {
  const std::optional<std::string> live = Manifest::load(root() / "f7")->recording_id;
  upload::ListingMemory remembered;
  const std::string before = waiting(remembered);
  ASSERT_NE(before.find("/f7\""), std::string::npos);
  const auto during = upload::list_waiting(root(), live, remembered);
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->find("/f7\""), std::string::npos);
  upload::ListingMemory fresh;
  EXPECT_EQ(*during, *upload::list_waiting(root(), live, fresh));
  EXPECT_EQ(waiting(remembered), before);
}

TEST_F(ListingMemoryTest, AMissingRootAndAFileAsTheRootAnswerAsBefore) {
  upload::ListingMemory memory;
  waiting(memory);
  fs::remove_all(root());
  EXPECT_EQ(waiting(memory), "[]");
  EXPECT_EQ(kept(memory), "[]");
  EXPECT_TRUE(memory.waiting.empty());
  EXPECT_TRUE(memory.kept.empty());
  write_file(root(), "not a folder");
  EXPECT_EQ(upload::list_waiting(root(), std::nullopt, memory).error(), "Not a directory (os error 20)");
}

// ---- the main thread keeps running ----

// How long the thread that delivers the calls goes between two firings of a timer due every 10 ms while
// one call runs: the call is handed over as the shell's main thread does, and its answer is turned into
// the reply's text on this thread too, as the shell does.
std::chrono::steady_clock::duration longest_gap(Program& program, const std::string& command,
                                                const Json& args) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(10);
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  auto fire = [&] {
    const Clock::time_point now = Clock::now();
    longest = std::max(longest, now - last);
    last = now;
  };
  std::this_thread::sleep_until(last + period);
  fire();
  auto answer = program.begin_call(command, args);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
  while (answer.wait_until(last + period) != std::future_status::ready && Clock::now() < deadline) fire();
  std::this_thread::sleep_until(last + period);
  const ipc::Answer got = answer.get();
  EXPECT_TRUE(got.has_value()) << command << ": " << got.error().dump();
  if (got && std::holds_alternative<Json>(*got)) (void)quon_base::json::write_compact(std::get<Json>(*got));
  fire();
  return longest;
}

// Gives every file below `root` a new modification time, so that a remembered listing reads it all again.
void touch_all(const fs::path& root, int round) {
  const timespec times[2] = {{1'700'000'000 + round, 0}, {1'700'000'000 + round, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

struct Busy {
  std::string what;
  int folders;
  int pieces;  // per manifest
};

void PrintTo(const Busy& busy, std::ostream* out) {
  *out << busy.what;
}

class MainLoopTest : public testing::TestWithParam<Busy> {};

// Each listing, and the piece and state calls on a folder of the set, runs on a set whose files all
// changed since the last call (so it reads everything, as a first call does). A call that held this thread
// would show its whole length in every run: here hundreds of milliseconds for the lists, 60 to 90 for a
// piece or a state. The bound is three timer periods, and the gap compared is the shortest longest gap of
// five runs, so a scheduler delay on a loaded machine fails the test only if it strikes every run.
TEST_P(MainLoopTest, ATimerKeepsFiringWhileTheUploadCallsRun) {
  const Busy& busy = GetParam();
  Program program;
  for (int i = 0; i < busy.folders; ++i) {
    const fs::path folder = program.root() / ("2026-01-01_10-00-" + std::to_string(i));
    write_recording(folder, i, busy.pieces);
    if (i % 2 == 1) write_file(folder / "upload.json", R"({"outcome":"uploaded","sent":["1/0"]})");
  }
  const std::string first = (program.root() / "2026-01-01_10-00-0").string();
  Json sent = Json::array();
  for (int seq = 0; seq < std::min(busy.pieces, 1'200); ++seq) sent.push_back("1/" + std::to_string(seq));
  const std::vector<std::pair<std::string, Json>> calls = {
      {"upload_waiting", Json::object()},
      {"upload_kept", Json::object()},
      {"upload_piece", {{"dir", first}, {"seq", 0}}},
      {"upload_mark", {{"dir", first}, {"state", {{"sent", sent}, {"atMs", 5}}}}},
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitized build runs every step several times slower (turning a 5,000-folder answer into text takes
  // 50-60 ms there); the calls themselves then take seconds, so a bound five times wider still tells a held
  // thread from a free one.
  constexpr auto kBound = std::chrono::milliseconds(150);
#else
  constexpr auto kBound = std::chrono::milliseconds(30);
#endif
  int round = 0;
  for (const auto& [command, args] : calls) {
    auto shortest = std::chrono::steady_clock::duration::max();
    // Once one run is within the bound the shortest is too, so the runs after it could not change the result.
    for (int run = 0; run < 5 && shortest > kBound; ++run) {
      touch_all(program.root(), ++round);
      shortest = std::min(shortest, longest_gap(program, command, args));
    }
    EXPECT_LE(shortest, kBound) << command << " over " << busy.what << ": "
                                << std::chrono::duration<double, std::milli>(shortest).count() << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, MainLoopTest,
                         testing::Values(Busy{"5,000 folders", 5'000, 120},
                                         Busy{"40 folders with 3.9 MB manifests", 40, 24'000}),
                         [](const testing::TestParamInfo<Busy>& param) {
                           return param.param.folders == 40 ? std::string("FortyLongRecordings")
                                                            : std::string("FiveThousandFolders");
                         });

}  // namespace
