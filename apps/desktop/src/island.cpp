#include "quon_desktop_lib/island.h"

#include <fstream>

#include "quon_base/files.h"
#include "quon_base/log.h"

namespace quon_desktop_lib::island {

std::optional<std::filesystem::path> placement_path(const quon_platform::Shell& shell) {
  auto folder = shell.config_folder();
  if (!folder) return std::nullopt;
  return *folder / "island.json";
}

std::string write_placement(const Placement& placement) {
  return quon_base::json::write_compact(placement);
}

std::optional<Placement> read_placement(std::string_view text) {
  auto placement = quon_base::json::parse_as<Placement>(text);
  if (!placement) return std::nullopt;
  return *placement;
}

std::optional<Placement> load_placement(const quon_platform::Shell& shell) {
  const auto path = placement_path(shell);
  if (!path) return std::nullopt;
  // A placement is a few dozen bytes.
  constexpr std::uint64_t placement_max_bytes = 64 * 1024;
  const auto text = quon_base::files::read_regular_file(*path, placement_max_bytes);
  if (!text) {
    if (!text.error().not_found()) {
      quon_base::log::warn("quon_desktop_lib::island", "island_placement_unreadable",
                           {{"path", path->string()}, {"error", text.error().text()}});
    }
    return std::nullopt;
  }
  return read_placement(*text);
}

}  // namespace quon_desktop_lib::island
