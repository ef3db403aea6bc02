// The upload lists look at their folders on several threads: listings that run at once on one memory,
// while the pages' state writes replace files under them, each answer a whole JSON array and the last
// one what a fresh listing answers.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quon_base/json.h"
#include "quon_desktop_lib/upload.h"
#include "quon_platform/fake/shell.h"
#include "quon_recorder/manifest.h"
#include "quon_test/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace upload = quon_desktop_lib::upload;
using quon_platform::Json;

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

TEST(UploadListingRaceTest, ListingsAtOnceWhileStatesChangeStayWholeAndEndAsAFreshOne) {
  const quon_test::TempFolder temp("upload-race");
  const fs::path root = temp / "data" / "recordings";
  constexpr int kFolders = 600;
  for (int i = 0; i < kFolders; ++i) {
    const fs::path folder = root / ("r" + std::to_string(i));
    fs::create_directories(folder);
    // The last argument takes just 13 values, 1,000 to 1,012, so many of the 600 manifests share
    // one, while the index added to the id keeps every recording distinct.
    auto manifest = quon_recorder::Manifest::create(quon_recorder::Source::Mic, nullptr, 1'000 + (i % 13));
    manifest.recording_id = "0190a000-0000-7000-8000-" + std::to_string(100'000'000'000 + i);
    manifest.device_id = "0190a000-0000-7000-8000-0000000000dd";
    manifest.pieces.push_back(quon_recorder::ManifestPiece{0, "piece-1-0.qpc", 0, 30'000, 1'000});
    write_text(folder / "recording.json", quon_base::json::write_pretty(manifest));
    write_text(folder / "piece-1-0.qpc", std::string(1'000, 'p'));
  }
  const quon_platform::FakeShell shell(temp / "data");
  upload::ListingMemory memory;

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int round = 0; writing.load(); ++round) {
      const fs::path folder = root / ("r" + std::to_string(round % kFolders));
      // 600 is even, so a folder gets the same kind of state on every lap: r0, r2 and so on become
      // uploaded, the odd ones record a sent piece.
      const Json state = round % 2 == 0 ? Json{{"outcome", "uploaded"}} : Json{{"sent", {"1/0"}}};
      ASSERT_TRUE(upload::write_state(folder, state).has_value());
    }
  });
  std::vector<std::thread> listers;
  std::atomic<int> whole{0};
  for (int t = 0; t < 4; ++t) {
    listers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Even threads list what waits and odd ones what is kept, so both kinds of listing use the
        // one memory at once.
        const auto listed =
            t % 2 == 0 ? upload::list_waiting(root, std::nullopt, memory) : upload::list_kept(shell, memory);
        ASSERT_TRUE(listed.has_value());
        // Text that does not parse turns into a null value, which is no array and so is not
        // counted.
        if (quon_base::json::parse_as<Json>(*listed).value_or(Json()).is_array()) whole.fetch_add(1);
      }
    });
  }
  for (std::thread& lister : listers) lister.join();
  // The writer must have stopped before the comparisons below, or a state could change between the
  // two listings of a pair.
  writing = false;
  writer.join();
  // Four threads with ten listings each; a failed assertion ends only its own thread, which also
  // leaves the count short.
  EXPECT_EQ(whole.load(), 40);

  // Each kind gets an empty memory of its own, so nothing remembered from the other listing can
  // reach the expected answer.
  upload::ListingMemory fresh_waiting;
  upload::ListingMemory fresh_kept;
  EXPECT_EQ(*upload::list_waiting(root, std::nullopt, memory),
            *upload::list_waiting(root, std::nullopt, fresh_waiting));
  EXPECT_EQ(*upload::list_kept(shell, memory), *upload::list_kept(shell, fresh_kept));
}

}  // namespace
