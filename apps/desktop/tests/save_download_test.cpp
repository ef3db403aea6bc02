// Saving a file the pages hand over, through the dispatcher, into a Downloads folder found the way the
// desktop shell finds it: the user-dirs.dirs entry, else ~/Downloads.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "quon_base/folders.h"
#include "quon_desktop_lib/commands.h"
#include "quon_desktop_lib/upload.h"
#include "quon_platform/fake/shell.h"
#include "quon_test/files.h"
#include "quon_test/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace ipc = quon_platform::ipc;
using quon_platform::Json;

using quon_test::read_file;
using quon_test::write_file;

// The fake shell with the desktop shell's Downloads resolver.
class ResolvingShell : public quon_platform::FakeShell {
 public:
  using FakeShell::FakeShell;
  // Asks the resolver anew at each call, so a change of the environment in the middle of a test
  // takes effect at the next save; the folder-failure test relies on this.
  std::expected<fs::path, std::string> downloads_folder() const override {
    return quon_base::folders::downloads();
  }
};

// Sets an environment variable for the test's lifetime.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv may not stay
    // valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is removed again instead of being left empty.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor reads it, so the name must outlive the object; the
  // tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

struct Answer {
  std::string path;   // of a success
  std::string error;  // of a failure
};

class SaveDownloadTest : public testing::Test {
 protected:
  SaveDownloadTest()
      : home_variable_("HOME", home_.string()),
        config_variable_("XDG_CONFIG_HOME", std::nullopt),
        download_variable_("XDG_DOWNLOAD_DIR", std::nullopt),
        shell_(home_ / "data") {
    shell_.states().finish_building();
    handler_ = quon_desktop_lib::commands::command_handler(shell_);
  }
  Answer send(std::optional<std::string> header, ipc::Body body, const std::string& header_name) {
    // The answer must come before the handler returns: nothing here waits, and a command still
    // silent by then is reported as "no answer".
    std::optional<ipc::Answer> answer;
    ipc::Responder responder([&](ipc::Answer given) { answer = std::move(given); });
    ipc::Request request;
    request.command = "save_download";
    request.body = std::move(body);
    if (header) request.headers.emplace_back(header_name, *header);
    request.local = true;
    EXPECT_TRUE(handler_(std::move(request), responder));
    if (!answer) return {"", "no answer"};
    if (!*answer) return {"", answer->error().get<std::string>()};
    return {std::get<Json>(**answer).get<std::string>(), ""};
  }
  Answer save(std::optional<std::string> header, std::string_view bytes,
              const std::string& header_name = "x-file-name") {
    return send(std::move(header), ipc::Raw{std::vector<std::uint8_t>(bytes.begin(), bytes.end())},
                header_name);
  }

