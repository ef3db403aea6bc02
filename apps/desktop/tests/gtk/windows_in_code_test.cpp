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
#include "quon_desktop_lib/run.h"
#include "quon_desktop_lib/window_system.h"

extern char** environ;

namespace quon_desktop_lib {
namespace {

namespace fs = std::filesystem;
using quon_platform::Json;
using namespace std::chrono_literals;

std::string output_of(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
  pclose(pipe);
  return text;
}

// A helper program started for the test and stopped by its pid.
struct Daemon {
  pid_t pid = -1;
  explicit Daemon(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Daemon() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

struct XWindow {
  long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  std::string properties;  // xprop's text
};

int field(const std::string& text, const std::string& name) {
  const auto at = text.find(name);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}

std::vector<XWindow> client_windows() {
  std::vector<XWindow> windows;
  const std::string list = output_of("xprop -root _NET_CLIENT_LIST");
  std::istringstream ids(list.substr(list.find('#') == std::string::npos ? list.size() : list.find('#') + 1));
  std::string token;
  while (std::getline(ids, token, ',')) {
    XWindow window;
    window.id = std::strtol(token.c_str(), nullptr, 16);
    if (window.id == 0) continue;
    const std::string info = output_of("xwininfo -id " + std::to_string(window.id));
    window.x = field(info, "Absolute upper-left X:");
    window.y = field(info, "Absolute upper-left Y:");
    window.width = field(info, "Width:");
    window.height = field(info, "Height:");
    window.properties = output_of("xprop -id " + std::to_string(window.id));
    windows.push_back(window);
  }
  return windows;
}

// x, y, width, height of the first work area, in X pixels.
std::array<int, 4> work_area() {
  const std::string text = output_of("xprop -root _NET_WORKAREA");
  std::array<int, 4> area{};
  const auto at = text.find('=');
  if (at == std::string::npos) return area;
  std::sscanf(text.c_str() + at + 1, " %d, %d, %d, %d", &area[0], &area[1], &area[2], &area[3]);
  return area;
}

// On every workspace: the sticky state, or the desktop "all" (0xFFFFFFFF) that window managers set for it.
bool sticky(const XWindow& window) {
  return window.properties.find("_NET_WM_STATE_STICKY") != std::string::npos ||
         window.properties.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos;
}

std::string active_window() {
  const std::string text = output_of("xprop -root _NET_ACTIVE_WINDOW");
  return text.substr(text.find('#') == std::string::npos ? 0 : text.find('#'));
}

// The colour of one pixel of a screenshot, as ImageMagick writes it ("#RRGGBB").
std::string pixel(const fs::path& png, int x, int y) {
  const std::string text = output_of("convert " + png.string() + " -crop 1x1+" + std::to_string(x) + "+" +
                                     std::to_string(y) + " -depth 8 txt:-");
  // The first line is a comment; the pixel's line reads "0,0: (r,g,b)  #RRGGBB  srgb(...)".
  const auto line = text.find('\n');
  const auto at = line == std::string::npos ? line : text.find('#', line);
  return at == std::string::npos ? text : text.substr(at, 7);
}

struct WindowsInCode : testing::Test {
  fs::path folder = fs::temp_directory_path() / ("quon-windows-x-" + std::to_string(getpid()));
  std::unique_ptr<Daemon> openbox;
  std::unique_ptr<Daemon> compositor;
  AppContext context = quon_desktop_lib::context(assets::embedded_table(), nullptr);
  std::unique_ptr<DesktopShell> shell;
  quon_base::runtime::Runtime runtime{1, 1};
  int scale = 1;

  void SetUp() override {
    if (const char* value = std::getenv("GDK_SCALE")) scale = std::max(1, std::atoi(value));
    fs::create_directories(folder);
    std::ofstream(folder / "rc.xml") << R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>24</top><bottom>40</bottom><left>10</left><right>30</right></margins>
  <desktops><number>2</number></desktops>
</openbox_config>
)";
    openbox = std::make_unique<Daemon>(
        std::vector<std::string>{"openbox", "--config-file", (folder / "rc.xml").string()});
    for (int i = 0; i < 200 && work_area()[2] == 0; ++i) std::this_thread::sleep_for(25ms);
    compositor = std::make_unique<Daemon>(std::vector<std::string>{"xcompmgr"});
    // The compositor takes its selection within a moment; windows made before that stay opaque.
    std::this_thread::sleep_for(1s);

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
    compositor.reset();
    openbox.reset();
    fs::remove_all(folder);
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
    const fs::path shot =
        fs::path(QUON_BINARY_DIR) / "screenshots" / (name + "-x" + std::to_string(scale) + ".png");
    fs::create_directories(shot.parent_path());
    output_of("import -window root " + shot.string());
    return shot;
  }

  std::optional<XWindow> find(int width, int height) {
    for (const XWindow& window : client_windows()) {
      if (window.width == width && window.height == height) return window;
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

  prompt::place_and_show(system(), prompt::Update{1, nullptr});
  paint_card("prompt");
  settle("prompt");
  auto prompt = find(384 * scale, 168 * scale);
  ASSERT_TRUE(prompt) << output_of("xwininfo -root -tree");
  EXPECT_EQ(prompt->x + prompt->width, area[0] + area[2] - 8 * scale);
  EXPECT_EQ(prompt->y + prompt->height, area[1] + area[3] - 8 * scale);
  EXPECT_NE(prompt->properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << prompt->properties;
  EXPECT_TRUE(sticky(*prompt)) << prompt->properties;
  EXPECT_NE(prompt->properties.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << prompt->properties;
  EXPECT_NE(prompt->properties.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << prompt->properties;
  // Motif hints: flags 2 (decorations), decorations 0.
  EXPECT_NE(prompt->properties.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
      << prompt->properties;
  EXPECT_EQ(active_window(), focused) << "the window that had the focus keeps it";

  const fs::path shot = screenshot("prompt");
  // The page's transparent corner shows what was behind; the card itself is red.
  EXPECT_EQ(pixel(shot, prompt->x + 2, prompt->y + 2), pixel(before, prompt->x + 2, prompt->y + 2));
  EXPECT_EQ(pixel(shot, prompt->x + 30 * scale, prompt->y + 30 * scale), "#D00000");

  prompt::fit(system(), 100);
  settle("prompt");
  auto fitted = find(384 * scale, 100 * scale);
  ASSERT_TRUE(fitted) << output_of("xwininfo -root -tree");
  EXPECT_EQ(fitted->y + fitted->height, area[1] + area[3] - 8 * scale) << "the bottom edge stays";
}

TEST_F(WindowsInCode, TheIslandIsCentredBelowTheTopOfTheWorkArea) {
  const auto area = work_area();
  open_background();
  const fs::path before = screenshot("island-before");
  island::show(*shell->gtk);
  // The posted showing runs in the main loop.
  (void)shell->gtk->run_script("main", "await new Promise(r => setTimeout(r, 100)); return 0;");
  paint_card("island");
  settle("island");
  auto island = find(260 * scale, 64 * scale);
  ASSERT_TRUE(island) << output_of("xwininfo -root -tree");
  EXPECT_NEAR(island->x + island->width / 2.0, area[0] + area[2] / 2.0, scale);
  EXPECT_EQ(island->y, area[1] + 8 * scale);
  EXPECT_NE(island->properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << island->properties;
  EXPECT_TRUE(sticky(*island)) << island->properties;

  const fs::path shot = screenshot("island");
  EXPECT_EQ(pixel(shot, island->x + 2, island->y + 2), pixel(before, island->x + 2, island->y + 2));
  EXPECT_EQ(pixel(shot, island->x + 30 * scale, island->y + 30 * scale), "#D00000");
}

}  // namespace
}  // namespace quon_desktop_lib
