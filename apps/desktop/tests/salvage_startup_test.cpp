// The start-up salvage in the background: the windows come up while it still runs, a recording started
// meanwhile is never touched, and the upload road lists a folder only once the salvage has looked at it.
// The salvage of one folder is held at a gate, as many large folders on a slow disk would hold it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "commands_fixture.h"
#include "quon_desktop_lib/context.h"
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/setup.h"
#include "quon_platform/fake/window.h"
#include "quon_recorder/manifest.h"

namespace {

using namespace commands_test;
using namespace std::chrono_literals;
using quon_recorder::Manifest;
using quon_recorder::ManifestPiece;
namespace recording = quon_desktop_lib::recording;

// A salvage of one folder that waits at a gate until the test opens it, and tells which folders it got.
class HeldSalvage {
 public:
  quon_recorder::salvage::Report operator()(const fs::path& dir) {
    std::unique_lock lock(mutex_);
    seen_.push_back(dir.filename().string());
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return {};
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the salvage has reached the gate with a folder.
  bool reached(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return !seen_.empty(); });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> seen_;
};

// Puts `held` in the salvage's place in `shell`'s recordings.
void hold_salvage(quon_platform::Shell& shell, const std::shared_ptr<HeldSalvage>& held) {
  shell.state<recording::Recordings>().salvage->salvage_folder =
      [held](const fs::path& dir, const quon_seal::SecretKey&, bool) { return (*held)(dir); };
}

// An unfinished recording as a kill leaves it: a listed piece, a key, no `finishedAtMs`.
fs::path add_unfinished(const fs::path& root, const std::string& name) {
  const fs::path folder = root / name;
  fs::create_directories(folder);
  Manifest manifest = Manifest::create(quon_recorder::Source::Mic, nullptr, 1'000);
  manifest.recording_id = "0190a000-0000-7000-8000-00000000000a";
  manifest.device_id = "0190a000-0000-7000-8000-0000000000dd";
  manifest.local_key = "a-wrapped-key";
  write_file(folder / "0000.zvr", std::string(100, 'p'));
  manifest.pieces.push_back(ManifestPiece{0, "0000.zvr", 0, 30'000, 100});
  EXPECT_TRUE(manifest.save(folder).has_value());
  return folder;
}

std::vector<std::string> waiting_dirs(Program& program) {
  const Call call = program.call("upload_waiting");
  EXPECT_NE(call.json(), nullptr) << call.error();
  std::vector<std::string> dirs;
  if (call.json()) {
    for (const Json& entry : *call.json())
      dirs.push_back(fs::path(entry["dir"].get<std::string>()).filename());
  }
  return dirs;
}

// The set-up hook builds the main window while the salvage of the unfinished folders is still held.
TEST(StartUpSalvage, TheWindowComesUpWhileTheSalvageStillRuns) {
  const quon_test::TempFolder temp{"salvage-setup"};
  quon_platform::FakeShell shell{temp / "data"};
  quon_base::runtime::Runtime runtime(2, 2);
  shell.states().manage<recording::Recordings>(recording::RecordingParts{
      runtime.executor(), runtime.blocking_executor(), std::make_shared<recording_fakes::FakeCapture>(),
      std::make_shared<recording_fakes::FakeSurroundings>(shell),
      std::make_shared<quon_platform::FakeSleepInhibitor>(), std::make_shared<quon_platform::FakeRegistry>(),
      [] { return std::string("2026-01-01_10-00-00"); }});
  shell.states().manage<quon_desktop_lib::deep_link::DeepLink>(
      std::vector<std::string>{}, [](std::string_view) { return std::expected<void, std::string>(); });
  const fs::path root = temp / "data" / "recordings";
  for (int n = 0; n < 20; ++n) add_unfinished(root, "2025-12-31_09-00-" + std::to_string(10 + n));
  auto held = std::make_shared<HeldSalvage>();
  hold_salvage(shell, held);
  quon_platform::FakeWindows windows;
  const quon_desktop_lib::AppContext context =
      quon_desktop_lib::context(quon_desktop_lib::assets::embedded_table(), nullptr);
  quon_desktop_lib::App app{shell, windows, context};
  int windows_built = 0;
  quon_desktop_lib::SetupParts services{[&](const quon_desktop_lib::config::WindowConfig&) {
                                          ++windows_built;
                                          return std::expected<void, std::string>();
                                        },
                                        ""};
  ASSERT_TRUE(quon_desktop_lib::setup(app, services).has_value());
  EXPECT_EQ(windows_built, 1);
  ASSERT_TRUE(held->reached());
  EXPECT_FALSE(recording::wait_for_salvage(shell, 0ms));
  EXPECT_TRUE(recording::salvage_pending(shell).contains("2025-12-31_09-00-29"));

  held->open();
  ASSERT_TRUE(recording::wait_for_salvage(shell, 10s));
  EXPECT_EQ(held->seen().size(), 20u);
  EXPECT_FALSE(recording::salvage_pending(shell).contains("2025-12-31_09-00-29"));
  quon_desktop_lib::stop_mic_detector(shell);
  runtime.shutdown();
}

// A recording started while the salvage runs is in a folder the salvage never named: it is never salvaged,
// and it is written to as usual; the folder being salvaged is listed once it is done.
TEST(StartUpSalvage, ARecordingStartedMeanwhileIsLeftAlone) {
  Program program;
  const fs::path crashed = add_unfinished(program.root(), "2025-12-31_09-00-00");
  auto held = std::make_shared<HeldSalvage>();
  hold_salvage(program.shell(), held);
  recording::start_salvage(program.shell());
  ASSERT_TRUE(held->reached());

  const Call started = program.call("start_recording", Json{{"source", "mic"}});
  ASSERT_NE(started.json(), nullptr) << started.error();
  const fs::path live = (*started.json())["dir"].get<std::string>();
  EXPECT_NE(live, crashed);
  auto chunk = std::make_shared<const std::vector<float>>(4'800, 0.25f);
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(program.capture().send(quon_audio::Chunk{false, chunk, chunk, 0}));
  EXPECT_FALSE(recording::salvage_pending(program.shell()).contains(live.filename().string()));
  EXPECT_TRUE(recording::salvage_pending(program.shell()).contains(crashed.filename().string()));
  EXPECT_THAT(waiting_dirs(program), ::testing::IsEmpty());

  held->open();
  ASSERT_TRUE(recording::wait_for_salvage(program.shell(), 10s));
  EXPECT_THAT(held->seen(), ::testing::ElementsAre(crashed.filename().string()));
  EXPECT_THAT(waiting_dirs(program), ::testing::ElementsAre(crashed.filename().string()));

  const Call stopped = program.call("stop_recording");
  ASSERT_NE(stopped.json(), nullptr) << stopped.error();
  auto manifest = Manifest::load(live);
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_TRUE(manifest->finished_at_ms.has_value());
  ASSERT_EQ(manifest->pieces.size(), 1u);
  EXPECT_THAT(held->seen(), ::testing::ElementsAre(crashed.filename().string()));
}

// Finished folders are let go at once, before the unfinished ones are salvaged: the road lists them while
// a salvage still runs.
TEST(StartUpSalvage, FinishedRecordingsAreListedWhileAnotherIsSalvaged) {
  Program program;
  const fs::path crashed = add_unfinished(program.root(), "2025-12-31_09-00-00");
  const fs::path finished = add_unfinished(program.root(), "2025-12-31_08-00-00");
  auto manifest = Manifest::load(finished);
  ASSERT_TRUE(manifest);
  manifest->finished_at_ms = 2'000;
  ASSERT_TRUE(manifest->save(finished).has_value());
  auto held = std::make_shared<HeldSalvage>();
  hold_salvage(program.shell(), held);
  recording::start_salvage(program.shell());
  ASSERT_TRUE(held->reached());
  EXPECT_THAT(waiting_dirs(program), ::testing::ElementsAre(finished.filename().string()));
  held->open();
  ASSERT_TRUE(recording::wait_for_salvage(program.shell(), 10s));
  EXPECT_THAT(held->seen(), ::testing::ElementsAre(crashed.filename().string()));
}

}  // namespace
