/*
 * Decides what becomes of a command a page sends: `route` puts it through the grant check first,
 * and only a call that passes reaches a handler. Calls without a plugin go to the program's own
 * command handler, while opener, deep-link and credential calls are served here through the hooks
 * in `Plugins`. What is left is offered to the shell's hook, and then gets one of two "not found"
 * texts. Unset hooks are tolerated and end in an error answer. The script at the end runs in the
 * pages and turns certain link clicks into opener calls.
 */
#include "quon_desktop_lib/calls.h"

#include <array>

#include "quon_base/json.h"
#include "quon_base/log.h"
#include "quon_base/text.h"
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/grants.h"

namespace quon_desktop_lib::calls {
namespace {

using quon_platform::Json;

constexpr std::string_view kTarget = "quon_desktop_lib::calls";

// Only the wording of the last error depends on this list: a name in it gets "Command ... not
// found", any other name gets "plugin ... not found".
constexpr std::array kShellPlugins = {"app",  "event",   "image",  "menu",   "path",      "resources",
                                      "tray", "webview", "window", "opener", "deep-link", "updater"};

// Names the kind of a wrongly typed value for an error text; a value that cannot be converted is
// called just "a value" instead of raising a second error.
std::string describe(const Json& value) {
  auto read = quon_base::json::from_json(value);
  return read ? quon_base::json::describe(*read) : "a value";
}

// A text argument, or the shell's invalid-argument text.
std::expected<std::string, std::string> text_arg(const Request& request, std::string_view key) {
  const Json* args = std::get_if<Json>(&request.body);
  auto invalid = [&](const std::string& reason) {
    return std::unexpected(quon_base::invalid_args(request.command, key, reason));
  };
  // A null `args` means that the body holds something other than JSON, so a success from here also
  // tells the caller that the body is a JSON object.
  if (args == nullptr || !args->is_object()) return invalid("invalid type: bytes, expected a map");
  const auto found = args->find(key);
  if (found == args->end()) return invalid("missing field `" + std::string(key) + "`");
  if (!found->is_string()) return invalid("invalid type: " + describe(*found) + ", expected a string");
  return found->get<std::string>();
}

void opener(App& app, const Plugins& plugins, const Request& request, std::string_view command,
            const Responder& responder) {
  if (command == "open_url") {
    auto url = text_arg(request, "url");
    if (!url) return responder.fail(url.error());
    std::optional<std::string> with;
    // `std::get` cannot throw here, because `text_arg` has already found `url` in a JSON object.
    const Json& args = std::get<Json>(request.body);
    // `with` is optional and takes part in the grant check only; the hook below receives just the
    // address.
    if (args.contains("with") && args["with"].is_string()) with = args["with"].get<std::string>();
    if (auto allowed = grants::check_open_url(app.context.command_authority, *url, with); !allowed) {
      return responder.fail(allowed.error());
    }
    auto opened = plugins.open_url ? plugins.open_url(*url) : std::unexpected<std::string>("no opener");
    return opened ? responder.ok(nullptr) : responder.fail(opened.error());
  }
  // reveal_item_in_dir: {paths: [path, ...]} (a single text is taken as one path).
  const Json* args = std::get_if<Json>(&request.body);
  const Json* paths =
      args != nullptr && args->is_object() && args->contains("paths") ? &(*args)["paths"] : nullptr;
  std::vector<std::string> list;
  if (paths != nullptr && paths->is_string()) list.push_back(paths->get<std::string>());
  if (paths != nullptr && paths->is_array()) {
    // The whole list is read before anything is shown, so ["/a", 5] fails on the 5 without
    // revealing "/a".
    for (const Json& path : *paths) {
      if (!path.is_string()) {
        return responder.fail(quon_base::invalid_args(
            request.command, "paths", "invalid type: " + describe(path) + ", expected a string"));
      }
      list.push_back(path.get<std::string>());
    }
  }
  if (paths == nullptr) {
    return responder.fail(quon_base::invalid_args(request.command, "paths", "missing field `paths`"));
  }
  // Stops at the first path that fails; the ones before it have been shown by then, and the page
  // gets only that one error.
  for (const std::string& path : list) {
    auto shown = plugins.reveal_item ? plugins.reveal_item(path) : std::unexpected<std::string>("no opener");
    if (!shown) {
      // The pages go on without it ("Show folder" does nothing then), so the reason is kept here.
      quon_base::log::warn(kTarget, "reveal_item_failed", {{"error", shown.error()}});
      return responder.fail(shown.error());
    }
  }
  responder.ok(nullptr);
}

void credentials(const Plugins& plugins, const Request& request, std::string_view command,
                 const Responder& responder) {
  // Both names are read before the command is looked at, so a missing `service` is reported first,
  // whichever of the three commands was called.
  auto service = text_arg(request, "service");
  if (!service) return responder.fail(service.error());
  auto user = text_arg(request, "user");
  if (!user) return responder.fail(user.error());
  // The hook is handed the responder and gives the answer itself, so nothing may be answered here
  // after the call.
  if (command == "get_password" && plugins.get_password)
    return plugins.get_password(*service, *user, responder);
  if (command == "delete_password" && plugins.delete_password) {
    return plugins.delete_password(*service, *user, responder);
  }
  // `password` is read only for this command; the other two work without it.
  if (command == "set_password" && plugins.set_password) {
    auto password = text_arg(request, "password");
    if (!password) return responder.fail(password.error());
    return plugins.set_password(*service, *user, *password, responder);
  }
  // Reached when the hook for the command is not set, since `route` lets only these three commands
  // in.
  responder.fail("the credential store is not available");
}

}  // namespace

void route(App& app, const Plugins& plugins, Request request, Responder responder) {
  // Must stay ahead of every dispatch below: it judges the command together with the window, the
  // webview and the page it came from, and its result also supplies the plugin and command names
  // used from here on.
  const auto passed = grants::check(app.context.command_authority,
                                    grants::Call{request.command, request.window_label, request.webview_label,
                                                 request.local, request.page_url});
  if (!passed) return responder.fail(passed.error());
  // Built before `request` is moved into the handler, since the text is still needed if the
  // handler turns the call down.
  const std::string not_found = "Command " + request.command + " not found";
  if (!passed->plugin) {
    // A false result means that the handler did not take the command and has not answered it, so
    // the answer is given here; after true the responder must be left alone.
    if (!plugins.invoke_handler || !plugins.invoke_handler(std::move(request), responder)) {
      responder.fail(not_found);
    }
    return;
  }
  const std::string& name = passed->plugin_name;
  const std::string& command = passed->plugin_command;
  // Other opener commands are not refused here but go on to the shell's hook, as other deep-link
  // commands do.
  if (name == "opener" && (command == "open_url" || command == "reveal_item_in_dir")) {
    return opener(app, plugins, request, command, responder);
  }
  if (name == "deep-link" && command == "get_current") return responder.ok(deep_link::current(app));
  // Credential commands end in this block: an unknown one is refused at once and is never offered
  // to the shell's hook.
  if (name == grants::kCredentialPlugin) {
    if (command == "get_password" || command == "set_password" || command == "delete_password") {
      return credentials(plugins, request, command, responder);
    }
    return responder.fail(not_found);
  }
  if (plugins.shell_commands && plugins.shell_commands(name, command, request, responder)) return;
  for (const char* known : kShellPlugins) {
    if (name == known) return responder.fail(not_found);
  }
  responder.fail("plugin " + name + " not found");
}

// Acts on plain left clicks that no other listener has cancelled, on a link that has target
// "_blank" or is clicked with Ctrl or Shift. The composed path is searched from the innermost
// node, so a click on an image inside a link, or within an open shadow tree, still finds the link.
// An "https:" link is cancelled and sent to the opener command; an "ftp:" one is left to the
// webview. The click is cancelled before the message handler is looked for, so without that
// handler nothing opens.
const std::string_view kLinkClickScript = R"JS((function () {
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    var anchor = null;
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && typeof node.tagName === 'string' && node.tagName.toLowerCase() === 'a') { anchor = node; break; }
    }
    if (!anchor || typeof anchor.href !== 'string' || anchor.href === '') return;
    if (!(anchor.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(anchor.href); } catch (error) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quon;
    if (!handler) return;
    handler.postMessage(JSON.stringify({cmd: 'plugin:opener|open_url', args: {url: anchor.href}}))
      .catch(function () {});
  });
})();)JS";

}  // namespace quon_desktop_lib::calls
