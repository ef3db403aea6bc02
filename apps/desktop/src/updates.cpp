#include "quon_desktop_lib/updates.h"

#include <algorithm>
#include <cctype>

#include "quon_base/log.h"

namespace quon_desktop_lib::updates {

std::optional<std::string> start(App& app, std::string_view base) {
  app.shell.states().manage<Updates>();
  const bool blank = std::all_of(base.begin(), base.end(),
                                 [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  if (blank) {
    quon_base::log::info("quon_desktop_lib::updates", "updates_off: no QUON_UPDATES_BASE in this build");
    return std::nullopt;
  }
  // The update task itself comes with the update service; the endpoint is what it will be given.
  return std::string(base) + "/desktop/stable/{{target}}-{{arch}}.json";
}

}  // namespace quon_desktop_lib::updates
