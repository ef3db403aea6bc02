// The running program, recording from the private PulseAudio daemon of scripts/audio-rig on its own virtual
// display, ended after 45 seconds by a termination signal or by the tray menu's quit item (clicked over
// dbusmenu by the test's own panel, tests/e2e/tray_panel.py): it must leave through its normal exit path,
// so the recording is finished (`finishedAtMs`), holds both of its 30-second pieces, and the pieces join
// into one stream that opusinfo accepts with its end-of-stream page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "opus_check.h"
#include "quon_base/base64.h"
#include "quon_base/folders.h"
#include "quon_desktop_lib/device.h"
#include "quon_platform/fake/shell.h"
#include "quon_recorder/manifest.h"
#include "quon_seal/ids.h"
#include "quon_seal/keys.h"
#include "support.h"

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The program's log so far.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The recording folder the program printed, once it has.
std::optional<fs::path> started_folder(const std::string& log) {
  const std::string marker = "recording_folder=";
  const std::size_t at = log.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = log.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  return fs::path(log.substr(at + marker.size(), end - at - marker.size()));
}

// The exit status, or nothing when the process was still there after `limit` (it is then killed).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

// How the program is ended: a signal, or (signal 0) the tray's quit item.
struct Case {
  const char* name;
  int signal;
};

// The tray item the test's panel registered, as "<bus name> <path>", once it has.
std::optional<std::pair<std::string, std::string>> registered_item(const fs::path& file) {
  std::istringstream in(read_text(file));
  std::string name, path;
  if (!(in >> name >> path)) return std::nullopt;
  return std::pair(name, path);
}

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// A test of the real program on the rig, each in a temporary folder of its own.
template <typename Param>
class ProgramOnTheRig : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
  }
  void TearDown() override { fs::remove_all(quon_test::temp_dir()); }
};

class ProgramEndedWhileRecording : public ProgramOnTheRig<Case> {};

TEST_P(ProgramEndedWhileRecording, FinishesTheRunningRecordingAndExitsWithZero) {
  const fs::path log = quon_test::temp_dir() / "program.log";
  const fs::path speech = quon_test::temp_dir() / "speech.wav";
  ASSERT_TRUE(quon_test::run({"espeak-ng", "-w", speech.string(), "The program is recording this."}));

  // Without NO_COLOR: a log that is not a terminal stays free of colour codes anyway.
  unsetenv("NO_COLOR");
  // The panel is there before the program, as a desktop's is.
  const fs::path item_file = quon_test::temp_dir() / "tray-item";
  std::optional<quon_test::Child> panel;
  if (GetParam().signal == 0)
    panel.emplace(std::vector<std::string>{QUON_TRAY_PANEL, "watch", item_file.string()});
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!freopen(log.c_str(), "w", stdout) || dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(127);
    execl(QUON_RECORDING_PROGRAM, QUON_RECORDING_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }

  std::optional<fs::path> dir;
  for (int i = 0; i < 600 && !dir; ++i) {
    std::this_thread::sleep_for(100ms);
    dir = started_folder(read_text(log));
    if (read_text(log).find("recording_not_started") != std::string::npos) break;
  }
  const auto started_at = std::chrono::steady_clock::now();
  if (!dir) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the program did not start a recording:\n" << read_text(log);
  }
  EXPECT_EQ(quon_test::Child({"paplay", "-d", "micfeed", speech.string()}).wait(), 0);
  std::this_thread::sleep_until(started_at + 45s);

  if (GetParam().signal != 0) {
    ASSERT_EQ(kill(pid, GetParam().signal), 0);
  } else {
    std::optional<std::pair<std::string, std::string>> item;
    for (int i = 0; i < 600 && !(item = registered_item(item_file)); ++i) std::this_thread::sleep_for(100ms);
    if (!item) kill(pid, SIGKILL);
    ASSERT_TRUE(item.has_value()) << "the tray icon never registered:\n" << read_text(log);
    // The menu follows the running recording before its quit item is clicked.
    const auto menu = quon_test::run({QUON_TRAY_PANEL, "menu", item->first, item->second});
    EXPECT_THAT(menu.value_or(""), HasSubstr("\"label\": \"Stop recording\""));
    const auto clicked = quon_test::run({QUON_TRAY_PANEL, "click", item->first, item->second, "Quit Quon"});
    if (!clicked) kill(pid, SIGKILL);
    ASSERT_TRUE(clicked.has_value()) << "the quit item could not be clicked";
  }
  // Generous: the drain takes a moment; only a hang should reach it.
  const std::optional<int> status = wait_for_exit(pid, 60s);
  const std::string text = read_text(log);
  ASSERT_TRUE(status.has_value()) << "the program did not exit:\n" << text;
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ":\n" << text;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << text;
  if (GetParam().signal != 0) {
    EXPECT_THAT(text, HasSubstr(std::string("exit_signal signal=") + GetParam().name));
  } else {
    EXPECT_THAT(text, Not(HasSubstr("exit_signal")));
  }
  EXPECT_THAT(text, Not(HasSubstr("\x1b[")));

  auto manifest = quon_recorder::Manifest::load(*dir);
  ASSERT_TRUE(manifest) << manifest.error().text << " in " << *dir << "\n" << text;
  EXPECT_TRUE(manifest->finished_at_ms.has_value());
  ASSERT_EQ(manifest->pieces.size(), 2u);

  // The pieces are sealed with the recording's key, wrapped with the device key the program keeps.
  auto data = quon_base::folders::app_data();
  ASSERT_TRUE(data) << data.error();
  quon_platform::FakeShell shell(*data);
  auto identity = device::identity(shell);
  ASSERT_TRUE(identity) << identity.error();
  auto wrapped = quon_base::base64::decode(*manifest->local_key);
  ASSERT_TRUE(wrapped);
  auto key = quon_seal::unwrap_local_key(*wrapped, quon_seal::SecretKey((*identity)->key),
                                         *quon_seal::parse_id(*manifest->recording_id));
  ASSERT_TRUE(key);
  std::vector<std::uint8_t> joined;
  for (const auto& piece : manifest->pieces) {
    auto plain = opus_check::piece_plaintext(*dir / piece.file, &*key);
    EXPECT_FALSE(plain.empty()) << piece.file;
    joined.insert(joined.end(), plain.begin(), plain.end());
  }
  const fs::path stream = quon_test::temp_dir() / "joined.opus";
  opus_check::write_bytes(stream, joined);
  const auto info = opus_check::run("opusinfo '" + stream.string() + "'");
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_THAT(info.output, Not(HasSubstr("EOS not set")));
  EXPECT_THAT(info.output, Not(HasSubstr("WARNING")));
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramEndedWhileRecording,
                         testing::Values(Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT},
                                         Case{"TrayQuit", 0}),
                         [](const testing::TestParamInfo<Case>& test) {
                           return std::string(test.param.name);
                         });

