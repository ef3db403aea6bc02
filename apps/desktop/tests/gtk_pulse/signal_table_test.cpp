// Where a recording of the running program starts and ends against the clock when a signal ends it, on a
// freshly started audio rig: the program starts its recording once it is ready and says when it asked; a
// time-coded tone is played into each side; the program is ended by SIGTERM or SIGINT. Checked: the signal
// is held from within 150 ms of the moment the start was asked, and the listed `durationMs` is what decodes,
// on every channel, within one Opus frame, and the signal's moment is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <thread>

#include "quon_base/folders.h"
#include "quon_desktop_lib/device.h"
#include "quon_platform/fake/shell.h"
#include "support.h"
#include "time_code.h"

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using time_code::Clock;

// A stop keeps what was captured up to its moment, within 20 ms; the time code is good to the player's
// 20 ms more (its start-up makes the first frame look earlier, and so the end short).
constexpr long long kStopLossMs = 20 + 20;

struct Case {
  const char* name;
  int signal;
  const char* source;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value the program printed after `marker`, once it has.
std::optional<std::string> printed(const std::string& log, const std::string& marker) {
  const std::size_t at = log.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = log.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  return log.substr(at + marker.size(), end - at - marker.size());
}

class SignalEndsTheRecording : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
  }
  void TearDown() override { fs::remove_all(quon_test::temp_dir()); }
};

TEST_P(SignalEndsTheRecording, TheSignalIsHeldFromTheStartAndDurationMsIsWhatDecodes) {
  const Case& test = GetParam();
  const bool both = std::string(test.source) == "mic_and_system";
  const auto rig_started = time_code::rig_started();
  ASSERT_TRUE(rig_started.has_value()) << "no daemon.pid beside PULSE_RUNTIME_PATH";
  const fs::path tone = quon_test::temp_dir() / "tone.wav";
  ASSERT_TRUE(time_code::make_tone(tone));
  // A call plays into each side at a device's pace.
  const time_code::Rooms rooms(both);

  const fs::path log = quon_test::temp_dir() / "program.log";
  setenv("QUON_TEST_RECORDING_SOURCE", test.source, 1);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!freopen(log.c_str(), "w", stdout) || dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(127);
    execl(QUON_RECORDING_PROGRAM, QUON_RECORDING_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  unsetenv("QUON_TEST_RECORDING_SOURCE");
  std::optional<std::string> dir;
  std::optional<std::string> asked_ms;
  ASSERT_TRUE(quon_test::rig::eventually(
      [&] {
        const std::string text = read_text(log);
        asked_ms = printed(text, "recording_asked_ms=");
        dir = printed(text, "recording_folder=");
        return dir.has_value() || text.find("recording_not_started") != std::string::npos;
      },
      60s));
  if (!dir || !asked_ms) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the program did not start a recording:\n" << read_text(log);
  }
  const Clock::time_point asked_start{std::chrono::milliseconds(std::stoll(*asked_ms))};

  // The tone begins a second into the recording, and never inside the daemon's first two seconds, when a
  // fresh null sink takes in nothing new.
  std::this_thread::sleep_until(std::max(asked_start + 1s, *rig_started + 2500ms));
  const auto played = Clock::now();
  quon_test::Child mic_tone({"paplay", "--latency-msec=20", "-d", "micfeed", tone.string()});
  std::optional<quon_test::Child> system_tone;
  if (both) {
    system_tone.emplace(
        std::vector<std::string>{"paplay", "--latency-msec=20", "-d", "speakers", tone.string()});
  }
  std::this_thread::sleep_until(played + 3s);
  const auto asked_stop = Clock::now();
  ASSERT_EQ(kill(pid, test.signal), 0);
  int status = 0;
  ASSERT_TRUE(quon_test::rig::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s))
      << read_text(log);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(log);

  auto data = quon_base::folders::app_data();
  ASSERT_TRUE(data) << data.error();
  quon_platform::FakeShell shell(*data);
  auto identity = device::identity(shell);
  ASSERT_TRUE(identity) << identity.error();
  const int channel_count = both ? 2 : 1;
  const auto decoded = time_code::decode(*dir, (*identity)->key, channel_count, quon_test::temp_dir());
  ASSERT_EQ(decoded.channels.size(), static_cast<std::size_t>(channel_count)) << decoded.problem;
  EXPECT_TRUE(decoded.manifest->finished_at_ms.has_value());
  long long duration_ms = 0;
  for (const auto& piece : decoded.manifest->pieces) duration_ms += static_cast<long long>(piece.duration_ms);
  const auto first_frame_ms =
      time_code::check_channels(test.name, decoded, duration_ms, asked_start, played, *rig_started);
  ASSERT_TRUE(first_frame_ms.has_value());
  // The recording's first frame is where the side that lands latest puts it.
  const long long lost_at_stop_ms =
      time_code::ms_between(asked_start, asked_stop) - (*first_frame_ms + duration_ms);
  std::cout << test.name << ": lost at the stop " << lost_at_stop_ms << " ms\n";
  EXPECT_LE(lost_at_stop_ms, kStopLossMs);
}

INSTANTIATE_TEST_SUITE_P(Table, SignalEndsTheRecording,
                         testing::Values(Case{"SigtermMic", SIGTERM, "mic"},
                                         Case{"SigintBothSides", SIGINT, "mic_and_system"}),
                         [](const testing::TestParamInfo<Case>& test) {
                           return std::string(test.param.name);
                         });

}  // namespace
}  // namespace quon_desktop_lib
