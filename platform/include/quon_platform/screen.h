// The screen as the small windows see it: monitors with their work areas, the pointer, and windows created
// in code (the prompt card and the island) with their geometry. The GTK implementation is in
// linux/gtk/windows_in_code.cpp, an in-memory one for tests in fake/screen.h. Every operation runs on the
// main thread.
//
// Units: positions and sizes that the screen reports are physical pixels (logical × the scale factor), so
// placement arithmetic can divide by the scale as written; sizes and positions given to the screen are
// logical pixels.
#pragma once

#include <cmath>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_platform {

struct PhysicalRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

struct Monitor {
  std::optional<std::string> name;  // what the windowing system reports; may be missing
  PhysicalRect work_area;           // the monitor without panels and docks
  double scale = 1.0;               // positive, finite
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// A borderless, always-on-top, never-focused card window created in code. It is created hidden, with the
// page bridge, the grants and the asset scheme of every window.
struct OverlaySettings {
  std::string label;
  std::string page;  // a page of the embedded web UI, "prompt.html"
  std::string title;
  int width = 0, height = 0;  // logical
};

class Screen {
 public:
  virtual ~Screen() = default;

  // Each operation checks its arguments here, once for every implementation: an empty label names no
  // window ("no window labelled "), and a size, position or point must be finite.

  std::expected<void, std::string> create_overlay(const OverlaySettings& settings) {
    if (settings.label.empty()) return std::unexpected(std::string("an overlay needs a label"));
    return create_overlay_impl(settings);
  }

  // Geometry of a window by label: inner (client-area) size and outer (frame) position, physical.
  std::expected<std::pair<int, int>, std::string> inner_size(std::string_view label) {
    if (label.empty()) return no_window(label);
    return inner_size_impl(label);
  }
  std::expected<std::pair<int, int>, std::string> outer_position(std::string_view label) {
    if (label.empty()) return no_window(label);
    return outer_position_impl(label);
  }
  std::expected<double, std::string> scale_factor(std::string_view label) {
    if (label.empty()) return no_window(label);
    return scale_factor_impl(label);
  }
  std::expected<std::optional<Monitor>, std::string> current_monitor(std::string_view label) {
    if (label.empty()) return no_window(label);
    return current_monitor_impl(label);
  }
  std::expected<void, std::string> set_size(std::string_view label, double width, double height) {
    if (label.empty()) return no_window(label);
    if (!std::isfinite(width) || !std::isfinite(height)) return not_finite("window size");
    return set_size_impl(label, width, height);
  }
  std::expected<void, std::string> set_position(std::string_view label, double x, double y) {
    if (label.empty()) return no_window(label);
    if (!std::isfinite(x) || !std::isfinite(y)) return not_finite("window position");
    return set_position_impl(label, x, y);
  }

  // The pointer's position and the monitors, physical.
  std::expected<std::pair<double, double>, std::string> cursor_position() { return cursor_position_impl(); }
  std::expected<std::optional<Monitor>, std::string> monitor_at(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return not_finite("point");
    return monitor_at_impl(x, y);
  }
  std::expected<std::optional<Monitor>, std::string> primary_monitor() { return primary_monitor_impl(); }
  std::expected<std::vector<Monitor>, std::string> monitors() { return monitors_impl(); }

 protected:
  static std::unexpected<std::string> no_window(std::string_view label) {
    return std::unexpected("no window labelled " + std::string(label));
  }

 private:
  static std::unexpected<std::string> not_finite(std::string_view what) {
    return std::unexpected("invalid " + std::string(what) + ": not a finite number");
  }

  // The implementation's operations, called with arguments the public ones have checked.
  virtual std::expected<void, std::string> create_overlay_impl(const OverlaySettings& settings) = 0;
  virtual std::expected<std::pair<int, int>, std::string> inner_size_impl(std::string_view label) = 0;
  virtual std::expected<std::pair<int, int>, std::string> outer_position_impl(std::string_view label) = 0;
  virtual std::expected<double, std::string> scale_factor_impl(std::string_view label) = 0;
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor_impl(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_size_impl(std::string_view label, double width,
                                                         double height) = 0;
  virtual std::expected<void, std::string> set_position_impl(std::string_view label, double x, double y) = 0;
  virtual std::expected<std::pair<double, double>, std::string> cursor_position_impl() = 0;
  virtual std::expected<std::optional<Monitor>, std::string> monitor_at_impl(double x, double y) = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor_impl() = 0;
  virtual std::expected<std::vector<Monitor>, std::string> monitors_impl() = 0;
};

}  // namespace quon_platform
