// The shell as `run` wires it (the program's services, the command dispatcher behind the page bridge) in a
// real web view on a virtual display, recording from the private PulseAudio daemon of scripts/audio-rig.
// The main page starts and stops a recording through the bridge the pages use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "quon_desktop_linux/run.h"
#include "quon_platform/fake/system.h"
#include "quon_platform/pulse_audio.h"
#include "quon_test/child.h"
#include "quon_test/eventually.h"
#include "quon_test/files.h"
#include "quon_test/temp_folder.h"
#include "support.h"

namespace quon_desktop_lib {
namespace {

using quon_platform::Json;

class RecordingFromThePage : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no audio rig (run under ctest)";
    auto built = build_shell(context, RunHooks{});
    ASSERT_TRUE(built.has_value()) << built.error();
    shell = std::move(*built);
    install_states(*shell, runtime,
                   {std::shared_ptr<quon_platform::audio::Host>(quon_platform::audio::pulse::make_host()),
                    std::make_shared<quon_platform::FakeSleepInhibitor>(),
                    std::make_shared<quon_platform::FakeRegistry>()});
    ASSERT_TRUE(create_window(*shell, config::main_window()).has_value());
    ASSERT_TRUE(shell->gtk->wait_loaded("main").has_value());
  }
  void TearDown() override {
    // The run time goes before the shell, as in the program.
    runtime.shutdown();
    shell.reset();
  }

  nlohmann::json script(const std::string& body) {
    auto result = shell->gtk->run_script("main", body);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? nlohmann::json::parse(quon_base::json::write_compact(*result)) : nlohmann::json();
  }

  // The page's call through the bridge and the shell's answer envelope.
  nlohmann::json invoke(const std::string& command, const Json& args) {
    const std::string message = quon_base::json::write_compact(Json{{"cmd", command}, {"args", args}});
    return script("return JSON.parse(await window.webkit.messageHandlers.quon.postMessage(" +
                  quon_base::json::write_compact(Json(message)) + "));");
  }

  AppContext context = quon_desktop_lib::context(assets::embedded_table(), nullptr);
  std::unique_ptr<DesktopShell> shell;
  quon_base::runtime::Runtime runtime{4, 2};
};

TEST_F(RecordingFromThePage, TheMainPageStartsAndStopsARecordingOfTheMicrophone) {
  script("window.got = []; window.__quonShell.dispatch = (e, p) => window.got.push(e);");
  for (const char* event : {"recorder:started", "recorder:stopped"}) {
    ASSERT_EQ(invoke("plugin:event|listen", Json{{"event", event}, {"handler", 1}})["ok"], true);
  }
  const auto speech = quon_test::temp_dir() / "speech.wav";
  ASSERT_TRUE(quon_test::run({"espeak-ng", "-w", speech.string(), "Recording from the main page."}));

  const nlohmann::json started = invoke("start_recording", Json{{"source", "mic"}});
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(started["json"]["source"], "mic");
  EXPECT_EQ(quon_test::Child({"paplay", "-d", "micfeed", speech.string()}).wait(), 0);

  const nlohmann::json stopped = invoke("stop_recording", Json::object());
  ASSERT_EQ(stopped["ok"], true) << stopped;
  EXPECT_EQ(stopped["json"]["dir"], started["json"]["dir"]);
  EXPECT_EQ(stopped["json"]["pieces"].size(), 1u);
  EXPECT_GT(stopped["json"]["micPeak"].get<double>(), 0.0);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(stopped["json"]["dir"].get<std::string>()) /
                                      "recording.json"));
  EXPECT_EQ(invoke("stop_recording", Json::object()),
            nlohmann::json({{"ok", false}, {"error", "Not recording."}}));

  nlohmann::json got;
  for (int i = 0; i < 50 && got.size() < 2; ++i) got = script("return window.got;");
  EXPECT_EQ(got, nlohmann::json({"recorder:started", "recorder:stopped"}));

  const std::filesystem::path folder = std::filesystem::path(QUON_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(shell->gtk->snapshot("main", folder / "main-window-after-recording.png").has_value());
  std::filesystem::remove_all(quon_test::temp_dir());
}

// The page's microphone track, or the name of the error its request ended with.
constexpr const char* kAskForTheMicrophone =
    "try { const stream = await navigator.mediaDevices.getUserMedia({audio: true});"
    "  const [track] = stream.getAudioTracks(); const state = track.readyState;"
    "  stream.getTracks().forEach((t) => t.stop()); return state; }"
    "catch (e) { return e.name; }";

TEST_F(RecordingFromThePage, OnlyTheProgramsOwnPagesGetTheMicrophone) {
  // Dictation's way in: a live audio track from the rig's microphone.
  EXPECT_EQ(script(kAskForTheMicrophone), "live");

  // The same window on a page of another origin (a loopback server, so the page is a secure context that
  // may ask at all) is refused.
  const quon_test::TempFolder site("elsewhere");
  std::ofstream(site / "index.html") << "<!doctype html><p>elsewhere</p>";
  const quon_test::Child server(
      {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", site.path().string()},
      (site / "server.out").string());
  const std::regex serving(R"(port (\d+))");
  std::string said;
  std::smatch port;
  ASSERT_TRUE(quon_test::eventually([&] {
    said = quon_test::read_file(site / "server.out");
    return std::regex_search(said, port, serving);
  }));
  const std::string elsewhere = "http://127.0.0.1:" + port[1].str() + "/index.html";
  ASSERT_TRUE(shell->gtk->load_page("main", elsewhere).has_value());
  ASSERT_EQ(script("return location.href;"), elsewhere);
  EXPECT_EQ(script(kAskForTheMicrophone), "NotAllowedError");
}

}  // namespace
}  // namespace quon_desktop_lib
