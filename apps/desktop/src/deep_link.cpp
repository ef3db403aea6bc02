/*
 * Accepts a link passed as a program argument, remembers it and announces it to the pages.
 * `handle_arguments` checks the link's form and scheme before it stores and emits it, and
 * `current` gives the stored link to a page that asks later. The stored value is shared under the
 * plugin's mutex.
 */
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/app.h"

#include <cctype>

namespace quon_desktop_lib::deep_link {
namespace {

// "scheme:rest" with a scheme of letters, digits, '+', '-' and '.', starting with a letter.
std::optional<std::string> scheme_of(std::string_view link) {
  const std::size_t colon = link.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(link[0]))) return std::nullopt;
  std::string scheme;
  for (char c : link.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    // Lowercased for the comparison with the configured schemes: "QUON:open" gives "quon".
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // The whole link is checked, not just its scheme: a space or control character anywhere refuses
  // it.
  for (char c : link) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return scheme;
}

}  // namespace

bool handle_arguments(App& app, const std::vector<std::string>& arguments) {
  DeepLink* plugin = app.shell.try_state<DeepLink>();
  if (plugin == nullptr || arguments.size() != 1) return false;
  const auto scheme = scheme_of(arguments.front());
  if (!scheme) return false;
  bool known = false;
  for (const std::string& configured : plugin->schemes) known = known || configured == *scheme;
  if (!known) return false;
  {
    // Stored before the event goes out, so a page that reacts by asking for the current link finds
    // this one. The lock is released before the emit.
    const std::lock_guard lock(plugin->mutex);
    plugin->current = arguments;
  }
  log_unsent("quon_desktop_lib::deep_link", "deep-link://new-url",
             app.shell.emit("deep-link://new-url", quon_platform::Json::array({arguments.front()})));
  return true;
}

std::expected<void, std::string> register_schemes(DeepLink& plugin) {
  // Stops at the first failure, leaving earlier schemes registered; an empty list succeeds even
  // without a registrar.
  for (const std::string& scheme : plugin.schemes) {
    if (!plugin.registrar) return std::unexpected("no registrar");
    if (auto done = plugin.registrar(scheme); !done) return done;
  }
  return {};
}

quon_platform::Json current(App& app) {
  DeepLink* plugin = app.shell.try_state<DeepLink>();
  if (plugin == nullptr) return nullptr;
  const std::lock_guard lock(plugin->mutex);
  if (!plugin->current) return nullptr;
  quon_platform::Json links = quon_platform::Json::array();
  for (const std::string& link : *plugin->current) links.push_back(link);
  return links;
}

}  // namespace quon_desktop_lib::deep_link
