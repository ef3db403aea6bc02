// The application context: the one record the shell is built from.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon_base/semver.h"
#include "quon_desktop_lib/assets.h"
#include "quon_desktop_lib/config.h"
#include "quon_desktop_lib/grants.h"

namespace quon_desktop_lib {

// 8-bit RGBA pixels, rows top to bottom, width * height * 4 bytes.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PackageInfo {
  std::string name;
  quon_base::semver::Version version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct AppContext {
  config::AppConfig config;
  PackageInfo package_info;
  std::optional<Image> default_window_icon;
  grants::CommandAuthority command_authority;
  assets::EmbeddedAssetTable assets;
};

// Loads the program's icon at the system's icon size; the error text goes into the warning.
using IconLoader = std::function<std::expected<Image, std::string>()>;

// Builds the context. A fixed text that does not parse throws (a programming error, fatal at start-up);
// an icon that does not load only logs a warning.
AppContext context(const assets::EmbeddedAssetTable& table, const IconLoader& load_icon);

}  // namespace quon_desktop_lib
