// The arms that drive the two small windows: their pages report their size, their fade-out's end, and a
// click on the island.
#include "commands_arms.h"
#include "quon_desktop_lib/app.h"
#include "quon_desktop_lib/island.h"
#include "quon_desktop_lib/prompt_window.h"
#include "quon_desktop_lib/window_system.h"

namespace quon_desktop_lib::commands {

SyncOutcome prompt_fit(quon_platform::Shell& shell, const Args& args) {
  auto height = args.get<double>("height");
  if (!height) return std::unexpected(std::move(height.error()));
  // Copying the height into the posted job keeps it valid after `args` is gone. The page gets null
  // without waiting for the fit, and the window system is looked up when the job runs; if there is
  // none by then, the job does nothing.
  shell.post_to_main([&shell, height = *height] {
    if (WindowSystem* system = window_system(shell)) prompt::fit(*system, height);
  });
  return Json(nullptr);
}

SyncOutcome island_fit(quon_platform::Shell& shell, const Args& args) {
  auto width = args.get<double>("width");
  if (!width) return std::unexpected(std::move(width.error()));
  auto height = args.get<double>("height");
  if (!height) return std::unexpected(std::move(height.error()));
  // Both numbers are read before anything is posted, so a missing or mistyped height never leads
  // to a fit with the width alone.
  shell.post_to_main([&shell, width = *width, height = *height] { island::fit(shell, width, height); });
  return Json(nullptr);
}

SyncOutcome island_faded(quon_platform::Shell& shell, const Args&) {
  island::hide_if_pending(shell);
  return Json(nullptr);
}

SyncOutcome island_open(quon_platform::Shell& shell, const Args&) {
  if (WindowSystem* system = window_system(shell)) {
    open_main_window(system->app);
    // The result of the emit goes to `log_unsent`, so a failed send does not change the null
    // answer.
    log_unsent("quon_desktop_lib::commands", "ui:open-recording",
               emit_to_main(system->app, "ui:open-recording"));
  }
  return Json(nullptr);
}

}  // namespace quon_desktop_lib::commands
