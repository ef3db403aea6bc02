/*
 * Drives the recording feature end to end against a fake shell, capture, sleep inhibitor and
 * registry, and checks what callers, pages, logs and the folder on disk get from it. The fixture
 * registers the recording state in the shell, then runs start, pause and stop on a real runtime
 * while the test's thread blocks for the answer. Audio goes in through the fake capture's channel
 * and comes back as events in the shell's list, where the surroundings' calls are noted too, so
 * one list gives the order of it all. Recorder and keep-awake threads run in real time, so tests
 * wait for an event count or a hold count before they take the next step. The last tests leave the
 * fixture aside and check event forwarding, the consent lookup and slow devices directly.
 */
#include "quon_desktop_lib/recording.h"

#include "opus_check.h"
#include "quon_desktop_lib/capture.h"
#include "quon_desktop_lib/permissions.h"
#include "quon_platform/fake/audio.h"
#include "quon_test/eventually.h"
#include "quon_test/log_capture.h"
#include "quon_test/temp_folder.h"
#include "recording_fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include <quon_audio_actual/kept_threads.h>
#include <quon_base/base64.h>
#include <quon_base/thread.h>
#include <quon_seal/ids.h>
#include <quon_seal/keys.h>

namespace quon_desktop_lib::recording {
namespace {

namespace fs = std::filesystem;
using recording_fakes::chunk;
using ::testing::HasSubstr;

// Holds one shell with its recording state per test. Tests steer it through `folder_name_`,
// `capture_`, `inhibitor_` and `registry_`, and may change these between two starts.
class RecordingTest : public ::testing::Test {
 protected:
  // The thread count is a parameter so that a derived fixture can run with a single task thread,
  // where a start that blocks it would stall everything else.
  explicit RecordingTest(std::size_t task_threads = 4) : runtime_(task_threads, 2) {}

  void SetUp() override {
    shell_ = std::make_unique<quon_platform::FakeShell>(folder_);
    capture_ = std::make_shared<recording_fakes::FakeCapture>();
    inhibitor_ = std::make_shared<quon_platform::FakeSleepInhibitor>();
    registry_ = std::make_shared<quon_platform::FakeRegistry>();
    // The last part is asked for the folder name through `this`, so a test that assigns
    // `folder_name_` changes the name the next start gets, without building the state anew.
    RecordingParts recording_parts{runtime_.executor(),
                                   runtime_.blocking_executor(),
                                   capture_,
                                   std::make_shared<recording_fakes::FakeSurroundings>(*shell_),
                                   inhibitor_,
                                   registry_,
                                   [this] { return folder_name_; }};
    shell_->states().manage<Recordings>(std::move(recording_parts));
    shell_->states().finish_building();
  }
  // The runtime is declared first and so destroyed last, after the shell and the fakes. Shutting
  // it down here ends its work while the objects its tasks use still exist.
  void TearDown() override { runtime_.shutdown(); }

  // Blocks the test's own thread, which is not one of the runtime's, until the start has answered.
  // With the defaults it begins a new recording of both sides; a value in `into` continues an
  // existing one.
  std::expected<Started, std::string> start_recording(Source source = Source::MicAndSystem,
                                                      std::optional<Into> into = std::nullopt) {
    return quon_base::runtime::block_on(
        runtime_.executor(), start(*shell_, source, std::nullopt, std::move(into), Origin::manual()));
  }
  // Without a folder this stops whatever is recording. With one, it stops only the recording in
  // that folder, and a newer recording is left running.
  std::expected<Stopped, std::string> stop_recording(std::optional<fs::path> dir = std::nullopt) {
    return quon_base::runtime::block_on(runtime_.executor(), stop(*shell_, std::move(dir)));
  }
  std::expected<Started, std::string> pause_recording(bool paused) {
    return quon_base::runtime::block_on(runtime_.executor(), pause(*shell_, paused));
  }

