/*
 * Runs the desktop shell on GTK and WebKitGTK, from opening the display to leaving the main loop.
 * `create` prepares the web context and the URI schemes, after which windows are added by label
 * and `run` blocks until `exit` stops the loop. An event becomes a small script that is evaluated
 * in the windows listening for it; when emitted off the main thread, it first passes through
 * `post_to_main`. The callbacks and windows share one `Impl`, whose heap address stays the same
 * when its owning pointer moves into `App`.
 */
#include "quon_platform/gtk/app.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "gtk/app_impl.h"
#include "quon_base/folders.h"
#include "quon_base/json.h"
#include "quon_base/log.h"
#include "quon_base/text.h"
#include "quon_platform/gtk/library_log.h"
#include "quon_platform/linux_updater.h"

namespace quon_platform::gtk {
namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // One post means one run: removing the source makes GLib call `delete_posted`, which frees the
  // function.
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// A driver's session drives the main window the program already shows rather than a new one.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  const auto* impl = static_cast<App::Impl*>(data);
  const auto main = impl->windows.find("main");
  // Null when no window is labelled "main".
  return main == impl->windows.end() ? nullptr : main->second->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // The signal belongs to the session, so it can only be connected once a session has started.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

void allow_automation(App::Impl* impl) {
  webkit_web_context_set_automation_allowed(impl->context, TRUE);
  g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl);
}

}  // namespace

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

GtkWebWindow* App::Impl::by_view(WebKitWebView* view) {
  for (const auto& [label, window] : windows) {
    if (window->view() == view) return window.get();
  }
  return nullptr;
}

