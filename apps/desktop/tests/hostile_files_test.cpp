// Every file the program reads or replaces in its folders, with something other than a regular file in
// its place: a link to a file elsewhere, a dangling link, a link to /dev/zero, a FIFO, a folder. Nothing
// is followed, nothing waits, nothing outside the folder changes, and each failure says what it found.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "quon_base/base64.h"
#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/assets.h"
#include "quon_desktop_lib/context.h"
#include "quon_desktop_lib/device.h"
#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/window_events.h"
#include "quon_platform/fake/window.h"
#include "quon_recorder/manifest.h"
#include "quon_recorder/piece_writer.h"
#include "quon_seal/keys.h"

namespace {

using namespace commands_test;
using quon_recorder::Manifest;

// The first three stands are symbolic links that differ only in their target; the last two are
// themselves something other than a regular file. Each HostileFilesTest runs once for every value.
enum class Stand { Link, DanglingLink, LinkToDevZero, Fifo, Folder };

struct StandCase {
  Stand stand;
  std::string name;

  // googletest finds this by argument-dependent lookup, so a failure prints the stand's name
  // instead of the raw bytes of the struct.
  friend void PrintTo(const StandCase& stand_case, std::ostream* out) { *out << stand_case.name; }
};

// The error text each stand gives when the program reads it.
std::string refusal(Stand stand) {
  // There is no default, so a compiler that warns about unhandled enumerators points here when a
  // stand is added. The return after the switch is reached for none of the five.
  switch (stand) {
    case Stand::Link:
    case Stand::DanglingLink:
    case Stand::LinkToDevZero:
      // One text serves all three links because the link itself is refused, whatever it points to.
      // A dangling link must not come out as a missing file, nor /dev/zero as a device.
      return "Is a symbolic link, not a regular file";
    case Stand::Fifo:
      return "Not a regular file";
    case Stand::Folder:
      return "Is a directory (os error 21)";
  }
  return "";
}

class HostileFilesTest : public testing::TestWithParam<StandCase> {
 protected:
  void SetUp() override {
    // This text is the baseline that expect_untouched compares with, so it has to exist before a
    // stand can point at it.
    write_file(outside(), "outside the data folder");
    folder = program.root() / "2026-01-01 10-00-00";
  }

  fs::path outside() const { return program.outside() / "elsewhere.txt"; }

  // Puts the case's stand at `path`, in place of a file.
  void make_stand(const fs::path& path) {
    // The parent may not exist yet. The path itself must be free, since create_symlink throws and
    // mkfifo fails on a taken name; that is why tests first remove a real file that is there.
    fs::create_directories(path.parent_path());
    switch (GetParam().stand) {
      case Stand::Link:
        fs::create_symlink(outside(), path);
        break;
      case Stand::DanglingLink:
        // The target is never created by the tests, so if it turns up later, something wrote
        // through the link.
        fs::create_symlink(program.outside() / "nowhere", path);
        break;
      case Stand::LinkToDevZero:
        fs::create_symlink("/dev/zero", path);
        break;
      case Stand::Fifo:
        // Nothing holds the other end, so a plain blocking open for reading would hang here
        // instead of failing. The assertion leaves only this helper, not the test that called it.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
      case Stand::Folder:
        fs::create_directories(path);
        break;
    }
  }

  // The stand is still there, and nothing was made or changed through it.
  void expect_untouched(const fs::path& path) {
    // symlink_status looks at the entry itself. Plain status would follow a link and report its
    // target, or nothing for a dangling one.
    const auto status = fs::symlink_status(path);
    switch (GetParam().stand) {
      case Stand::Link:
      case Stand::DanglingLink:
      case Stand::LinkToDevZero:
        EXPECT_TRUE(fs::is_symlink(status)) << path;
        break;
      case Stand::Fifo:
        EXPECT_TRUE(fs::is_fifo(status)) << path;
        break;
      case Stand::Folder:
        EXPECT_TRUE(fs::is_directory(status)) << path;
        break;
    }
    // This holds only while the outside file has the text from SetUp; a test that writes its own
    // text there has to compare for itself.
    EXPECT_EQ(read_file(outside()), "outside the data folder");
    EXPECT_FALSE(fs::exists(program.outside() / "nowhere"));
  }

  // A sealed recording made with this program's device identity, with one piece.
  void make_recording() {
    auto identity = quon_desktop_lib::device::identity(program.shell());
    ASSERT_TRUE(identity) << identity.error();
    const quon_seal::SecretKey device_key(std::span<const std::uint8_t, 32>((*identity)->key));
    quon_recorder::SealParams seal;
    seal.recording_id = quon_seal::new_recording_id();
    seal.device_id = (*identity)->id;
    seal.recording_key = *quon_seal::new_recording_key();
    // Wrapping takes the recording key and the recording id, so both must be set before this step.
    seal.wrapped_key = *quon_seal::wrap_local_key(seal.recording_key, device_key, seal.recording_id);
    Manifest manifest = Manifest::create(quon_recorder::Source::Mic, &seal, 5);
    // The file named here is the one written below, and the one the piece test swaps for a stand.
    manifest.pieces = {{0, "0000.zvr", 0, 30000, 5}};
    fs::create_directories(folder);
    ASSERT_TRUE(manifest.save(folder));
    write_file(folder / "0000.zvr", "piece");
  }

