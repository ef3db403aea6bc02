// The meeting road end to end, headless and in real time, against the private PulseAudio daemon of
// scripts/audio-rig: the program's services as start-up wires them, the set-up's real detector polling the
// daemon, the real recording engine. A "meeting application" is a recorder of the virtual microphone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "opus_check.h"
#include "quon_base/base64.h"
#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/context.h"
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/device.h"
#include "quon_desktop_lib/meeting.h"
#include "quon_desktop_lib/setup.h"
#include "quon_desktop_linux/system_parts.h"
#include "quon_platform/fake/window.h"
#include "quon_platform/pulse_audio.h"
#include "quon_recorder/manifest.h"
#include "quon_seal/ids.h"
#include "quon_seal/keys.h"
#include "support.h"
#include "wired_program.h"

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using quon_platform::Json;
using quon_test::rig::eventually;

// Collects what is logged (to stdout) while it lives. Test failures are printed to stdout too, so a failed
// test gets what was held back on stderr.
class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStdout(); }
  ~LogCapture() {
    if (taken_) return;
    const std::string held = testing::internal::GetCapturedStdout();
    if (testing::Test::HasFailure()) std::cerr << held;
  }
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

class MeetingRoad : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
    program_.emplace();
    quon_platform::Shell& shell = program_->shell();
    shell.states().manage<deep_link::DeepLink>(
        std::vector<std::string>{}, [](std::string_view) { return std::expected<void, std::string>(); });
    app_.emplace(App{shell, windows_, context_});
    meeting::MeetingParts parts = meeting_parts(quon_platform::audio::pulse::make_host());
    // The detector's first look is its baseline: an application already recording then is never "started".
    // The tests start their meeting application only after it.
    parts.poll = [poll = std::move(parts.poll), polls = polls_] {
      auto polled = poll();
      ++*polls;
      return polled;
    };
    SetupParts services{[](const config::WindowConfig&) { return std::expected<void, std::string>(); }, "",
                        std::move(parts)};
    ASSERT_TRUE(setup(*app_, services).has_value());
    ASSERT_TRUE(shell.state<meeting::Meeting>().detector.has_value());
    ASSERT_TRUE(eventually([&] { return *polls_ > 0; }, std::chrono::seconds(10)));
  }
  void TearDown() override {
    if (program_) stop_mic_detector(program_->shell());
    program_.reset();
    fs::remove_all(quon_test::temp_dir());
  }

  Json prompt_state() { return program_->answer_json(program_->call("prompt_state")); }
  std::string card_kind() {
    const Json state = prompt_state();
    return state["card"].is_object() ? state["card"]["kind"].get<std::string>() : "";
  }
  bool timer_for(const std::string& id) {
    auto& tracker = *program_->shell().state<meeting::Meeting>().tracker;
    std::lock_guard lock(tracker.mutex);
    return tracker.config.pending.contains(id);
  }

  // Records into the virtual microphone under `executable`'s name until the handle goes.
  std::unique_ptr<quon_test::Child> meeting_app(const std::string& executable) {
    std::string program = "parecord";
    if (executable != "pacat") {
      const fs::path copy = quon_test::temp_dir() / executable;
      fs::copy_file("/usr/bin/pacat", copy, fs::copy_options::overwrite_existing);
      program = copy.string();
    }
    return std::make_unique<quon_test::Child>(
        std::vector<std::string>{program, "--record", "-d", "virtmic", "/dev/null"});
  }

  // The road up to a running meeting recording of `id`; the log so far goes to `log`.
  void record_the_meeting(const std::string& id) {
    ASSERT_TRUE(eventually([&] { return timer_for(id); }, std::chrono::seconds(10)));
    // The tracker's 15 s, then the "ask" card.
    ASSERT_TRUE(eventually([&] { return card_kind() == "ask"; }, std::chrono::seconds(40)));
    EXPECT_EQ(prompt_state()["card"]["apps"],
              Json::parse(R"([{"id":")" + id + R"(","name":")" + id + R"("}])"));
    EXPECT_EQ(program_->answer_json(program_->call("prompt_record")), Json(nullptr));
    EXPECT_EQ(card_kind(), "recording");
    const auto status = program_->shell().state<recording::Recordings>().status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->origin, quon_recorder::Origin::meeting({{id, id}}));
    dir_ = status->dir;
  }

  std::vector<std::string> shown_kinds() {
    std::vector<std::string> kinds;
    for (const auto& event : program_->events_named("prompt:update")) {
      if (event.payload["card"].is_object()) kinds.push_back(event.payload["card"]["kind"]);
    }
    return kinds;
  }

  // The recording's pieces opened, joined and decoded: its seconds of audio.
  double decoded_seconds() {
    auto manifest = quon_recorder::Manifest::load(dir_);
    EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().text);
    if (!manifest) return 0;
    EXPECT_TRUE(manifest->finished_at_ms.has_value());
    auto identity = device::identity(program_->shell());
    auto wrapped = quon_base::base64::decode(*manifest->local_key);
    auto key = quon_seal::unwrap_local_key(*wrapped, quon_seal::SecretKey((*identity)->key),
                                           *quon_seal::parse_id(*manifest->recording_id));
    EXPECT_TRUE(key);
    if (!key) return 0;
    std::vector<std::uint8_t> joined;
    for (const auto& piece : manifest->pieces) {
      auto plain = opus_check::piece_plaintext(fs::path(dir_) / piece.file, &*key);
      joined.insert(joined.end(), plain.begin(), plain.end());
    }
    const fs::path stream = program_->folder() / "joined.opus";
    opus_check::write_bytes(stream, joined);
    return static_cast<double>(opus_check::decoded_channel(stream, 2, 0).size()) / 48'000.0;
  }

  quon_platform::FakeWindows windows_;
  AppContext context_ = quon_desktop_lib::context(assets::embedded_table(), nullptr);
  std::optional<wired_program::Program> program_;
  std::optional<App> app_;
  std::shared_ptr<std::atomic<int>> polls_ = std::make_shared<std::atomic<int>>(0);
  std::string dir_;
};