bool App::Impl::is_local_page(WebKitWebView* view) {
  // The null test has to come first: `by_view(nullptr)` would match a window whose view is not
  // built yet.
  if (view == nullptr || by_view(view) == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  const std::string page(uri);
  const std::string own = origin();
  // The slash is part of the test because a host such as `localhost2` begins with the same
  // characters as `localhost`. The bare origin has no slash and is compared separately.
  return page == own || page.starts_with(own + "/");
}

void App::Impl::deliver_call(ipc::Request request, ipc::Responder responder) {
  if (options.on_call) {
    options.on_call(std::move(request), responder);
  } else {
    // Without a handler the call is still answered, with an error, so the page is not left
    // waiting.
    responder.fail("Command " + request.command + " not found");
  }
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // `Impl::app` is null until here, so code that `create` runs earlier, such as the scheme
  // registration, cannot use it yet.
  impl_->app = this;
}

App::~App() {
  // The owner is being torn down: its handlers must not see the windows' last events.
  impl_->options.on_window_event = nullptr;
  impl_->options.on_call = nullptr;
  impl_->options.serve = nullptr;
  // Destroying a widget runs signal handlers. The local map keeps this loop independent of changes
  // they make to `impl_->windows`, and its shared pointers keep each window object alive while its
  // widget goes.
  auto windows = std::move(impl_->windows);
  for (auto& [label, window] : windows) {
    if (window->widget() != nullptr) gtk_widget_destroy(window->widget());
  }
  windows.clear();
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

std::expected<std::unique_ptr<App>, std::string> App::create(Options options) {
  forward_library_logs();
  // The prompt and the island place themselves on the screen, which only X11 lets a program do.
  gdk_set_allowed_backends("x11");
  // The backend choice above counts only if made before GTK opens the display. Unlike `gtk_init`,
  // this variant returns on failure instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("GTK could not open a display (is DISPLAY set?)");
  }
  // `Impl` records the constructing thread as the main thread, so `create` must be called on the
  // thread that will call `run`.
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->context = webkit_web_context_new();
  (void)updater::program_file();  // read once, before an update can replace the file
  register_uri_schemes(*impl);
  if (impl->options.allow_automation) allow_automation(impl.get());
  return std::unique_ptr<App>(new App(std::move(impl)));
}

std::string App::origin() const {
  return impl_->origin();
}

std::expected<std::shared_ptr<Window>, std::string> App::create_window(const WindowOptions& window_options) {
  if (impl_->windows.contains(window_options.label)) {
    return std::unexpected("a window with the label `" + window_options.label + "` already exists");
  }
  auto window = std::make_shared<GtkWebWindow>(*impl_, window_options.label);
  // The window is registered before it is built, so lookups by label or view already find it
  // during `build`. A failed build takes the entry out again and leaves the label free.
  impl_->windows[window_options.label] = window;
  if (auto built = window->build(window_options); !built) {
    impl_->windows.erase(window_options.label);
    return std::unexpected(built.error());
  }
  return window;
}

void* App::native_window(std::string_view label) const {
  const auto found = impl_->windows.find(label);
  return found == impl_->windows.end() ? nullptr : found->second->widget();
}

std::shared_ptr<Window> App::window(std::string_view label) {
  const auto found = impl_->windows.find(label);
  return found == impl_->windows.end() ? nullptr : found->second;
}

namespace {

// Event, payload and target are written as JSON, so quotes in them cannot end the script's
// literals early. Event `a:b` with payload `{"n":1}` and no target gives
// `s.dispatch("a:b",{"n":1},null)`. A page without `__quonShell` ignores the script.
std::string dispatch_script(std::string_view event, const Json& payload,
                            std::optional<std::string_view> target) {
  return "(function(){var s=window.__quonShell;if(s&&typeof s.dispatch==='function')s.dispatch(" +
         js_string(event) + "," + quon_base::json::write_compact(payload) + "," +
         (target ? js_string(*target) : std::string("null")) + ");})();";
}

}  // namespace

void App::expect_main_thread(std::string_view role) const {
  impl_->expect_main(role);
}

void App::deliver_event(std::string event, std::string script, std::optional<std::string> target) {
  // The lambda owns its strings because it may run after the caller has returned. Listeners are
  // looked up when it runs, not when the event was emitted.
  auto send = [this, event = std::move(event), script = std::move(script), target = std::move(target)] {
    for (const auto& [label, window] : impl_->windows) {
      if ((!target || label == *target) && window->listened.contains(event)) window->evaluate(script);
    }
  };
  // An event emitted on the main thread goes out at once and can therefore overtake one posted
  // earlier from another thread.
  if (std::this_thread::get_id() == impl_->main_thread) {
    send();
  } else {
    post_to_main(std::move(send));
  }
}

std::expected<void, std::string> App::deliver(std::string_view event, const Json& payload) {
  deliver_event(std::string(event), dispatch_script(event, payload, std::nullopt), std::nullopt);
  return {};
}

std::expected<void, std::string> App::deliver_to(std::string_view label, std::string_view event,
                                                 const Json& payload) {
  // The label is used twice: here it selects the window, and inside the script it tells the page
  // whom the event is for.
  deliver_event(std::string(event), dispatch_script(event, payload, label), std::string(label));
  return {};
}

std::expected<void, std::string> App::open_url(std::string_view url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
    return std::unexpected(take_error(error));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> App::data_folder() const {
  return quon_base::folders::app_data();
}

std::expected<std::filesystem::path, std::string> App::config_folder() const {
  return quon_base::folders::app_data();
}

std::expected<std::filesystem::path, std::string> App::downloads_folder() const {
  return quon_base::folders::downloads();
}

void App::restart() {
  // The exit clean-up: no window outlives the old image, and every line logged so far is out.
  impl_->options.on_window_event = nullptr;
  auto windows = std::move(impl_->windows);
  for (auto& [label, window] : windows) {
    if (window->widget() != nullptr) gtk_widget_destroy(window->widget());
  }
  windows.clear();
  std::fflush(nullptr);
  // The path read at start-up: /proc/self/exe would now name the replaced file.
  const std::string failure = updater::exec_program(updater::program_file());
  // A successful exec does not return, so this line is reached only on failure.
  quon_base::log::error("quon_platform::gtk", "restart_failed", {{"error", failure}});
  // This is `App::exit`, not the C function: it asks the loop to end with code 1, and `restart`
  // then returns.
  exit(1);
}

void App::exit(int code) {
  impl_->exit_code = code;
  if (impl_->running) gtk_main_quit();
}

void App::post_to_main(std::function<void()> work) {
  // GLib allows this call from any thread. Default priority runs ahead of GTK's redraws, and posts
  // of equal priority run in order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), delete_posted);
}

int App::run() {
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  return impl_->exit_code;
}

std::expected<RgbaImage, std::string> decode_image(std::span<const unsigned char> bytes, int width,
                                                   int height) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  if (!gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    g_object_unref(loader);
    return std::unexpected(take_error(error));
  }
  GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns `loaded`, so scaling must finish before the loader is released. The result has
  // exactly the requested size; proportions are not kept.
  GdkPixbuf* scaled =
      loaded != nullptr ? gdk_pixbuf_scale_simple(loaded, width, height, GDK_INTERP_BILINEAR) : nullptr;
  g_object_unref(loader);
  if (scaled == nullptr) return std::unexpected("the image could not be decoded");
  // Adding alpha creates a second pixbuf, otherwise `rgba` is `scaled` itself; the comparison at
  // the end prevents a double release.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? scaled : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  // Rows may end in padding, so they are copied one by one without it: a 16 by 16 image gives 64
  // bytes a row, 1024 in all.
  for (std::uint32_t row = 0; row < image.height; ++row) {
    const guchar* start = pixels + static_cast<std::ptrdiff_t>(row) * stride;
    image.rgba.insert(image.rgba.end(), start, start + image.width * 4);
  }
  if (rgba != scaled) g_object_unref(rgba);
  g_object_unref(scaled);
  return image;
}

}  // namespace quon_platform::gtk
