// The arms that drive the two small windows: their pages report their size, their fade-out's end, and a
// click on the island.
#include "commands_arms.h"
#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/prompt_window.h"
#include "quon_desktop_lib/window_system.h"

namespace quon_desktop_lib::commands {

SyncOutcome prompt_fit(quon_platform::Shell& app, const Args& args) {
  auto height = args.get<double>("height");
  if (!height) return std::unexpected(std::move(height.error()));
  app.post_to_main([&app, height = *height] {
    if (WindowSystem* system = window_system(app)) prompt::fit(*system, height);
  });
  return Json(nullptr);
}

SyncOutcome island_fit(quon_platform::Shell& app, const Args& args) {
  auto width = args.get<double>("width");
  if (!width) return std::unexpected(std::move(width.error()));
  auto height = args.get<double>("height");
  if (!height) return std::unexpected(std::move(height.error()));
  app.post_to_main([&app, width = *width, height = *height] { island::fit(app, width, height); });
  return Json(nullptr);
}

SyncOutcome island_faded(quon_platform::Shell& app, const Args&) {
  island::hide_if_pending(app);
  return Json(nullptr);
}

SyncOutcome island_open(quon_platform::Shell& app, const Args&) {
  if (WindowSystem* system = window_system(app)) {
    open_main_window(system->app);
    (void)emit_to_main(system->app, "ui:open-recording");
  }
  return Json(nullptr);
}

}  // namespace quon_desktop_lib::commands
