/*
 * Tests the file helpers against a real temporary folder: bounded reads, replacement through a
 * ".partial" file, overwriting in place, folder creation and mode restriction. FilesTest supplies
 * the folder and small helpers, and FilesStandTest repeats three tests with a link, fifo, socket
 * or folder standing where a file belongs. The failure tests check two things: the reported error,
 * and that the files already there kept their content.
 */
#include "quon_base/files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quon_test/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using quon_base::files::ErrorKind;
using quon_base::files::partial_path;
using quon_base::files::read_regular_file;
using quon_base::files::replace;
using quon_base::files::restrict_mode;

// Large enough for the biggest file that the tests read through this helper, 200,000 bytes.
constexpr std::uint64_t kLimit = 1024 * 1024;

std::expected<std::string, quon_base::files::Error> read(const fs::path& path) {
  return read_regular_file(path, kLimit);
}

class FilesTest : public testing::Test {
 protected:
  static void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Follows links, as stat does. The 07777 mask drops the file type but keeps the set-id and
  // sticky bits, so an unexpected one of those fails the comparison too.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  // Must stay above folder_, which is initialised from it: members are built in the order they are
  // declared.
  const quon_test::TempFolder temp_{"files"};
  const fs::path folder_ = temp_.path();
};

TEST_F(FilesTest, ReadTellsMissingFromOtherFailures) {
  const auto missing = read(folder_ / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  // A folder exists but can't be read as a file, so it must not look like a missing one to callers
  // that treat absence as normal.
  const auto folder = read(folder_);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().not_found());
  EXPECT_EQ(folder.error().text(), "Is a directory (os error 21)");
}

TEST_F(FilesTest, ReplaceWritesWholeAndLeavesNoPartial) {
  const fs::path target = folder_ / "settings.json";
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "a".
  const std::string bytes("a\0b\n", 4);
  ASSERT_TRUE(replace(target, bytes));
  EXPECT_EQ(read(target).value(), bytes);
  ASSERT_TRUE(replace(target, "second"));
  EXPECT_EQ(read(target).value(), "second");
  EXPECT_EQ(partial_path(target), folder_ / "settings.json.partial");
  EXPECT_FALSE(fs::exists(partial_path(target)));
}

TEST_F(FilesTest, ModeHoldsEvenOverALeftoverPartial) {
  const fs::path target = folder_ / "device.key";
  put(partial_path(target), "leftover");
  // The mode given to open counts only when it creates a file, so a leftover with 0644 shows
  // whether replace really enforces 0600.
  ASSERT_EQ(chmod(partial_path(target).c_str(), 0644), 0);
  ASSERT_TRUE(replace(target, "secret", {.mode = 0600}));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read(target).value(), "secret");
}

TEST_F(FilesTest, TargetIntactWhenTheTemporaryCannotBeCreated) {
  const fs::path target = folder_ / "upload.json";
  put(target, "old");
  // A folder under the temporary name can't be opened for writing, which makes the replacement
  // fail before the target is touched.
  fs::create_directory(partial_path(target));
  const auto result = replace(target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, EISDIR);
  EXPECT_EQ(read(target).value(), "old");
}

TEST_F(FilesTest, TargetIntactWhenTheWriteFailsHalfway) {
  const fs::path target = folder_ / "recording.json";
  put(target, "old");
  // A file size limit makes the write fail after some bytes went to the temporary file.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  // Only the soft limit is lowered, since an unprivileged process can raise that again up to the
  // hard limit. 4096 bytes is well below the 100,000 to be written.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = replace(target, std::string(100'000, 'x'));
  // The limit holds for the whole process, so it is lifted before the checks, which may themselves
  // end the test early or write output.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, EFBIG);
  EXPECT_EQ(read(target).value(), "old");
  EXPECT_FALSE(fs::exists(partial_path(target)));
}

TEST_F(FilesTest, CreateFoldersMakesParentsWithTheMode) {
  const fs::path nested = folder_ / "share" / "app.quon";
  ASSERT_TRUE(quon_base::files::create_folders(nested, 0700));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(folder_ / "share"), 0700u);
  // Creating folders that already exist counts as success.
  EXPECT_TRUE(quon_base::files::create_folders(nested, 0700));

  put(folder_ / "plain", "x");
  // A plain file in the place of a parent can't be passed through, hence ENOTDIR.
  const auto blocked = quon_base::files::create_folders(folder_ / "plain" / "below");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ENOTDIR);
}

// Whatever may stand where the program expects one of its files.
enum class Stand { Link, DanglingLink, LinkToDevZero, Fifo, Socket, Folder };

