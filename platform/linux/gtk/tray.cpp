// The tray icon as an indicator: it registers with the session's StatusNotifier watcher and falls back to
// the XEmbed tray by itself when there is none. The menu is a GtkMenu, rebuilt whole on every change.
// The tray connects to the session bus itself before the first indicator does: the indicator library makes
// its own connection in the background and, when that fails (a bus slow to answer on a loaded machine),
// goes on without one and never registers. The library then takes the connection the tray already holds.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "quon_base/files.h"
#include "quon_base/log.h"
#include "quon_platform/gtk/screen.h"

namespace quon_platform::gtk {

namespace {

constexpr std::string_view kTarget = "quon_platform::gtk::tray";
// Tries at connecting to the session bus, a growing pause between two.
constexpr int kBusAttempts = 5;
constexpr int kBusPauseMs = 100;

// The session bus (the process's shared connection), tried again a few times; why it failed otherwise.
std::expected<GDBusConnection*, std::string> session_bus() {
  std::string failure;
  for (int attempt = 1; attempt <= kBusAttempts; ++attempt) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr && !g_dbus_connection_is_closed(bus)) {
      if (attempt > 1) {
        quon_base::log::warn(kTarget, "session_bus_connected_again",
                             {{"attempts", std::to_string(attempt)}, {"error", failure}});
      }
      return bus;
    }
    failure = error != nullptr ? error->message : "the connection is closed";
    if (error != nullptr) g_error_free(error);
    if (bus != nullptr) g_object_unref(bus);
    if (attempt < kBusAttempts) g_usleep(static_cast<gulong>(kBusPauseMs * attempt) * 1000);
  }
  return std::unexpected("the session bus cannot be reached: " + failure);
}

struct Icon {
  AppIndicator* indicator = nullptr;
  std::function<void(std::string_view)> on_menu_event;
  // The menu on show. An equal replacement is skipped: a rebuild gives every item a new id on the bus and
  // closes a menu the user has open.
  std::optional<Menu> shown;
};

// What an item's "activate" handler needs; owned by the item (freed with it).
struct ItemData {
  Icon* icon;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  // A copy: the handler may rebuild the menu, which frees `item`.
  const std::string id = item->id;
  // A check item has already flipped itself: the next menu is built even when it equals the last one.
  item->icon->shown.reset();
  const auto handler = item->icon->on_menu_event;
  if (handler) handler(id);
}

GtkWidget* make_menu(Icon& icon, const Menu& menu) {
  GtkWidget* widget = gtk_menu_new();
  for (const MenuItem& item : menu) {
    GtkWidget* entry = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        entry = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Check:
        entry = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked);
        break;
      case MenuItem::Kind::Item:
        entry = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    if (item.kind != MenuItem::Kind::Separator) {
      gtk_widget_set_sensitive(entry, item.enabled);
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(on_activate), new ItemData{&icon, item.id},
          [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
  }
  gtk_widget_show_all(widget);
  return widget;
}

// Writes the icon once as a PNG; nothing when the image cannot be converted or written.
std::optional<std::filesystem::path> write_icon(const std::filesystem::path& folder,
                                                const TrayIconImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  if (!quon_base::files::create_folders(folder, 0700)) return std::nullopt;
  GBytes* pixels = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(pixels);
  std::filesystem::path path = folder / "icon.png";
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  return path;
}

}  // namespace

struct IndicatorTray::Impl {
  std::filesystem::path folder;
  GDBusConnection* bus = nullptr;  // held while the tray lives
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons;
};

std::filesystem::path tray_runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path base = runtime != nullptr && *runtime != '\0'
                                         ? std::filesystem::path(runtime)
                                         : std::filesystem::temp_directory_path();
  return base / "quon-tray";
}

IndicatorTray::IndicatorTray(std::filesystem::path runtime_folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(runtime_folder);
}

IndicatorTray::~IndicatorTray() {
  for (auto& [id, icon] : impl_->icons) {
    if (icon->indicator != nullptr) g_object_unref(icon->indicator);
  }
  if (impl_->bus != nullptr) g_object_unref(impl_->bus);
}

std::expected<void, std::string> IndicatorTray::create_icon(TrayIconSettings settings) {
  if (impl_->icons.contains(settings.id))
    return std::unexpected("a tray icon with the id `" + settings.id + "` exists");
  if (impl_->bus == nullptr) {
    auto bus = session_bus();
    if (!bus) return std::unexpected(bus.error());
    impl_->bus = *bus;
  }
  auto icon = std::make_unique<Icon>();
  icon->on_menu_event = std::move(settings.on_menu_event);
  std::optional<std::filesystem::path> image;
  if (settings.icon) image = write_icon(impl_->folder, *settings.icon);
  const std::string name = image ? image->string() : std::string();
  icon->indicator =
      app_indicator_new(settings.id.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (icon->indicator == nullptr) return std::unexpected(std::string("the indicator could not be created"));
  app_indicator_set_title(icon->indicator, settings.tooltip.c_str());
  app_indicator_set_menu(icon->indicator, GTK_MENU(make_menu(*icon, settings.menu)));
  icon->shown = settings.menu;
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->icons[settings.id] = std::move(icon);
  return {};
}

bool IndicatorTray::has_icon(std::string_view id) const {
  return impl_->icons.contains(id);
}

std::expected<void, std::string> IndicatorTray::set_menu(std::string_view id, const Menu& menu) {
  const auto found = impl_->icons.find(id);
  if (found == impl_->icons.end()) return std::unexpected("no tray icon `" + std::string(id) + "`");
  Icon& icon = *found->second;
  if (icon.shown == menu) return {};
  app_indicator_set_menu(icon.indicator, GTK_MENU(make_menu(icon, menu)));
  icon.shown = menu;
  return {};
}

}  // namespace quon_platform::gtk
