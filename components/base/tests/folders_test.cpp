/*
 * Checks how the per-user data and download folders are worked out from environment variables and
 * the user-dirs.dirs file. The fixture clears four variables and points HOME at a temporary
 * folder, so the machine's own desktop settings cannot leak in. Tests change variables and files
 * between calls and expect a new answer at once, so the folder functions must not cache a result.
 */
#include "quon_base/folders.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quon_test/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using quon_base::folders::app_data;
using quon_base::folders::downloads;

// Sets the variables the folders depend on for one test and restores them afterwards.
class FoldersTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, apart from an empty one, so TearDown can unset it
      // again.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name);
    }
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

  // Must stay declared before home_, whose initialiser reads its path.
  const quon_test::TempFolder home_folder_{"folders"};
  const fs::path home_ = home_folder_.path();
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(FoldersTest, AppDataFollowsXdgDataHome) {
  EXPECT_EQ(app_data().value(), home_ / ".local/share/app.quon");
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  EXPECT_EQ(app_data().value(), home_ / "data/app.quon");
  // Relative values are not valid base folders and are ignored.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(app_data().value(), home_ / ".local/share/app.quon");
}

TEST_F(FoldersTest, WithoutHomeThePathIsUnknown) {
  unsetenv("HOME");
  EXPECT_EQ(app_data().error(), "unknown path");
  EXPECT_EQ(downloads().error(), "unknown path");
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(app_data().value(), fs::path("/srv/data/app.quon"));
}

// Sources are added from weakest to strongest while the earlier ones stay in place, so each step
// proves precedence.
TEST_F(FoldersTest, DownloadsFromUserDirs) {
  EXPECT_EQ(downloads().value(), home_ / "Downloads");

  fs::create_directories(home_ / ".config");
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // downloads() reads it.
  std::ofstream(home_ / ".config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                  << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                  << "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
  EXPECT_EQ(downloads().value(), home_ / "Telechargements");

  setenv("XDG_CONFIG_HOME", (home_ / "elsewhere").c_str(), 1);
  fs::create_directories(home_ / "elsewhere");
  std::ofstream(home_ / "elsewhere/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/mnt/dl\"\n";
  EXPECT_EQ(downloads().value(), fs::path("/mnt/dl"));

  setenv("XDG_DOWNLOAD_DIR", (home_ / "direct").c_str(), 1);
  EXPECT_EQ(downloads().value(), home_ / "direct");
}

}  // namespace
