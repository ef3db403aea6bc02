// The parts the window tests run the window system over: the fake shell in a folder of the test's own,
// fake windows, one 1280x800 screen with the pointer on it, a fake tray, a small run time and a stopped
// clock.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "quon_base/clock.h"
#include "quon_base/runtime.h"
#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/assets.h"
#include "quon_desktop_lib/context.h"
#include "quon_desktop_lib/window_system.h"
#include "quon_platform/fake/screen.h"
#include "quon_platform/fake/shell.h"
#include "quon_platform/fake/window.h"
#include "quon_test/temp_folder.h"

namespace quon_desktop_lib {

struct WindowSystemParts {
  WindowSystemParts(std::string_view tag, std::size_t task_threads) : temp(tag), runtime(task_threads, 1) {}

  // Puts the screen up and the window system (with its tray) in the shell.
  void manage_window_system() {
    screen.monitor_list = {quon_platform::Monitor{"screen", {0, 0, 1280, 800}, 1.0}};
    screen.primary = 0;
    screen.cursor = std::pair(100.0, 100.0);
    shell.states().manage<WindowSystem>(app, screen, tray, runtime.executor(), clock);
  }

  // A folder of the test's own that does not exist yet.
  const quon_test::TempFolder temp;
  const std::filesystem::path folder = temp / "home";
  quon_platform::FakeShell shell{folder};
  quon_platform::FakeWindows windows;
  quon_platform::FakeScreen screen{windows};
  quon_platform::FakeTray tray;
  AppContext context = quon_desktop_lib::context(assets::embedded_table(), nullptr);
  App app{shell, windows, context};
  quon_base::runtime::Runtime runtime;
  std::shared_ptr<quon_base::clock::ManualClock> clock = std::make_shared<quon_base::clock::ManualClock>();
};

}  // namespace quon_desktop_lib