  std::vector<quon_platform::FakeShell::Event> events_named(std::string_view name) const {
    std::vector<quon_platform::FakeShell::Event> out;
    for (auto& event : shell_->events()) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }
  // Includes the "fake:" notes of the surroundings, so a test can check, for example, that the
  // island is hidden after "recorder:stopped".
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (auto& event : shell_->events()) out.push_back(event.name);
    return out;
  }
  // Waits (in real time, for the recorder's threads) until `count` events of that name were emitted.
  void wait_for(std::string_view name, std::size_t count) {
    // Polls up to 20,000 times with a sleep of 1 ms, so a missing event costs at least 20 s before
    // the failure shows.
    for (int i = 0; i < 20'000 && events_named(name).size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A fatal assertion leaves only the function it is in. The test that called this goes on after
    // a failure, so its later checks may fail as well.
    ASSERT_GE(events_named(name).size(), count) << name;
  }

  fs::path root() const { return folder_ / "recordings"; }

  // Waits (in real time, for the keep-awake thread) until it holds `count` idle-sleep holds.
  void wait_for_holds(int count) {
    // Waits for the exact count, not for at least that many, so it serves both for a hold being
    // taken (1) and for one being let go (0).
    for (int i = 0; i < 5'000 && inhibitor_->holds_now() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(inhibitor_->holds_now(), count);
  }

  quon_base::runtime::Runtime runtime_;
  // Must stay above `folder_`, which is initialised from its path; members are initialised in the
  // order they are declared.
  const quon_test::TempFolder temp_{"recording"};
  const fs::path folder_ = temp_.path();
  // Stays the same until a test assigns another, so two starts in one test ask for the same folder
  // unless the test changes it.
  std::string folder_name_ = "2024-05-06_07-08-09";
  std::unique_ptr<quon_platform::FakeShell> shell_;
  std::shared_ptr<recording_fakes::FakeCapture> capture_;
  std::shared_ptr<quon_platform::FakeSleepInhibitor> inhibitor_;
  // Starts out empty, which counts as the microphone being allowed; a test has to set a "Deny"
  // value to block it.
  std::shared_ptr<quon_platform::FakeRegistry> registry_;
};

// Start, pause, resume and stop over 95 s of two-sided audio fed faster than real time: four sealed pieces
// that open with the key in `localKey` and join into one Ogg Opus stream the independent tools accept.
TEST_F(RecordingTest, HeadlessRunOfNinetyFiveSeconds) {
  auto started = start_recording();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->dir, (root() / folder_name_).string());
  EXPECT_EQ(started->channels, 2);
  EXPECT_FALSE(started->continued);
  EXPECT_EQ(shell_->state<Recordings>().status()->recording_id, started->recording_id);
  for (int i = 0; i < 5'000 && inhibitor_->holds_now() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the keep-awake thread takes its hold
  }
  EXPECT_EQ(inhibitor_->holds_now(), 1);
  EXPECT_TRUE(capture_->playback_running());

  capture_->send(quon_audio::SourceReady{quon_audio::SourceKind::Mic, "Fake Mic"});
  capture_->send(quon_audio::SourceReady{quon_audio::SourceKind::Speaker, "Fake Speakers"});
  std::uint64_t offset = 0;
  // A chunk of 4,800 frames is 100 ms at 48 kHz, so 400 chunks make 40 s. The offset also moves on
  // through the paused stretch, as the time of a live capture would.
  auto feed = [&](int chunks) {
    for (int i = 0; i < chunks; ++i) {
      capture_->send(chunk(4'800, offset, 0.4f, 0.3f));
      offset += 4'800;
    }
  };
  feed(400);  // 40 s
  // One level is emitted per recorded chunk. Waiting for all 400 makes sure none is still queued
  // when the pause comes, since a chunk taken after that would be dropped and the recording would
  // end up shorter than 95 s.
  wait_for("recorder:level", 400);
  auto paused = pause_recording(true);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->paused);
  EXPECT_TRUE(shell_->state<Recordings>().status()->paused);
  feed(50);  // 5 s dropped
  // A source coming back marks where the paused stretch ends in the capture's order.
  capture_->send(quon_audio::SourceReady{quon_audio::SourceKind::Speaker, "Fake Speakers"});
  // Two statuses came from the sources at the beginning; the third belongs to the marker queued
  // behind the 50 paused chunks. Once it is out, those chunks have been taken while paused.
  // Resuming earlier could let some of them into the recording.
  wait_for("recorder:status", 3);
  ASSERT_TRUE(pause_recording(false));
  feed(550);  // 55 s more
  // 400 levels from before the pause and 550 from after it; the 50 paused chunks give none. The
  // wait also makes sure the last chunk was recorded before the stop.
  wait_for("recorder:level", 950);

  auto stopped = stop_recording();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->error, std::nullopt);
  EXPECT_EQ(stopped->duration_ms, 95'000u);
  EXPECT_EQ(stopped->gap_ms, 0u);
  ASSERT_EQ(stopped->pieces.size(), 4u);
  // 40 s and 55 s make 95 s, cut every 30 s of recorded audio: three full pieces and 5 s left
  // over. The pause at 40 s falls inside the second piece, which still runs to its full 30 s.
  const std::uint64_t durations[] = {30'000, 30'000, 30'000, 5'000};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(stopped->pieces[i].duration_ms, durations[i]);
  EXPECT_FALSE(shell_->state<Recordings>().status().has_value());
  for (int i = 0; i < 5'000 && inhibitor_->holds_now() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the keep-awake thread lets go
  }
  EXPECT_EQ(inhibitor_->holds_now(), 0);
  EXPECT_EQ(inhibitor_->holds_taken(), 1);
  // The fake capture holds the playback only by a weak pointer, so this turns false once the
  // recording has dropped its keeper.
  EXPECT_FALSE(capture_->playback_running());

  // The folder.
  const fs::path dir = started->dir;
  auto manifest = quon_recorder::Manifest::load(dir);
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_TRUE(manifest->finished_at_ms.has_value());
  ASSERT_EQ(manifest->pieces.size(), 4u);
  EXPECT_EQ(manifest->recording_id, started->recording_id);

  // The key, unwrapped from localKey with the device key, opens every piece.
  auto identity = device::identity(*shell_);
  ASSERT_TRUE(identity);
  auto wrapped = quon_base::base64::decode(*manifest->local_key);
  ASSERT_TRUE(wrapped);
  // Unwrapping takes the recording's id as well as the device key, so the id read from the
  // manifest has to be parsed first.
  auto key = quon_seal::unwrap_local_key(*wrapped, quon_seal::SecretKey((*identity)->key),
                                         *quon_seal::parse_id(*manifest->recording_id));
  ASSERT_TRUE(key);
  // The pieces are joined in manifest order, byte after byte with nothing added between them, and
  // the result has to be one valid stream.
  std::vector<std::uint8_t> joined;
  for (const auto& piece : manifest->pieces) {
    auto plain = opus_check::piece_plaintext(dir / piece.file, &*key);
    ASSERT_FALSE(plain.empty()) << piece.file;
    joined.insert(joined.end(), plain.begin(), plain.end());
  }
  const fs::path stream = folder_ / "joined.opus";
  opus_check::write_bytes(stream, joined);
  auto info = opus_check::run("opusinfo '" + stream.string() + "'");
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_THAT(info.output, HasSubstr("quon-recorder (libopus 1.3.1)"));
  // 95 s at 48,000 frames a second is 4,560,000 frames. The exact match shows that no frames are
  // lost or repeated where the pieces meet or where the recording was paused.
  EXPECT_EQ(opus_check::decoded_frames(stream, 2), 95 * 48'000);

  // The page events, in order.
  auto names = event_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "recorder:started");
  EXPECT_EQ(events_named("recorder:started")[0].payload, quon_base::json::to_json(*started));
  auto last_stopped = std::find(names.rbegin(), names.rend(), "recorder:stopped");
  ASSERT_NE(last_stopped, names.rend());
  EXPECT_EQ(events_named("recorder:stopped")[0].payload, quon_base::json::to_json(*stopped));
  auto pieces = events_named("recorder:piece");
  ASSERT_EQ(pieces.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pieces[i].payload, quon_base::json::to_json(stopped->pieces[i]));
  }
  auto levels = events_named("recorder:level");
  ASSERT_EQ(levels.size(), 950u);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Elapsed time counts recorded audio only: level 399 says 40,000 ms and level 400 says 40,100
    // ms, although 5 s of paused audio lay between them. The last one says 95,000 ms.
    EXPECT_EQ(levels[i].payload["elapsedMs"], (i + 1) * 100);
    EXPECT_TRUE(levels[i].payload["system"].is_number());
  }
  EXPECT_EQ(events_named("recorder:audio").size(), 950u);
  EXPECT_TRUE(events_named("recorder:audio")[0].payload.is_string());
  auto pauses = events_named("recorder:paused");
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[0].payload, true);
  EXPECT_EQ(pauses[1].payload, false);
  auto statuses = events_named("recorder:status");
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(quon_base::json::write_compact(statuses[0].payload),
            R"({"kind":"channelReady","channel":"mic","device":"Fake Mic"})");
  EXPECT_TRUE(events_named("recorder:silent").empty());
  // The surroundings are told after the pages: the island is hidden and the tray refreshed only
  // once "recorder:stopped" is out, and nothing follows them.
  const auto tail = std::vector<std::string>(names.end() - 3, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"recorder:stopped", "fake:island_hide", "fake:tray_refresh"}));
}

