#include "quon_desktop_lib/setup.h"

#include "quon_base/log.h"
#include "quon_desktop_lib/deep_link.h"
#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/meeting.h"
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

  app.shell.states().manage<AppHandle>(app);

  // Meeting detection: the settings (defaults when the file is missing or unusable; it is never written
  // here), the tracker filled from them, the detection switch, `Meeting`, and the detector thread.
  meeting::Settings settings = meeting::load_settings(app.shell);
  auto tracker = std::make_shared<quon_detect::tracker::Tracker>();
  meeting::apply_settings(*tracker, settings);
  auto detect_enabled = std::make_shared<std::atomic<bool>>(settings.detect_meetings);
  meeting::MeetingParts parts = services.meeting;
  if (!parts.clock) parts.clock = quon_base::clock::steady();
  if (!parts.poll) parts.poll = [] { return std::vector<quon_recorder::InstalledApp>{}; };
  app.shell.states().manage<meeting::Meeting>(std::move(tracker), std::move(detect_enabled),
                                              std::move(settings), std::move(parts));
  meeting::start_detector(app.shell);

  (void)updates::start(app, services.update_base);

  app.shell.states().manage<island::Island>(island::load_placement(app.shell));

  // A shell without a notification area (a headless program) has no window system.
  if (window_system(app.shell) != nullptr) {
    if (auto icon = tray::create_icon(app.shell); !icon) return std::unexpected(icon.error());
  }
  return {};
}

}  // namespace quon_desktop_lib
