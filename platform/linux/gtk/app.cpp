#include "quon_platform/gtk/app.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <map>
#include <set>
#include <span>
#include <thread>

#include "gtk/windows_in_code.h"
#include "quon_base/folders.h"
#include "quon_base/json.h"
#include "quon_base/log.h"
#include "quon_platform/gtk/library_log.h"
#include "quon_platform/updater.h"

namespace quon_platform::gtk {
namespace {

constexpr std::string_view kTarget = "quon_platform::gtk";

// Every JSON text leaves through the writer that replaces invalid UTF-8 instead of throwing: a page's
// answer or event may carry any bytes (a file name, a device name).
std::string js_string(std::string_view text) {
  return quon_base::json::write_compact(Json(std::string(text)));
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The answer envelope of a JSON call, as the page-side bridge reads it.
std::string envelope(const ipc::Answer& answer) {
  Json out;
  if (answer) {
    out["ok"] = true;
    if (const auto* json = std::get_if<Json>(&*answer)) {
      out["json"] = *json;
    } else {
      out["bytes"] = base64(std::get<ipc::Raw>(*answer).bytes);
    }
  } else {
    out["ok"] = false;
    out["error"] = answer.error().is_string() ? answer.error().get<std::string>()
                                              : quon_base::json::write_compact(answer.error());
  }
  return quon_base::json::write_compact(out);
}

// The shell's argument error for a call whose arguments nest deeper than the reader allows: `path` holds
// the keys from the arguments object to the first value nested too deep.
std::string too_deep_error(std::string_view command, std::span<const std::string> path) {
  const std::string key = path.empty() ? "args" : path.front();
  return "invalid args `" + key + "` for command `" + std::string(command) + "`: recursion limit exceeded";
}

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

class GtkWebWindow;

struct App::Impl {
  Options options;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows;
  int exit_code = 0;
  bool running = false;
  std::thread::id main_thread = std::this_thread::get_id();
  App* app = nullptr;

  std::string origin() const { return options.app_scheme + "://localhost"; }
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
    if (!window_) return closed();
    return static_cast<bool>(gtk_widget_get_visible(window_));
  }
  std::expected<void, std::string> unminimize() override {
    if (!window_) return closed();
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  std::expected<void, std::string> show() override {
    if (!window_) return closed();
    gtk_widget_show_all(window_);
    return {};
  }
  std::expected<void, std::string> set_focus() override {
    if (!window_) return closed();
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  std::expected<void, std::string> hide() override {
    if (!window_) return closed();
    gtk_widget_hide(window_);
    return {};
  }
  std::expected<std::pair<int, int>, std::string> outer_position() override {
    if (!window_) return closed();
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr) return std::unexpected("the window is not realised");
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    const int scale = gtk_widget_get_scale_factor(window_);
    return std::pair(frame.x * scale, frame.y * scale);
  }
  std::expected<double, std::string> scale_factor() override {
    if (!window_) return closed();
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  }
  std::expected<std::optional<std::string>, std::string> monitor_name() override {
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

GtkWebWindow* App::Impl::by_view(WebKitWebView* view) {
  for (const auto& [label, window] : windows) {
    if (window->view() == view) return window.get();
  }
  return nullptr;
}

bool App::Impl::is_local_page(WebKitWebView* view) {
  if (view == nullptr || by_view(view) == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  const std::string page(uri);
  const std::string own = origin();
  return page == own || page.starts_with(own + "/");
}

void App::Impl::deliver_call(ipc::Request request, ipc::Responder responder) {
  if (options.on_call) {
    options.on_call(std::move(request), responder);
  } else {
    responder.fail("Command " + request.command + " not found");
  }
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  self->fire(event);
  return event.prevent_close ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent event{WindowEvent::Kind::Destroyed};
  self->fire(event);
  self->window_ = nullptr;
  self->view_ = nullptr;
  // Drop the shell's reference last: it may be the one keeping this object alive.
  const auto keep = self->shared_from_this();
  self->app_.windows.erase(self->label_);
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  const std::pair position(event->x, event->y);
  const std::pair size(event->width, event->height);
  if (self->last_position_ != position) {
    self->last_position_ = position;
    WindowEvent moved{WindowEvent::Kind::Moved, event->x, event->y};
    self->fire(moved);
  }
  if (self->last_size_ != size) {
    self->last_size_ = size;
    const int scale = self->window_ != nullptr ? gtk_widget_get_scale_factor(self->window_) : 1;
    WindowEvent resized{WindowEvent::Kind::Resized, event->width * scale, event->height * scale};
    self->fire(resized);
    (void)self->app_.app->emit_to(self->label_, "window:resized",
                                  Json{{"width", resized.x}, {"height", resized.y}});
  }
  return FALSE;
}

gboolean GtkWebWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent focus{WindowEvent::Kind::Focused};
  focus.focused = event->in != 0;
  self->fire(focus);
  return FALSE;
}

void GtkWebWindow::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->loaded = false;
    self->listened.clear();  // a new page starts without listeners
  }
  if (event == WEBKIT_LOAD_FINISHED) self->loaded = true;
}

gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // Read without recursion, objects in linear time, and nothing nested too deep is built: a hostile page
  // can neither exhaust the stack nor hold the main thread.
  quon_base::json::Document message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    if (auto read = quon_base::json::read_document(text)) message = std::move(*read);
    g_free(text);
  }
  Json& envelope_json = message.value;
  if (!envelope_json.is_object() || !envelope_json.contains("cmd") || !envelope_json["cmd"].is_string()) {
    // A broken message, not a command failure: the page sees a rejection with this text.
    webkit_script_message_reply_return_error_message(reply, "Malformed call.");
    return TRUE;
  }

  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  auto deliver = [app = &self->app_, reply, js](ipc::Answer answer) {
    // Answers may come from any thread; the reply goes back on the main thread.
    auto text = std::make_shared<std::string>(envelope(answer));
    app->app->post_to_main([reply, js, text] {
      JSCValue* result = jsc_value_new_string(js, text->c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  ipc::Responder responder(std::move(deliver));

  ipc::Request request;
  request.command = envelope_json["cmd"].get<std::string>();
  if (message.too_deep) {
    std::span<const std::string> path = *message.too_deep;
    path = !path.empty() && path.front() == "args" ? path.subspan(1) : std::span<const std::string>();
    responder.fail(too_deep_error(request.command, path));
    return TRUE;
  }
  request.body = envelope_json.contains("args") ? std::move(envelope_json["args"]) : Json::object();
  request.window_label = self->label_;
  request.webview_label = self->label_;
  const char* uri = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
  request.page_url = uri != nullptr ? uri : "";
  request.local = self->app_.is_local_page(self->view_);
  self->app_.deliver_call(std::move(request), std::move(responder));
  return TRUE;
}

std::expected<void, std::string> GtkWebWindow::build(const WindowOptions& window_options) {
  ucm_ = webkit_user_content_manager_new();
  std::string marker = "Object.defineProperty(window, '__quonShell', {value: {label: " + js_string(label_) +
                       "}, writable: false, configurable: false});";
  std::vector<std::string> scripts{marker};
  scripts.insert(scripts.end(), app_.options.page_scripts.begin(), app_.options.page_scripts.end());
  for (const std::string& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, script);
    webkit_user_script_unref(script);
  }
  const std::string handler = app_.options.message_handler;
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, handler.c_str(),
                                                                              nullptr)) {
    return std::unexpected("the message handler could not be registered");
  }
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(ucm_, signal.c_str(), G_CALLBACK(on_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.context,
                                       "user-content-manager", ucm_, "is-controlled-by-automation",
                                       static_cast<gboolean>(app_.options.allow_automation), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (window_options.background) {
    const GdkRGBA colour{(*window_options.background)[0] / 255.0, (*window_options.background)[1] / 255.0,
                         (*window_options.background)[2] / 255.0, (*window_options.background)[3] / 255.0};
    webkit_web_view_set_background_color(view_, &colour);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, window_options.title.c_str());
  gtk_window_set_default_size(window, window_options.width, window_options.height);
  GdkGeometry hints{};
  int mask = 0;
  if (window_options.min_width || window_options.min_height) {
    hints.min_width = window_options.min_width.value_or(0);
    hints.min_height = window_options.min_height.value_or(0);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (window_options.max_width || window_options.max_height) {
    hints.max_width = window_options.max_width.value_or(G_MAXINT16);
    hints.max_height = window_options.max_height.value_or(G_MAXINT16);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(window, window_options.resizable);
  gtk_window_set_decorated(window, window_options.decorations);
  gtk_window_set_keep_above(window, window_options.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, window_options.skip_taskbar);
  gtk_window_set_accept_focus(window, window_options.focus);
  if (!window_options.focus) {
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_widget_set_can_focus(GTK_WIDGET(view_), FALSE);
  }
  if (window_options.transparent) make_transparent(window_, view_);
  if (window_options.sticky) gtk_window_stick(window);
  gtk_window_set_skip_pager_hint(window, window_options.skip_pager);
  if (window_options.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (window_options.x && window_options.y) gtk_window_move(window, *window_options.x, *window_options.y);
  if (window_options.maximized) gtk_window_maximize(window);
  if (app_.options.default_icon) {
    const RgbaImage& icon = *app_.options.default_icon;
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);

  webkit_web_view_load_uri(view_, window_options.url.c_str());
  if (window_options.visible) {
    gtk_widget_show_all(window_);
  } else {
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(window_);
  }
  return {};
}

namespace {

void finish(WebKitURISchemeRequest* request, int status,
            const std::vector<std::pair<std::string, std::string>>& headers, std::vector<std::uint8_t> body) {
  const std::size_t size = body.size();
  auto* bytes = new std::vector<std::uint8_t>(std::move(body));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(soup, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  AssetAnswer answer;
  if (impl->options.serve) {
    answer = impl->options.serve(uri);
  } else {
    answer.status = 404;
  }
  finish(request, answer.status, answer.headers, std::move(answer.body));
}

std::string percent_decoded(std::string_view text) {
  gchar* decoded = g_uri_unescape_string(std::string(text).c_str(), nullptr);
  if (decoded == nullptr) return std::string(text);
  std::string out(decoded);
  g_free(decoded);
  return out;
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const std::string own = impl->origin();
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);

  ipc::Headers headers;
  if (soup != nullptr) {
    soup_message_headers_foreach(
        soup,
        [](const char* name, const char* value, gpointer out) {
          gchar* lower = g_ascii_strdown(name, -1);
          static_cast<ipc::Headers*>(out)->emplace_back(lower, value);
          g_free(lower);
        },
        &headers);
  }
  const std::vector<std::pair<std::string, std::string>> cors = {
      {"Access-Control-Allow-Origin", own},
  };
  if (method != nullptr && std::string_view(method) == "OPTIONS") {
    auto allow = cors;
    allow.emplace_back("Access-Control-Allow-Methods", "POST");
    allow.emplace_back("Access-Control-Allow-Headers", "content-type, x-file-name");
    finish(request, 204, allow, {});
    return;
  }

  ipc::Request call;
  const std::string prefix = impl->options.ipc_scheme + "://localhost/";
  std::string path = uri.starts_with(prefix) ? uri.substr(prefix.size()) : std::string();
  if (const std::size_t cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  call.command = percent_decoded(path);

  std::vector<std::uint8_t> body;
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    std::uint8_t chunk[65536];
    while (true) {
      const gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
      if (n <= 0) break;
      body.insert(body.end(), chunk, chunk + n);
    }
    g_object_unref(stream);
  }
  const std::string* type = ipc::find_header(headers, "content-type");
  std::optional<std::string> refusal;
  std::optional<quon_base::json::Document> read;
  if (type != nullptr && type->starts_with("application/json")) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (auto document = quon_base::json::read_document(text)) read = std::move(*document);
  }
  if (read && read->too_deep) {
    refusal = too_deep_error(call.command, *read->too_deep);
  } else if (read) {
    call.body = std::move(read->value);
  } else {
    call.body = ipc::Raw{std::move(body)};
  }
  call.headers = std::move(headers);

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  GtkWebWindow* window = impl->by_view(view);
  call.window_label = window != nullptr ? window->label() : "";
  call.webview_label = call.window_label;
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  call.page_url = page != nullptr ? page : "";
  const std::string* origin = ipc::find_header(call.headers, "origin");
  call.local = impl->is_local_page(view) && (origin == nullptr || *origin == own);

  g_object_ref(request);
  ipc::Responder responder([impl, request, cors](ipc::Answer answer) {
    auto shared = std::make_shared<ipc::Answer>(std::move(answer));
    impl->app->post_to_main([request, cors, shared] {
      auto headers = cors;
      std::vector<std::uint8_t> body;
      int status = 200;
      if (*shared) {
        if (const auto* json = std::get_if<Json>(&**shared)) {
          const std::string text = quon_base::json::write_compact(*json);
          body.assign(text.begin(), text.end());
          headers.emplace_back("Content-Type", "application/json");
        } else {
          body = std::move(std::get<ipc::Raw>(**shared).bytes);
          headers.emplace_back("Content-Type", "application/octet-stream");
        }
      } else {
        status = 400;
        const Json& error = shared->error();
        const std::string text =
            error.is_string() ? error.get<std::string>() : quon_base::json::write_compact(error);
        body.assign(text.begin(), text.end());
        headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      }
      finish(request, status, headers, std::move(body));
      g_object_unref(request);
    });
  });
  if (refusal) {
    responder.fail(std::move(*refusal));
    return;
  }
  impl->deliver_call(std::move(call), std::move(responder));
}

// A driver's session drives the main window the program already shows rather than a new one.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  const auto* impl = static_cast<App::Impl*>(data);
  const auto main = impl->windows.find("main");
  return main == impl->windows.end() ? nullptr : main->second->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

void allow_automation(App::Impl* impl) {
  webkit_web_context_set_automation_allowed(impl->context, TRUE);
  g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl);
}

}  // namespace

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->app = this;
}

App::~App() {
  // The owner is being torn down: its handlers must not see the windows' last events.
  impl_->options.on_window_event = nullptr;
  impl_->options.on_call = nullptr;
  impl_->options.serve = nullptr;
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
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("GTK could not open a display (is DISPLAY set?)");
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->context = webkit_web_context_new();
  (void)updater::program_file();  // read once, before an update can replace the file
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  Impl* raw = impl.get();
  for (const std::string& scheme : {raw->options.app_scheme, raw->options.ipc_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  webkit_web_context_register_uri_scheme(impl->context, raw->options.app_scheme.c_str(), serve_asset, raw,
                                         nullptr);
  webkit_web_context_register_uri_scheme(impl->context, raw->options.ipc_scheme.c_str(), serve_ipc, raw,
                                         nullptr);
  if (raw->options.allow_automation) allow_automation(raw);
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

std::string dispatch_script(std::string_view event, const Json& payload,
                            std::optional<std::string_view> target) {
  return "(function(){var s=window.__quonShell;if(s&&typeof s.dispatch==='function')s.dispatch(" +
         js_string(event) + "," + quon_base::json::write_compact(payload) + "," +
         (target ? js_string(*target) : std::string("null")) + ");})();";
}

}  // namespace

void App::deliver_event(std::string event, std::string script, std::optional<std::string> target) {
  auto send = [this, event = std::move(event), script = std::move(script), target = std::move(target)] {
    for (const auto& [label, window] : impl_->windows) {
      if ((!target || label == *target) && window->listened.contains(event)) window->evaluate(script);
    }
  };
  if (std::this_thread::get_id() == impl_->main_thread) {
    send();
  } else {
    post_to_main(std::move(send));
  }
}

std::expected<void, std::string> App::emit(std::string_view event, const Json& payload) {
  if (!valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
  deliver_event(std::string(event), dispatch_script(event, payload, std::nullopt), std::nullopt);
  return {};
}

std::expected<void, std::string> App::emit_to(std::string_view label, std::string_view event,
                                              const Json& payload) {
  if (!valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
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
  quon_base::log::error("quon_platform::gtk", "restart_failed", {{"error", failure}});
  exit(1);
}

void App::exit(int code) {
  impl_->exit_code = code;
  if (impl_->running) gtk_main_quit();
}

void App::post_to_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), delete_posted);
}

int App::run() {
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  return impl_->exit_code;
}

bool App::plugin_command(std::string_view plugin, std::string_view command, const ipc::Request& request,
                         const ipc::Responder& responder) {
  const Json* args = std::get_if<Json>(&request.body);
  if (plugin == "event") {
    const auto window = impl_->windows.find(request.window_label);
    const bool named = args != nullptr && args->contains("event") && (*args)["event"].is_string();
    if (command == "listen" || command == "unlisten") {
      if (!named) {
        responder.fail("invalid args `event` for command `" + std::string(command) +
                       "`: missing field `event`");
        return true;
      }
      const std::string event = (*args)["event"].get<std::string>();
      if (!valid_event_name(event)) {
        responder.fail("invalid event name: " + event);
        return true;
      }
      if (window != impl_->windows.end()) {
        auto& listened = window->second->listened;
        if (command == "listen") {
          listened.insert(event);
        } else if (const auto one = listened.find(event); one != listened.end()) {
          listened.erase(one);
        }
      }
      if (command == "listen") {
        responder.ok(args->contains("handler") ? (*args)["handler"] : Json());
      } else {
        responder.ok(nullptr);
      }
    } else if (command == "emit" || command == "emit_to") {
      if (args == nullptr || !args->contains("event") || !(*args)["event"].is_string()) {
        responder.fail("invalid args `event` for command `" + std::string(command) +
                       "`: missing field `event`");
        return true;
      }
      const std::string event = (*args)["event"].get<std::string>();
      const Json payload = args->contains("payload") ? (*args)["payload"] : Json();
      const bool targeted = command == "emit_to" && args->contains("target") && (*args)["target"].is_string();
      const auto sent =
          targeted ? emit_to((*args)["target"].get<std::string>(), event, payload) : emit(event, payload);
      sent ? responder.ok(nullptr) : responder.fail(sent.error());
    } else {
      return false;
    }
    return true;
  }
  if (plugin != "window") return false;

  // The page names its own window; a page may only act on the window it is shown in.
  std::string label = request.window_label;
  if (args != nullptr && args->contains("label") && (*args)["label"].is_string()) {
    label = (*args)["label"].get<std::string>();
  }
  const auto found = impl_->windows.find(label);
  if (found == impl_->windows.end() || label != request.window_label) {
    responder.fail("window not found");
    return true;
  }
  GtkWindow* window = GTK_WINDOW(found->second->widget());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (command == "is_decorated") {
    responder.ok(static_cast<bool>(gtk_window_get_decorated(window)));
  } else if (command == "is_maximized") {
    responder.ok(static_cast<bool>(gtk_window_is_maximized(window)));
  } else if (command == "is_fullscreen") {
    responder.ok((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  } else if (command == "is_minimized") {
    responder.ok((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  } else if (command == "is_visible") {
    responder.ok(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window))));
  } else if (command == "is_focused") {
    responder.ok(static_cast<bool>(gtk_window_is_active(window)));
  } else if (command == "is_resizable") {
    responder.ok(static_cast<bool>(gtk_window_get_resizable(window)));
  } else if (command == "title") {
    responder.ok(std::string(gtk_window_get_title(window) != nullptr ? gtk_window_get_title(window) : ""));
  } else if (command == "scale_factor") {
    responder.ok(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  } else if (command == "inner_size") {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    responder.ok({{"width", width * scale}, {"height", height * scale}});
  } else if (command == "minimize") {
    gtk_window_iconify(window);
    responder.ok(nullptr);
  } else if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
    responder.ok(nullptr);
  } else if (command == "close") {
    // A close through the page goes the same way as the close button: the handler may keep the window.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = gdk != nullptr ? GDK_WINDOW(g_object_ref(gdk)) : nullptr;
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
    responder.ok(nullptr);
  } else if (command == "start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
      responder.fail("no pointer to drag with");
      return true;
    }
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    responder.ok(nullptr);
  } else {
    return false;
  }
  return true;
}

std::expected<Json, std::string> App::run_script(std::string_view label, const std::string& body) {
  const auto found = impl_->windows.find(label);
  if (found == impl_->windows.end() || found->second->view() == nullptr)
    return std::unexpected("no such window");
  struct Outcome {
    bool done = false;
    std::expected<Json, std::string> result = Json();
  } outcome;
  webkit_web_view_call_async_javascript_function(
      found->second->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          outcome->result = std::unexpected(take_error(error));
        } else {
          gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          outcome->result = json != nullptr ? Json::parse(json, nullptr, false) : Json();
          g_free(json);
          g_object_unref(value);
        }
        outcome->done = true;
      },
      &outcome);
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  return outcome.result;
}

std::expected<void, std::string> App::wait_loaded(std::string_view label) {
  while (true) {
    const auto found = impl_->windows.find(label);
    if (found == impl_->windows.end()) return std::unexpected("no such window");
    if (found->second->loaded) return {};
    g_main_context_iteration(nullptr, TRUE);
  }
}

std::expected<void, std::string> App::snapshot(std::string_view label, const std::filesystem::path& png) {
  const auto found = impl_->windows.find(label);
  if (found == impl_->windows.end() || found->second->view() == nullptr)
    return std::unexpected("no such window");
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  } outcome;
  webkit_web_view_get_snapshot(
      found->second->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        GError* error = nullptr;
        outcome->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (outcome->surface == nullptr) outcome->error = take_error(error);
        outcome->done = true;
      },
      &outcome);
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  if (outcome.surface == nullptr) return std::unexpected(outcome.error);
  const cairo_status_t status = cairo_surface_write_to_png(outcome.surface, png.c_str());
  cairo_surface_destroy(outcome.surface);
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_status_to_string(status));
  return {};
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
  GdkPixbuf* scaled =
      loaded != nullptr ? gdk_pixbuf_scale_simple(loaded, width, height, GDK_INTERP_BILINEAR) : nullptr;
  g_object_unref(loader);
  if (scaled == nullptr) return std::unexpected("the image could not be decoded");
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? scaled : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    const guchar* start = pixels + static_cast<std::ptrdiff_t>(row) * stride;
    image.rgba.insert(image.rgba.end(), start, start + image.width * 4);
  }
  if (rgba != scaled) g_object_unref(rgba);
  g_object_unref(scaled);
  return image;
}

}  // namespace quon_platform::gtk
