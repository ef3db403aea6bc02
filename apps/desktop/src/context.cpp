#include "quon_desktop_lib/context.h"

#include <charconv>
#include <stdexcept>

#include "quon_base/log.h"

namespace quon_desktop_lib {
namespace {

std::optional<std::uint64_t> number(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemanticVersion> parse_version(std::string_view text) {
  SemanticVersion version;
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (version.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (version.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  const std::size_t first = text.find('.');
  const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = number(text.substr(0, first));
  const auto minor = number(text.substr(first + 1, second - first - 1));
  const auto patch = number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

AppContext context(const assets::EmbeddedAssetTable& table, const IconLoader& load_icon) {
  AppContext context;
  context.config = config::app_config();
  context.assets = table;

  if (load_icon) {
    if (auto icon = load_icon()) {
      context.default_window_icon = std::move(*icon);
    } else {
      quon_base::log::warn(
          "quon_desktop_lib::context",
          "failed to load the default window icon from the application icon resource: " + icon.error());
    }
  }

  context.package_info.name = context.config.product_name;
  const std::optional<SemanticVersion> version = parse_version(context.config.version);
  if (!version) throw std::logic_error("the package version does not parse");
  context.package_info.version = *version;
  context.package_info.authors = "";
  context.package_info.description =
      "Quon desktop app: the native half (capture, pieces on disk, meeting detection, tray).";
  context.package_info.package_name = "quon-desktop";
  context.command_authority = grants::command_authority();
  return context;
}

}  // namespace quon_desktop_lib