  // The cases in order against one Downloads folder: each saves, or fails, after the ones before it.
  void run_table(const fs::path& downloads) {
    struct Case {
      std::optional<std::string> header;
      std::string saved_as;  // empty: the error below
      std::string error;
    };
    const std::string smiles = [] {
      std::string text;
      for (int i = 0; i < 150; ++i) text += "%F0%9F%98%80";
      return text;
    }();
    const std::string smile = "\xF0\x9F\x98\x80";
    // 62 characters take 248 bytes, and the longest number, " (999)", adds 6 for 254. A 63rd would
    // make 252, and 258 with that number, over the 255 bytes checked below.
    std::string sixty_two_smiles;
    for (int i = 0; i < 62; ++i) sixty_two_smiles += smile;
    // The rows depend on their order: "Recording (3)" needs both earlier rows that also clean to
    // nothing. White space is dropped from both ends, then leading full stops, then white space
    // again. So ". .." becomes "..", a name that already exists in a folder, and the number goes
    // before its last full stop: ". (2).". An escape without two hex digits stays as written. An
    // empty header falls back to "Recording", while a missing header, a raw line break, DEL or
    // non-ASCII byte is an error.
    const std::vector<Case> cases = {
        {"meeting%20notes.pdf", "meeting notes.pdf", ""},
        {"meeting%20notes.pdf", "meeting notes (2).pdf", ""},
        {"meeting%20notes.pdf", "meeting notes (3).pdf", ""},
        {"%2E%2E%2Fnotes", "notes", ""},
        {"..%2F..%2Fescape.txt", ".. escape.txt", ""},
        {" ...\t", "Recording", ""},
        {"%20*%20", "Recording (2)", ""},
        {"", "Recording (3)", ""},
        {"README", "README", ""},
        {"README", "README (2)", ""},
        {"archive.tar.gz", "archive.tar.gz", ""},
        {"archive.tar.gz", "archive.tar (2).gz", ""},
        {". .x", ".x", ""},
        {". .x", ".x (2)", ""},
        {". .", ". (2)", ""},
        {". ..", ". (2).", ""},
        {"..notes.txt", "notes.txt", ""},
        {"notes.txt.", "notes.txt.", ""},
        {"a%2Fb%5Cc%3Ad%3F.txt", "a b c d .txt", ""},
        {"100%.txt", "100%.txt", ""},
        {"%G1", "%G1", ""},
        {"50%2", "50%2", ""},
        {"%41%62c%2e%2E", "Abc..", ""},
        {"caf%C3%A9.txt", "caf\xC3\xA9.txt", ""},
        {"bad%FF.txt", "bad\xEF\xBF\xBD.txt", ""},
        {"tab%09in.txt", "tab in.txt", ""},
        {"pipe|%3C%3E%22.txt", "pipe    .txt", ""},
        {std::string(200, 'a'), std::string(150, 'a'), ""},
        {smiles, sixty_two_smiles, ""},
        {smiles, sixty_two_smiles + " (2)", ""},
        {"caf\xC3\xA9", "", "No file name."},
        {"line\nbreak", "", "No file name."},
        {"\x7F", "", "No file name."},
        {std::nullopt, "", "No file name."},
    };
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.header.value_or("(no header)"));
      // The number makes each case's bytes different, so a file read back shows which save wrote
      // it; the zero byte and 0xFF show that the content is not handled as text.
      const std::string bytes = "bytes " + std::to_string(n++) + std::string(1, '\0') + "\xff";
      const Answer answer = save(c.header, bytes);
      if (c.saved_as.empty()) {
        EXPECT_EQ(answer.error, c.error);
        continue;
      }
      ASSERT_EQ(answer.error, "");
      EXPECT_EQ(answer.path, (downloads / c.saved_as).string());
      EXPECT_EQ(read_file(downloads / c.saved_as), bytes);
      EXPECT_LE(fs::path(answer.path).filename().string().size(), 255u);
    }
    // The header is a good name here, so the refusal comes from the body alone, and the check
    // after these calls shows that it leaves no file behind.
    EXPECT_EQ(send("x.txt", ipc::Body(Json::object()), "x-file-name").error, "Expected the file's bytes.");
    EXPECT_EQ(send("x.txt", ipc::Body(Json(nullptr)), "x-file-name").error, "Expected the file's bytes.");
    EXPECT_FALSE(fs::exists(downloads / "x.txt"));
    // The header's name in any letter case.
    EXPECT_EQ(save("upper.bin", "u", "X-File-Name").path, (downloads / "upper.bin").string());
    // Nothing landed anywhere but directly in Downloads.
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      if (entry.is_regular_file() && entry.path().parent_path() != home_ / ".config") {
        EXPECT_EQ(entry.path().parent_path(), downloads) << entry.path();
      }
    }
  }

  // The order of these members matters. The folder comes first, then the variables that point HOME
  // into it, then the shell and the handler, so both are built in the changed environment.
  // Destruction runs backwards: the variables are restored before the folder goes.
  const quon_test::TempFolder home_folder_{"downloads"};
  const fs::path home_ = home_folder_.path();
  ScopedVariable home_variable_;
  ScopedVariable config_variable_;
  ScopedVariable download_variable_;
  ResolvingShell shell_;
  ipc::CommandHandler handler_;
};

TEST_F(SaveDownloadTest, NamesThroughTheUserDirsEntry) {
  write_file(home_ / ".config" / "user-dirs.dirs",
             "# written by the desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched files\"\n");
  // Nothing has made this folder, so the first save must create it; the space in its name and the
  // `$HOME` in the entry must both come through.
  run_table(home_ / "Fetched files");
  EXPECT_FALSE(fs::exists(home_ / "Downloads"));
  fs::remove(home_ / ".config" / "user-dirs.dirs");
}

TEST_F(SaveDownloadTest, NamesThroughTheHomeFallback) {
  ASSERT_FALSE(fs::exists(home_ / "Downloads"));
  run_table(home_ / "Downloads");
}

