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

enum class BackgroundThrottling { Disabled, Suspend, Throttle };

struct Rgba {
  std::uint8_t red, green, blue, alpha;
};

// One declared window, with the members the window builder reads.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // a page of the application's own origin ("index.html") or an outside URL
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  std::string title;
  bool focus = true, maximized = false;
  bool visible = true, decorations = true, always_on_top = false;
  bool skip_taskbar = false;
  std::optional<Rgba> background_color;
  std::optional<BackgroundThrottling> background_throttling;
};

struct Security {
  csp::CspDirectives csp;
  csp::Exemption dangerous_disable_asset_csp_modification;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  Security security;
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

// Builds the whole configuration.
AppConfig app_config();

// The link schemes of the deep-link plug-in settings ("deep-link"/"desktop"/"schemes"), in order.
std::vector<std::string> deep_link_schemes(const AppConfig& config);

}  // namespace quon_desktop_lib::config