// True when the task's stat line shows it leaving: its flags (the ninth field) carry PF_EXITING.
bool exiting(const fs::path& task) {
  std::ifstream in(task / "stat");
  std::string line;
  if (!std::getline(in, line)) return true;  // gone while we looked
  // The thread's name stands in parentheses and may itself hold spaces or a closing parenthesis.
  // Counting fields from the last ')' keeps such a name from shifting them.
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return true;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  unsigned long flags = 0;
  // Process id and name lie before the cut, so the six fields skipped here are the third to the
  // eighth, and the next one read is the ninth, the flags.
  for (int i = 0; i < 6; ++i) fields >> field;  // state, ppid, pgrp, session, tty, tpgid
  // A line that can't be read to its flags counts as a thread that is leaving, the same as a file
  // that is already gone.
  if (!(fields >> flags)) return true;
  constexpr unsigned long kExiting = 0x4;
  return (flags & kExiting) != 0;
}

// Threads of this process whose kernel name is `name` (cut to 15 bytes, as the kernel keeps it). A joined
// thread may still be listed for a moment while the kernel finishes its exit; it no longer counts.
int threads_named(std::string_view name) {
  int count = 0;
  std::error_code error;
  // With the error code passed in, a folder that can't be opened gives an empty range, and the
  // count is 0 instead of an exception.
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread that ends between the listing and this read gives no name and is not counted. The
    // exit check comes last, so it is made only for threads whose name matches.
    if (std::getline(comm, line) && line == quon_base::thread::kernel_name(name) && !exiting(task.path()))
      ++count;
  }
  return count;
}

