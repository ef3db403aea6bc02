#include "quon_base/files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using quon_base::files::partial_path;
using quon_base::files::read;
using quon_base::files::replace;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quon-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  static void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  fs::path folder_;
};

TEST_F(FilesTest, ReadTellsMissingFromOtherFailures) {
  const auto missing = read(folder_ / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  const auto folder = read(folder_);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().not_found());
  EXPECT_EQ(folder.error().text(), "Is a directory (os error 21)");
}

TEST_F(FilesTest, ReplaceWritesWholeAndLeavesNoPartial) {
  const fs::path target = folder_ / "settings.json";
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
  ASSERT_EQ(chmod(partial_path(target).c_str(), 0644), 0);
  ASSERT_TRUE(replace(target, "secret", {.mode = 0600}));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read(target).value(), "secret");
}

TEST_F(FilesTest, TargetIntactWhenTheTemporaryCannotBeCreated) {
  const fs::path target = folder_ / "upload.json";
  put(target, "old");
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
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = replace(target, std::string(100'000, 'x'));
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
  EXPECT_TRUE(quon_base::files::create_folders(nested, 0700));

  put(folder_ / "plain", "x");
  const auto blocked = quon_base::files::create_folders(folder_ / "plain" / "below");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ENOTDIR);
}

}  // namespace
