/*
 * Creates, fills, positions and shows the prompt's overlay window. Presentations are posted to the
 * main thread, where the window is created on first need, sent its card, placed in the bottom
 * right corner of a monitor's work area and then shown. ShellPromptWindow puts this behind the
 * interface the prompt code calls, and remembers in an atomic flag that a window was made. Where
 * there is no window system, it sends the update as an event alone.
 */
#include "quon_desktop_lib/prompt_window.h"

#include <algorithm>

#include "quon_base/log.h"
#include "quon_desktop_lib/app.h"

namespace quon_desktop_lib::prompt {

void present(quon_platform::Shell& shell, WindowUpdate update) {
  // The update is moved into the task because the caller's copy may be gone when it runs. The
  // shell is only referenced and must outlive it.
  shell.post_to_main([&shell, update = std::move(update)] {
    if (WindowSystem* system = window_system(shell)) place_and_show(*system, update);
  });
}

void place_and_show(WindowSystem& system, const WindowUpdate& update) {
  quon_platform::Screen& screen = system.screen;
  if (!system.app.windows.window(kLabel)) {
    const quon_platform::OverlaySettings settings{std::string(kLabel), "prompt.html",
                                                  system.app.context.config.product_name,
                                                  static_cast<int>(kWidth), static_cast<int>(kHeight)};
    if (auto created = screen.create_overlay(settings); !created) {
      // The next presentation tries again.
      quon_base::log::error(kTarget, "prompt_window_failed", {{"error", created.error()}});
      return;
    }
  }
  quon_base::json::Json payload = quon_base::json::Json::object();
  payload["seq"] = update.seq;
  payload["card"] = update.card;
  log_unsent(kTarget, "prompt:update", system.app.shell.emit_to(kLabel, "prompt:update", payload));

  double height = kHeight;
  const auto inner = screen.inner_size(kLabel);
  const auto scale = screen.scale_factor(kLabel);
  // Dividing by the scale gives the units place works in: an inner height of 300 at scale 1.5
  // becomes 200. If either reading fails or the scale is not positive, kHeight stands in.
  if (inner && scale && *scale > 0) height = inner->second / *scale;
  // Placing comes before showing, so that a hidden window does not first appear at its former
  // position.
  place(system, height);
  if (auto window = system.app.windows.window(kLabel))
    log_window_failure(kTarget, kLabel, "show", window->show());
}

// Prefers the monitor under the cursor, then the primary one; with neither, the window stays where
// it is.
void place(WindowSystem& system, double height) {
  quon_platform::Screen& screen = system.screen;
  std::optional<quon_platform::Monitor> monitor;
  if (const auto cursor = screen.cursor_position()) {
    if (auto under = screen.monitor_at(cursor->first, cursor->second); under && *under) monitor = **under;
  }
  if (!monitor) {
    if (auto primary = screen.primary_monitor(); primary && *primary) monitor = **primary;
  }
  if (!monitor) return;
  const double s = monitor->scale;
  const auto& area = monitor->work_area;
  // The work area is scaled down before the window's own size is taken off. With x 1920, width
  // 2880 and scale 1.5, the right edge is 1280 + 1920 = 3200, less kWidth and kMargin.
  const double left = area.x / s + area.width / s - kWidth - kMargin;
  const double top = area.y / s + area.height / s - height - kMargin;
  log_window_failure(kTarget, kLabel, "set_position", screen.set_position(kLabel, left, top));
}

void fit(WindowSystem& system, double height) {
  if (!system.app.windows.window(kLabel)) return;
  const double h = std::clamp(height, kMinHeight, kMaxHeight);
  log_window_failure(kTarget, kLabel, "set_size", system.screen.set_size(kLabel, kWidth, h));
  // Uses the clamped height, not the requested one, so the bottom margin matches the size just
  // set. Placing again is needed because the top edge depends on the height.
  place(system, h);
}

void hide_window(WindowSystem& system) {
  if (auto window = system.app.windows.window(kLabel))
    log_window_failure(kTarget, kLabel, "hide", window->hide());
}

void ShellPromptWindow::present(quon_platform::Shell& shell, const Update& update) {
  if (window_system(shell) == nullptr) {
    log_unsent(kTarget, "prompt:update", emit_update(shell, update));
    return;
  }
  prompt::present(shell, WindowUpdate{update.seq, update.card ? card_json(*update.card)
                                                              : quon_base::json::Json(nullptr)});
  // Posted after the presentation, so it sees the window that presentation made.
  shell.post_to_main([this, &shell] {
    WindowSystem* system = window_system(shell);
    if (system != nullptr && system->app.windows.window(kLabel)) made_.store(true);
  });
}

// Answers from the flag, so it does not touch the window list. It stays false until the task
// posted by present has run, and hiding the window does not reset it.
bool ShellPromptWindow::exists(quon_platform::Shell& shell) {
  if (window_system(shell) == nullptr) return false;
  return made_.load();
}

// Acts at once on the calling thread; hide_if_empty calls it from a task posted to the main
// thread.
void ShellPromptWindow::hide(quon_platform::Shell& shell) {
  if (WindowSystem* system = window_system(shell)) hide_window(*system);
}

}  // namespace quon_desktop_lib::prompt