// ---- Killed outright

// Opens sealed pieces with Node's crypto alone (AES-256-GCM, the header as associated data, chunk i under
// the nonce prefix and i) and writes their plaintexts joined: argv = key (hex), output, pieces...
constexpr const char* kNodeOpener = R"(
const { createDecipheriv } = require('node:crypto');
const fs = require('node:fs');
const [key, out, ...pieces] = process.argv.slice(2);
const parts = [];
for (const path of pieces) {
  const file = fs.readFileSync(path);
  const header = file.subarray(0, 56);
  if (header.subarray(0, 4).toString() !== 'ZVR1') throw new Error(path + ': not a piece');
  let at = 56;
  for (let i = 0; at < file.length; i++) {
    const size = Math.min(65552, file.length - at);
    const nonce = Buffer.alloc(12);
    header.copy(nonce, 0, 44, 52);
    nonce.writeUInt32BE(i, 8);
    const decipher = createDecipheriv('aes-256-gcm', Buffer.from(key, 'hex'), nonce);
    decipher.setAAD(header);
    decipher.setAuthTag(file.subarray(at + size - 16, at + size));
    parts.push(decipher.update(file.subarray(at, at + size - 16)), decipher.final());
    at += size;
  }
}
fs.writeFileSync(out, Buffer.concat(parts));
)";

struct KillCase {
  const char* name;
  std::chrono::seconds after;  // how long the recording ran before the kill
  std::size_t listed;          // pieces listed after the restart
  bool salvaged;               // the open piece held a whole chunk
};

void PrintTo(const KillCase& c, std::ostream* out) {
  *out << c.name;
}

