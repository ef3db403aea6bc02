// The shell's helpers for tests: a page script's result, the wait for a page, a picture of a window. Only
// test builds compile this unit (quon_platform_gtk_testing), so the program cannot call them.
#include "gtk/app_impl.h"

namespace quon_platform::gtk {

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
        auto* waiting = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          waiting->result = std::unexpected(take_error(error));
        } else {
          gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          waiting->result = json != nullptr ? Json::parse(json, nullptr, false) : Json();
          g_free(json);
          g_object_unref(value);
        }
        waiting->done = true;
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

std::expected<void, std::string> App::load_page(std::string_view label, const std::string& url) {
  const auto found = impl_->windows.find(label);
  if (found == impl_->windows.end() || found->second->view() == nullptr)
    return std::unexpected("no such window");
  WebKitWebView* view = found->second->view();
  struct Outcome {
    const std::string& url;
    bool done = false;
  } outcome{url};
  // Connected before the load starts, so the page that was there cannot count as the new one.
  const gulong handler = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* source, WebKitLoadEvent event, gpointer data) {
        auto* waiting = static_cast<Outcome*>(data);
        const char* now = webkit_web_view_get_uri(source);
        if (event == WEBKIT_LOAD_FINISHED && now != nullptr && waiting->url == now) waiting->done = true;
      }),
      &outcome);
  webkit_web_view_load_uri(view, url.c_str());
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  g_signal_handler_disconnect(view, handler);
  return wait_loaded(label);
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
        auto* waiting = static_cast<Outcome*>(data);
        GError* error = nullptr;
        waiting->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (waiting->surface == nullptr) waiting->error = take_error(error);
        waiting->done = true;
      },
      &outcome);
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  if (outcome.surface == nullptr) return std::unexpected(outcome.error);
  const cairo_status_t status = cairo_surface_write_to_png(outcome.surface, png.c_str());
  cairo_surface_destroy(outcome.surface);
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_status_to_string(status));
  return {};
}

}  // namespace quon_platform::gtk
