// The update service's state object, registered by the set-up hook whether or not updates are enabled.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quon_desktop_lib/app.h"

namespace quon_desktop_lib::updates {

struct Updates {
  static constexpr std::string_view type_path = "quon_desktop_lib::updates::Updates";

  std::mutex mutex;
  std::optional<quon_platform::Json> ready;  // the update that is downloaded and ready to install
  std::atomic<bool> required_pending{false};
};

// Registers `Updates`; with an empty or blank base logs "updates_off" and starts no task. Returns the
// endpoint text the update task would use, or nothing when updates are off.
std::optional<std::string> start(App& app, std::string_view base);

}  // namespace quon_desktop_lib::updates
