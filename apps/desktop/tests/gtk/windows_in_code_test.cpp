// The prompt and island windows as the program makes them, on a virtual display with a window manager
// (openbox, with margins that make the work area smaller than the screen) and a compositor (xcompmgr).
// Geometry and window states are read with the X tools, not through our own code. GDK_SCALE=2 runs the
// same checks at scale 2 (a separate ctest entry).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/prompt_window.h"
#include "quon_desktop_lib/window_system.h"
#include "quon_desktop_linux/run.h"
#include "quon_test/temp_folder.h"
#include "x_display.h"

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using quon_platform::Json;
using namespace std::chrono_literals;
using namespace x_display;

// What xprop shows of a prompt or island window: kept above, sticky, out of the taskbar and the pager, and
// without decorations.
void expect_small_window_states(const XWindow& window) {
  EXPECT_NE(window.properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << window.properties;
  EXPECT_TRUE(sticky(window)) << window.properties;
  EXPECT_NE(window.properties.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << window.properties;
  EXPECT_NE(window.properties.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << window.properties;
  // Motif hints: flags 2 (decorations), decorations 0.
  EXPECT_NE(window.properties.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
      << window.properties;
}

struct WindowsInCode : testing::Test {
  const quon_test::TempFolder folder{"windows-x"};
  std::unique_ptr<Desktop> desktop;
  AppContext context = quon_desktop_lib::context(assets::embedded_table(), nullptr);
  std::unique_ptr<DesktopShell> shell;
  quon_base::runtime::Runtime runtime{1, 1};
  int scale = 1;

  void SetUp() override {
    if (const char* value = std::getenv("GDK_SCALE")) scale = std::max(1, std::atoi(value));
    desktop = std::make_unique<Desktop>(folder.path());

    auto built = build_shell(context, RunHooks{});
    ASSERT_TRUE(built.has_value()) << built.error();
    shell = std::move(*built);
    shell->gtk->states().manage<WindowSystem>(*shell->app, *shell->screen, *shell->tray, runtime.executor(),
                                              quon_base::clock::steady());
    shell->gtk->states().manage<island::Island>();
  }
  void TearDown() override {
    shell.reset();
    runtime.shutdown();
    desktop.reset();
  }

  WindowSystem& system() { return shell->gtk->state<WindowSystem>(); }

  // Runs the main loop for a while (in a page of ours), so the window manager's answers arrive.
  void settle(const std::string& label) {
    (void)shell->gtk->run_script(label, "await new Promise(r => setTimeout(r, 400)); return 0;");
  }

  // A background window over the whole screen, green, with the focus.
  void open_background() {
    config::WindowConfig window = config::main_window();
    window.x = 0;
    window.y = 0;
    window.width = 1280.0 / scale;
    window.height = 800.0 / scale;
    window.center = false;
    ASSERT_TRUE(create_window(*shell, window).has_value());
    ASSERT_TRUE(shell->gtk->wait_loaded("main").has_value());
    (void)shell->gtk->run_script("main", "document.body.style.background = '#00a000'; return 0;");
    (void)shell->gtk->window("main")->set_focus();
    settle("main");
    // Until the green page is on the screen.
    for (int i = 0; i < 50; ++i) {
      const fs::path shot = screenshot("background");
      if (pixel(shot, 640, 400) == "#00A000") break;
      settle("main");
    }
    // The checks that the focus stays where it was need it on a window first.
    EXPECT_EQ(active_window().find("0x0\n"), std::string::npos) << active_window();
  }

  // A rounded red card on a transparent page.
  void paint_card(const std::string& label) {
    ASSERT_TRUE(shell->gtk->wait_loaded(label).has_value());
    (void)shell->gtk->run_script(label, R"(
      document.documentElement.style.background = 'transparent';
      document.body.style.cssText = 'margin:0;background:transparent';
      document.getElementById('root').style.cssText =
        'margin:12px;height:40px;border-radius:16px;background:#d00000;color:white';
      return 0;)");
  }

  // The whole screen, kept under the build folder for a look.
  fs::path screenshot(const std::string& name) {
    return x_display::screenshot(fs::path(QUON_BINARY_DIR) / "screenshots" /
                                 (name + "-x" + std::to_string(scale) + ".png"));
  }

  // A screenshot once the pixel at (x, y) shows `colour`: the window's page paints in its own time, later
  // on a busy machine. The last one taken when it still does not after about 50 looks.
  fs::path screenshot_showing(const std::string& name, const std::string& label, int x, int y,
                              const std::string& colour) {
    fs::path shot = screenshot(name);
    for (int i = 0; i < 50 && pixel(shot, x, y) != colour; ++i) {
      settle(label);
      shot = screenshot(name);
    }
    return shot;
  }

  // The window of that size, once it shows (waiting on `label`'s page between two looks).
  std::optional<XWindow> find(const std::string& label, int width, int height) {
    for (int i = 0; i < 50; ++i) {
      for (const XWindow& window : client_windows()) {
        if (window.width == width && window.height == height) return window;
      }
      settle(label);
    }
    return std::nullopt;
  }
};

TEST_F(WindowsInCode, ThePromptSitsAtTheBottomRightOfTheWorkAreaAndTakesNoFocus) {
  const auto area = work_area();
  ASSERT_LT(area[2], 1280) << "openbox's margins make the work area smaller than the screen";
  ASSERT_LT(area[3], 800);
  open_background();
  const std::string focused = active_window();
  const fs::path before = screenshot("prompt-before");

  prompt::place_and_show(system(), prompt::WindowUpdate{1, nullptr});
  paint_card("prompt");
  settle("prompt");
  auto prompt = find("prompt", 384 * scale, 168 * scale);
  ASSERT_TRUE(prompt) << output_of("xwininfo -root -tree");
  EXPECT_EQ(prompt->x + prompt->width, area[0] + area[2] - 8 * scale);
  EXPECT_EQ(prompt->y + prompt->height, area[1] + area[3] - 8 * scale);
  expect_small_window_states(*prompt);
  EXPECT_EQ(active_window(), focused) << "the window that had the focus keeps it";

  const fs::path shot =
      screenshot_showing("prompt", "prompt", prompt->x + 30 * scale, prompt->y + 30 * scale, "#D00000");
  // The page's transparent corner shows what was behind; the card itself is red.
  EXPECT_EQ(pixel(shot, prompt->x + 2, prompt->y + 2), pixel(before, prompt->x + 2, prompt->y + 2));
  EXPECT_EQ(pixel(shot, prompt->x + 30 * scale, prompt->y + 30 * scale), "#D00000");

  prompt::fit(system(), 100);
  settle("prompt");
  auto fitted = find("prompt", 384 * scale, 100 * scale);
  ASSERT_TRUE(fitted) << output_of("xwininfo -root -tree");
  EXPECT_EQ(fitted->y + fitted->height, area[1] + area[3] - 8 * scale) << "the bottom edge stays";
}

TEST_F(WindowsInCode, TheIslandIsCentredBelowTheTopOfTheWorkArea) {
  const auto area = work_area();
  open_background();
  const std::string focused = active_window();
  const fs::path before = screenshot("island-before");
  island::show(*shell->gtk);
  // The posted showing runs in the main loop.
  (void)shell->gtk->run_script("main", "await new Promise(r => setTimeout(r, 100)); return 0;");
  paint_card("island");
  settle("island");
  auto island = find("island", 260 * scale, 64 * scale);
  ASSERT_TRUE(island) << output_of("xwininfo -root -tree");
  EXPECT_NEAR(island->x + island->width / 2.0, area[0] + area[2] / 2.0, scale);
  EXPECT_EQ(island->y, area[1] + 8 * scale);
  expect_small_window_states(*island);
  EXPECT_EQ(active_window(), focused) << "the window that had the focus keeps it";

  const fs::path shot =
      screenshot_showing("island", "island", island->x + 30 * scale, island->y + 30 * scale, "#D00000");
  EXPECT_EQ(pixel(shot, island->x + 2, island->y + 2), pixel(before, island->x + 2, island->y + 2));
  EXPECT_EQ(pixel(shot, island->x + 30 * scale, island->y + 30 * scale), "#D00000");
}

}  // namespace
}  // namespace quon_desktop_lib
