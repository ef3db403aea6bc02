/*
 * Makes GTK windows transparent and carries out the GtkScreen operations on overlays, window sizes
 * and positions, monitors and the cursor. Each operation first insists on the main thread, and
 * those that take a label return an error when no window has it. Overlays are made through
 * app_.create_window and then held to one size by pin_size, which set_size_impl uses again. Sizes,
 * areas and cursor points read from GDK here are multiplied by the scale factor, while the values
 * given to set_size_impl and set_position_impl reach GTK as logical pixels.
 */
#include "gtk/windows_in_code.h"

#include <algorithm>
#include <cmath>

#include "quon_platform/gtk/screen.h"

namespace quon_platform::gtk {

namespace {

constexpr std::string_view kScreenRole = "a screen operation";

gboolean clear_background(GtkWidget*, cairo_t* cairo, gpointer) {
  cairo_set_source_rgba(cairo, 0, 0, 0, 0);
  // With the default operator, painting a fully transparent colour would change nothing; SOURCE
  // overwrites what is there. FALSE lets GTK go on to draw the web view on top.
  cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cairo);
  return FALSE;
}

// GDK measures in logical pixels; the screen reports physical ones.
Monitor describe(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  const char* model = gdk_monitor_get_model(monitor);
  Monitor described;
  if (model != nullptr) described.name = std::string(model);
  // Position and size are scaled alike: an area at (0, 27) of 1920 by 1053 at scale 2 becomes (0,
  // 54) and 3840 by 2106.
  described.work_area = PhysicalRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
  described.scale = scale;
  return described;
}

// A window that is not resizable takes its page's natural size, whatever was asked. So the card windows are
// resizable to GTK but pinned to one size by their hints, which is also what tells the window manager that
// the user cannot resize them.
void pin_size(GtkWidget* widget, int width, int height) {
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_resizable(window, TRUE);
  GdkGeometry hints{};
  // Equal minimum and maximum leave one permitted size. A later call replaces both, so the window
  // can be pinned anew.
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_resize(window, width, height);
}

GdkDisplay* display() {
  return gdk_display_get_default();
}

}  // namespace

void make_transparent(GtkWidget* window, WebKitWebView* view) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
  // Without an alpha visual or a compositor nothing is changed, and the window stays opaque.
  if (visual == nullptr || !gdk_screen_is_composited(screen)) return;
  // Must run before the window is realized, when its visual is put to use. app-paintable keeps GTK
  // from drawing the theme's background, and the view's background is cleared too, as either layer
  // alone would hide what lies behind.
  gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(clear_background), nullptr);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

std::expected<void, std::string> GtkScreen::create_overlay_impl(const OverlaySettings& settings) {
  app_.expect_main_thread(kScreenRole);
  WindowOptions window_options;
  window_options.label = settings.label;
  window_options.url = app_.origin() + "/" + settings.page;
  window_options.title = settings.title;
  window_options.width = settings.width;
  window_options.height = settings.height;
  window_options.resizable = false;
  window_options.decorations = false;
  // Created hidden, so the overlay is pinned to its size before it can appear.
  window_options.visible = false;
  window_options.focus = false;
  window_options.always_on_top = true;
  window_options.skip_taskbar = true;
  window_options.transparent = true;
  window_options.sticky = true;
  window_options.skip_pager = true;
  auto created = app_.create_window(window_options);
  if (!created) return std::unexpected(created.error());
  // The window was built with resizable set to false, which pin_size has to undo, so the pin comes
  // after creation.
  pin_size(static_cast<GtkWidget*>(app_.native_window(settings.label)), settings.width, settings.height);
  return {};
}

std::expected<std::pair<int, int>, std::string> GtkScreen::inner_size_impl(std::string_view label) {
  app_.expect_main_thread(kScreenRole);
  auto* widget = static_cast<GtkWidget*>(app_.native_window(label));
  if (widget == nullptr) return no_window(label);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  const int scale = gtk_widget_get_scale_factor(widget);
  return std::pair(width * scale, height * scale);
}

std::expected<std::pair<int, int>, std::string> GtkScreen::outer_position_impl(std::string_view label) {
  app_.expect_main_thread(kScreenRole);
  auto window = app_.window(label);
  if (!window) return no_window(label);
  return window->outer_position();
}

