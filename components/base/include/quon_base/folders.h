// The per-user folders the program keeps its files in, after the XDG base-directory and user-dirs rules.
// Each function only builds a path; nothing is created.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quon_base::folders {

// The application identifier that names the program's own folder.
inline constexpr std::string_view kAppIdentifier = "app.quon";

// The error text when a folder cannot be resolved (no usable home folder).
inline constexpr std::string_view kUnknownPath = "unknown path";

// Per-user application data: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::expected<std::filesystem::path, std::string> roaming_data();

// The program's data and configuration folder: `roaming_data()` joined with `kAppIdentifier`.
std::expected<std::filesystem::path, std::string> app_data();

// The user's Downloads folder: $XDG_DOWNLOAD_DIR, else the XDG_DOWNLOAD_DIR line of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else $HOME/Downloads.
std::expected<std::filesystem::path, std::string> downloads();

}  // namespace quon_base::folders
