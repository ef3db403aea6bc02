// An in-memory screen and tray for tests: scripted monitors and pointer, windows created into FakeWindows,
// geometry and menus recorded. Each operation can be made to fail by name.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quon_platform/fake/window.h"
#include "quon_platform/screen.h"
#include "quon_platform/tray.h"

namespace quon_platform {

class FakeScreen : public Screen {
 public:
  struct Geometry {
    std::pair<int, int> inner{0, 0};     // physical
    std::pair<int, int> position{0, 0};  // physical
    double scale = 1.0;
    std::optional<Monitor> monitor;
  };

  explicit FakeScreen(FakeWindows& windows) : windows_(windows) {}

  // The scripted screen. The monitor at a point is the first whose work area holds it.
  std::vector<Monitor> monitor_list;
  std::optional<std::size_t> primary;  // index into monitor_list
  std::optional<std::pair<double, double>> cursor;
  // New windows get this scale factor.
  double window_scale = 1.0;

  std::set<std::string> failing;  // names of operations that fail ("inner_size", "create_overlay", ...)
  std::map<std::string, Geometry, std::less<>> geometry;
  std::vector<OverlaySettings> created;
  // "set_size prompt 384x60", "set_position prompt 1528,904" (logical, as given), in call order.
  std::vector<std::string> calls;

 private:
  std::expected<void, std::string> create_overlay_impl(const OverlaySettings& settings) override;
  std::expected<std::pair<int, int>, std::string> inner_size_impl(std::string_view label) override;
  std::expected<std::pair<int, int>, std::string> outer_position_impl(std::string_view label) override;
  std::expected<double, std::string> scale_factor_impl(std::string_view label) override;
  std::expected<std::optional<Monitor>, std::string> current_monitor_impl(std::string_view label) override;
  std::expected<void, std::string> set_size_impl(std::string_view label, double width,
                                                 double height) override;
  std::expected<void, std::string> set_position_impl(std::string_view label, double x, double y) override;
  std::expected<std::pair<double, double>, std::string> cursor_position_impl() override;
  std::expected<std::optional<Monitor>, std::string> monitor_at_impl(double x, double y) override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor_impl() override;
  std::expected<std::vector<Monitor>, std::string> monitors_impl() override;

  std::expected<Geometry*, std::string> find(const char* operation, std::string_view label);
  FakeWindows& windows_;
};

class FakeTray : public Tray {
 public:
  struct Icon {
    TrayIconSettings settings;
    std::vector<Menu> menus;  // the first menu, then every replacement
  };

  std::expected<void, std::string> create_icon(TrayIconSettings settings) override;
  bool has_icon(std::string_view id) const override;
  std::expected<void, std::string> set_menu(std::string_view id, const Menu& menu) override;

  // The current menu of the icon (empty when there is none) and a click on one of its items.
  Menu menu(std::string_view id = "main") const;
  void click(std::string_view item_id, std::string_view icon_id = "main");

  std::set<std::string> failing;  // "create_icon", "set_menu"
  std::map<std::string, Icon, std::less<>> icons;
};

}  // namespace quon_platform
