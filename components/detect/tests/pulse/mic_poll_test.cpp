// The microphone poll against the private PulseAudio daemon of scripts/audio-rig (source "virtmic", sink
// "speakers"), and the running detector when a daemon goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "quon_detect/mic/windows.h"
#include "quon_platform/pulse_audio.h"
#include "quon_platform/pulse_mic_users.h"
#include "quon_test/log_capture.h"
#include "support.h"

namespace quon_detect::mic::windows {
namespace {

namespace fs = std::filesystem;
using quon_test::Child;
using quon_test::count_of;
using quon_test::LogCapture;
using quon_test::rig::eventually;

std::expected<std::vector<InstalledApp>, DetectError> poll(quon_platform::MicrophoneUsers& users) {
  return list_mic_apps([&] { return users.process_names(); });
}

// A poll on a host of its own, as a program that has just started makes it.
std::expected<std::vector<InstalledApp>, DetectError> poll_now() {
  auto users = quon_platform::pulse::make_microphone_users(quon_platform::audio::pulse::make_host());
  return poll(*users);
}

std::vector<InstalledApp> apps_now() {
  return poll_now().value_or(std::vector<InstalledApp>{});
}

// True once the daemon lists a record stream of `pid`.
bool streams_of(pid_t pid) {
  auto out = quon_test::run({"pactl", "list", "source-outputs"});
  return out && out->find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos;
}

class MicPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
  }
  void TearDown() override { fs::remove_all(quon_test::temp_dir()); }

  // The pacat binary copied under another name.
  fs::path pacat_named(const std::string& name) {
    const fs::path copy = quon_test::temp_dir() / name;
    fs::copy_file("/usr/bin/pacat", copy, fs::copy_options::overwrite_existing);
    return copy;
  }
};

