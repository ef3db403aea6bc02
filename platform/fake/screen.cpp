/*
 * Imitates overlay windows, monitors, the cursor and tray icons with plain in-memory data that can
 * be set and read directly. An operation whose name is in `failing` reports an error, and window
 * operations go through find(), which also rejects unknown labels. Sizes and positions come in as
 * logical units and are stored as physical pixels, using each window's scale. The tray keeps every
 * menu an icon has been given, the last being the current one. These methods take no lock of their
 * own.
 */
#include "quon_platform/fake/screen.h"

#include <fmt/format.h>
#include <cmath>

namespace quon_platform {

namespace {

std::unexpected<std::string> failed(const char* operation) {
  return std::unexpected(std::string(operation) + " failed");
}

// The left and top edges belong to the area, the right and bottom ones do not. For x = 0 and width
// 1920, 1919.5 is inside and 1920 is outside, so side-by-side areas never both claim a point.
bool holds(const PhysicalRect& area, double x, double y) {
  return x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height;
}

}  // namespace

// The scripted failure is checked before the label, so it wins even for a window that does not
// exist. On success the pointer refers to the stored entry, and setters write through it.
std::expected<FakeScreen::Geometry*, std::string> FakeScreen::find(const char* operation,
                                                                   std::string_view label) {
  if (failing.contains(operation)) return failed(operation);
  const auto found = geometry.find(label);
  if (found == geometry.end()) return no_window(label);
  return &found->second;
}

// Both checks come before anything is recorded, so a refused overlay leaves no trace in `created`
// or `geometry`.
std::expected<void, std::string> FakeScreen::create_overlay_impl(const OverlaySettings& settings) {
  if (failing.contains("create_overlay")) return failed("create_overlay");
  if (geometry.contains(settings.label)) return std::unexpected("a window with that label exists");
  created.push_back(settings);
  Geometry& made = geometry[settings.label];
  // The scale is copied at creation; changing window_scale later affects only windows made
  // afterwards. At 1.5, a 200x100 overlay gets an inner size of 300x150.
  made.scale = window_scale;
  made.inner = {static_cast<int>(std::lround(settings.width * window_scale)),
                static_cast<int>(std::lround(settings.height * window_scale))};
  auto window = windows_.add_window(settings.label);
  // The new window starts hidden and has to be shown separately.
  window->visible = false;
  return {};
}

std::expected<std::pair<int, int>, std::string> FakeScreen::inner_size_impl(std::string_view label) {
  auto found = find("inner_size", label);
  if (!found) return std::unexpected(found.error());
  return (*found)->inner;
}

std::expected<std::pair<int, int>, std::string> FakeScreen::outer_position_impl(std::string_view label) {
  auto found = find("outer_position", label);
  if (!found) return std::unexpected(found.error());
  return (*found)->position;
}

std::expected<double, std::string> FakeScreen::scale_factor_impl(std::string_view label) {
  auto found = find("scale_factor", label);
  if (!found) return std::unexpected(found.error());
  return (*found)->scale;
}

std::expected<std::optional<Monitor>, std::string> FakeScreen::current_monitor_impl(std::string_view label) {
  auto found = find("current_monitor", label);
  if (!found) return std::unexpected(found.error());
  return (*found)->monitor;
}

std::expected<void, std::string> FakeScreen::set_size_impl(std::string_view label, double width,
                                                           double height) {
  // Logged before the lookup, so attempts that fail also appear in `calls`, with the logical
  // values as passed in.
  calls.push_back(fmt::format("set_size {} {}x{}", label, width, height));
  auto found = find("set_size", label);
  if (!found) return std::unexpected(found.error());
  (*found)->inner = {static_cast<int>(std::lround(width * (*found)->scale)),
                     static_cast<int>(std::lround(height * (*found)->scale))};
  return {};
}

// Logs the attempt first, as set_size_impl does. lround rounds halves away from zero, so at scale
// 1 an x of -10.5 is stored as -11.
std::expected<void, std::string> FakeScreen::set_position_impl(std::string_view label, double x, double y) {
  calls.push_back(fmt::format("set_position {} {},{}", label, x, y));
  auto found = find("set_position", label);
  if (!found) return std::unexpected(found.error());
  (*found)->position = {static_cast<int>(std::lround(x * (*found)->scale)),
                        static_cast<int>(std::lround(y * (*found)->scale))};
  return {};
}

std::expected<std::pair<double, double>, std::string> FakeScreen::cursor_position_impl() {
  // An unset cursor is reported with the same error as a scripted failure.
  if (failing.contains("cursor_position") || !cursor) return failed("cursor_position");
  return *cursor;
}

std::expected<std::optional<Monitor>, std::string> FakeScreen::monitor_at_impl(double x, double y) {
  if (failing.contains("monitor_at")) return failed("monitor_at");
  // Tests the work area, not the full monitor. The first match in list order wins, and a point
  // outside them all gives an empty optional, which is a success and not an error.
  for (const Monitor& monitor : monitor_list) {
    if (holds(monitor.work_area, x, y)) return monitor;
  }
  return std::optional<Monitor>();
}

std::expected<std::optional<Monitor>, std::string> FakeScreen::primary_monitor_impl() {
  if (failing.contains("primary_monitor")) return failed("primary_monitor");
  // `primary` is an index into monitor_list; if it is unset or past the end, there is no primary
  // monitor, which is not an error.
  if (!primary || *primary >= monitor_list.size()) return std::optional<Monitor>();
  return monitor_list[*primary];
}

std::expected<std::vector<Monitor>, std::string> FakeScreen::monitors_impl() {
  if (failing.contains("monitors")) return failed("monitors");
  return monitor_list;
}

// An icon with the same id is replaced entirely, along with its menu history and handler.
std::expected<void, std::string> FakeTray::create_icon(TrayIconSettings settings) {
  if (failing.contains("create_icon")) return failed("create_icon");
  // The id and the menu are copied out first because `settings` is moved from just below.
  const std::string id = settings.id;
  Icon icon;
  icon.menus.push_back(settings.menu);
  icon.settings = std::move(settings);
  icons[id] = std::move(icon);
  return {};
}

bool FakeTray::has_icon(std::string_view id) const {
  return icons.contains(id);
}

// Appends instead of overwriting, so the earlier menus stay available in `menus`.
std::expected<void, std::string> FakeTray::set_menu(std::string_view id, const Menu& menu) {
  if (failing.contains("set_menu")) return failed("set_menu");
  const auto found = icons.find(id);
  if (found == icons.end()) return std::unexpected("no tray icon " + std::string(id));
  found->second.menus.push_back(menu);
  return {};
}

Menu FakeTray::menu(std::string_view id) const {
  const auto found = icons.find(id);
  if (found == icons.end() || found->second.menus.empty()) return {};
  return found->second.menus.back();
}

// Calls the icon's handler directly, on the calling thread. The item id is not checked against the
// menu, and an unknown icon or an empty handler makes this a no-op.
void FakeTray::click(std::string_view item_id, std::string_view icon_id) {
  const auto found = icons.find(icon_id);
  if (found == icons.end() || !found->second.settings.on_menu_event) return;
  // A copy: the handler may replace the icon's menu meanwhile.
  const auto handler = found->second.settings.on_menu_event;
  handler(item_id);
}

}  // namespace quon_platform