  Call upload_piece() { return program.call("upload_piece", {{"dir", folder.string()}, {"seq", 0}}); }
  Call seal_recording_key() {
    // The fresh key serves only as an X25519 secret: its public half is sent and the secret is
    // dropped. The tests can therefore check that a sealed key was stored, but not open it.
    const std::string master =
        quon_base::base64::encode(quon_seal::x25519_public_key(*quon_seal::new_recording_key()));
    return program.call("seal_recording_key",
                        {{"dir", folder.string()}, {"keyVersion", 1}, {"publicKey", master}});
  }

  Program program;
  fs::path folder;
};

TEST_P(HostileFilesTest, DeviceJsonIsRefusedAndLeftInPlace) {
  make_stand(program.data() / "device.json");
  // A fresh cache has no identity in it yet, so the answer has to come from the files on disk.
  quon_desktop_lib::device::IdentityCache cache;
  const auto identity = cache.get(program.shell());
  ASSERT_FALSE(identity);
  // The message names the file first, so a FIFO gives "device.json: Not a regular file".
  EXPECT_EQ(identity.error(), "device.json: " + refusal(GetParam().stand));
  expect_untouched(program.data() / "device.json");
  // An unreadable id must not lead to a new key being made beside it.
  EXPECT_FALSE(fs::exists(program.data() / "device.key"));
}

TEST_P(HostileFilesTest, DeviceKeyIsRefusedAndNeverReplaced) {
  // A readable device.json lets the load get past the id and reach the key, which is what this
  // test is about.
  write_file(program.data() / "device.json", R"({"deviceId": "01890a5d-ac96-774b-bcce-b302099a8057"})");
  make_stand(program.data() / "device.key");
  quon_desktop_lib::device::IdentityCache cache;
  const auto identity = cache.get(program.shell());
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error(), "device.key: " + refusal(GetParam().stand));
  expect_untouched(program.data() / "device.key");
}

TEST_P(HostileFilesTest, ANewDeviceKeyIsNeverWrittenThroughItsTemporaryName) {
  make_stand(program.data() / "device.key.partial");
  make_stand(program.data() / "device.json.partial");
  quon_desktop_lib::device::IdentityCache cache;
  const auto identity = cache.get(program.shell());
  EXPECT_EQ(read_file(outside()), "outside the data folder");
  // Only a folder at the temporary name ends in an error. With a link or a FIFO there, the key is
  // still written, as the checks below show.
  if (GetParam().stand == Stand::Folder) {
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), "Is a directory (os error 21)");
    return;
  }
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(program.data() / "device.key")));
  EXPECT_EQ(read_file(program.data() / "device.key"),
            std::string(reinterpret_cast<const char*>((*identity)->key.data()), 32));
  // Asking symlink_status matters: exists on the bare path would follow a dangling link and call
  // it absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(program.data() / "device.key.partial")));
}

TEST_P(HostileFilesTest, RecordingJsonIsRefusedByUploadAndSealing) {
  make_recording();
  // The saved manifest has to go first, because a stand cannot be made over an existing file.
  fs::remove(folder / "recording.json");
  make_stand(folder / "recording.json");
  // Both commands give the bare refusal, without the file name in front that the device files get.
  EXPECT_EQ(upload_piece().error(), refusal(GetParam().stand));
  EXPECT_EQ(seal_recording_key().error(), refusal(GetParam().stand));
  expect_untouched(folder / "recording.json");
}

TEST_P(HostileFilesTest, SealingNeverWritesThroughTheManifestsTemporaryName) {
  make_recording();
  make_stand(folder / "recording.json.partial");
  const Call call = seal_recording_key();
  EXPECT_EQ(read_file(outside()), "outside the data folder");
  if (GetParam().stand == Stand::Folder) {
    EXPECT_EQ(call.error(), "Is a directory (os error 21)");
    return;
  }
  // An empty error text means the call succeeded, so the stand at the temporary name did not stop
  // the sealing.
  EXPECT_EQ(call.error(), "");
  // The manifest is loaded again from disk, which shows that the sealed key arrived under the real
  // name.
  const auto manifest = Manifest::load(folder);
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_TRUE(manifest->sealed_key.has_value());
}

TEST_P(HostileFilesTest, APieceIsRefusedByUpload) {
  make_recording();
  // The manifest stays valid and still lists this piece, so the refusal comes from the piece's own
  // file.
  fs::remove(folder / "0000.zvr");
  make_stand(folder / "0000.zvr");
  EXPECT_EQ(upload_piece().error(), refusal(GetParam().stand));
  expect_untouched(folder / "0000.zvr");
}

