#include "quon_desktop_lib/config.h"

#include <charconv>
#include <stdexcept>

#ifndef QUON_API_BASE
#define QUON_API_BASE ""
#endif

namespace quon_desktop_lib::config {
namespace {

// The public key update signatures are checked against (comment line and key line, base64). Test builds
// put their own in place of the release key.
#ifdef QUON_UPDATER_PUBKEY
constexpr std::string_view kUpdaterPublicKey = QUON_UPDATER_PUBKEY;
#else
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHF1b24gdXBkYXRlIHB1YmxpYyBrZXkgNUYxQTlDM0U3QjJENDAKUldUb1gwQ2M2VDdXZCszblEwYlM4"
    "eUoxdlAya0w5bUE0aFI1dFU2d0U3elk4eE4zY1YxYlEyYUsK";
#endif

std::string connect_sources() {
  std::string text = "'self' ";
  text += kIpcScheme;
  text += ": ";
  text += kIpcHttpOrigin;
  text += " ";
  text += kApiOrigin;
  text += " ";
  text += kErrorReportOrigin;
  text += " ";
  text += kObjectStoreOrigins;
  text +=
      " https://api.soniox.com https://api.eu.soniox.com wss://stt-rt.soniox.com wss://stt-rt.eu.soniox.com";
  // A build whose pages talk to another service (a local test service, say) lets them reach it, and its
  // socket form: the local test service also answers the live words there.
  if (const std::string_view other = QUON_API_BASE; !other.empty()) {
    text += " ";
    text += other;
    for (const auto& [web, socket] : {std::pair{"http://", "ws://"}, std::pair{"https://", "wss://"}}) {
      if (other.starts_with(web)) {
        text += " ";
        text += socket;
        text += other.substr(std::string_view(web).size());
      }
    }
  }
  return text;
}

}  // namespace

csp::CspDirectives content_security_policy() {
  return {
      {"base-uri", "'self'"},        {"connect-src", connect_sources()},
      {"default-src", "'self'"},     {"font-src", "'self' data:"},
      {"frame-src", "'none'"},       {"img-src", "'self' data:"},
      {"media-src", "'self' blob:"}, {"object-src", "'none'"},
      {"script-src", "'self'"},      {"style-src", "'self' 'unsafe-inline'"},
  };
}

WindowConfig main_window() {
  WindowConfig window;
  window.label = "main";
  window.create = false;
  window.url = "index.html";
  window.center = true;
  window.width = 1180;
  window.height = 760;
  window.min_width = 820;
  window.min_height = 560;
  window.title = "Quon";
  window.title_bar_style = TitleBarStyle::Overlay;
  window.traffic_light_position = std::pair(18.0, 23.0);
  window.hidden_title = true;
  window.background_color = Rgba{26, 26, 26, 255};
  window.background_throttling = BackgroundThrottling::Disabled;
  return window;
}

std::optional<Url> parse_url(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Url url;
  url.scheme = std::string(text.substr(0, colon));
  for (char c : url.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const std::size_t port = authority.rfind(':'); port != std::string_view::npos) {
    const std::string_view digits = authority.substr(port + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), url.port);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    authority = authority.substr(0, port);
  }
  if (authority.empty()) return std::nullopt;
  url.host = std::string(authority);
  return url;
}

AppConfig app_config() {
  AppConfig config;
  config.product_name = "Quon";
  config.version = "0.2.0";
  config.identifier = "app.quon";
  config.windows.push_back(main_window());
  config.security.csp = content_security_policy();
  config.security.dangerous_disable_asset_csp_modification = csp::Exemption{false, {"style-src"}};
  config.security.freeze_prototype = false;
  const std::optional<Url> dev_url = parse_url("http://localhost:1430/");
  if (!dev_url) throw std::logic_error("the development address does not parse");
  config.build.dev_url = dev_url;
  config.build.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  nlohmann::json schemes = nlohmann::json::array({"quon"});
  nlohmann::json desktop = {{"schemes", schemes}};
  config.plugins = nlohmann::json::object();
  config.plugins["deep-link"] = {{"desktop", desktop}};
  config.plugins["updater"] = {{"pubkey", kUpdaterPublicKey}};
  return config;
}

std::vector<std::string> deep_link_schemes(const AppConfig& config) {
  std::vector<std::string> schemes;
  const auto deep_link = config.plugins.find("deep-link");
  if (deep_link == config.plugins.end() || !deep_link->is_object()) return schemes;
  const auto desktop = deep_link->find("desktop");
  if (desktop == deep_link->end() || !desktop->is_object()) return schemes;
  const auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& scheme : *list) {
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  }
  return schemes;
}

}  // namespace quon_desktop_lib::config