// A stop returns only after the recording's own threads are gone: its owners join them.
TEST_F(RecordingTest, AStopWaitsForThePieceWriterAndLetsKeepAwakeEndByItself) {
  // Counts are compared with those from before the start, because a thread of that name may be
  // left from elsewhere in the process.
  const int writers = threads_named("quon-piece-writer");
  const int awake = threads_named("quon-awake");
  ASSERT_TRUE(start_recording());
  wait_for_holds(1);
  // Each thread names itself once it runs, which may be after the start returned.
  EXPECT_TRUE(quon_test::eventually([&] { return threads_named("quon-piece-writer") == writers + 1; }));
  EXPECT_TRUE(quon_test::eventually([&] { return threads_named("quon-awake") == awake + 1; }));
  EXPECT_EQ(threads_named("quon-piece-writer"), writers + 1);
  EXPECT_EQ(threads_named("quon-awake"), awake + 1);
  ASSERT_TRUE(stop_recording());
  // Checked at once, without polling: the piece writer must already be joined when the stop
  // returns. Keep-awake is not joined by the stop, so the next check gives it time.
  EXPECT_EQ(threads_named("quon-piece-writer"), writers);
  EXPECT_TRUE(quon_test::eventually([&] { return threads_named("quon-awake") == awake; }));
  EXPECT_EQ(inhibitor_->holds_now(), 0);
}

// Letting go of the idle-sleep hold is a bus call that may take seconds: the stop answers meanwhile, and
// the keep-awake thread ends once the call has returned.
TEST_F(RecordingTest, AStopNeverWaitsForKeepAwakeToLetGo) {
  std::promise<void> inside_release;
  std::promise<void> let_go;
  std::shared_future<void> may_go = let_go.get_future().share();
  // The hook runs on the keep-awake thread and holds the release there until the test lets it go.
  // It takes its own copy of the shared future, but refers to the local promise, which can be
  // fulfilled only once; a second release with this hook in place would throw.
  inhibitor_->set_release_hook([&inside_release, may_go] {
    inside_release.set_value();
    may_go.wait();
  });
  const int awake = threads_named("quon-awake");
  ASSERT_TRUE(start_recording());
  wait_for_holds(1);
  ASSERT_TRUE(stop_recording());  // answers while the hold is still being let go
  // Makes sure the keep-awake thread has reached the release before the hold is counted; it is
  // still 1 because the fake gives it up only after the hook returns.
  inside_release.get_future().wait();
  EXPECT_EQ(inhibitor_->holds_now(), 1);
  let_go.set_value();
  EXPECT_TRUE(quon_test::eventually([&] { return threads_named("quon-awake") == awake; }));
  EXPECT_EQ(inhibitor_->holds_now(), 0);
  // The inhibitor outlives this test body, so the hook is removed while the promise it refers to
  // still exists.
  inhibitor_->set_release_hook(nullptr);
}

// With a recording running, a denied microphone must not change the answer or open the settings
// page. After the stop, the same denial gives "mic_blocked", opens the microphone settings once
// and creates no folder.
TEST_F(RecordingTest, AlreadyRecordingComesBeforeTheConsentCheck) {
  ASSERT_TRUE(start_recording(Source::Mic));
  registry_->set(quon_platform::RegistryRoot::LocalMachine, std::string(permissions::kConsentKey), "Value",
                 {quon_platform::RegistryValue::Type::Text, "Deny"});
  EXPECT_EQ(start_recording().error(), "Already recording.");
  EXPECT_TRUE(shell_->opened_urls().empty());
  ASSERT_TRUE(stop_recording());

  // The first recording's folder exists by now, so only a new name can show that the blocked start
  // made none.
  folder_name_ = "2024-05-06_07-08-10";
  EXPECT_EQ(start_recording().error(), "mic_blocked");
  EXPECT_EQ(shell_->opened_urls(), std::vector<std::string>{"ms-settings:privacy-microphone"});
  EXPECT_FALSE(fs::exists(root() / folder_name_));
}

// The denial is met only when the device is opened, after the folder and its manifest were
// written, so both stay behind. The failed start must still let go of the silent playback and
// leave nothing recording. A failure of another kind keeps its own text as the error.
TEST_F(RecordingTest, AccessDeniedCaptureBecomesMicBlockedAndLeavesTheFolder) {
  capture_->fail_with(quon_audio::CaptureError::initialization_failed(
      quon_audio::SourceKind::Mic, "opening the device failed (0X80070005)"));
  EXPECT_EQ(start_recording().error(), "mic_blocked");
  EXPECT_EQ(shell_->opened_urls().size(), 1u);
  EXPECT_TRUE(fs::exists(root() / folder_name_ / "recording.json"));
  EXPECT_FALSE(capture_->playback_running());
  EXPECT_FALSE(shell_->state<Recordings>().status().has_value());
  EXPECT_EQ(stop_recording().error(), "Not recording.");

  capture_->fail_with(quon_audio::CaptureError(quon_audio::CaptureError::Kind::NoInputDevice));
  EXPECT_EQ(start_recording(Source::Mic).error(), "no input device found");
}

