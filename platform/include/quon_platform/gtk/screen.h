// The screen and the tray on GTK/X11: monitors and the pointer from GDK, card windows made through the
// shell's window builder (so they get the page bridge, the grants and the asset scheme), and an indicator
// icon with a GtkMenu. Main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "quon_platform/gtk/app.h"
#include "quon_platform/screen.h"
#include "quon_platform/tray.h"

namespace quon_platform::gtk {

class GtkScreen final : public Screen {
 public:
  explicit GtkScreen(App& app) : app_(app) {}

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

  App& app_;
};

// The tray icon writes its image as a PNG into `runtime_folder` (created private, 0700) once.
class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(std::filesystem::path runtime_folder);
  ~IndicatorTray() override;

  std::expected<void, std::string> create_icon(TrayIconSettings settings) override;
  bool has_icon(std::string_view id) const override;
  std::expected<void, std::string> set_menu(std::string_view id, const Menu& menu) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// XDG_RUNTIME_DIR (or the temporary folder) joined with "quon-tray".
std::filesystem::path tray_runtime_folder();

}  // namespace quon_platform::gtk