class ProgramKilledWhileRecording : public ProgramOnTheRig<KillCase> {
 protected:
  // Starts the recording program with its output into `log`.
  static pid_t start_program(const fs::path& log) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (!freopen(log.c_str(), "w", stdout) || dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(127);
      execl(QUON_RECORDING_PROGRAM, QUON_RECORDING_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
  static std::optional<fs::path> wait_for_folder(const fs::path& log) {
    for (int i = 0; i < 600; ++i) {
      if (auto dir = started_folder(read_text(log))) return dir;
      if (read_text(log).find("recording_not_started") != std::string::npos) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
};

// A kill leaves the open piece unlisted; the next start lists what of it authenticates, and the recording
// then decodes (Node's crypto for the seal, opusdec for the audio) to its listed length. An open piece
// without a whole chunk is left as it is and logged.
TEST_P(ProgramKilledWhileRecording, TheNextStartListsTheOpenPieceAsFarAsItAuthenticates) {
  const KillCase& test = GetParam();
  const fs::path noise = quon_test::temp_dir() / "noise.wav";
  ASSERT_TRUE(quon_test::run(
      {"sox", "-n", "-r", "48000", "-c", "1", noise.string(), "synth", "70", "whitenoise", "vol", "0.3"}));
  const fs::path first_log = quon_test::temp_dir() / "first.log";
  const pid_t first = start_program(first_log);
  ASSERT_GE(first, 0);
  quon_test::Child player({"paplay", "-d", "micfeed", noise.string()});
  const std::optional<fs::path> dir = wait_for_folder(first_log);
  if (!dir) {
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    FAIL() << "the program did not start a recording:\n" << read_text(first_log);
  }
  std::this_thread::sleep_for(test.after);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  waitpid(first, nullptr, 0);
  player.stop();
  auto before = quon_recorder::Manifest::load(*dir);
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_FALSE(before->finished_at_ms.has_value());
  const std::string open_piece =
      (before->pieces.empty() ? std::string("0000") : fmt::format("{:04}", before->pieces.size())) + ".zvr";
  ASSERT_TRUE(fs::exists(*dir / open_piece));
  const auto open_bytes = fs::file_size(*dir / open_piece);

  // The next start salvages before it records again.
  const fs::path second_log = quon_test::temp_dir() / "second.log";
  const pid_t second = start_program(second_log);
  ASSERT_GE(second, 0);
  const std::optional<fs::path> next = wait_for_folder(second_log);
  kill(second, SIGTERM);
  const std::optional<int> status = wait_for_exit(second, 60s);
  const std::string text = read_text(second_log);
  ASSERT_TRUE(next.has_value()) << text;
  ASSERT_TRUE(status.has_value()) << text;
  if (test.salvaged) {
    EXPECT_THAT(text, HasSubstr("recording_piece_salvaged"));
    EXPECT_THAT(text, HasSubstr(open_piece));
  } else {
    EXPECT_THAT(text, HasSubstr("recording_piece_not_salvaged"));
    EXPECT_EQ(fs::file_size(*dir / open_piece), open_bytes);  // left as it was
  }

  auto manifest = quon_recorder::Manifest::load(*dir);
  ASSERT_TRUE(manifest) << manifest.error().text;
  ASSERT_EQ(manifest->pieces.size(), test.listed) << text;
  if (manifest->pieces.empty()) return;
  EXPECT_EQ(manifest->pieces.back().bytes, fs::file_size(*dir / manifest->pieces.back().file));
  if (test.salvaged) {
    EXPECT_EQ(manifest->pieces.back().file, open_piece);
  }

  auto data = quon_base::folders::app_data();
  ASSERT_TRUE(data) << data.error();
  quon_platform::FakeShell shell(*data);
  auto identity = device::identity(shell);
  ASSERT_TRUE(identity) << identity.error();
  auto wrapped = quon_base::base64::decode(*manifest->local_key);
  ASSERT_TRUE(wrapped);
  auto key = quon_seal::unwrap_local_key(*wrapped, quon_seal::SecretKey((*identity)->key),
                                         *quon_seal::parse_id(*manifest->recording_id));
  ASSERT_TRUE(key);
  std::string key_hex;
  for (std::uint8_t byte : key->bytes) key_hex += fmt::format("{:02x}", byte);
  const fs::path opener = quon_test::temp_dir() / "open-pieces.js";
  {
    std::ofstream out(opener);
    out << kNodeOpener;
  }
  const fs::path stream = quon_test::temp_dir() / "joined.opus";
  std::vector<std::string> args = {"node", opener.string(), key_hex, stream.string()};
  for (const auto& piece : manifest->pieces) args.push_back((*dir / piece.file).string());
  ASSERT_TRUE(quon_test::run(args)) << "Node's crypto refused a listed piece";
  std::uint64_t listed_ms = 0;
  for (const auto& piece : manifest->pieces) listed_ms += piece.duration_ms;
  const long long decoded = opus_check::decoded_frames(stream, 1);
  EXPECT_NEAR(static_cast<double>(decoded), static_cast<double>(listed_ms) * 48.0, 960.0);
  // At most the audio after the last whole chunk is lost (a chunk holds 8 to 16 s at the bit rates used).
  EXPECT_GE(static_cast<double>(listed_ms), (static_cast<double>(test.after.count()) - 20.0) * 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Kills, ProgramKilledWhileRecording,
                         testing::Values(KillCase{"BeforeTheFirstChunk", 3s, 0, false},
                                         KillCase{"JustAfterTheFirstPieceBegan", 16s, 1, true},
                                         KillCase{"JustBeforeTheFirstPieceWouldClose", 29s, 1, true},
                                         KillCase{"MidSecondPiece", 52s, 2, true}),
                         [](const testing::TestParamInfo<KillCase>& test) {
                           return std::string(test.param.name);
                         });

}  // namespace
}  // namespace quon_desktop_lib
