#include "quon_base/folders.h"

#include <cstdlib>
#include <optional>

#include "quon_base/files.h"
#include "quon_base/log.h"

namespace quon_base::folders {
namespace {

// An environment variable holding an absolute path; relative values are ignored, as the XDG rules say.
std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::expected<std::filesystem::path, std::string> home() {
  if (auto path = absolute_variable("HOME")) return *path;
  return std::unexpected(std::string(kUnknownPath));
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: a line `XDG_DOWNLOAD_DIR="$HOME/..."` or with an
// absolute path in the quotes. Nothing when the line is missing or not of that form.
std::optional<std::filesystem::path> download_dir_line(std::string_view text,
                                                       const std::filesystem::path& home) {
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  std::optional<std::filesystem::path> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    const std::string_view value = line.substr(1, line.size() - 2);
    if (value == "$HOME") {
      found = home;
    } else if (value.starts_with("$HOME/")) {
      found = home / std::filesystem::path(value.substr(6));
    } else if (value.starts_with('/')) {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

// The text of user-dirs.dirs in the configuration folder. It is the user's own settings, not the program's
// folder: a link there (dotfiles kept elsewhere) is followed on purpose, but what it leads to must still
// be a small regular file. Nothing when it cannot be read.
std::optional<std::string> user_dirs_text(const std::filesystem::path& config) {
  constexpr std::uint64_t user_dirs_limit = 64 * 1024;
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(config / "user-dirs.dirs", error);
  if (error) return std::nullopt;
  auto text = files::read_regular_file(resolved, user_dirs_limit);
  if (!text) {
    log::warn("quon_base::folders", "user_dirs_unreadable",
              {{"path", resolved.string()}, {"error", text.error().text()}});
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

std::expected<std::filesystem::path, std::string> roaming_data() {
  if (auto path = absolute_variable("XDG_DATA_HOME")) return *path;
  auto home_folder = home();
  if (!home_folder) return home_folder;
  return *home_folder / ".local" / "share";
}

std::expected<std::filesystem::path, std::string> app_data() {
  auto root = roaming_data();
  if (!root) return root;
  return *root / kAppIdentifier;
}

std::expected<std::filesystem::path, std::string> downloads() {
  if (auto path = absolute_variable("XDG_DOWNLOAD_DIR")) return *path;
  auto home_folder = home();
  if (!home_folder) return home_folder;
  const std::filesystem::path config =
      absolute_variable("XDG_CONFIG_HOME").value_or(*home_folder / ".config");
  if (auto text = user_dirs_text(config)) {
    if (auto path = download_dir_line(*text, *home_folder)) return *path;
  }
  return *home_folder / "Downloads";
}

}  // namespace quon_base::folders