TEST_F(SaveDownloadTest, WhenEveryNameIsTakenNothingIsOverwritten) {
  const fs::path downloads = home_ / "Downloads";
  write_file(downloads / "x.txt", "the user's own");
  // With x.txt itself these make 999 files, and the numbering stops at 999.
  for (int n = 2; n <= 999; ++n) write_file(downloads / ("x (" + std::to_string(n) + ").txt"), "older");
  EXPECT_EQ(save("x.txt", "new").error, "There is no free name for this file in Downloads.");
  EXPECT_EQ(read_file(downloads / "x.txt"), "the user's own");
  EXPECT_EQ(read_file(downloads / "x (999).txt"), "older");
  // Still 999 entries: the refused save leaves no half-written or temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 999);
}

TEST_F(SaveDownloadTest, APlantedLinkIsNeverWrittenThrough) {
  const fs::path downloads = home_ / "Downloads";
  fs::create_directories(downloads);
  write_file(home_ / "mine.txt", "mine");
  fs::create_symlink(home_ / "mine.txt", downloads / "a.txt");
  // These links lead nowhere, so a check that follows links would call the names free, and a plain
  // open for writing would create the target in the home folder. The link itself has to count as a
  // taken name.
  fs::create_symlink(home_ / "nowhere.txt", downloads / "b.txt");
  fs::create_symlink(home_ / "nowhere2.txt", downloads / "b (2).txt");

  EXPECT_EQ(save("a.txt", "new a").path, (downloads / "a (2).txt").string());
  EXPECT_EQ(save("b.txt", "new b").path, (downloads / "b (3).txt").string());
  EXPECT_EQ(read_file(home_ / "mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(home_ / "nowhere.txt"));
  EXPECT_FALSE(fs::exists(home_ / "nowhere2.txt"));
  EXPECT_EQ(read_file(downloads / "b (3).txt"), "new b");
}

TEST_F(SaveDownloadTest, FolderFailuresAreTheSystemsText) {
  write_file(home_ / "Downloads", "a file where the folder belongs");
  // 20 is Linux's ENOTDIR: the path exists, but as a file.
  EXPECT_EQ(save("x.txt", "x").error, "Not a directory (os error 20)");
  ScopedVariable no_home("HOME", std::nullopt);
  EXPECT_EQ(save("x.txt", "x").error, "unknown path");
}

// ---- the naming steps on their own ----

TEST(DownloadNames, CleaningKeepsTheCharacterCount) {
  using quon_desktop_lib::upload::clean_file_name;
  EXPECT_EQ(clean_file_name("a/b\\c:d*e?f\"g<h>i|j"), "a b c d e f g h i j");
  // One space for each of the five control characters, U+0080 and U+009F included; U+00A0 lies
  // just past that range and stays.
  EXPECT_EQ(clean_file_name(std::string("\x01\x1f\x7f", 3) + "\xC2\x80\xC2\x9F\xC2\xA0"), "     \xC2\xA0");
  EXPECT_EQ(clean_file_name("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

TEST(DownloadNames, TruncationCountsCharacters) {
  using quon_desktop_lib::upload::truncate_chars;
  EXPECT_EQ(truncate_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(truncate_chars("abc", 150), "abc");
}

TEST(DownloadNames, StoredNames) {
  using quon_desktop_lib::upload::stored_name;
  // The trimming comes before the cut: 155 characters are cut to 150, and the space that ends up
  // last stays.
  EXPECT_EQ(stored_name(std::string(149, 'a') + " b.txt"), std::string(149, 'a') + " ");
  EXPECT_EQ(stored_name("\xE3\x80\x80 . name \xE2\x80\xAF"), "name");
  EXPECT_EQ(stored_name("\xC2\x85x"), "x");
  // Three-byte characters: 83 of them fit 249 bytes.
  std::string kana;
  // 450 bytes in all; a cut at 249 leaves 6 bytes for " (999)", which makes 255.
  for (int i = 0; i < 150; ++i) kana += "\xE3\x81\x82";
  EXPECT_EQ(stored_name(kana).size(), 249u);
}

TEST(DownloadNames, SplitAtTheLastFullStopUnlessItLeads) {
  using quon_desktop_lib::upload::split_name;
  // The number of a taken name goes between the two parts, hence "archive.tar (2).gz" in the table
  // above.
  EXPECT_EQ(split_name("archive.tar.gz").stem, "archive.tar");
  EXPECT_EQ(split_name("archive.tar.gz").extension, ".gz");
  EXPECT_EQ(split_name(".x").stem, ".x");
  EXPECT_EQ(split_name(".x").extension, "");
  EXPECT_EQ(split_name("README").extension, "");
  EXPECT_EQ(split_name("notes.txt.").extension, ".");
}

}  // namespace
