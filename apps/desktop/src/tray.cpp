/*
 * Builds the tray menu from a snapshot of the program's state and carries out the item the user
 * picks. `read_inputs` gathers the snapshot from the states the shell manages, `build_menu` turns
 * it into a menu without touching the shell, and `create_icon` or a later `refresh` hands that
 * menu to the window system. The item ids tie `build_menu` to `on_menu_event`: an id changed in
 * one must be changed in the other, or the item does nothing.
 */
#include "quon_desktop_lib/tray.h"

#include <fmt/format.h>

#include "quon_base/log.h"
#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/recording.h"

namespace quon_desktop_lib::tray {

namespace {

constexpr std::string_view kTarget = "quon_desktop_lib::tray";
using quon_platform::Menu;
using quon_platform::MenuItem;

MenuItem item(std::string id, std::string text, bool enabled = true) {
  return MenuItem{MenuItem::Kind::Item, std::move(id), std::move(text), enabled, false};
}

MenuItem separator() {
  return MenuItem{MenuItem::Kind::Separator, {}, {}, true, false};
}

std::string product_name(WindowSystem* system) {
  return system != nullptr ? system->app.context.config.product_name : std::string("Quon");
}

// Without an icon there is nothing to update, so a refresh that runs before `create_icon` is lost
// without harm: `create_icon` reads the inputs itself.
void rebuild(quon_platform::Shell& shell) {
  WindowSystem* system = window_system(shell);
  if (system == nullptr || !system->tray.has_icon(kIconId)) return;
  const Menu menu = build_menu(read_inputs(shell), product_name(system));
  if (auto set = system->tray.set_menu(kIconId, menu); !set) {
    quon_base::log::warn(kTarget, "tray_refresh_failed", {{"error", set.error()}});
  }
}

}  // namespace

// With no meeting view the default one lists no detected applications, so the menu falls back to
// the plain record item.
Menu build_menu(const Inputs& inputs, std::string_view product) {
  const MeetingView meeting = inputs.meeting.value_or(MeetingView{});
  Menu menu;
  menu.push_back(item("open", fmt::format("Open {}", product)));
  if (inputs.recording) {
    menu.push_back(item("stop", "Stop recording"));
  } else if (!meeting.detected.empty()) {
    // The program's links list the newest application first, so with A detected and then B the
    // item names B.
    menu.push_back(item("record_meeting", fmt::format("Record {} call", meeting.detected.front().name)));
  } else {
    menu.push_back(item("record", "Record"));
  }
  menu.push_back(separator());
  menu.push_back(
      MenuItem{MenuItem::Kind::Check, "ask", "Ask when a meeting starts", true, meeting.detect_meetings});
  menu.push_back(separator());
  if (inputs.update) {
    const std::string& version = inputs.update->version;
    if (inputs.recording) {
      // Shown but disabled, even for a required update, because `updates::install` refuses while a
      // recording runs.
      menu.push_back(item("update", fmt::format("Update to {} after this recording", version), false));
    } else if (inputs.update->required) {
      menu.push_back(item("update", fmt::format("Update required: restart to update to {}", version)));
    } else {
      menu.push_back(item("update", fmt::format("Restart to update to {}", version)));
    }
    menu.push_back(separator());
  }
  menu.push_back(item("quit", fmt::format("Quit {}", product)));
  return menu;
}

Inputs read_inputs(quon_platform::Shell& shell) {
  Inputs inputs;
  if (auto* recordings = shell.try_state<recording::Recordings>())
    inputs.recording = recordings->status().has_value();
  // The links, and each function in them, may be absent; the input then stays empty and
  // `build_menu` leaves out what depends on it.
  if (const Links* links = shell.try_state<Links>()) {
    if (links->meeting) inputs.meeting = links->meeting(shell);
    if (links->ready_update) inputs.update = links->ready_update(shell);
  }
  return inputs;
}

void refresh(quon_platform::Shell& shell) {
  // The inputs are read when the posted task runs, not when `refresh` is called, so the menu shows
  // the state of that later moment. The task holds the shell by reference, so the shell must
  // outlive it.
  shell.post_to_main([&shell] { rebuild(shell); });
}

std::expected<void, std::string> create_icon(quon_platform::Shell& shell) {
  WindowSystem* system = window_system(shell);
  if (system == nullptr) return std::unexpected(std::string("no tray in this shell"));
  quon_platform::TrayIconSettings settings;
  settings.id = std::string(kIconId);
  settings.tooltip = product_name(system);
  settings.menu = build_menu(read_inputs(shell), settings.tooltip);
  settings.menu_on_left_click = true;
  if (const auto& icon = system->app.context.default_window_icon) {
    settings.icon = quon_platform::TrayIconImage{icon->rgba, icon->width, icon->height};
  }
  settings.on_menu_event = [&shell](std::string_view id) { on_menu_event(shell, id); };
  return system->tray.create_icon(std::move(settings));
}

// An id that matches no branch is ignored.
void on_menu_event(quon_platform::Shell& shell, std::string_view id) {
  WindowSystem* system = window_system(shell);
  if (system == nullptr) return;
  App& app = system->app;
  const Links* links = shell.try_state<Links>();
  if (id == "open") {
    open_main_window(app);
  } else if (id == "record") {
    open_main_window(app);
    // Nothing is recorded from here: the item opens the window and then sends it an event.
    // Stopping works the same way.
    log_unsent(kTarget, "ui:confirm-start", emit_to_main(app, "ui:confirm-start"));
  } else if (id == "stop") {
    open_main_window(app);
    log_unsent(kTarget, "ui:confirm-finish", emit_to_main(app, "ui:confirm-finish"));
  } else if (id == "record_meeting") {
    if (links != nullptr && links->record_meeting) links->record_meeting(shell);
  } else if (id == "ask") {
    // A saved switch rebuilds the menu as every settings change does; an unsaved one leaves it.
    if (links != nullptr && links->toggle_detection) links->toggle_detection(shell);
  } else if (id == "update") {
    // A missing link gives the same kind of error as a failed installation, so both end in the one
    // warning below.
    auto installed = links != nullptr && links->install_update
                         ? links->install_update(shell)
                         : std::unexpected(std::string("No update is ready."));
    if (!installed) quon_base::log::warn(kTarget, "update_install_failed", {{"error", installed.error()}});
  } else if (id == "quit") {
    app.windows.exit(0);
  }
}

}  // namespace quon_desktop_lib::tray
