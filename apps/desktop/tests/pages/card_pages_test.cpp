// The real prompt and island pages of the web UI build in their windows, over a green backdrop window, on a
// virtual display with openbox and xcompmgr: screenshots of the cards and the island, whose transparent
// corners must show the backdrop. The card comes from `prompt_state` and "prompt:update", as the meeting
// module sends it; every other call goes to the program's own command handler. GDK_SCALE=2 runs the same
// checks at scale 2 (a separate ctest entry); positions read from X are then in pixels of twice the size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "../gtk/x_display.h"
#include "quon_desktop_lib/commands.h"
#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/prompt_window.h"
#include "quon_desktop_lib/window_system.h"
#include "quon_desktop_linux/run.h"
#include "quon_desktop_linux/system_parts.h"
#include "quon_test/temp_folder.h"

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using quon_platform::Json;
using namespace x_display;

struct CardPages : testing::Test {
  const quon_test::TempFolder folder{"card-pages"};
  std::unique_ptr<Desktop> desktop;
  AppContext context = quon_desktop_lib::context(assets::embedded_table(), nullptr);
  std::unique_ptr<DesktopShell> shell;
  quon_base::runtime::Runtime runtime{1, 1};
  std::mutex mutex;
  prompt::WindowUpdate current;
  int scale = 1;

  void SetUp() override {
    if (const char* value = std::getenv("GDK_SCALE")) scale = std::max(1, std::atoi(value));
    desktop = std::make_unique<Desktop>(folder.path());
    RunHooks hooks;
    hooks.invoke_handler = [this](calls::Request request, calls::Responder responder) {
      if (request.command == "prompt_state") {
        const std::lock_guard lock(mutex);
        responder.ok(Json{{"seq", current.seq}, {"card", current.card}});
        return true;
      }
      return invoke_handler(*shell->gtk, std::move(request), std::move(responder));
    };
    auto built = build_shell(context, std::move(hooks));
    ASSERT_TRUE(built.has_value()) << built.error();
    shell = std::move(*built);
    // The program's own services; with no sound server the device layer lists nothing.
    install_states(*shell, runtime, system_parts());
    shell->gtk->states().manage<island::Island>();

    config::WindowConfig backdrop;
    backdrop.label = "backdrop";
    backdrop.url = "data:text/html,<body style='background:%2300a000'></body>";
    backdrop.x = 0;
    backdrop.y = 0;
    backdrop.width = 1280.0 / scale;
    backdrop.height = 800.0 / scale;
    ASSERT_TRUE(create_window(*shell, backdrop).has_value());
    ASSERT_TRUE(shell->gtk->wait_loaded("backdrop").has_value());
    for (int i = 0; i < 50 && pixel(shot("backdrop"), 640, 400) != "#00A000"; ++i) settle("backdrop", 200);
  }
  void TearDown() override {
    shell.reset();
    runtime.shutdown();
    desktop.reset();
  }

  fs::path shot(const std::string& name) {
    return screenshot(fs::path(QUON_BINARY_DIR) / "screenshots" /
                      ("page-" + name + "-x" + std::to_string(scale) + ".png"));
  }
  void settle(const std::string& label, int ms) {
    (void)shell->gtk->run_script(
        label, "await new Promise(r => setTimeout(r, " + std::to_string(ms) + ")); return 0;");
  }
  void present(std::uint64_t seq, Json card) {
    {
      const std::lock_guard lock(mutex);
      current = prompt::WindowUpdate{seq, card};
    }
    prompt::present(*shell->gtk, prompt::WindowUpdate{seq, std::move(card)});
    settle("backdrop", 100);
    ASSERT_TRUE(shell->gtk->wait_loaded("prompt").has_value());
    settle("prompt", 1200);  // the page fits itself and the card animates in
  }
  // The client window whose bottom-right corner is 8 × scale inside the work area's.
  std::optional<XWindow> prompt_window() {
    const auto area = work_area();
    for (const XWindow& window : client_windows()) {
      if (window.x + window.width == area[0] + area[2] - 8 * scale &&
          window.y + window.height == area[1] + area[3] - 8 * scale)
        return window;
    }
    return std::nullopt;
  }
};

TEST_F(CardPages, CardsAndTheIslandShowTheBackdropAtTheirTransparentCorners) {
  const fs::path before = shot("before");
  const Json apps = Json::array({Json{{"id", "pacat"}, {"name", "pacat"}}});
  const std::vector<std::pair<std::string, Json>> cards{
      {"ask", Json{{"kind", "ask"}, {"apps", apps}}},
      {"recording", Json{{"kind", "recording"}, {"apps", apps}}},
      {"saved", Json{{"kind", "saved"}, {"durationMs", 2520000}, {"dir", "/tmp"}}},
  };
  std::uint64_t seq = 0;
  for (const auto& [name, card] : cards) {
    SCOPED_TRACE(name);
    present(++seq, card);
    std::optional<XWindow> window;
    fs::path after;
    // Until the card is painted: its middle no longer shows the backdrop.
    for (int i = 0; i < 25; ++i) {
      window = prompt_window();
      after = shot("prompt-" + name);
      if (window && pixel(after, window->x + window->width / 2, window->y + window->height / 2) != "#00A000")
        break;
      settle("prompt", 200);
    }
    ASSERT_TRUE(window) << output_of("xwininfo -root -tree");
    EXPECT_NE(pixel(after, window->x + window->width / 2, window->y + window->height / 2), "#00A000");
    EXPECT_GE(window->height, 60 * scale);
    EXPECT_LE(window->height, 480 * scale);
    // One logical pixel into the top-left and two into the bottom-right corner.
    const int left = window->x + scale, top = window->y + scale;
    const int right = window->x + window->width - 2 * scale, bottom = window->y + window->height - 2 * scale;
    for (const auto& [x, y] : {std::pair{left, top}, std::pair{right, bottom}}) {
      const std::string seen = pixel(after, x, y), backdrop = pixel(before, x, y);
      EXPECT_TRUE(nearly_same_colour(seen, backdrop))
          << seen << " at " << x << "," << y << ", backdrop " << backdrop;
    }
  }

  island::show(*shell->gtk);
  settle("backdrop", 100);
  ASSERT_TRUE(shell->gtk->wait_loaded("island").has_value());
  settle("island", 1200);
  const auto area = work_area();
  std::optional<XWindow> island;
  for (const XWindow& window : client_windows()) {
    if (window.y == area[1] + 8 * scale) island = window;
  }
  ASSERT_TRUE(island) << output_of("xwininfo -root -tree");
  const fs::path after = shot("island");
  const std::string seen = pixel(after, island->x + scale, island->y + scale);
  const std::string backdrop = pixel(before, island->x + scale, island->y + scale);
  EXPECT_TRUE(nearly_same_colour(seen, backdrop)) << seen << ", backdrop " << backdrop;
}

}  // namespace
}  // namespace quon_desktop_lib
