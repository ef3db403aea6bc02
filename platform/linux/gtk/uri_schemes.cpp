/*
 * Answers the requests pages make on the program's two URI schemes. One scheme returns what the
 * host's serve callback gives for the URI; the other turns a request into an ipc::Request for
 * deliver_call. register_uri_schemes ties both handlers to the WebKit context with the same
 * App::Impl as their data. Assets and preflights are finished before the handler returns, while a
 * command's request stays referenced until its answer is sent from the main thread. All of them
 * end in finish, which builds the WebKit response.
 */
#include <libsoup/soup.h>

#include "gtk/app_impl.h"
#include "quon_base/json.h"

namespace quon_platform::gtk {
namespace {

void finish(WebKitURISchemeRequest* request, int status,
            const std::vector<std::pair<std::string, std::string>>& headers, std::vector<std::uint8_t> body) {
  const std::size_t size = body.size();
  // The bytes move to a heap vector owned by the GBytes, because WebKit reads the stream after
  // this function has returned. The free function deletes them with the last reference. size is
  // taken first, since the move leaves body without its contents.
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
    // WebKit takes the MIME type from the response object, so a Content-Type header in any letter
    // case is set there as well.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(soup, name.c_str(), value.c_str());
  }
  // The response takes ownership of soup, so it is not released here.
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

// Undoes percent escapes, so "save%20note" gives "save note". GLib returns null for a broken
// escape or an escaped zero byte, and the text is then used as it came.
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
  // A preflight runs no command: it gets an empty 204 naming the method and request headers a page
  // may use.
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
  // The query and fragment are cut before decoding, so an escaped question mark stays in the
  // command: "save%3Fnow?x=1" becomes "save%3Fnow", then "save?now". A URI without the prefix
  // gives an empty command.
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
  // Only a JSON content type is parsed. A missing type, another type or text the reader rejects
  // leaves read empty, and the body goes on as raw bytes.
  if (type != nullptr && type->starts_with("application/json")) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (auto document = quon_base::json::read_document(text)) read = std::move(*document);
  }
  if (read && read->too_deep) {
    refusal = too_deep_error(call.command, *read->too_deep);
  } else if (read && read->repeated) {
    refusal = repeated_key_error(call.command, *read->repeated);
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
  // Both must hold: the view shows a local page, and the Origin header, if sent, is the program's
  // own. A foreign frame inside a local page is not local when it sends its origin.
  call.local = impl->is_local_page(view) && (origin == nullptr || *origin == own);

  // The answer may come after this handler has returned, so the request is held until the posted
  // task has finished it.
  g_object_ref(request);
  ipc::Responder responder([impl, request, cors](ipc::Answer answer) {
    auto shared = std::make_shared<ipc::Answer>(std::move(answer));
    impl->app->post_to_main([request, cors, shared] {
      auto reply_headers = cors;
      std::vector<std::uint8_t> reply_body;
      int status = 200;
      if (*shared) {
        if (const auto* json = std::get_if<Json>(&**shared)) {
          const std::string text = quon_base::json::write_compact(*json);
          reply_body.assign(text.begin(), text.end());
          reply_headers.emplace_back("Content-Type", "application/json");
        } else if (const auto* written = std::get_if<ipc::JsonText>(&**shared)) {
          reply_body.assign(written->text.begin(), written->text.end());
          reply_headers.emplace_back("Content-Type", "application/json");
        } else {
          reply_body = std::move(std::get<ipc::Raw>(**shared).bytes);
          reply_headers.emplace_back("Content-Type", "application/octet-stream");
        }
      } else {
        status = 400;
        // A string error is sent as bare text without JSON quotes, any other value as compact
        // JSON; both go out as text/plain.
        const Json& error = shared->error();
        const std::string text =
            error.is_string() ? error.get<std::string>() : quon_base::json::write_compact(error);
        reply_body.assign(text.begin(), text.end());
        reply_headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      }
      finish(request, status, reply_headers, std::move(reply_body));
      g_object_unref(request);
    });
  });
  if (refusal) {
    responder.fail(std::move(*refusal));
    return;
  }
  impl->deliver_call(std::move(call), std::move(responder));
}

}  // namespace

void register_uri_schemes(App::Impl& impl) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  // Secure keeps the schemes from counting as mixed content; CORS-enabled lets pages of another
  // origin fetch from them under the usual checks.
  for (const std::string& scheme : {impl.options.app_scheme, impl.options.ipc_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  // The context keeps a bare pointer to impl with no destroy callback, so impl must outlive the
  // requests served through it.
  webkit_web_context_register_uri_scheme(impl.context, impl.options.app_scheme.c_str(), serve_asset, &impl,
                                         nullptr);
  webkit_web_context_register_uri_scheme(impl.context, impl.options.ipc_scheme.c_str(), serve_ipc, &impl,
                                         nullptr);
}

}  // namespace quon_platform::gtk