TEST_F(MicPoll, WhoHoldsTheMicrophone) {
  struct Case {
    std::string what;
    std::vector<std::vector<std::string>> recorders;
    std::vector<InstalledApp> apps;
  };
  const std::string chromium = pacat_named("chromium").string();
  const std::vector<Case> cases{
      {"nobody records", {}, {}},
      {"parecord on the microphone", {{"parecord", "-d", "virtmic", "/dev/null"}}, {{"pacat", "pacat"}}},
      {"a copy of pacat named chromium",
       {{chromium, "--record", "-d", "virtmic", "/dev/null"}},
       {{"chromium", "chromium"}}},
      {"a recorder of the speakers' monitor", {{"parecord", "-d", "speakers.monitor", "/dev/null"}}, {}},
      {"a corked record stream", {{QUON_CORKED_RECORDER, "virtmic"}}, {}},
      {"two recorders of one executable",
       {{"parecord", "-d", "virtmic", "/dev/null"}, {"parecord", "-d", "virtmic", "/dev/null"}},
       {{"pacat", "pacat"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<Child>> children;
    for (const auto& args : c.recorders) children.push_back(std::make_unique<Child>(args));
    for (auto& child : children) {
      EXPECT_TRUE(eventually([&] { return streams_of(child->keep_running()); }));
    }
    ASSERT_TRUE(poll_now().has_value());
    EXPECT_EQ(apps_now(), c.apps);
    children.clear();
    EXPECT_TRUE(eventually([&] { return apps_now().empty(); }));
  }
}

TEST_F(MicPoll, ARecordStreamOfThisProcessIsLeftOut) {
  auto host = quon_platform::audio::pulse::make_host();
  auto devices = host->input_devices();
  ASSERT_TRUE(devices.has_value());
  const auto virtmic = std::ranges::find_if(*devices, [](const auto& device) {
    return device.id.has_value() && *device.id == std::optional<std::string>("virtmic");
  });
  ASSERT_NE(virtmic, devices->end());
  auto stream = host->build_input_stream(
      *virtmic, 1, 48000, quon_platform::audio::SampleFormat::F32,
      [](const quon_platform::audio::InputBlock&, quon_platform::audio::CapturedAt) {}, {});
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->play().has_value());
  ASSERT_TRUE(eventually([] { return streams_of(getpid()); }));
  EXPECT_TRUE(apps_now().empty());
}

TEST_F(MicPoll, ProcessNamesComeFromTheExecutableNotTheCommandName) {
  // /proc/<pid>/comm would cut this name at 15 bytes.
  const fs::path long_name = pacat_named("a-meeting-client-with-a-long-name");
  Child recorder({long_name.string(), "--record", "-d", "virtmic", "/dev/null"});
  ASSERT_TRUE(eventually([&] { return streams_of(recorder.keep_running()); }));
  EXPECT_EQ(quon_platform::pulse::process_name(static_cast<std::uint32_t>(recorder.pid())),
            "a-meeting-client-with-a-long-name");
  fs::remove(long_name);
  // The kernel marks the link of a removed executable; the mark is not part of the name.
  EXPECT_EQ(quon_platform::pulse::process_name(static_cast<std::uint32_t>(recorder.pid())),
            "a-meeting-client-with-a-long-name");
  EXPECT_FALSE(quon_platform::pulse::process_name(0).has_value());
}

// The polls of one detector share the host's connection: once it is up, a poll a second opens none of its
// own, while the answers still follow who records. On a daemon of its own, so that no other test's clients
// are counted.
TEST_F(MicPoll, PollsShareTheHostsConnection) {
  quon_test::PrivateRig rig;
  ASSERT_TRUE(rig.started());
  auto users = quon_platform::pulse::make_microphone_users(quon_platform::audio::pulse::make_host());
  std::vector<std::expected<std::vector<InstalledApp>, DetectError>> answers;
  auto polls = [&] {
    answers.clear();
    for (int round = 0; round < 10; ++round) answers.push_back(poll(*users));
  };
  EXPECT_TRUE(eventually([&] { return quon_test::connections_of(polls) == 0; }));
  for (const auto& answer : answers) EXPECT_EQ(answer, std::vector<InstalledApp>{});

  Child recorder({"parecord", "-d", "virtmic", "/dev/null"});
  ASSERT_TRUE(eventually([&] { return streams_of(recorder.keep_running()); }));
  EXPECT_EQ(quon_test::connections_of(polls), 0);
  for (const auto& answer : answers) EXPECT_EQ(answer, (std::vector<InstalledApp>{{"pacat", "pacat"}}));
}

// A second daemon of its own (the test's first one stays up), stopped under a running detector.
TEST_F(MicPoll, ADaemonThatGoesAwayFailsThePollAndTheDetectorKeepsItsList) {
  const fs::path rig = quon_test::temp_dir() / "rig";
  const std::string script = std::string(QUON_SOURCE_DIR) + "/scripts/audio-rig";
  ASSERT_TRUE(quon_test::run({script, "start", rig.string()}).has_value());
  const std::string saved_server = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + (rig / "run" / "native").string()).c_str(), 1);

  std::mutex mutex;
  std::vector<MicEvent> events;
  std::optional<WindowsMicDetector> detector;
  {
    Child recorder({"parecord", "-d", "virtmic", "/dev/null"});
    ASSERT_TRUE(eventually([&] { return streams_of(recorder.keep_running()); }));
    ASSERT_EQ(apps_now(), (std::vector<InstalledApp>{{"pacat", "pacat"}}));
    LogCapture log;
    detector = WindowsMicDetector::start(
        [&](MicEvent event) {
          std::lock_guard lock(mutex);
          events.push_back(std::move(event));
        },
        {poll_now, quon_base::clock::steady(), {}});
    ASSERT_TRUE(detector.has_value());
    ASSERT_TRUE(quon_test::run({script, "stop", rig.string()}).has_value());
    const auto failed = poll_now();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, DetectError::Kind::AudioProcessQuery);
    EXPECT_THAT(failed.error().text, ::testing::StartsWith("PulseAudio: "));
    // Two detector polls after the daemon went.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    detector->stop();
    const std::string out = log.take();
    EXPECT_GE(count_of(out,
                       "WARN quon_detect::mic::windows: failed_to_refresh_windows_mic_apps "
                       "error=AudioProcessQuery(\"PulseAudio: "),
              1u);
    EXPECT_EQ(count_of(out, "failed_to_seed"), 0u);
  }
  setenv("PULSE_SERVER", saved_server.c_str(), 1);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(events.empty());  // the seed found pacat; no failed poll reported it gone
}

}  // namespace
}  // namespace quon_detect::mic::windows
