/*
 * Decides which window's pages may call which command, and which addresses the opener may open.
 * `command_authority` builds the table from command keys to grant entries; `check` looks a call up
 * there, denials first, and `check_open_url` tests an address against the opener's deny and allow
 * lists. Window labels, webview labels and opener addresses are compared through `Glob`, whose one
 * wildcard is `*`. A command without a matching grant is refused, except that local pages may call
 * the program's own commands while the authority has no app manifest.
 */
#include "quon_desktop_lib/grants.h"

#include <fmt/format.h>
#include <array>

namespace quon_desktop_lib::grants {
namespace {

// Commands every window's pages may call, by plug-in.
constexpr std::string_view kShared[][2] = {
    {"app", "bundle_type"},
    {"app", "identifier"},
    {"app", "name"},
    {"app", "register_listener"},
    {"app", "remove_listener"},
    {"app", "supports_multiple_windows"},
    {"app", "version"},
    {"app", "shell_version"},
    {"event", "emit"},
    {"event", "emit_to"},
    {"event", "listen"},
    {"event", "unlisten"},
    {"image", "from_bytes"},
    {"image", "from_path"},
    {"image", "new"},
    {"image", "rgba"},
    {"image", "size"},
    {"menu", "append"},
    {"menu", "create_default"},
    {"menu", "get"},
    {"menu", "insert"},
    {"menu", "is_checked"},
    {"menu", "is_enabled"},
    {"menu", "items"},
    {"menu", "new"},
    {"menu", "popup"},
    {"menu", "prepend"},
    {"menu", "remove"},
    {"menu", "remove_at"},
    {"menu", "set_accelerator"},
    {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"},
    {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"},
    {"menu", "set_checked"},
    {"menu", "set_enabled"},
    {"menu", "set_icon"},
    {"menu", "set_text"},
    {"menu", "text"},
    {"path", "basename"},
    {"path", "dirname"},
    {"path", "extname"},
    {"path", "is_absolute"},
    {"path", "join"},
    {"path", "normalize"},
    {"path", "resolve"},
    {"path", "resolve_directory"},
    {"resources", "close"},
    {"tray", "get_by_id"},
    {"tray", "new"},
    {"tray", "remove_by_id"},
    {"tray", "set_icon"},
    {"tray", "set_icon_as_template"},
    {"tray", "set_icon_with_as_template"},
    {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"},
    {"tray", "set_title"},
    {"tray", "set_tooltip"},
    {"tray", "set_visible"},
    {"webview", "get_all_webviews"},
    {"webview", "internal_toggle_devtools"},
    {"webview", "webview_position"},
    {"webview", "webview_size"},
    {"window", "activity_name"},
    {"window", "available_monitors"},
    {"window", "current_monitor"},
    {"window", "cursor_position"},
    {"window", "get_all_windows"},
    {"window", "inner_position"},
    {"window", "inner_size"},
    {"window", "internal_toggle_maximize"},
    {"window", "is_always_on_top"},
    {"window", "is_closable"},
    {"window", "is_decorated"},
    {"window", "is_enabled"},
    {"window", "is_focused"},
    {"window", "is_fullscreen"},
    {"window", "is_maximizable"},
    {"window", "is_maximized"},
    {"window", "is_minimizable"},
    {"window", "is_minimized"},
    {"window", "is_resizable"},
    {"window", "is_visible"},
    {"window", "monitor_from_point"},
    {"window", "outer_position"},
    {"window", "outer_size"},
    {"window", "primary_monitor"},
    {"window", "scale_factor"},
    {"window", "scene_identifier"},
    {"window", "theme"},
    {"window", "title"},
};

// The context is local and carries no remote addresses, so `same_context` turns a remote page away
// from these entries whatever window it is in.
GrantEntry local_entry(std::string_view window) {
  return GrantEntry{CallContext{true, std::nullopt}, {Glob(window)}, {}, std::nullopt};
}

// A local entry serves only local calls and a remote entry only remote ones. A remote entry
// without address patterns matches nothing.
bool same_context(const CallContext& entry, const Call& call) {
  if (entry.local != call.local) return false;
  return entry.local || (entry.remote_urls && entry.remote_urls->matches(call.page_url));
}

// After the context, one match in either list is enough: the webview's label or the window's. An
// entry with both lists empty matches no call.
bool entry_matches(const GrantEntry& entry, const Call& call) {
  if (!same_context(entry.context, call)) return false;
  for (const Glob& webview : entry.webviews) {
    if (webview.matches(call.webview)) return true;
  }
  for (const Glob& window : entry.windows) {
    if (window.matches(call.window)) return true;
  }
  return false;
}

}  // namespace

// Cuts the pattern at each `*` and keeps the text between, empty pieces included: `mailto:*` gives
// "mailto:" and "", `a*b` gives "a" and "b". There is one more piece than there are stars, so
// `pieces_` is never empty and `matches` can take its front and back unchecked.
Glob::Glob(std::string_view pattern) : pattern_(pattern) {
  std::size_t start = 0;
  while (true) {
    const std::size_t star = pattern.find('*', start);
    pieces_.emplace_back(
        pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
}

bool Glob::matches(std::string_view text) const {
  // A single piece means a pattern without a star, which asks for the exact text.
  if (pieces_.size() == 1) return text == pieces_.front();
  const std::string& first = pieces_.front();
  const std::string& last = pieces_.back();
  // Keeps the prefix and the suffix from sharing characters: `ab*ba` must not accept "aba", whose
  // 3 characters are fewer than the 4 the pattern needs. It also keeps the subtractions below from
  // wrapping around.
  if (text.size() < first.size() + last.size()) return false;
  if (text.substr(0, first.size()) != first) return false;
  if (text.substr(text.size() - last.size()) != last) return false;
  std::size_t at = first.size();
  const std::size_t end = text.size() - last.size();
  // The middle pieces are sought from left to right, each after the one before and all ahead of
  // the suffix. Taking the earliest place leaves the most room for the rest, so no backtracking is
  // needed. For `a*b*c` and "axbyc", "b" is sought in "axby" from 1 and found at 2. An empty
  // piece, from `**`, is found at once.
  for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
    const std::size_t found = text.substr(0, end).find(pieces_[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces_[i].size();
  }
  return true;
}

CommandAuthority command_authority() {
  CommandAuthority authority;
  auto grant = [&](std::string key, std::initializer_list<std::string_view> windows) {
    // The first grant of a key creates its list and later ones append, so each window gets an
    // entry of its own under the key.
    auto& entries = authority.grants[std::move(key)];
    for (std::string_view window : windows) entries.push_back(local_entry(window));
  };
  // The key has the same form that a call's command has, for example `plugin:app|version`, because
  // `check` looks the command up as it came.
  for (const auto& [plugin, command] : kShared) {
    grant(fmt::format("plugin:{}|{}", plugin, command), {"main", "island", "prompt"});
  }
  const std::string credentials(kCredentialPlugin);
  // The island and the prompt get no entry for these, so `check` refuses them there.
  for (const char* key :
       {"plugin:deep-link|get_current", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
        "plugin:window|close", "plugin:window|minimize", "plugin:window|toggle_maximize"}) {
    grant(key, {"main"});
  }
  for (const char* command : {"delete_password", "get_password", "set_password"}) {
    grant("plugin:" + credentials + "|" + command, {"main"});
  }
  grant("plugin:window|start_dragging", {"main", "island"});

  ScopeLists opener;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
    opener.allow.push_back({{"url", url}});
  authority.plugin_scopes.emplace("opener", std::move(opener));
  return authority;
}

std::expected<Passed, std::string> check(const CommandAuthority& authority, const Call& call) {
  Passed passed;
  constexpr std::string_view kPrefix = "plugin:";
  if (call.command.starts_with(kPrefix)) {
    const std::string_view rest = call.command.substr(kPrefix.size());
    // `plugin:window|close` gives the plug-in "window" and the command "close". Without a bar the
    // whole rest becomes the plug-in's name and the command stays empty.
    const std::size_t bar = rest.find('|');
    passed.plugin = true;
    passed.plugin_name = std::string(rest.substr(0, bar));
    passed.plugin_command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
  } else if (call.local && !authority.has_app_manifest) {
    // Returns with no entries and before the denials are read, so for these calls an empty list
    // still means passed.
    return passed;
  }

  const std::string key(call.command);
  // Denials are read before grants, so a denial wins over any grant of the same key. They are
  // matched by context alone, without a look at the window lists.
  if (const auto denied = authority.denials.find(key); denied != authority.denials.end()) {
    for (const GrantEntry& entry : denied->second) {
      if (same_context(entry.context, call))
        return std::unexpected(fmt::format("Command {} not allowed by ACL", key));
    }
  }
  if (const auto granted = authority.grants.find(key); granted != authority.grants.end()) {
    for (const GrantEntry& entry : granted->second) {
      // These point into the authority's own lists, so the result is valid only while the
      // authority lives and its grants stay unchanged.
      if (entry_matches(entry, call)) passed.entries.push_back(&entry);
    }
  }
  // A command nobody was granted and one granted only to other windows get the same refusal.
  if (passed.entries.empty()) return std::unexpected(fmt::format("Command {} not allowed by ACL", key));
  return passed;
}

std::expected<void, std::string> check_open_url(const CommandAuthority& authority, std::string_view url,
                                                std::optional<std::string_view> with) {
  auto refuse = [&] {
    return std::unexpected(fmt::format("Not allowed to open url {}{}", url,
                                       with ? fmt::format(" with {}", *with) : std::string()));
  };
  const auto scope = authority.plugin_scopes.find("opener");
  if (scope == authority.plugin_scopes.end()) return refuse();
  auto listed = [&](const std::vector<nlohmann::json>& values) {
    for (const nlohmann::json& value : values) {
      const auto pattern = value.find("url");
      // An entry without a text `url` is passed over; it neither allows nor denies.
      if (pattern != value.end() && pattern->is_string() && Glob(pattern->get<std::string>()).matches(url)) {
        return true;
      }
    }
    return false;
  };
  // The deny list wins over the allow list, and an address that is in neither is refused as well.
  if (listed(scope->second.deny) || !listed(scope->second.allow)) return refuse();
  return {};
}

}  // namespace quon_desktop_lib::grants
