// The remembered position of the `island` window and its file island.json in the configuration folder.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quon_base/json.h"
#include "quon_platform/shell.h"

namespace quon_desktop_lib::island {

struct Placement {
  double x = 0;  // left edge of the outer frame, logical pixels
  double y = 0;  // top edge of the outer frame, logical pixels
  std::optional<std::string> monitor;

  friend bool operator==(const Placement&, const Placement&) = default;
};

inline auto json_fields(std::type_identity<Placement>) {
  namespace json = quon_base::json;
  return json::record("Placement", json::field("x", &Placement::x), json::field("y", &Placement::y),
                      json::field("monitor", &Placement::monitor));
}

// The island's shared state; each part has its own lock.
struct Island {
  static constexpr std::string_view type_path = "quon_desktop_lib::island::Island";

  explicit Island(std::optional<Placement> placement = std::nullopt) : saved(std::move(placement)) {}

  std::mutex saved_mutex;
  std::optional<Placement> saved;
  std::mutex placed_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_placed;  // the program's own last placement
};

// island.json in the configuration folder; nothing when the folder cannot be resolved.
std::optional<std::filesystem::path> placement_path(const quon_platform::Shell& shell);

// {"x":830.0,"y":12.0,"monitor":null}: compact, keys in this order.
std::string write_placement(const Placement& placement);
std::optional<Placement> read_placement(std::string_view text);

// The saved placement from island.json; nothing when the path, the read or the text fails.
std::optional<Placement> load_placement(const quon_platform::Shell& shell);

}  // namespace quon_desktop_lib::island