TEST_P(HostileFilesTest, IslandJsonIsNeitherReadNorWrittenThroughIt) {
  // A placement elsewhere that a followed link would hand over.
  write_file(outside(), R"({"x":1.0,"y":2.0,"monitor":null})");
  const std::string before = read_file(outside());
  const fs::path path = program.data() / "island.json";
  make_stand(path);
  // A followed Link would have given the placement x 1, y 2 written above instead of nothing.
  EXPECT_EQ(quon_desktop_lib::island::load_placement(program.shell()), std::nullopt);

  program.shell().states().manage<quon_desktop_lib::island::Island>();
  quon_platform::FakeWindows windows;
  const quon_desktop_lib::AppContext context =
      quon_desktop_lib::context(quon_desktop_lib::assets::embedded_table(), nullptr);
  quon_desktop_lib::App app{program.shell(), windows, context};
  auto island_window = windows.add_window("island");
  // This differs from the 1, 2 in the outside file, so a save through the link would show as a
  // changed text.
  island_window->position = {300, 40};
  island_window->scale = 1;
  quon_platform::WindowEvent moved{quon_platform::WindowEvent::Kind::Moved};
  quon_desktop_lib::on_window_event(app, *island_window, moved);
  // Compared with the text written by this test, since expect_untouched looks for the one from
  // SetUp.
  EXPECT_EQ(read_file(outside()), before);
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  // Together with the line above: the entry was neither deleted nor replaced by a regular file.
  EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_FALSE(fs::exists(program.outside() / "nowhere"));
}

INSTANTIATE_TEST_SUITE_P(Stands, HostileFilesTest,
                         testing::Values(StandCase{Stand::Link, "Link"},
                                         StandCase{Stand::DanglingLink, "DanglingLink"},
                                         StandCase{Stand::LinkToDevZero, "LinkToDevZero"},
                                         StandCase{Stand::Fifo, "Fifo"}, StandCase{Stand::Folder, "Folder"}),
                         [](const testing::TestParamInfo<StandCase>& test) { return test.param.name; });

// Sizes beyond what the program writes are refused before they are read into memory.
TEST(HostileFileSizeTest, OversizedFilesAreRefused) {
  Program program;
  const fs::path folder = program.root() / "2026-01-01 10-00-00";
  Manifest manifest = Manifest::create(quon_recorder::Source::Mic, nullptr, 5);
  manifest.pieces = {{0, "0000.zvr", 0, 30000, 5}};
  fs::create_directories(folder);
  ASSERT_TRUE(manifest.save(folder));
  const std::uint64_t limit = quon_recorder::largest_piece_file_bytes(30 * 48'000);
  write_file(folder / "0000.zvr", "");
  // One byte over is the smallest size to be refused. Growing the file this way needs no data
  // written, and the expected message names the limit, not the file's size.
  fs::resize_file(folder / "0000.zvr", limit + 1);
  EXPECT_EQ(program.call("upload_piece", {{"dir", folder.string()}, {"seq", 0}}).error(),
            "File too large (over " + std::to_string(limit) + " bytes)");

  write_file(program.data() / "device.json", R"({"deviceId": "01890a5d-ac96-774b-bcce-b302099a8057"})");
  write_file(program.data() / "device.key", "");
  // This makes 1,073,741,824 bytes where a key has 32. The answer is the general "damaged" text,
  // with no size in it.
  fs::resize_file(program.data() / "device.key", 1 << 30);
  quon_desktop_lib::device::IdentityCache cache;
  EXPECT_EQ(cache.get(program.shell()).error(), "device.key is damaged");
}

// lstat reads the entry itself, and the mask drops the file type but keeps the setuid, setgid and
// sticky bits: 0100600 becomes 0600, while a folder with 02700 would not pass as 0700. A failed
// lstat is reported and gives 0, as the struct starts zeroed.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A recording, like the key that opens it, is the user's alone whatever the umask.
TEST(RecordingFolderModeTest, FoldersAre0700AndFiles0600) {
  // By itself this umask would leave 0755 folders and 0644 files, so the modes below can only come
  // from the program asking for them.
  const mode_t previous = umask(022);
  Program program;
  const Call started = program.call("start_recording", {{"source", "mic"}});
  ASSERT_NE(started.json(), nullptr) << started.error();
  const fs::path dir = (*started.json())["dir"].get<std::string>();
  // This sends 1,536,000 / 4,800 = 320 chunks, each starting where the last one ended.
  for (std::uint64_t offset = 0; offset < 32 * 48'000; offset += 4'800) {
    ASSERT_TRUE(program.capture().send(recording_fakes::chunk(4'800, offset, 0.3f, 0.0f)));
  }
  const Call stopped = program.call("stop_recording");
  // The umask belongs to the whole process, so it is put back once the recording has been stopped.
  umask(previous);
  ASSERT_NE(stopped.json(), nullptr) << stopped.error();

  EXPECT_EQ(mode_of(program.data()), 0700u);
  EXPECT_EQ(mode_of(program.root()), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(program.data() / "device.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "recording.json"), 0600u);
  const auto manifest = Manifest::load(dir);
  ASSERT_TRUE(manifest) << manifest.error().text;
  // Without this check, a manifest with no pieces would let the loop below pass without looking at
  // a file.
  ASSERT_FALSE(manifest->pieces.empty());
  for (const auto& piece : manifest->pieces) EXPECT_EQ(mode_of(dir / piece.file), 0600u) << piece.file;
}

}  // namespace
