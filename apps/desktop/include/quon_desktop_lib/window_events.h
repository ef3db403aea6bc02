// The window-event handler: `main` hides instead of closing; user moves of `island` are remembered.
#pragma once

#include <chrono>

#include "quon_desktop_lib/app.h"

namespace quon_desktop_lib {

// A move of `island` within this long after the program placed it is the program's own, not the user's.
inline constexpr std::chrono::milliseconds kProgrammaticMoveWindow{500};

void on_window_event(App& app, quon_platform::Window& window, quon_platform::WindowEvent& event,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace quon_desktop_lib
