#include "quon_desktop_lib/config.h"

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
  // The build sets QUON_API_BASE, empty unless it names another service.
  // NOLINTNEXTLINE(readability-redundant-string-init)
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
  window.background_color = Rgba{26, 26, 26, 255};
  window.background_throttling = BackgroundThrottling::Disabled;
  return window;
}

AppConfig app_config() {
  AppConfig config;
  config.product_name = "Quon";
  config.version = "0.2.0";
  config.identifier = "app.quon";
  config.windows.push_back(main_window());
  config.security.csp = content_security_policy();
  config.security.dangerous_disable_asset_csp_modification = csp::Exemption{false, {"style-src"}};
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