// One parameter of the suite. The name serves both as the test's suffix and, through PrintTo, as
// the readable value in failure messages.
struct StandCase {
  Stand stand;
  std::string name;

  friend void PrintTo(const StandCase& stand_case, std::ostream* out) { *out << stand_case.name; }
};

class FilesStandTest : public FilesTest, public testing::WithParamInterface<StandCase> {
 protected:
  // Puts the thing at `path`; `outside` is a file elsewhere a link may lead to.
  void make(Stand stand, const fs::path& path, const fs::path& outside) {
    switch (stand) {
      case Stand::Link:
        fs::create_symlink(outside, path);
        break;
      case Stand::DanglingLink:
        // Nothing creates "nowhere", so the link stays dangling unless the code under test creates
        // a file through it.
        fs::create_symlink(folder_ / "nowhere", path);
        break;
      case Stand::LinkToDevZero:
        // /dev/zero never ends, so a read that followed this link would find no end of file.
        fs::create_symlink("/dev/zero", path);
        break;
      case Stand::Fifo:
        // Opening a fifo for reading normally blocks until a writer comes, so code that opens it
        // carelessly would hang the test.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
      case Stand::Socket: {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less, so a zero byte remains after the path in the zeroed address.
        ASSERT_LT(path.string().size(), sizeof address.sun_path);
        std::copy_n(path.c_str(), path.string().size(), address.sun_path);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Closing the socket leaves its name in the file system, which is the thing the test
        // needs.
        close(fd);
        break;
      }
      case Stand::Folder:
        fs::create_directory(path);
        break;
    }
  }
};

TEST_P(FilesStandTest, ReadRefusesAnythingButARegularFile) {
  const fs::path outside = folder_ / "outside.txt";
  put(outside, "secret from elsewhere");
  const fs::path path = folder_ / "recording.json";
  make(GetParam().stand, path, outside);

  const auto result = read(path);
  ASSERT_FALSE(result);
  // This covers the dangling link too: it must be reported as a link, not as a missing file.
  EXPECT_FALSE(result.error().not_found());
  switch (GetParam().stand) {
    case Stand::Link:
    case Stand::DanglingLink:
    case Stand::LinkToDevZero:
      EXPECT_EQ(result.error().kind, ErrorKind::SymbolicLink);
      EXPECT_EQ(result.error().text(), "Is a symbolic link, not a regular file");
      break;
    case Stand::Fifo:
    case Stand::Socket:
      EXPECT_EQ(result.error().kind, ErrorKind::NotRegular);
      EXPECT_EQ(result.error().text(), "Not a regular file");
      break;
    case Stand::Folder:
      // For a folder only the text is compared, so this test doesn't fix which kind it gets.
      EXPECT_EQ(result.error().text(), "Is a directory (os error 21)");
      break;
  }
}

TEST_P(FilesStandTest, ReplaceNeverWritesThroughTheTemporaryName) {
  const fs::path outside = folder_ / "outside.txt";
  put(outside, "untouched");
  const fs::path target = folder_ / "recording.json";
  put(target, "old");
  make(GetParam().stand, partial_path(target), outside);

  const auto result = replace(target, "new", {.mode = 0600});
  // Checked before the branch, so it holds for failed replacements as well as successful ones.
  EXPECT_EQ(read(outside).value(), "untouched");
  // A folder is the one case that makes replace fail. The other things are expected to be cleared
  // away and the new content to arrive with its mode.
  if (GetParam().stand == Stand::Folder) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EISDIR);
    EXPECT_EQ(read(target).value(), "old");
    return;
  }
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(read(target).value(), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  // symlink_status looks at the name itself. A plain exists follows links and would call a
  // leftover dangling link absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(partial_path(target))));
}

TEST_P(FilesStandTest, OverwriteInPlaceNeverWritesThroughALinkOrWaitsOnAFifo) {
  const fs::path outside = folder_ / "outside.txt";
  put(outside, "untouched");
  const fs::path path = folder_ / "island.json";
  make(GetParam().stand, path, outside);

  const auto result = quon_base::files::overwrite_regular_file(path, "{}");
  // Unlike replace, which gets past a link or fifo at its temporary name, overwriting in place
  // must refuse every one of these.
  ASSERT_FALSE(result);
  EXPECT_EQ(read(outside).value(), "untouched");
  switch (GetParam().stand) {
    case Stand::Link:
    case Stand::DanglingLink:
    case Stand::LinkToDevZero:
      EXPECT_EQ(result.error().text(), "Is a symbolic link, not a regular file");
      break;
    case Stand::Fifo:
    case Stand::Socket:
      EXPECT_EQ(result.error().text(), "Not a regular file");
      break;
    case Stand::Folder:
      EXPECT_EQ(result.error().text(), "Is a directory (os error 21)");
      break;
  }
  // Opening a dangling link with permission to create would make the file it points to, so this
  // shows the link was not followed.
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));
}

