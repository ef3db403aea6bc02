// The notification-area icon and its menu. A menu is a plain list of records, replaced whole on every
// change. The GTK implementation (an indicator with a GtkMenu) is in linux/gtk/tray.cpp, an in-memory one
// for tests in fake/screen.h. Every operation runs on the main thread; the menu-event callback is called
// there too.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_platform {

struct MenuItem {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;  // plain text: no mnemonics, no accelerators
  bool enabled = true;
  bool checked = false;  // check items only
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

using Menu = std::vector<MenuItem>;

struct TrayIconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

struct TrayIconSettings {
  std::string id;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  std::optional<TrayIconImage> icon;
  std::function<void(std::string_view item_id)> on_menu_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual std::expected<void, std::string> create_icon(TrayIconSettings settings) = 0;
  virtual bool has_icon(std::string_view id) const = 0;
  // Replaces the whole menu of the icon.
  virtual std::expected<void, std::string> set_menu(std::string_view id, const Menu& menu) = 0;
};

}  // namespace quon_platform
