/*
 * Builds a GTK window around a WebKit view and turns their signals into window events and page
 * calls. build installs the page scripts and message handler before the view exists, connects the
 * signals, and only then loads the URL. The callbacks get the GtkWebWindow as a bare pointer. A
 * page message goes from on_message through an ipc::Request to deliver_call, and its answer
 * returns as an envelope string on the main thread. on_load resets the listener state when a new
 * load starts, and on_destroy clears the widget pointers and takes the window out of the app's
 * list.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "gtk/app_impl.h"
#include "gtk/windows_in_code.h"
#include "quon_base/json.h"
#include "quon_base/log.h"

namespace quon_platform::gtk {
namespace {

constexpr std::string_view kTarget = "quon_platform::gtk";

std::string base64(const std::vector<std::uint8_t>& bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// Turns one of the engine's features on or off by its identifier; false when this engine has none of that
// name.
bool set_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features) && !found; ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, enabled);
      found = true;
    }
  }
  webkit_feature_list_unref(features);
  return found;
}

// The answer envelope of a JSON call, as the page-side bridge reads it.
std::string envelope(const ipc::Answer& answer) {
  Json out;
  if (answer) {
    if (const auto* written = std::get_if<ipc::JsonText>(&*answer)) {
      // The text is put in as it stands, without being parsed again, so it has to be one complete
      // JSON value: [1,2] gives {"ok":true,"json":[1,2]}.
      return R"({"ok":true,"json":)" + written->text + "}";
    }
    out["ok"] = true;
    if (const auto* json = std::get_if<Json>(&*answer)) {
      out["json"] = *json;
    } else {
      out["bytes"] = base64(std::get<ipc::Raw>(*answer).bytes);
    }
  } else {
    out["ok"] = false;
    // The page gets a string either way; an error of another type is first written out as compact
    // JSON.
    out["error"] = answer.error().is_string() ? answer.error().get<std::string>()
                                              : quon_base::json::write_compact(answer.error());
  }
  return quon_base::json::write_compact(out);
}

}  // namespace

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  self->fire(event);
  // TRUE stops GTK from destroying the window. prevent_close is read once fire returns, so a
  // handler must have set it by then.
  return event.prevent_close ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent event{WindowEvent::Kind::Destroyed};
  self->fire(event);
  // Cleared after the event, so the widgets are still set while Destroyed is fired. Later code can
  // test for null, as on_message does before asking for the page's URI.
  self->window_ = nullptr;
  self->view_ = nullptr;
  // Drop the shell's reference last: it may be the one keeping this object alive.
  const auto keep = self->shared_from_this();
  // label_ belongs to this object and serves as the key, so keep must hold the object until the
  // erase is done.
  self->app_.windows.erase(self->label_);
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  const std::pair position(event->x, event->y);
  const std::pair size(event->width, event->height);
  // GTK sends this one signal for moves and resizes alike. Comparing with the last values seen
  // fires an event only for what changed.
  if (self->last_position_ != position) {
    self->last_position_ = position;
    WindowEvent moved{WindowEvent::Kind::Moved, event->x, event->y};
    self->fire(moved);
  }
  if (self->last_size_ != size) {
    self->last_size_ = size;
    const int scale = self->window_ != nullptr ? gtk_widget_get_scale_factor(self->window_) : 1;
    // The signal's size is in logical pixels and the event carries physical ones: 400 by 300 at
    // scale 2 is reported as 800 by 600.
    WindowEvent resized{WindowEvent::Kind::Resized, event->width * scale, event->height * scale};
    self->fire(resized);
    auto sent = self->app_.app->emit_to(self->label_, "window:resized",
                                        Json{{"width", resized.x}, {"height", resized.y}});
    if (!sent) {
      quon_base::log::warn(kTarget, "event_not_sent", {{"event", "window:resized"}, {"error", sent.error()}});
    }
  }
  return FALSE;
}

gboolean GtkWebWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent focus{WindowEvent::Kind::Focused};
  // This callback is connected to both focus signals, so the in field tells gaining focus from
  // losing it.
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

gboolean GtkWebWindow::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // The microphone alone, for the program's own pages (dictation types by voice). A camera, a screen, the
  // device list or another origin is refused.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // All three flags are tested because one request can ask for several devices: microphone and
    // camera together are refused as a whole.
    const bool microphone_only = webkit_user_media_permission_is_for_audio_device(media) &&
                                 !webkit_user_media_permission_is_for_video_device(media) &&
                                 !webkit_user_media_permission_is_for_display_device(media);
    if (microphone_only && self->app_.is_local_page(view)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  // Requests of other kinds, such as geolocation, also end here. TRUE tells WebKit that the
  // request has been decided.
  webkit_permission_request_deny(request);
  return TRUE;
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
  // A key repeated in the envelope itself leaves the call in doubt; one inside the arguments is theirs.
  const bool envelope_repeated =
      message.repeated && (message.repeated->size() < 2 || message.repeated->front() != "args");
  // repeated holds the path to the doubled key. ["args","name"] lies inside the arguments and is
  // refused further down as a command error, while ["cmd"] or ["args"] alone is a fault of the
  // envelope. cmd must be a string before a command error can name it.
  if (!envelope_json.is_object() || !envelope_json.contains("cmd") || !envelope_json["cmd"].is_string() ||
      envelope_repeated) {
    // A broken message, not a command failure: the page sees a rejection with this text.
    webkit_script_message_reply_return_error_message(reply, "Malformed call.");
    return TRUE;
  }

  // The reply and the script context are used after this handler has returned, so each gets a
  // reference that the posted task drops once the answer is delivered.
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
    // The error gives a path within the arguments, so the leading "args" is dropped:
    // ["args","a","b"] becomes ["a","b"]. Excess depth elsewhere in the envelope gives an empty
    // path.
    path = !path.empty() && path.front() == "args" ? path.subspan(1) : std::span<const std::string>();
    responder.fail(too_deep_error(request.command, path));
    return TRUE;
  }
  if (message.repeated) {
    // subspan(1) needs a path that is not empty. The envelope check above has let through only
    // paths of two or more parts that start with "args".
    responder.fail(
        repeated_key_error(request.command, std::span<const std::string>(*message.repeated).subspan(1)));
    return TRUE;
  }
  // A call that leaves out args is delivered with an empty object as its body.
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
  // The label goes through js_string because it becomes part of script source. The marker comes
  // first in the list, so page_scripts can read window.__quonShell, and page code cannot replace
  // it.
  std::string marker = "Object.defineProperty(window, '__quonShell', {value: {label: " + js_string(label_) +
                       "}, writable: false, configurable: false});";
  std::vector<std::string> scripts{marker};
  scripts.insert(scripts.end(), app_.options.page_scripts.begin(), app_.options.page_scripts.end());
  for (const std::string& source : scripts) {
    // Injected at document start, ahead of the page's own scripts, and in the top frame only:
    // embedded frames get neither the marker nor the page scripts.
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
  // The signal's detail limits on_message to this one handler name. No view uses ucm_ yet, so no
  // message can arrive between the registration and this connection.
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(ucm_, signal.c_str(), G_CALLBACK(on_message), this);

  // The pages start their own media from code: a citation or a voice sample moves the player once the
  // recording's audio is read, long after the click. The engine's default lets such a start play only
  // muted and refuses one with sound.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // A WebKit view accepts its context, content manager and policies only at construction, so they
  // are passed here and not set later.
  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.context, "user-content-manager",
                                   ucm_, "website-policies", policies, "is-controlled-by-automation",
                                   static_cast<gboolean>(app_.options.allow_automation), nullptr));
  g_object_unref(policies);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (!window_options.throttle_when_hidden) {
    constexpr std::string_view kThrottling = "HiddenPageDOMTimerThrottling";
    if (!set_feature(settings, kThrottling, false)) {
      quon_base::log::warn(kTarget, "web_view_feature_missing",
                           {{"window", label_}, {"feature", std::string(kThrottling)}});
    }
  }
  if (window_options.background) {
    // GdkRGBA runs from 0 to 1, so each byte is divided by 255: 51 becomes 0.2.
    const GdkRGBA colour{(*window_options.background)[0] / 255.0, (*window_options.background)[1] / 255.0,
                         (*window_options.background)[2] / 255.0, (*window_options.background)[3] / 255.0};
    webkit_web_view_set_background_color(view_, &colour);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, window_options.title.c_str());
  gtk_window_set_default_size(window, window_options.width, window_options.height);
  GdkGeometry hints{};
  int mask = 0;
  // One bound is enough to set the hint, and the missing one gets a value that hardly limits: a
  // min_width of 400 alone asks for 400 by 0, while a missing maximum becomes G_MAXINT16.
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
  // Done before the window is realized, as the visual has to be chosen by then. Where transparency
  // is available, its clear colour replaces the background set above.
  if (window_options.transparent) make_transparent(window_, view_);
  if (window_options.sticky) gtk_window_stick(window);
  gtk_window_set_skip_pager_hint(window, window_options.skip_pager);
  if (window_options.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (window_options.x && window_options.y) gtk_window_move(window, *window_options.x, *window_options.y);
  if (window_options.maximized) gtk_window_maximize(window);
  if (app_.options.default_icon) {
    const RgbaImage& icon = *app_.options.default_icon;
    // g_bytes_new copies the pixels, so the pixbuf does not depend on default_icon. A row is width
    // times 4 bytes, one each for red, green, blue and alpha: 64 pixels take 256.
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

  // Loading starts after the scripts, the message handler and the signals are in place, so the
  // first page already has them.
  webkit_web_view_load_uri(view_, window_options.url.c_str());
  if (window_options.visible) {
    gtk_widget_show_all(window_);
  } else {
    // Realizing gives a hidden window its GDK window, which current_monitor_impl needs, without
    // putting it on screen. The view is already marked as shown, so showing the window later
    // brings up both.
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(window_);
  }
  return {};
}

}  // namespace quon_platform::gtk
