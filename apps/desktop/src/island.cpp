/*
 * Creates, places, shows, hides and resizes the small overlay window, and reads its saved place
 * back from disk. `show` and `hide` each advance a shared turn, and `present`, posted to the main
 * thread by `show`, gives up when its turn is no longer the latest. `hide` tells the page first
 * and lets the window go only after a delay, unless a `show` clears the pending flag meanwhile.
 * Moves and resizes made here are stamped in the shared state before they are carried out. The
 * state's mutexes are held briefly and never one inside another.
 */
#include "quon_desktop_lib/island.h"

#include <algorithm>
#include <fstream>

#include "quon_base/files.h"
#include "quon_base/log.h"
#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/window_system.h"

namespace quon_desktop_lib::island {

std::optional<std::filesystem::path> placement_path(const quon_platform::Shell& shell) {
  auto folder = shell.config_folder();
  if (!folder) return std::nullopt;
  return *folder / "island.json";
}

std::string write_placement(const Placement& placement) {
  return quon_base::json::write_compact(placement);
}

std::optional<Placement> read_placement(std::string_view text) {
  auto placement = quon_base::json::parse_as<Placement>(text);
  if (!placement) return std::nullopt;
  return *placement;
}

std::optional<Placement> load_placement(const quon_platform::Shell& shell) {
  const auto path = placement_path(shell);
  if (!path) return std::nullopt;
  // A placement is a few dozen bytes.
  constexpr std::uint64_t kPlacementMaxBytes = 64 * 1024;
  const auto text = quon_base::files::read_regular_file(*path, kPlacementMaxBytes);
  if (!text) {
    // A missing file is the normal case before anything is saved and stays silent; other read
    // failures are logged. Text that does not parse also gives nothing, without a log line.
    if (!text.error().not_found()) {
      quon_base::log::warn("quon_desktop_lib::island", "island_placement_unreadable",
                           {{"path", path->string()}, {"error", text.error().text()}});
    }
    return std::nullopt;
  }
  return read_placement(*text);
}

namespace {

constexpr std::string_view kTarget = "quon_desktop_lib::island";

// Turns the monitor's physical pixels into the logical units the window is placed in: a work area
// 3840 wide at scale 2 becomes 1920. The scale must be above zero.
Area logical_area(const quon_platform::Monitor& monitor) {
  const double s = monitor.scale;
  return Area{monitor.work_area.x / s, monitor.work_area.y / s, monitor.work_area.width / s,
              monitor.work_area.height / s};
}

// The monitor under the pointer, else the primary one.
std::optional<quon_platform::Monitor> pointer_or_primary(quon_platform::Screen& screen) {
  // Each read can fail, or succeed without naming a monitor; in both cases the next choice is
  // tried.
  if (const auto cursor = screen.cursor_position()) {
    if (auto under = screen.monitor_at(cursor->first, cursor->second); under && *under) return *under;
  }
  if (auto primary = screen.primary_monitor(); primary && *primary) return *primary;
  return std::nullopt;
}

void mark_placed(Island& state, WindowSystem& system, std::optional<Area> frame = std::nullopt) {
  const std::lock_guard lock(state.placed_mutex);
  state.last_placed = system.clock->now();
  // A call without a frame renews only the time and keeps the frame given last.
  if (frame) state.frame = frame;
}

std::optional<Area> given_frame(Island& state) {
  const std::lock_guard lock(state.placed_mutex);
  return state.frame;
}

void spawn_hide_later(quon_platform::Shell& shell, WindowSystem& system) {
  // The shell and the clock are parameters, not captures, because the coroutine's frame keeps its
  // parameters, while the captures would go with this local lambda when the function returns.
  auto wait = [](quon_platform::Shell& waiting_shell,
                 std::shared_ptr<quon_base::clock::Clock> clock) -> asio::awaitable<void> {
    co_await clock->sleep_for(kHideDelay);
    hide_if_pending(waiting_shell);
  };
  // Not tracked: a start meanwhile clears hide pending, so the wait then ends without effect.
  quon_base::runtime::spawn(system.timers, wait(shell, system.clock), "island-hide-later");
}

}  // namespace

// Moves the window's top left corner so that the whole window lies in the area: 400 wide in an
// area from 0 to 1920, x = 1800 becomes 1520. If the window is larger than the area, the maximum
// keeps the upper bound from falling below the lower one, which `std::clamp` requires, and the
// window sits at the area's top left.
std::pair<double, double> keep_inside(double x, double y, double width, double height, const Area& area) {
  const double right = std::max(area.x, area.x + area.width - width);
  const double bottom = std::max(area.y, area.y + area.height - height);
  return {std::clamp(x, area.x, right), std::clamp(y, area.y, bottom)};
}

void show(quon_platform::Shell& shell) {
  Island* state = shell.try_state<Island>();
  if (state == nullptr) return;
  std::uint64_t turn = 0;
  {
    const std::lock_guard lock(state->hide_mutex);
    state->hide_pending = false;
    // Taken under the same hold that clears the pending hide, so a `hide` cannot fall between the
    // two. The number travels with the posted call for `present` to compare.
    turn = ++state->turn;
  }
  shell.post_to_main([&shell, turn] { present(shell, turn); });
}

void present(quon_platform::Shell& shell, std::uint64_t turn) {
  WindowSystem* system = window_system(shell);
  Island* state = shell.try_state<Island>();
  if (system == nullptr || state == nullptr) return;
  {
    // A stop that came before this ran found no window to hide; showing now would leave the island up.
    const std::lock_guard lock(state->hide_mutex);
    if (state->turn != turn) return;
  }
  quon_platform::Screen& screen = system->screen;
  // The window is created by the first show and found again by later ones, since `hide` does not
  // destroy it.
  if (!system->app.windows.window(kLabel)) {
    const quon_platform::OverlaySettings settings{std::string(kLabel), "island.html",
                                                  system->app.context.config.product_name,
                                                  static_cast<int>(kWidth), static_cast<int>(kHeight)};
    if (auto created = screen.create_overlay(settings); !created) {
      quon_base::log::error(kTarget, "island_window_failed", {{"error", created.error()}});
      return;
    }
  }
  mark_placed(*state, *system);

  double width = kWidth, height = kHeight;
  const auto inner = screen.inner_size(kLabel);
  const auto scale = screen.scale_factor(kLabel);
  // Until both reads succeed with a scale above zero, the default size stands in, which also
  // avoids a division by zero.
  if (inner && scale && *scale > 0) {
    width = inner->first / *scale;
    height = inner->second / *scale;
  }
  // A failed read counts as no monitors, so the saved place finds no match and the default place
  // is used.
  const std::vector<quon_platform::Monitor> monitors =
      screen.monitors().value_or(std::vector<quon_platform::Monitor>{});
  std::optional<Placement> saved;
  {
    const std::lock_guard lock(state->saved_mutex);
    saved = state->saved;
  }

  std::optional<std::pair<double, double>> position;
  // The saved place holds only while a monitor of that name is attached. It is moved inside the
  // work area again, because the area or the window's size may have changed since.
  if (saved && saved->monitor) {
    for (const quon_platform::Monitor& monitor : monitors) {
      if (monitor.name && *monitor.name == *saved->monitor) {
        position = keep_inside(saved->x, saved->y, width, height, logical_area(monitor));
        break;
      }
    }
  }
  if (!position) {
    if (const auto monitor = pointer_or_primary(screen)) {
      const Area area = logical_area(*monitor);
      // Centred across the work area and `kTop` below its upper edge: a window 400 wide on an area
      // 1920 wide, starting at 0, gets x = 760.
      position = std::pair(area.x + (area.width - width) / 2, area.y + kTop);
    }
  }
  if (position) {
    // The frame is kept for `fit`, which starts from it without asking the window system.
    mark_placed(*state, *system, Area{position->first, position->second, width, height});
    log_window_failure(kTarget, kLabel, "set_position",
                       screen.set_position(kLabel, position->first, position->second));
  }
  // Sent before the window becomes visible, so the page hears of the show first.
  log_unsent(kTarget, "island:show", shell.emit_to(kLabel, "island:show", nullptr));
  if (auto window = system->app.windows.window(kLabel))
    log_window_failure(kTarget, kLabel, "show", window->show());
}

void hide(quon_platform::Shell& shell) {
  WindowSystem* system = window_system(shell);
  Island* state = shell.try_state<Island>();
  if (system == nullptr || state == nullptr) return;
  {
    const std::lock_guard lock(state->hide_mutex);
    // Advanced even when there is no window yet, so a `present` still queued on the main thread
    // finds a newer turn and does nothing.
    ++state->turn;
  }
  if (!system->app.windows.window(kLabel)) return;
  {
    const std::lock_guard lock(state->hide_mutex);
    state->hide_pending = true;
  }
  // The window stays up for `kHideDelay` after this, which gives the page time to react.
  log_unsent(kTarget, "island:hide", shell.emit_to(kLabel, "island:hide", nullptr));
  spawn_hide_later(shell, *system);
}

void hide_if_pending(quon_platform::Shell& shell) {
  Island* state = shell.try_state<Island>();
  if (state == nullptr) return;
  {
    const std::lock_guard lock(state->hide_mutex);
    // A `show` during the delay has cleared the flag, and the window then stays.
    if (!state->hide_pending) return;
  }
  shell.post_to_main([&shell] {
    WindowSystem* system = window_system(shell);
    if (system == nullptr) return;
    if (auto window = system->app.windows.window(kLabel))
      log_window_failure(kTarget, kLabel, "hide", window->hide());
  });
}

void fit(quon_platform::Shell& shell, double width, double height) {
  WindowSystem* system = window_system(shell);
  Island* state = shell.try_state<Island>();
  if (system == nullptr || state == nullptr || !system->app.windows.window(kLabel)) return;
  // Recorded before anything is read or changed: the moves the window system reports for this fit are the
  // program's, whether or not the window's place can be read.
  mark_placed(*state, *system);
  const double w = std::clamp(width, kMinWidth, kMaxWidth);
  const double h = std::clamp(height, kMinHeight, kMaxHeight);
  quon_platform::Screen& screen = system->screen;
  std::optional<Area> frame = given_frame(*state);
  // A frame the program gave earlier is used as it stands; only without one is the window system
  // asked for the place and the size.
  if (!frame) {
    const auto scale_read = screen.scale_factor(kLabel);
    const double s = scale_read && *scale_read > 0 ? *scale_read : 1.0;
    const auto position = screen.outer_position(kLabel);
    const auto inner = screen.inner_size(kLabel);
    // Without a known place the window cannot be centred anew, so only its size changes.
    if (!position || !inner) {
      log_window_failure(kTarget, kLabel, "set_size", screen.set_size(kLabel, w, h));
      return;
    }
    frame = Area{position->first / s, position->second / s, inner->first / s, inner->second / s};
  }
  // The middle and the upper edge stay where they are: a frame at x = 760 and 400 wide that grows
  // to 600 moves to x = 660, with its middle still at 960.
  double left = frame->x + (frame->width - w) / 2;
  double top = frame->y;
  if (const auto monitor = screen.current_monitor(kLabel); monitor && *monitor) {
    std::tie(left, top) = keep_inside(left, top, w, h, logical_area(**monitor));
  }
  // Recorded ahead of both calls, so the next `fit` starts from this frame even if the window
  // system is slow to report it.
  mark_placed(*state, *system, Area{left, top, w, h});
  log_window_failure(kTarget, kLabel, "set_size", screen.set_size(kLabel, w, h));
  log_window_failure(kTarget, kLabel, "set_position", screen.set_position(kLabel, left, top));
}

}  // namespace quon_desktop_lib::island