// Both starts get the same folder name, as two starts within one second would. The second must
// move on to the name with "-2" and leave the first one's manifest and piece untouched.
TEST_F(RecordingTest, SameSecondStartTakesAFreeFolderName) {
  auto first = start_recording(Source::Mic);
  ASSERT_TRUE(first);
  capture_->send(chunk(4'800, 0, 0.5f, 0));
  // The chunk must be recorded before the stop, or the first folder would have no piece to check
  // for at the end.
  wait_for("recorder:level", 1);
  ASSERT_TRUE(stop_recording());
  const auto before = opus_check::read_bytes(fs::path(first->dir) / "recording.json");

  auto second = start_recording(Source::Mic);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->dir, (root() / (folder_name_ + "-2")).string());
  ASSERT_TRUE(stop_recording());
  EXPECT_EQ(opus_check::read_bytes(fs::path(first->dir) / "recording.json"), before);
  EXPECT_TRUE(fs::exists(fs::path(first->dir) / "0000.zvr"));
}

// A continued recording takes over the id, run 4, the start at 1,234 ms and the title as given.
// Bad input is refused before anything is recorded: keys of 31 and 33 bytes lie on either side of
// the required 32, and an id in braces is no valid UUID here.
TEST_F(RecordingTest, ContinuedRecordingCarriesTheGivenIdKeyAndRun) {
  const std::string id = "01890a5d-ac96-774b-bcce-b302099a8057";
  std::vector<std::uint8_t> key(32, 7);
  Into into{id, 4, quon_base::base64::encode(key), 1'234, "Standup"};
  auto started = start_recording(Source::Mic, into);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->continued);
  EXPECT_EQ(started->run, 4);
  EXPECT_EQ(started->from_ms, 1'234u);
  EXPECT_EQ(started->title, "Standup");
  EXPECT_EQ(started->recording_id, id);
  // The slot must be free for the cases below, so that "Already recording." can't take the place
  // of the errors they expect.
  ASSERT_TRUE(stop_recording());

  struct Case {
    Into into;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{id, 0, quon_base::base64::encode(std::vector<std::uint8_t>(31, 1)), 0, ""},
       "The recording's key must be 32 bytes, base64."},
      {{id, 0, quon_base::base64::encode(std::vector<std::uint8_t>(33, 1)), 0, ""},
       "The recording's key must be 32 bytes, base64."},
      {{id, 0, "not base64!", 0, ""}, "The recording's key must be 32 bytes, base64."},
      {{"{" + id + "}", 0, quon_base::base64::encode(key), 0, ""}, "The recording's id is not a UUID."},
  };
  for (const Case& c : cases) EXPECT_EQ(start_recording(Source::Mic, c.into).error(), c.error);
}

TEST_F(RecordingTest, SilenceCheckRunsOnceAfterTenSecondsOfUnpausedAudio) {
  ASSERT_TRUE(start_recording());
  // 5 s, a paused second that does not count, then 5 s more: the check runs at 10 s of recorded audio.
  for (int i = 0; i < 50; ++i) capture_->send(chunk(4'800, 0, 0, 0));
  wait_for("recorder:level", 50);
  ASSERT_TRUE(pause_recording(true));
  for (int i = 0; i < 10; ++i) capture_->send(chunk(4'800, 0, 0, 0));
  capture_->send(quon_audio::SourceReady{quon_audio::SourceKind::Speaker, std::nullopt});
  wait_for("recorder:status", 1);
  ASSERT_TRUE(pause_recording(false));
  EXPECT_TRUE(events_named("recorder:silent").empty());
  // The check falls on the 50th of these chunks, the 100th recorded one. Five more silent chunks
  // and five with a tone on the microphone follow, 11 s in all, and they must bring no second
  // check.
  for (int i = 0; i < 60; ++i) capture_->send(chunk(4'800, 0, i < 55 ? 0.0f : 0.5f, 0));
  wait_for("recorder:level", 110);
  ASSERT_TRUE(stop_recording());

  auto names = event_names();
  auto first_silent = std::find(names.begin(), names.end(), "recorder:silent");
  ASSERT_NE(first_silent, names.end());
  const std::vector<std::string> order(first_silent, first_silent + 4);
  // The card is shown right after the microphone's event and only once, though both sides are
  // silent. The level of the same chunk comes after all of that.
  EXPECT_EQ(order, (std::vector<std::string>{"recorder:silent", "fake:prompt_silent", "recorder:silent",
                                             "recorder:level"}));
  auto silent = events_named("recorder:silent");
  ASSERT_EQ(silent.size(), 2u);
  EXPECT_EQ(silent[0].payload, "mic");
  EXPECT_EQ(silent[1].payload, "system");
  // The level that ran the check is the one at 10 s.
  const auto check_level = shell_->events()[static_cast<std::size_t>(first_silent - names.begin()) + 3];
  EXPECT_EQ(check_level.payload["elapsedMs"], 10'000);
}

// A refused "recorder:silent" passes without a warning of its own: the side's warning already tells.
TEST_F(RecordingTest, ARefusedSilentEventLeavesOnlyTheSidesWarning) {
  shell_->refuse_event("recorder:silent");
  ASSERT_TRUE(start_recording(Source::Mic));
  quon_test::LogCapture log;
  for (int i = 0; i < 100; ++i) capture_->send(chunk(4'800, 0, 0, 0));
  // The silence check runs before the level of its chunk is emitted, so by the 100th level its
  // warning has been logged.
  wait_for("recorder:level", 100);
  const std::string out = log.take();
  ASSERT_TRUE(stop_recording());
  EXPECT_EQ(quon_test::count_of(out, "recording_side_silent"), 1u) << out;
  EXPECT_EQ(quon_test::count_of(out, "WARN"), 1u) << out;
  EXPECT_EQ(quon_test::count_of(out, "recorder_event_not_sent"), 0u) << out;
}

// Ending the capture makes the recorder finish without a stop being asked for: the pages get an
// "ended" status, then "recorder:stopped" with the same error. A late stop that names the first
// folder must then be refused and leave the second recording running.
TEST_F(RecordingTest, RecorderEndingByItselfIsStoppedAndNeverStopsANewerOne) {
  auto first = start_recording(Source::Mic);
  ASSERT_TRUE(first);
  capture_->end();
  wait_for("recorder:stopped", 1);
  auto statuses = events_named("recorder:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(quon_base::json::write_compact(statuses.back().payload),
            R"({"kind":"ended","error":"the capture ended"})");
  auto names = event_names();
  EXPECT_LT(std::find(names.begin(), names.end(), "recorder:status"),
            std::find(names.begin(), names.end(), "recorder:stopped"));
  EXPECT_EQ(events_named("recorder:stopped")[0].payload["error"], "the capture ended");
  // Not polled: the status must already be cleared by the time "recorder:stopped" can be seen.
  EXPECT_FALSE(shell_->state<Recordings>().status().has_value());

  folder_name_ = "2024-05-06_07-08-11";
  auto second = start_recording(Source::Mic);
  ASSERT_TRUE(second);
  EXPECT_EQ(stop_recording(fs::path(first->dir)).error(), "That recording already stopped.");
  EXPECT_TRUE(shell_->state<Recordings>().status().has_value());
  EXPECT_TRUE(stop_recording(fs::path(second->dir)));
  EXPECT_EQ(stop_recording().error(), "Not recording.");
  EXPECT_EQ(pause_recording(true).error(), "Not recording.");
}

// A recorder whose task failed stays in the slot with no stop to follow; the next start finishes it quietly,
// and its status, keep-awake and meeting end as a stop would end them, without the stop's events.
TEST_F(RecordingTest, QuietStopOfAnEndedRecorderEndsItsStateAsAStopWould) {
  // Aborts the recorder's task while holding the slot's lock, so no start or stop can touch the
  // slot meanwhile, and waits until it has finished. The lock is released when the lambda returns;
  // the next start needs it.
  const auto fail_its_task = [&] {
    Recordings& recordings = shell_->state<Recordings>();
    auto held = recordings.active_lock.try_lock();
    ASSERT_TRUE(held.owns_lock());
    recordings.active->task.abort();
    for (int i = 0; i < 5'000 && !recordings.active->finished(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(recordings.active->finished());
  };

  // The start goes on: the new recording's status takes the old one's place.
  ASSERT_TRUE(start_recording(Source::Mic));
  // The hold must really be taken before the recorder fails, or its end would prove nothing.
  wait_for_holds(1);
  fail_its_task();
  folder_name_ = "2024-05-06_07-08-10";
  auto second = start_recording(Source::Mic);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(shell_->state<Recordings>().status()->recording_id, second->recording_id);
  // The quiet stop of the first recording cleared the meeting once; the second clearing belongs to
  // the failing start below.
  EXPECT_EQ(events_named("fake:meeting_clear").size(), 1u);

  // The start fails: nothing of the recording that is over is left.
  fail_its_task();
  // The ended recorder is cleared away even though the new start gets no device, so neither its
  // status nor its hold may outlive this call.
  capture_->fail_with(quon_audio::CaptureError(quon_audio::CaptureError::Kind::NoInputDevice));
  folder_name_ = "2024-05-06_07-08-11";
  EXPECT_EQ(start_recording(Source::Mic).error(), "no input device found");
  EXPECT_FALSE(shell_->state<Recordings>().status().has_value());
  wait_for_holds(0);
  EXPECT_EQ(events_named("fake:meeting_clear").size(), 2u);
  EXPECT_TRUE(events_named("recorder:stopped").empty());
  EXPECT_EQ(stop_recording().error(), "Not recording.");
}

// The microphone may take seconds to open; meanwhile the start must not hold a thread that serves other
// tasks. With one task thread, another task still runs to its end while the opening waits.
class OneTaskThreadRecordingTest : public RecordingTest {
 protected:
  OneTaskThreadRecordingTest() : RecordingTest(1) {}
};

TEST_F(OneTaskThreadRecordingTest, CaptureOpensOffTheTaskThreads) {
  capture_->hold_open();
  // The start blocks its caller until the gate opens, so it needs a thread of its own; the test's
  // thread has to stay free to open the gate.
  auto starting = std::async(std::launch::async, [&] { return start_recording(Source::Mic); });
  capture_->wait_until_opening();
  auto other = std::async(std::launch::async, [&] {
    return quon_base::runtime::block_on(runtime_.executor(), []() -> asio::awaitable<int> { co_return 7; }());
  });
  const bool served = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Opened before anything is checked. The futures of `std::async` wait in their destructors, so
  // leaving the test with the gate still closed would hang it.
  capture_->release_open();
  EXPECT_TRUE(served);
  EXPECT_EQ(other.get(), 7);
  ASSERT_TRUE(starting.get());
  ASSERT_TRUE(stop_recording());
}

// The key is stored while the writer is running and must be in the manifest on disk at once. The
// writer saves the manifest again at the stop, so its own copy must hold the key too, or that save
// would drop it. After the stop the answer is `NotRecording`.
TEST_F(RecordingTest, SealedKeyReachesTheRunningWritersRecord) {
  auto started = start_recording(Source::Mic);
  ASSERT_TRUE(started);
  capture_->send(chunk(4'800, 0, 0.5f, 0));
  const quon_recorder::SealedKey key{2, std::string(108, 'B')};
  auto kept = quon_base::runtime::block_on(runtime_.executor(), keep_sealed_key(*shell_, started->dir, key));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, KeepKey::Kept);
  EXPECT_EQ(quon_recorder::Manifest::load(started->dir)->sealed_key, key);
  ASSERT_TRUE(stop_recording());
  auto manifest = quon_recorder::Manifest::load(started->dir);
  EXPECT_EQ(manifest->sealed_key, key);  // the final save kept it
  EXPECT_EQ(manifest->pieces.size(), 1u);
  auto after = quon_base::runtime::block_on(runtime_.executor(), keep_sealed_key(*shell_, started->dir, key));
  EXPECT_EQ(*after, KeepKey::NotRecording);
}

// A capture that waits for its device (no sound server) reports the failure on every attempt: each report
// still reaches the pages, the log says it once, and once more when the channel works again.
TEST(ChannelState, AFailureThatRepeatsIsLoggedWhenItStartsAndWhenItEnds) {
  const quon_test::TempFolder temp{"channel-state"};
  quon_platform::FakeShell shell(temp.path());
  SinkState sink;
  sink.shell = &shell;
  using quon_recorder::Channel;
  // The log follows changes per channel, not events. The microphone's first failure is logged and
  // its two repeats are not; the system side's failure counts on its own; the first ready is
  // logged as a return and the second is not; the last failure is new again. That makes three
  // failures and one return, from seven events.
  const std::vector<quon_recorder::Event> events = {
      quon_recorder::ChannelFailed{Channel::Mic, "no input device found"},
      quon_recorder::ChannelFailed{Channel::Mic, "no input device found"},
      quon_recorder::ChannelFailed{Channel::Mic, "no input device found"},
      quon_recorder::ChannelFailed{Channel::System, "no default output device"},
      quon_recorder::ChannelReady{Channel::Mic, "VirtualMic"},
      quon_recorder::ChannelReady{Channel::Mic, "VirtualMic"},
      quon_recorder::ChannelFailed{Channel::Mic, "mic_open_failed"},
  };
  quon_test::LogCapture log;
  for (const auto& event : events) forward_event(sink, event);
  const std::string out = log.take();
  std::size_t statuses = 0;
  for (const auto& emitted : shell.events()) statuses += emitted.name == "recorder:status" ? 1 : 0;
  EXPECT_EQ(statuses, events.size());
  EXPECT_EQ(quon_test::count_of(out, "recording_channel_failed"), 3u) << out;
  EXPECT_EQ(quon_test::count_of(out, "no input device found"), 1u) << out;
  EXPECT_EQ(quon_test::count_of(out, "no default output device"), 1u) << out;
  EXPECT_EQ(quon_test::count_of(out, "mic_open_failed"), 1u) << out;
  EXPECT_EQ(quon_test::count_of(out, "recording_channel_back"), 1u) << out;
}

TEST(Permissions, ConsentStoreDecides) {
  using quon_platform::RegistryRoot;
  using quon_platform::RegistryValue;
  // The user's value lies in a subkey of the consent key, while the machine-wide one lies in the
  // key itself.
  const std::string user_key = std::string(permissions::kConsentKey) + "\\NonPackaged";
  struct Case {
    std::optional<RegistryValue> machine;
    std::optional<RegistryValue> user;
    bool denied;
  };
  const RegistryValue::Type text = RegistryValue::Type::Text;
  // Either place can deny: an "Allow" for the machine does not outweigh the user's "dENY", and
  // case doesn't matter. Trailing NULs are ignored, but a trailing space or a longer word makes it
  // another value, and a value that isn't text never denies. The explicit length of 6 keeps the
  // NULs in the string.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {RegistryValue{text, "Deny"}, std::nullopt, true},
      {RegistryValue{text, "Allow"}, RegistryValue{text, "dENY"}, true},
      {RegistryValue{RegistryValue::Type::ExpandableText, std::string("Deny\0\0", 6)}, std::nullopt, true},
      {RegistryValue{text, "Deny "}, std::nullopt, false},
      {RegistryValue{text, "Denied"}, std::nullopt, false},
      {RegistryValue{RegistryValue::Type::Number, "Deny"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    quon_platform::FakeRegistry registry;
    if (c.machine)
      registry.set(RegistryRoot::LocalMachine, std::string(permissions::kConsentKey), "Value", *c.machine);
    if (c.user) registry.set(RegistryRoot::CurrentUser, user_key, "Value", *c.user);
    EXPECT_EQ(permissions::microphone_denied(registry), c.denied);
    // Screen recording is granted in every case, whatever the microphone's value says.
    EXPECT_EQ(permissions::permission_state(permissions::PermissionKind::Screen, registry),
              permissions::PermissionState::Granted);
    // A denying machine-wide value means the user's key is never read.
    if (c.machine && c.machine->type == RegistryValue::Type::Text && c.machine->text == "Deny") {
      // Of the cases above only the one with a plain "Deny" for the machine gets here; the single
      // key read is the machine's.
      EXPECT_EQ(registry.keys_read().size(), 1u);
    }
  }
}

// Devices as slow as some are: a playback that takes its time to open and a microphone stream that takes
// seconds to close. The stop of a recording over the real capture answers while both are still at it, and
// both let go once their device has.
TEST(SlowDevices, AStopAnswersWhileThePlaybackStillOpensAndTheMicrophoneStillCloses) {
  namespace audio = quon_platform::audio;
  quon_base::runtime::Runtime runtime(4, 2);
  const quon_test::TempFolder temp("slow-devices");
  quon_platform::FakeShell shell(temp.path());
  auto host = std::make_shared<audio::FakeHost>();
  host->add_input({.device = audio::fake_input("a", "Desk Mic")});
  host->set_default_input(audio::fake_input("a", "Desk Mic"));
  host->add_output({.device = audio::fake_output("out", "Speakers")});
  host->set_default_output(audio::fake_output("out", "Speakers"));
  std::promise<void> let_go;
  std::shared_future<void> may_go = let_go.get_future().share();
  // Atomic because the hooks set them on the capture's threads while the test reads them on its
  // own.
  std::atomic<bool> opening{false};
  std::atomic<bool> closing{false};
  // Both hooks wait on the same shared future, so a single `set_value` lets the opening and the
  // closing go on together.
  host->set_playback_open_hook([&opening, may_go](const std::string&) {
    opening = true;
    may_go.wait();
  });
  host->set_close_hook([&closing, may_go](const std::string&) {
    closing = true;
    may_go.wait();
  });
  // The real capture runs over the fake host here. Surroundings, inhibitor and registry are null,
  // and the start and stop have to work without them.
  shell.states().manage<Recordings>(
      RecordingParts{runtime.executor(), runtime.blocking_executor(),
                     std::make_shared<capture::HostCapture>(runtime.executor(), host,
                                                            std::make_shared<std::atomic<bool>>(false)),
                     nullptr, nullptr, nullptr, [] { return std::string("2024-05-06_07-08-09"); }});
  shell.states().finish_building();

  auto started = quon_base::runtime::block_on(
      runtime.executor(), start(shell, Source::MicAndSystem, std::nullopt, std::nullopt, Origin::manual()));
  ASSERT_TRUE(started) << started.error();
  // Both must be under way before the stop: the playback held inside its opening and the
  // microphone stream running. Otherwise the stop might meet neither slow device.
  ASSERT_TRUE(quon_test::eventually([&] { return opening.load() && host->playing_input_streams("a") == 1; }));
  auto stopped = quon_base::runtime::block_on(runtime.executor(), stop(shell, std::nullopt));
  ASSERT_TRUE(stopped) << stopped.error();
  // Answered while the playback is still opening and the microphone's stream may still be closing.
  EXPECT_TRUE(opening.load());
  EXPECT_EQ(host->silent_playbacks("out"), 0u);
  EXPECT_TRUE(quon_test::eventually([&] { return closing.load(); }));
  // The stream still counts as open while its close waits in the hook, although the stop has long
  // answered.
  EXPECT_EQ(host->input_streams("a"), 1u);

  let_go.set_value();
  EXPECT_TRUE(quon_test::eventually(
      [&] { return host->input_streams("a") == 0 && host->silent_playbacks("out") == 0; }));
  // The threads that outlived the stop are kept in a list shared by the process. Finished ones are
  // joined on each try until none is left, so none still uses the host or the hooks when the test
  // ends.
  EXPECT_TRUE(quon_test::eventually([] {
    quon_audio_actual::kept_threads::late_threads().join_finished();
    return quon_audio_actual::kept_threads::late_threads().size() == 0;
  }));
  // The hooks refer to the local flags, so they are taken out while those still exist.
  host->set_playback_open_hook(nullptr);
  host->set_close_hook(nullptr);
  runtime.shutdown();
}

}  // namespace
}  // namespace quon_desktop_lib::recording
