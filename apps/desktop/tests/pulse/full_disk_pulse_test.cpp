// A recording into a disk that fills up, live on the audio rig: the recordings folder is a small tmpfs (as
// root) with a few hundred KB left, and noise played into the microphone fills it within the second piece.
// The recording must end by itself with the file system's error, and every piece it closed before must stay
// listed in recording.json and decodable; once space is back, the piece whose write failed is salvaged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>

#include "opus_check.h"
#include "quon_base/base64.h"
#include "quon_desktop_lib/device.h"
#include "quon_desktop_lib/recording.h"
#include "quon_recorder/manifest.h"
#include "quon_seal/ids.h"
#include "quon_seal/keys.h"
#include "support.h"
#include "wired_program.h"

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using quon_platform::Json;
using ::testing::HasSubstr;

// Room left on the small disk: more than one 30 s piece of noise (about 175 KB), less than two.
constexpr unsigned long long kRoomKib = 256;

// A 2 MiB tmpfs mounted over a folder, filled up to `kRoomKib`. When it goes it is unmounted by its path
// and `leftover` (the folder that held it) is removed.
class SmallDisk {
 public:
  SmallDisk(fs::path mount_point, fs::path leftover)
      : mount_point_(std::move(mount_point)), leftover_(std::move(leftover)) {
    fs::create_directories(mount_point_);
    mounted_ =
        quon_test::run({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mount_point_.string()}).has_value();
    if (!mounted_) return;
    struct statvfs disk {};
    if (::statvfs(mount_point_.c_str(), &disk) != 0) return;
    const unsigned long long free_kib = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize / 1024;
    filled_ = free_kib > kRoomKib &&
              quon_test::run({"dd", "if=/dev/zero", "of=" + (mount_point_ / "filler").string(), "bs=1024",
                              "count=" + std::to_string(free_kib - kRoomKib)})
                  .has_value();
  }
  ~SmallDisk() {
    if (mounted_) (void)quon_test::run({"umount", mount_point_.string()});
    std::error_code ignored;
    fs::remove_all(leftover_, ignored);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ready() const { return mounted_ && filled_; }

 private:
  fs::path mount_point_;
  fs::path leftover_;
  bool mounted_ = false;
  bool filled_ = false;
};

class FullDiskOnTheRig : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small disk needs root";
    // The small disk lives in a mount namespace of this test's own (entered while the process has a single
    // thread), so it vanishes with the process even when the test crashes before its clean-up.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::cerr << "no private mount namespace (" << std::strerror(errno)
                << "): a crash leaves the disk mounted\n";
    }
    // Ten seconds of white noise, played again and again: it keeps the encoder near its bit rate.
    noise_wav_ = quon_test::temp_dir() / "noise.wav";
    std::minstd_rand random(7);
    std::uniform_real_distribution<float> spread(-0.3f, 0.3f);
    quon_test::write_wav(noise_wav_, 1, 48'000, 10, [&](int, double) { return spread(random); });
  }
  void TearDown() override { fs::remove_all(quon_test::temp_dir()); }

  fs::path noise_wav_;
};

std::optional<Json> last_event(wired_program::Program& program, std::string_view name) {
  const auto events = program.events_named(name);
  if (events.empty()) return std::nullopt;
  return events.back().payload;
}

