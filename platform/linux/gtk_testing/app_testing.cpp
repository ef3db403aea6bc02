// The shell's helpers for tests: a page script's result, the wait for a page, a picture of a window. Only
// test builds compile this unit (quon_platform_gtk_testing), so the program cannot call them.
#include "gtk/app_impl.h"

#include <functional>
#include <memory>

namespace quon_platform::gtk {

namespace {

// How long a test's wait on a page may take: past it the wait fails, so a page that never answers (one
// replaced by a page of another origin while a script ran) fails its test instead of hanging the run.
constexpr guint kPageWaitSeconds = 60;

// Runs the main loop until `done` holds; false when it still does not at the deadline.
bool iterate_until(const std::function<bool()>& done) {
  bool expired = false;
  const guint timer = g_timeout_add_seconds(
      kPageWaitSeconds,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

std::string late(std::string_view what) {
  return std::string(what) + " did not finish within " + std::to_string(kPageWaitSeconds) + " s";
}

}  // namespace

std::expected<Json, std::string> App::run_script(std::string_view label, const std::string& body) {
  const auto found = impl_->windows.find(label);
  if (found == impl_->windows.end() || found->second->view() == nullptr)
    return std::unexpected("no such window");
  struct Outcome {
    bool done = false;
    std::expected<Json, std::string> result = Json();
  };
  // Shared with the callback, which may still come after the wait gave up.
  const auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      found->second->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome* waiting = held->get();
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
      new std::shared_ptr<Outcome>(outcome));
  if (!iterate_until([&] { return outcome->done; })) return std::unexpected(late("the script"));
  return outcome->result;
}

std::expected<void, std::string> App::wait_loaded(std::string_view label) {
  bool gone = false;
  const bool loaded = iterate_until([&] {
    const auto found = impl_->windows.find(label);
    gone = found == impl_->windows.end();
    return gone || found->second->loaded;
  });
  if (gone) return std::unexpected("no such window");
  if (!loaded) return std::unexpected(late("the page's load"));
  return {};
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
  const bool loaded = iterate_until([&] { return outcome.done; });
  g_signal_handler_disconnect(view, handler);
  if (!loaded) return std::unexpected(late("the load of " + url));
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
    ~Outcome() {
      if (surface != nullptr) cairo_surface_destroy(surface);
    }
  };
  // Shared with the callback, which may still come after the wait gave up.
  const auto outcome = std::make_shared<Outcome>();
  webkit_web_view_get_snapshot(
      found->second->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome* waiting = held->get();
        GError* error = nullptr;
        waiting->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (waiting->surface == nullptr) waiting->error = take_error(error);
        waiting->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!iterate_until([&] { return outcome->done; })) return std::unexpected(late("the snapshot"));
  if (outcome->surface == nullptr) return std::unexpected(outcome->error);
  const cairo_status_t status = cairo_surface_write_to_png(outcome->surface, png.c_str());
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_status_to_string(status));
  return {};
}

}  // namespace quon_platform::gtk
