// Every call a page makes: the command grants first, then the application's command handler for
// application commands, or the plug-in that owns a "plugin:<name>|<command>" command.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quon_desktop_lib/app.h"
#include "quon_platform/ipc.h"

namespace quon_desktop_lib::calls {

using quon_platform::ipc::Request;
using quon_platform::ipc::Responder;

struct Plugins {
  // The application's command dispatcher; false for a command it does not know.
  quon_platform::ipc::CommandHandler invoke_handler;
  // The shell's own "window", "event" and "app" commands; false when it has no such command.
  std::function<bool(std::string_view plugin, std::string_view command, const Request&, const Responder&)>
      shell_commands;
  std::function<std::expected<void, std::string>(std::string_view url)> open_url;
  std::function<std::expected<void, std::string>(std::string_view path)> reveal_item;
  // The credential store; each answers through the responder (get: the password or null).
  std::function<void(std::string service, std::string user, Responder)> get_password;
  std::function<void(std::string service, std::string user, std::string password, Responder)> set_password;
  std::function<void(std::string service, std::string user, Responder)> delete_password;
};

void route(App& app, const Plugins& plugins, Request request, Responder responder);

// The opener's link-click script, run in every page: links to http, https, mailto and tel addresses that
// open in a new tab go to the system's handler.
extern const std::string_view kLinkClickScript;

}  // namespace quon_desktop_lib::calls