std::expected<double, std::string> GtkScreen::scale_factor_impl(std::string_view label) {
  app_.expect_main_thread(kScreenRole);
  auto* widget = static_cast<GtkWidget*>(app_.native_window(label));
  if (widget == nullptr) return no_window(label);
  return static_cast<double>(gtk_widget_get_scale_factor(widget));
}

std::expected<std::optional<Monitor>, std::string> GtkScreen::current_monitor_impl(std::string_view label) {
  app_.expect_main_thread(kScreenRole);
  auto* widget = static_cast<GtkWidget*>(app_.native_window(label));
  if (widget == nullptr) return no_window(label);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // A window that is not realized has no GDK window. That gives an empty result and not an error,
  // as does a monitor GDK cannot find.
  if (gdk == nullptr) return std::optional<Monitor>();
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display(), gdk);
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(describe(monitor));
}

std::expected<void, std::string> GtkScreen::set_size_impl(std::string_view label, double width,
                                                          double height) {
  app_.expect_main_thread(kScreenRole);
  auto* widget = static_cast<GtkWidget*>(app_.native_window(label));
  if (widget == nullptr) return no_window(label);
  // Rounded to the nearest pixel: 360.7 gives 361, where a plain cast would cut it to 360.
  const int w = static_cast<int>(std::lround(width));
  const int h = static_cast<int>(std::lround(height));
  pin_size(widget, w, h);
  return {};
}

std::expected<void, std::string> GtkScreen::set_position_impl(std::string_view label, double x, double y) {
  app_.expect_main_thread(kScreenRole);
  auto* widget = static_cast<GtkWidget*>(app_.native_window(label));
  if (widget == nullptr) return no_window(label);
  gtk_window_move(GTK_WINDOW(widget), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  return {};
}

std::expected<std::pair<double, double>, std::string> GtkScreen::cursor_position_impl() {
  app_.expect_main_thread(kScreenRole);
  GdkSeat* seat = display() != nullptr ? gdk_display_get_default_seat(display()) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::unexpected(std::string("no pointer"));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The scale is that of the monitor under the pointer, or 1 if there is none: (100, 50) on a
  // scale 2 monitor gives (200, 100).
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display(), x, y);
  const int scale = monitor != nullptr ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
  return std::pair(static_cast<double>(x) * scale, static_cast<double>(y) * scale);
}

std::expected<std::optional<Monitor>, std::string> GtkScreen::monitor_at_impl(double x, double y) {
  app_.expect_main_thread(kScreenRole);
  if (display() == nullptr) return std::unexpected(std::string("no display"));
  const int count = gdk_display_get_n_monitors(display());
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display(), i);
    GdkRectangle frame;
    gdk_monitor_get_geometry(monitor, &frame);
    const double s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    // x and y are physical, so the frame is scaled to match. The right and bottom edges are
    // excluded: with two 1920-wide monitors side by side at scale 1, x = 1920 is on the second.
    // The test uses the full frame, so a point on a panel still finds its monitor, though describe
    // reports the work area.
    if (x >= frame.x * s && y >= frame.y * s && x < (frame.x + frame.width) * s &&
        y < (frame.y + frame.height) * s) {
      return std::optional<Monitor>(describe(monitor));
    }
  }
  return std::optional<Monitor>();
}

std::expected<std::optional<Monitor>, std::string> GtkScreen::primary_monitor_impl() {
  app_.expect_main_thread(kScreenRole);
  if (display() == nullptr) return std::unexpected(std::string("no display"));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display());
  // A display may name no primary monitor; that is an empty result, while a missing display is an
  // error.
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(describe(monitor));
}

std::expected<std::vector<Monitor>, std::string> GtkScreen::monitors_impl() {
  app_.expect_main_thread(kScreenRole);
  if (display() == nullptr) return std::unexpected(std::string("no display"));
  std::vector<Monitor> all;
  const int count = gdk_display_get_n_monitors(display());
  // The clamp keeps a negative count from turning into a huge std::size_t.
  all.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) all.push_back(describe(gdk_display_get_monitor(display(), i)));
  return all;
}

}  // namespace quon_platform::gtk