// The last argument turns each case's name into the test suffix, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Stands, FilesStandTest,
                         testing::Values(StandCase{Stand::Link, "Link"},
                                         StandCase{Stand::DanglingLink, "DanglingLink"},
                                         StandCase{Stand::LinkToDevZero, "LinkToDevZero"},
                                         StandCase{Stand::Fifo, "Fifo"}, StandCase{Stand::Socket, "Socket"},
                                         StandCase{Stand::Folder, "Folder"}),
                         [](const testing::TestParamInfo<StandCase>& test) { return test.param.name; });

TEST_F(FilesTest, OverwriteCreatesOrTruncatesARegularFile) {
  const fs::path path = folder_ / "island.json";
  ASSERT_TRUE(quon_base::files::overwrite_regular_file(path, "a longer first text", 0600));
  EXPECT_EQ(mode_of(path), 0600u);
  // Shorter than the 19 bytes already there, so a missing truncation would leave the old tail
  // behind.
  ASSERT_TRUE(quon_base::files::overwrite_regular_file(path, "short"));
  EXPECT_EQ(read(path).value(), "short");
}

TEST_F(FilesTest, ReadRefusesAFileOverItsLimit) {
  const fs::path path = folder_ / "0000.zvr";
  // One byte over the limit of 4096 fails, while a limit of 4097 reads the same file: the limit
  // itself is allowed.
  put(path, std::string(4097, 'x'));
  const auto over = read_regular_file(path, 4096);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(over.error().text(), "File too large (over 4096 bytes)");
  EXPECT_EQ(read_regular_file(path, 4097).value().size(), 4097u);

  // An empty file fits even a limit of zero.
  put(path, "");
  EXPECT_EQ(read_regular_file(path, 0).value(), "");
}

TEST_F(FilesTest, RestrictModeClearsOnlyTheBitsNotAllowed) {
  const fs::path key = folder_ / "device.key";
  put(key, "k");
  // Set explicitly because the mode of a newly created file depends on the umask.
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  // The value tells whether bits were cleared: 0644 loses 0044 and gives true, and the second call
  // finds nothing to clear and gives false.
  EXPECT_TRUE(restrict_mode(key, 0600).value());
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_FALSE(restrict_mode(key, 0600).value());

  // 0400 lies within 0600, so it must stay as it is: the allowed mode is a ceiling, not a mode to
  // set.
  ASSERT_EQ(chmod(key.c_str(), 0400), 0);
  EXPECT_FALSE(restrict_mode(key, 0600).value());
  EXPECT_EQ(mode_of(key), 0400u);

  const fs::path data = folder_ / "app.quon";
  fs::create_directory(data);
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  EXPECT_TRUE(restrict_mode(data, 0700).value());
  EXPECT_EQ(mode_of(data), 0700u);

  // A link is refused, and what it leads to keeps its mode.
  const fs::path outside = folder_ / "outside";
  put(outside, "x");
  ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
  fs::create_symlink(outside, folder_ / "linked.key");
  const auto linked = restrict_mode(folder_ / "linked.key", 0600);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, ErrorKind::SymbolicLink);
  EXPECT_EQ(mode_of(outside), 0644u);
}

// Eight threads replace one target ten times each, and each thread writes its own letter
// throughout. A mix of two writers or a short file would match none of the versions.
TEST_F(FilesTest, ConcurrentReplacementsOfOneTargetEachLeaveAWholeFile) {
  const fs::path target = folder_ / "recording.json";
  std::vector<std::string> versions;
  for (char c = 'a'; c < 'a' + 8; ++c) versions.emplace_back(200'000, c);
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (const std::string& bytes : versions) {
    // The reference stays good because versions isn't changed after the threads start and outlives
    // their joins.
    writers.emplace_back([&, &bytes = bytes] {
      for (int i = 0; i < 10; ++i) {
        // Counted in an atomic and checked after the joins, since several threads may fail at
        // once.
        if (!replace(target, bytes)) ++failed;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failed.load(), 0);
  const std::string content = read(target).value();
  // Any of the eight versions may win; the test fixes no order among the writers.
  EXPECT_NE(std::find(versions.begin(), versions.end(), content), versions.end());
  EXPECT_FALSE(fs::exists(partial_path(target)));
}

}  // namespace
