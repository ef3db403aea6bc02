// A page in the real web view saves a file through the program's dispatcher: the bytes go as a raw body
// with the file name header over the shell's byte channel, and land in the Downloads folder unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "quon_desktop_linux/run.h"
#include "quon_platform/fake/audio.h"
#include "quon_platform/fake/system.h"
#include "quon_test/temp_folder.h"

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;

// Drives a save from a loaded page to the disk. Set-up points the download and data folders into a
// temporary folder, builds the shell, installs its states with fake audio and system parts, and
// waits for the main page. The test then runs JavaScript in that page, which posts to the shell
// and returns the answers as one JSON value. Those answers are checked first, then the files on
// disk. Tear-down puts the environment back.
class SaveDownloadFromThePage : public testing::Test {
 protected:
  void SetUp() override {
    // Both variables must be set before the shell is built, so that nothing it starts can look up
    // the user's own folders.
    remember("XDG_DOWNLOAD_DIR", (folder / "Downloads").string());
    remember("XDG_DATA_HOME", (folder / "data").string());

    auto built = build_shell(context, RunHooks{});
    ASSERT_TRUE(built.has_value()) << built.error();
    shell = std::move(*built);
    install_states(*shell, runtime,
                   {std::make_shared<quon_platform::audio::FakeHost>(),
                    std::make_shared<quon_platform::FakeSleepInhibitor>(),
                    std::make_shared<quon_platform::FakeRegistry>()});
    ASSERT_TRUE(create_window(*shell, config::main_window()).has_value());
    ASSERT_TRUE(shell->gtk->wait_loaded("main").has_value());
  }
  void TearDown() override {
    // The installed states were handed this runtime, so it stops while the shell that holds them
    // still exists.
    runtime.shutdown();
    shell.reset();
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void remember(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate getenv's pointer. Remember each
    // name once: tear-down restores in insertion order, so a second entry would bring back the
    // test's own value.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  nlohmann::json script(const std::string& body) {
    auto result = shell->gtk->run_script("main", body);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    // A script that failed has already been reported above and yields a JSON null.
    return result ? nlohmann::json::parse(quon_base::json::write_compact(*result)) : nlohmann::json();
  }

  const quon_test::TempFolder temp{"shell-downloads"};
  // Initialised from `temp`, so it must stay declared after it.
  const fs::path folder = temp.path();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  AppContext context = quon_desktop_lib::context(assets::embedded_table(), nullptr);
  std::unique_ptr<DesktopShell> shell;
  quon_base::runtime::Runtime runtime{2, 2};
};

TEST_F(SaveDownloadFromThePage, ABlobLandsInDownloadsByteForByte) {
  const nlohmann::json result = script(R"(
    const bytes = new Uint8Array(70000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 3) & 255;
    const blob = new Blob([bytes], {type: 'application/octet-stream'});
    // As the pages' bridge sends a Blob: WebKitGTK cannot hand a Blob-backed body to the shell.
    const save = async () => {
      const answer = await fetch('quon-ipc://localhost/save_download', {
        method: 'POST', body: await blob.arrayBuffer(),
        headers: {'Content-Type': 'application/octet-stream',
                  'x-file-name': encodeURIComponent('clip #1 \u00e9.bin')}});
      return {status: answer.status, answer: await answer.text()};
    };
    const first = await save();
    const second = await save();
    const refused = await fetch('quon-ipc://localhost/save_download', {
      method: 'POST', body: new Uint8Array([1]), headers: {'Content-Type': 'application/octet-stream'}});
    return {first, second, refusedStatus: refused.status, refusedText: await refused.text()};
  )");
  const fs::path downloads = folder / "Downloads";
  // Fatal, because the parse below throws on an answer that isn't JSON, such as the plain text of
  // a refusal.
  ASSERT_EQ(result["first"]["status"], 200) << result;
  EXPECT_EQ(nlohmann::json::parse(result["first"]["answer"].get<std::string>()),
            (downloads / "clip #1 \xC3\xA9.bin").string());
  ASSERT_EQ(result["second"]["status"], 200) << result;
  // The same name again gets " (2)" before its extension, and the first file stays.
  EXPECT_EQ(nlohmann::json::parse(result["second"]["answer"].get<std::string>()),
            (downloads / "clip #1 \xC3\xA9 (2).bin").string());
  EXPECT_EQ(result["refusedStatus"], 400);
  EXPECT_EQ(result["refusedText"], "No file name.");

  std::string expected(70000, '\0');
  // The page's formula again: 3, 10, 17 and so on, with index 37 wrapping from 262 to 6. As 7 is
  // odd, 256 steps give every byte value, including zero and bytes that aren't valid UTF-8.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>((i * 7 + 3) & 255);
  for (const char* name : {"clip #1 \xC3\xA9.bin", "clip #1 \xC3\xA9 (2).bin"}) {
    std::ifstream in(downloads / name, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored.size(), expected.size()) << name;
    // Compared as a bool so that a mismatch doesn't print 70000 bytes.
    EXPECT_TRUE(stored == expected) << name;
  }
}

}  // namespace
}  // namespace quon_desktop_lib
