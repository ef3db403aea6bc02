// What the small windows and the tray need beyond the shell: the windows by label, the screen (monitors,
// pointer, geometry of windows made in code), the tray, and where and by which clock the delayed hides
// wait. Start-up registers one `WindowSystem`; commands and tasks find it in the shell's registry.
#pragma once

#include <memory>
#include <string_view>

#include "quon_base/clock.h"
#include "quon_base/runtime.h"
#include "quon_desktop_lib/app.h"
#include "quon_platform/screen.h"
#include "quon_platform/tray.h"

namespace quon_desktop_lib {

struct WindowSystem {
  static constexpr std::string_view type_path = "quon_desktop_lib::WindowSystem";

  WindowSystem(App handle, quon_platform::Screen& windows_screen, quon_platform::Tray& notification_tray,
               quon_base::runtime::Executor timer_executor,
               std::shared_ptr<quon_base::clock::Clock> timer_clock)
      : app(handle),
        screen(windows_screen),
        tray(notification_tray),
        timers(std::move(timer_executor)),
        clock(std::move(timer_clock)) {}

  App app;
  quon_platform::Screen& screen;
  quon_platform::Tray& tray;
  quon_base::runtime::Executor timers;  // the shared run time: the 600 ms hides wait here
  std::shared_ptr<quon_base::clock::Clock> clock;
};

// The registered `WindowSystem`, or null before start-up registered it (then windows work does nothing).
inline WindowSystem* window_system(quon_platform::Shell& shell) {
  return shell.try_state<WindowSystem>();
}

// How long a card or the island stays after it was told to go, so its page can fade it out.
inline constexpr auto kHideDelay = std::chrono::milliseconds(600);

}  // namespace quon_desktop_lib
