#include "quon_desktop_lib/window_events.h"

#include "quon_base/files.h"
#include "quon_base/log.h"
#include "quon_desktop_lib/island.h"

namespace quon_desktop_lib {
namespace {

constexpr std::string_view kTarget = "quon_desktop_lib::window_events";

void remember_island_move(App& app, quon_platform::Window& window,
                          std::chrono::steady_clock::time_point now) {
  island::Island* state = app.shell.try_state<island::Island>();
  if (state == nullptr) return;
  {
    const std::lock_guard lock(state->placed_mutex);
    if (state->last_placed && now - *state->last_placed < kProgrammaticMoveWindow) return;
    state->frame.reset();  // the user's move: from now on the window's own geometry counts
  }
  const auto position = window.outer_position();
  const auto scale = window.scale_factor();
  if (!position || !scale || *scale <= 0) return;
  const auto monitor = window.monitor_name();
  island::Placement placement{static_cast<double>(position->first) / *scale,
                              static_cast<double>(position->second) / *scale,
                              monitor ? *monitor : std::nullopt};
  {
    const std::lock_guard lock(state->saved_mutex);
    state->saved = placement;
  }
  // A placement that cannot be saved is only missed at the next start: it passes without a word (one debug
  // line for whoever looks).
  const auto path = island::placement_path(app.shell);
  if (!path) return;
  if (auto created = quon_base::files::create_folders(path->parent_path(), 0700); !created) {
    quon_base::log::debug(kTarget, "island_placement_not_saved",
                          {{"path", path->string()}, {"error", created.error().text()}});
    return;
  }
  // Written in place, whole: a torn file reads as no placement at the next start.
  if (auto written = quon_base::files::overwrite_regular_file(*path, island::write_placement(placement));
      !written) {
    quon_base::log::debug(kTarget, "island_placement_not_saved",
                          {{"path", path->string()}, {"error", written.error().text()}});
  }
}

}  // namespace

void on_window_event(App& app, quon_platform::Window& window, quon_platform::WindowEvent& event,
                     std::chrono::steady_clock::time_point now) {
  using Kind = quon_platform::WindowEvent::Kind;
  const std::string label = window.label();
  if (event.kind == Kind::CloseRequested && label == "main") {
    event.prevent_close = true;
    // The window stays either way; a failed hide passes without a word (one debug line for whoever looks).
    if (auto main = app.windows.window("main"))
      log_window_failure(kTarget, "main", "hide", main->hide(), quon_base::log::Level::Debug);
  } else if (event.kind == Kind::Moved && label == "island") {
    remember_island_move(app, window, now);
  }
}

void open_main_window(App& app) {
  const auto main = app.windows.window("main");
  if (!main) return;
  const auto visible = main->is_visible();
  const bool was_visible = !visible || *visible;  // a failed query counts as visible
  log_window_failure(kTarget, "main", "unminimize", main->unminimize());
  log_window_failure(kTarget, "main", "show", main->show());
  log_window_failure(kTarget, "main", "set_focus", main->set_focus());
  if (!was_visible) log_unsent(kTarget, "window-opened", app.shell.emit("window-opened", nullptr));
}

std::expected<void, std::string> emit_to_main(App& app, std::string_view event) {
  if (!quon_platform::valid_event_name(event))
    return std::unexpected("invalid event name: " + std::string(event));
  return app.shell.emit_to("main", event, nullptr);
}

void log_unsent(std::string_view target, std::string_view event,
                const std::expected<void, std::string>& sent) {
  if (!sent)
    quon_base::log::warn(target, "event_not_sent", {{"event", std::string(event)}, {"error", sent.error()}});
}

void log_window_failure(std::string_view target, std::string_view window, std::string_view operation,
                        const std::expected<void, std::string>& done, quon_base::log::Level level) {
  if (!done)
    quon_base::log::write(
        level, target, "window_operation_failed",
        {{"window", std::string(window)}, {"operation", std::string(operation)}, {"error", done.error()}});
}

}  // namespace quon_desktop_lib
