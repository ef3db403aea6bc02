// The X side of window tests: a window manager and a compositor started by pid, and the X tools that read
// window geometry, states and pixels independently of our own code.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quon_test/child.h"
#include "quon_test/eventually.h"

namespace x_display {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string output_of(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
  pclose(pipe);
  return text;
}

struct XWindow {
  long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  std::string properties;  // xprop's text
};

inline int field(const std::string& text, const std::string& name) {
  const auto at = text.find(name);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}

inline std::vector<XWindow> client_windows() {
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
inline std::array<int, 4> work_area() {
  const std::string text = output_of("xprop -root _NET_WORKAREA");
  std::array<int, 4> area{};
  const auto at = text.find('=');
  if (at == std::string::npos) return area;
  std::sscanf(text.c_str() + at + 1, " %d, %d, %d, %d", &area[0], &area[1], &area[2], &area[3]);
  return area;
}

// On every workspace: the sticky state, or the desktop "all" (0xFFFFFFFF) that window managers set for it.
inline bool sticky(const XWindow& window) {
  return window.properties.find("_NET_WM_STATE_STICKY") != std::string::npos ||
         window.properties.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos;
}

inline std::string active_window() {
  const std::string text = output_of("xprop -root _NET_ACTIVE_WINDOW");
  return text.substr(text.find('#') == std::string::npos ? 0 : text.find('#'));
}

// The colour of one pixel of a screenshot, as ImageMagick writes it ("#RRGGBB").
inline std::string pixel(const fs::path& png, int x, int y) {
  const std::string text = output_of("convert " + png.string() + " -crop 1x1+" + std::to_string(x) + "+" +
                                     std::to_string(y) + " -depth 8 txt:-");
  // The first line is a comment; the pixel's line reads "0,0: (r,g,b)  #RRGGBB  srgb(...)".
  const auto line = text.find('\n');
  const auto at = line == std::string::npos ? line : text.find('#', line);
  return at == std::string::npos ? text : text.substr(at, 7);
}

// Whether two "#RRGGBB" colours are one but for a faint tint, each channel within `tolerance` levels: a
// page's soft shadow may tint the backdrop at a transparent corner by a level or two, while an opaque
// corner shows another colour altogether.
inline bool nearly_same_colour(const std::string& a, const std::string& b, int tolerance = 8) {
  if (a.size() != 7 || b.size() != 7 || a[0] != '#' || b[0] != '#') return false;
  for (std::size_t at = 1; at < 7; at += 2) {
    const int first = std::stoi(a.substr(at, 2), nullptr, 16);
    const int second = std::stoi(b.substr(at, 2), nullptr, 16);
    if (std::abs(first - second) > tolerance) return false;
  }
  return true;
}

// openbox with margins that make the work area smaller than the screen, then xcompmgr.
struct Desktop {
  std::unique_ptr<quon_test::Child> openbox;
  std::unique_ptr<quon_test::Child> compositor;

  explicit Desktop(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "rc.xml") << R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>24</top><bottom>40</bottom><left>10</left><right>30</right></margins>
  <desktops><number>2</number></desktops>
</openbox_config>
)";
    // Their output stays the test's own.
    openbox = std::make_unique<quon_test::Child>(
        std::vector<std::string>{"openbox", "--config-file", (folder / "rc.xml").string()}, "");
    quon_test::eventually([] { return work_area()[2] != 0; }, 5s, 25ms);
    compositor = std::make_unique<quon_test::Child>(std::vector<std::string>{"xcompmgr"}, "");
    // The compositor takes its selection within a moment; windows made before that stay opaque.
    std::this_thread::sleep_for(1s);
  }
  ~Desktop() {
    compositor.reset();
    openbox.reset();
  }
};

// The whole screen as a PNG.
inline fs::path screenshot(const fs::path& png) {
  fs::create_directories(png.parent_path());
  output_of("import -window root " + png.string());
  return png;
}

}  // namespace x_display
