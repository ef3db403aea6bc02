/*
 * Assembles the application context from the built-in configuration, the caller's asset table and
 * icon loader, and the command authority. The configuration is filled first because the package
 * name and version are read from it.
 */
#include "quon_desktop_lib/context.h"

#include <stdexcept>

#include "quon_base/log.h"

namespace quon_desktop_lib {

AppContext context(const assets::EmbeddedAssetTable& table, const IconLoader& load_icon) {
  AppContext context;
  context.config = config::app_config();
  context.assets = table;

  // An empty loader leaves the icon unset without a word; a loader that fails costs a warning, and
  // the context is still built.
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
  const std::optional<quon_base::semver::Version> version = quon_base::semver::parse(context.config.version);
  // The version is a constant of the configuration, so a parse failure is a programming error and
  // throws.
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