TEST_F(MeetingRoad, ARecorderOfTheMicrophoneIsOfferedRecordedAndStoppedWhenItLeaves) {
  LogCapture log;
  auto recorder = meeting_app("pacat");
  record_the_meeting("pacat");
  const fs::path speech = quon_test::temp_dir() / "speech.wav";
  ASSERT_TRUE(quon_test::run({"espeak-ng", "-w", speech.string(), "The meeting is about the numbers."}));
  ASSERT_EQ(quon_test::Child({"paplay", "-d", "micfeed", speech.string()}).wait(), 0);
  recorder.reset();
  // 5 s after the release the check finds nobody of the meeting: the recording stops.
  ASSERT_TRUE(eventually([&] { return card_kind() == "saved"; }, std::chrono::seconds(30)));
  const Json card = prompt_state()["card"];
  EXPECT_EQ(card["dir"], dir_);
  EXPECT_FALSE(program_->shell().state<recording::Recordings>().status().has_value());
  const double seconds = decoded_seconds();
  const double recorded = card["durationMs"].get<double>() / 1000.0;
  std::cout << "recorded " << recorded << " s, decoded " << seconds << " s\n";
  // The end watcher looks every 5 s from the start, so the stop may come less than 5 s after the release.
  EXPECT_GT(recorded, 1.0);
  EXPECT_NEAR(seconds, recorded, 0.5);
  EXPECT_THAT(shown_kinds(), ::testing::ElementsAre("ask", "starting", "recording", "saved"));

  const std::string out = log.take();
  if (HasFailure()) std::cerr << out;
  EXPECT_THAT(out,
              ::testing::HasSubstr("INFO quon_detect::mic::windows: detected event=MicStarted([InstalledApp "
                                   "{ id: \"pacat\", name: \"pacat\" }])"));
  EXPECT_THAT(out,
              ::testing::HasSubstr("INFO quon_detect::tracker: mic_detected app_id=pacat threshold_secs=15"));
  EXPECT_THAT(out,
              ::testing::HasSubstr("INFO quon_detect::mic::windows: detected event=MicStopped([InstalledApp "
                                   "{ id: \"pacat\", name: \"pacat\" }])"));
  EXPECT_THAT(out,
              ::testing::HasSubstr("INFO quon_desktop_lib::meeting: meeting_ended apps=[InstalledApp { id: "
                                   "\"pacat\", name: \"pacat\" }]"));
  // The order of the road.
  const auto at = [&](std::string_view what) { return out.find(what); };
  EXPECT_LT(at("detected event=MicStarted"), at("mic_detected"));
  EXPECT_LT(at("mic_detected"), at("detected event=MicStopped"));
  EXPECT_LT(at("detected event=MicStopped"), at("meeting_ended"));
}

TEST_F(MeetingRoad, ABrowserLeavingShowsEndedAndTheRecordingGoesOnUntilStopped) {
  auto recorder = meeting_app("chromium");
  record_the_meeting("chromium");
  recorder.reset();
  ASSERT_TRUE(eventually([&] { return card_kind() == "ended"; }, std::chrono::seconds(30)));
  EXPECT_EQ(prompt_state()["card"]["apps"], Json::parse(R"([{"id":"chromium","name":"chromium"}])"));
  EXPECT_TRUE(program_->shell().state<recording::Recordings>().status().has_value());
  EXPECT_EQ(program_->answer_json(program_->call("prompt_stop")), Json(nullptr));
  EXPECT_EQ(card_kind(), "saved");
  EXPECT_FALSE(program_->shell().state<recording::Recordings>().status().has_value());
  EXPECT_GT(decoded_seconds(), 1.0);
}

}  // namespace
}  // namespace quon_desktop_lib
