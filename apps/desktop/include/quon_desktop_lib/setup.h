// The set-up hook: runs once on the main thread when the run loop is ready, before the run-event handler
// sees any event. It registers the link scheme, creates `main`, loads the meeting settings, registers
// `Meeting` and starts the microphone-use detector, registers `Updates` and `Island`.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/config.h"
#include "quon_desktop_lib/meeting.h"
#include "quon_platform/updater.h"

namespace quon_desktop_lib {

// What the set-up builds on, given by the wiring (or a test).
struct SetupParts {
  // Builds and creates a window from its declared entry; the handle stays with the shell.
  std::function<std::expected<void, std::string>(const config::WindowConfig&)> create_window;
  // The build's update base (QUON_UPDATES_BASE); empty turns updates off.
  std::string_view update_base;
  // What meeting detection runs on. No clock: the steady one; no poll: nobody ever holds the microphone.
  meeting::MeetingParts meeting = {};
  // The updater the update service builds its checks with (the system's, `wiring::SystemParts::updater`).
  quon_platform::updater::Facility updater = {};
};

std::expected<void, std::string> setup(App& app, const SetupParts& parts);

}  // namespace quon_desktop_lib
