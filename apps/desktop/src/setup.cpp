#include "quon_desktop_lib/setup.h"

#include "quon_base/log.h"
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/tray.h"
#include "quon_desktop_lib/updates.h"

namespace quon_desktop_lib {

std::expected<void, std::string> setup(App& app, const SetupServices& services) {
  // Link scheme, at every start: another program may have taken it over meanwhile.
  deep_link::DeepLink& links = app.shell.state<deep_link::DeepLink>();
  if (auto registered = deep_link::register_schemes(links); !registered) {
    quon_base::log::warn("quon_desktop_lib", "quon:// links not registered: " + registered.error());
  }

  for (const config::WindowConfig& window : app.context.config.windows) {
    if (window.label != "main") continue;
    if (!services.create_window) return std::unexpected("no window builder");
    if (auto created = services.create_window(window); !created) return std::unexpected(created.error());
    break;
  }

  (void)updates::start(app, services.update_base);

  app.shell.states().manage<island::Island>(island::load_placement(app.shell));

  // A shell without a notification area (a headless program) has no window system.
  if (window_system(app.shell) != nullptr) {
    if (auto icon = tray::create_icon(app.shell); !icon) return std::unexpected(icon.error());
  }
  return {};
}

}  // namespace quon_desktop_lib