TEST_F(FullDiskOnTheRig, RecordingEndsWithTheErrorAndKeepsEveryClosedPiece) {
  std::optional<SmallDisk> disk;  // goes after the program, which stops its recording first
  wired_program::Program program;
  disk.emplace(program.folder() / "data" / "recordings", program.folder());
  ASSERT_TRUE(disk->ready());

  quon_test::Child player({"paplay", "-d", "micfeed", noise_wav_.string()});
  const Json started = program.answer_json(program.call("start_recording", Json{{"source", "mic"}}));
  ASSERT_TRUE(started.is_object()) << started;

  // The recording ends by itself once the disk is full; its stop then reports the outcome.
  ASSERT_TRUE(quon_test::rig::eventually(
      [&] {
        player.keep_running();
        return last_event(program, "recorder:stopped").has_value();
      },
      std::chrono::seconds(150)));
  player.stop();
  const Json stopped = *last_event(program, "recorder:stopped");
  EXPECT_EQ(stopped["dir"], started["dir"]);
  ASSERT_TRUE(stopped["error"].is_string()) << stopped;
  const std::string error = stopped["error"].get<std::string>();
  EXPECT_THAT(error, HasSubstr("writing a piece failed: "));
  EXPECT_THAT(error, HasSubstr("No space left on device"));

  bool ended_with_error = false;
  for (const auto& event : program.events_named("recorder:status")) {
    if (event.payload.value("kind", "") == "ended") ended_with_error = event.payload["error"] == error;
  }
  EXPECT_TRUE(ended_with_error);
  EXPECT_EQ(program.answer_json(program.call("stop_recording")), Json("Not recording."));

  // The pieces closed before the disk filled: reported one by one, in the result and in the record.
  const Json& pieces = stopped["pieces"];
  std::cout << "ended after " << pieces.size() << " closed pieces: " << error << "\n";
  ASSERT_GE(pieces.size(), 1u) << stopped;
  const auto piece_events = program.events_named("recorder:piece");
  ASSERT_EQ(piece_events.size(), pieces.size());
  const fs::path dir = started["dir"].get<std::string>();
  auto manifest = quon_recorder::Manifest::load(dir);
  ASSERT_TRUE(manifest) << manifest.error().text;
  ASSERT_EQ(manifest->pieces.size(), pieces.size());
  std::uint64_t listed_ms = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(piece_events[i].payload["path"], pieces[i]["path"]);
    EXPECT_EQ((dir / manifest->pieces[i].file).string(), pieces[i]["path"].get<std::string>());
    EXPECT_EQ(manifest->pieces[i].bytes, fs::file_size(dir / manifest->pieces[i].file));
    listed_ms += manifest->pieces[i].duration_ms;
  }

  // Opened with the key kept in the record and joined, the listed pieces decode to their length.
  auto identity = device::identity(program.shell());
  ASSERT_TRUE(identity);
  auto wrapped = quon_base::base64::decode(*manifest->local_key);
  ASSERT_TRUE(wrapped);
  auto key = quon_seal::unwrap_local_key(*wrapped, quon_seal::SecretKey((*identity)->key),
                                         *quon_seal::parse_id(*manifest->recording_id));
  ASSERT_TRUE(key);
  std::vector<std::uint8_t> joined;
  for (const auto& piece : manifest->pieces) {
    auto plain = opus_check::piece_plaintext(dir / piece.file, &*key);
    ASSERT_FALSE(plain.empty()) << piece.file;
    joined.insert(joined.end(), plain.begin(), plain.end());
  }
  const fs::path stream = quon_test::temp_dir() / "joined.opus";
  opus_check::write_bytes(stream, joined);
  const long long frames = opus_check::decoded_frames(stream, 1);
  const auto listed_frames = static_cast<long long>(listed_ms * 48);
  EXPECT_GE(frames, listed_frames - 2 * 960);
  EXPECT_LE(frames, listed_frames + 960);

  // The piece whose write failed is listed as a crash's would be: by the stop when the record still fits
  // (cutting the piece frees room), else by the next start once space is back. Then every piece on the
  // disk is listed, and the whole recording decodes to its listed length.
  fs::remove(program.folder() / "data" / "recordings" / "filler");
  recording::salvage_unfinished(program.shell());
  auto salvaged = quon_recorder::Manifest::load(dir);
  ASSERT_TRUE(salvaged) << salvaged.error().text;
  std::size_t piece_files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) piece_files += entry.path().extension() == ".zvr";
  ASSERT_EQ(salvaged->pieces.size(), piece_files);
  std::vector<std::uint8_t> all;
  std::uint64_t all_ms = 0;
  for (const auto& piece : salvaged->pieces) {
    EXPECT_EQ(piece.bytes, fs::file_size(dir / piece.file));
    auto plain = opus_check::piece_plaintext(dir / piece.file, &*key);
    ASSERT_FALSE(plain.empty()) << piece.file;
    all.insert(all.end(), plain.begin(), plain.end());
    all_ms += piece.duration_ms;
  }
  const fs::path whole = quon_test::temp_dir() / "salvaged.opus";
  opus_check::write_bytes(whole, all);
  EXPECT_NEAR(static_cast<double>(opus_check::decoded_frames(whole, 1)), static_cast<double>(all_ms * 48),
              960.0);
}

}  // namespace
}  // namespace quon_desktop_lib
