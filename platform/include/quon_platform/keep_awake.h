// Keeping the machine from sleeping on its own while a recording runs. A hold asks the system not to
// enter idle sleep (never the display, and never a suspend the user asks for); dropping the hold lets
// the system sleep again. Best effort: where the system offers no such service the request fails with a
// reason the caller logs.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quon_platform {

class SleepHold {
 public:
  virtual ~SleepHold() = default;
};

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;

  // Holds off idle sleep until the answer is dropped. `why` is shown by system tools that list holds.
  virtual std::expected<std::unique_ptr<SleepHold>, std::string> inhibit_idle_sleep(std::string_view why) = 0;
};

// The system's inhibitor: logind's idle inhibitor over the system bus, else the desktop portal's on the
// session bus.
std::unique_ptr<SleepInhibitor> system_sleep_inhibitor();

}  // namespace quon_platform
