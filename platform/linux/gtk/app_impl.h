// The GTK shell's insides, shared by its units: app.cpp (the shell's life, its events and folders),
// web_window.cpp (one window with its web view and the page's calls), uri_schemes.cpp (the asset and IPC
// schemes), plugin_commands.cpp (the shell's own "event" and "window" commands) and, in test builds only,
// linux/gtk_testing/app_testing.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "quon_base/json.h"
#include "quon_base/text.h"
#include "quon_base/thread_role.h"
#include "quon_platform/gtk/app.h"

namespace quon_platform::gtk {

class GtkWebWindow;

inline constexpr std::string_view kWindowRole = "a window operation";

struct App::Impl {
  Options options;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows;
  int exit_code = 0;
  bool running = false;
  std::thread::id main_thread = std::this_thread::get_id();
  App* app = nullptr;

  std::string origin() const { return options.app_scheme + "://localhost"; }
  // Reports a broken thread role (quon_base/thread_role.h) off the main thread.
  void expect_main(std::string_view role) const { quon_base::thread_role::expect_thread(main_thread, role); }
  GtkWebWindow* by_view(WebKitWebView* view);
  bool is_local_page(WebKitWebView* view);
  void deliver_call(ipc::Request request, ipc::Responder responder);
};

class GtkWebWindow : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(App::Impl& app, std::string label) : app_(app), label_(std::move(label)) {}
  ~GtkWebWindow() override { release(); }

  std::string label() const override { return label_; }

  std::expected<bool, std::string> is_visible() override {
    app_.expect_main(kWindowRole);
    if (!window_) return closed();
    return static_cast<bool>(gtk_widget_get_visible(window_));
  }
  std::expected<void, std::string> unminimize() override {
    app_.expect_main(kWindowRole);
    if (!window_) return closed();
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  std::expected<void, std::string> show() override {
    app_.expect_main(kWindowRole);
    if (!window_) return closed();
    gtk_widget_show_all(window_);
    return {};
  }
  std::expected<void, std::string> set_focus() override {
    app_.expect_main(kWindowRole);
    if (!window_) return closed();
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  std::expected<void, std::string> hide() override {
    app_.expect_main(kWindowRole);
    if (!window_) return closed();
    gtk_widget_hide(window_);
    return {};
  }
  std::expected<std::pair<int, int>, std::string> outer_position() override {
    app_.expect_main(kWindowRole);
    if (!window_) return closed();
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr) return std::unexpected("the window is not realised");
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    const int scale = gtk_widget_get_scale_factor(window_);
    return std::pair(frame.x * scale, frame.y * scale);
  }
  std::expected<double, std::string> scale_factor() override {
    app_.expect_main(kWindowRole);
    if (!window_) return closed();
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  }
  std::expected<std::optional<std::string>, std::string> monitor_name() override {
    app_.expect_main(kWindowRole);
    if (!window_) return closed();
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr) return std::optional<std::string>();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    const char* model = monitor != nullptr ? gdk_monitor_get_model(monitor) : nullptr;
    if (model == nullptr) return std::optional<std::string>();
    return std::optional<std::string>(model);
  }

  std::expected<void, std::string> build(const WindowOptions& window_options);
  void evaluate(const std::string& script) {
    if (view_ != nullptr) {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  }
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  bool loaded = false;
  std::multiset<std::string> listened;  // event names with a listener in the current page

 private:
  static std::unexpected<std::string> closed() {
    return std::unexpected<std::string>("the window is closed");
  }
  void release() {
    if (ucm_ != nullptr) g_object_unref(ucm_);
    ucm_ = nullptr;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);

  void fire(WindowEvent& event) {
    if (app_.options.on_window_event) app_.options.on_window_event(*this, event);
  }

  App::Impl& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::optional<std::pair<int, int>> last_position_;
  std::optional<std::pair<int, int>> last_size_;
};

// Every JSON text leaves through the writer that replaces invalid UTF-8 instead of throwing: a page's
// answer or event may carry any bytes (a file name, a device name).
inline std::string js_string(std::string_view text) {
  return quon_base::json::write_compact(Json(std::string(text)));
}

// The shell's argument error for a call whose arguments nest deeper than the reader allows: `path` holds
// the keys from the arguments object to the first value nested too deep.
inline std::string too_deep_error(std::string_view command, std::span<const std::string> path) {
  const std::string key = path.empty() ? "args" : path.front();
  return quon_base::invalid_args(command, key, "recursion limit exceeded");
}

// The shell's argument error for a call whose arguments give a key twice in one object: `path` holds the
// keys from the arguments object to the repeated key, ending with it.
inline std::string repeated_key_error(std::string_view command, std::span<const std::string> path) {
  return quon_base::invalid_args(command, path.front(), "duplicate field `" + path.back() + "`");
}

// The error's message (or "unknown error"); frees the error.
std::string take_error(GError* error);

// Registers the asset and IPC schemes with the shell's web context.
void register_uri_schemes(App::Impl& impl);

}  // namespace quon_platform::gtk
