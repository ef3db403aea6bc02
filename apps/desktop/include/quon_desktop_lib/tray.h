// The tray icon "main" and its menu, rebuilt whole from the program's state on every refresh, and the
// handler of its items.
//
// The meeting detection and the update service reach the tray through `Links`, a record of functions they
// register at start-up: what the menu reads from them and what three of its items do. Without `Links` the
// menu is built as if detection were on, nothing were detected and no update were ready.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon_desktop_lib/window_system.h"
#include "quon_platform/tray.h"

namespace quon_desktop_lib::tray {

inline constexpr std::string_view kIconId = "main";

struct DetectedApp {
  std::string id;
  std::string name;
};

// The meeting detection as the menu sees it.
struct MeetingView {
  bool detect_meetings = true;
  std::vector<DetectedApp> detected;  // newest first
};

// The ready update as the menu sees it.
struct ReadyUpdate {
  std::string version;
  bool required = false;
};

// Everything one build of the menu reads, each part copied on its own.
struct Inputs {
  bool recording = false;
  std::optional<MeetingView> meeting;  // none: meeting detection is not registered
  std::optional<ReadyUpdate> update;
};

struct Links {
  static constexpr std::string_view type_path = "quon_desktop_lib::tray::Links";

  std::function<std::optional<MeetingView>(quon_platform::Shell&)> meeting;
  std::function<std::optional<ReadyUpdate>(quon_platform::Shell&)> ready_update;
  // "record_meeting": offer the detected applications on the ask card.
  std::function<void(quon_platform::Shell&)> record_meeting;
  // "ask": inverts detection, applies, saves and announces the settings (the menu's rebuild among them);
  // true when the save succeeded.
  std::function<bool(quon_platform::Shell&)> toggle_detection;
  // "update": installs the ready update and restarts (no return), or the refusal's text.
  std::function<std::expected<void, std::string>(quon_platform::Shell&)> install_update;
};

// The menu for these inputs (`product` is the product name).
quon_platform::Menu build_menu(const Inputs& inputs, std::string_view product);

// The inputs as they are now.
Inputs read_inputs(quon_platform::Shell& shell);

// From any thread: posts the rebuild to the main thread.
void refresh(quon_platform::Shell& shell);

// Main thread: the set-up step that puts the icon into the notification area; the error ends start-up.
std::expected<void, std::string> create_icon(quon_platform::Shell& shell);

// Main thread: one click on an item of the menu.
void on_menu_event(quon_platform::Shell& shell, std::string_view id);

}  // namespace quon_desktop_lib::tray
