// The remembered position of the `island` window and its file island.json in the configuration folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

struct Area {
  double x = 0, y = 0, width = 0, height = 0;  // logical
};

// The island's shared state; each part has its own lock.
struct Island {
  static constexpr std::string_view type_path = "quon_desktop_lib::island::Island";

  explicit Island(std::optional<Placement> placement = std::nullopt) : saved(std::move(placement)) {}

  std::mutex saved_mutex;
  std::optional<Placement> saved;
  std::mutex placed_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_placed;  // the program's own last placement
  // The frame the program last gave the window, until the user moves it. A fit centres on this rather than
  // on the geometry read back, which the window system reports late: two fits in a row would otherwise
  // centre on a size already replaced.
  std::optional<Area> frame;
  std::mutex hide_mutex;
  bool hide_pending = false;
  // Raised by every start and stop: a posted showing runs only while no stop or later start came after it.
  std::uint64_t turn = 0;
};

// island.json in the configuration folder; nothing when the folder cannot be resolved.
std::optional<std::filesystem::path> placement_path(const quon_platform::Shell& shell);

// {"x":830.0,"y":12.0,"monitor":null}: compact, keys in this order.
std::string write_placement(const Placement& placement);
std::optional<Placement> read_placement(std::string_view text);

// The saved placement from island.json; nothing when the path, the read or the text fails.
std::optional<Placement> load_placement(const quon_platform::Shell& shell);

// Window label and constants, logical pixels.
inline constexpr std::string_view kLabel = "island";
inline constexpr double kWidth = 260, kHeight = 64;  // at creation, and when it cannot be measured
inline constexpr double kTop = 8;                    // below the top of the work area, by default
inline constexpr double kMinWidth = 120, kMaxWidth = 420, kMinHeight = 40, kMaxHeight = 260;

// (x, y) moved so a `width` × `height` window lies inside `area`; one larger than the area sits at its left
// or top edge.
std::pair<double, double> keep_inside(double x, double y, double width, double height, const Area& area);

// A recording started: clears hide pending and posts the showing to the main thread.
void show(quon_platform::Shell& shell);
// Main thread: the showing posted for `turn`; nothing when a stop or another start came meanwhile.
void present(quon_platform::Shell& shell, std::uint64_t turn);
// A recording stopped: with a window, sets hide pending, sends "island:hide" and starts the delayed hide.
void hide(quon_platform::Shell& shell);
// Hides the window on the main thread if a hide is still pending (after 600 ms, or at `island_faded`).
void hide_if_pending(quon_platform::Shell& shell);
// Main thread, the body of `island_fit`: resizes to the clamped size, keeping the horizontal centre.
void fit(quon_platform::Shell& shell, double width, double height);

}  // namespace quon_desktop_lib::island
