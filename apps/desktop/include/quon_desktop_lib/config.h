// The application's fixed configuration: identity, the declared window, security, build and bundle
// settings and the plug-in settings. Everything here is a constant of the program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quon_desktop_lib/csp.h"

namespace quon_desktop_lib::config {

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class ScrollBarStyle { Default, FluentOverlay };

struct Rgba {
  std::uint8_t red, green, blue, alpha;
};

// One declared window, with the members the window builder reads.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // a page of the application's own origin ("index.html") or an outside URL
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> prevent_overflow;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false, focus = true, focusable = true, transparent = false, maximized = false;
  bool visible = true, decorations = true, always_on_bottom = false, always_on_top = false;
  bool visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false;
  std::optional<std::string> window_classname;
  bool no_redirection_bitmap = false;
  std::optional<std::string> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<std::pair<double, double>> traffic_light_position;
  bool hidden_title = false, accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier, additional_browser_args;
  bool shadow = true;
  std::optional<nlohmann::json> window_effects;
  bool incognito = false;
  std::optional<std::string> parent, proxy_url;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Rgba> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false, allow_link_preview = true, disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  bool limit_navigations_to_app_bound_domains = false;
  std::optional<std::string> activity_name, created_by_activity_name, requested_by_scene_identifier;
  bool general_autofill_enabled = true;
};

struct Security {
  csp::CspDirectives csp;
  csp::Exemption dangerous_disable_asset_csp_modification;
  bool freeze_prototype = false;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
};

struct Url {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path;
};

struct Build {
  std::optional<Url> dev_url;
  std::string frontend_dist;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  Security security;
  Build build;
  std::vector<std::string> bundle_icons;
  nlohmann::json plugins;  // one member per plug-in
};

// Hosts the pages may talk to besides their own origin.
inline constexpr std::string_view kApiOrigin = "https://api.quon.app";
inline constexpr std::string_view kErrorReportOrigin = "https://errors.quon.app";
inline constexpr std::string_view kObjectStoreOrigins = "https://*.storage.quon.app";
inline constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";
// The scheme that carries the pages' calls with raw bodies (quon-ipc://localhost/<command>).
inline constexpr std::string_view kIpcScheme = "quon-ipc";

// The configured content-security policy, in insertion order.
csp::CspDirectives content_security_policy();

// The declared window `main`.
WindowConfig main_window();

// Parses "scheme://host[:port]/path"; nothing when the text is not such an address.
std::optional<Url> parse_url(std::string_view text);

// Builds the whole configuration; a fixed text that does not parse is a programming error and throws.
AppConfig app_config();

// The link schemes of the deep-link plug-in settings ("deep-link"/"desktop"/"schemes"), in order.
std::vector<std::string> deep_link_schemes(const AppConfig& config);

}  // namespace quon_desktop_lib::config
