// The update commands: the ready update for the pages, and its installation.
#include "commands_arms.h"
#include "quon_desktop_lib/updates.h"

namespace quon_desktop_lib::commands {

SyncOutcome update_status(quon_platform::Shell& shell, const Args&) {
  const auto info = updates::ready_info(shell.state<updates::Updates>());
  if (!info) return Json(nullptr);
  return updates::to_json(*info);
}

void update_install(quon_platform::Shell& shell, const Args&,
                    const quon_platform::ipc::Responder& responder) {
  // A successful install restarts the program; the call is then never answered.
  if (auto installed = updates::install(shell); !installed) responder.fail(std::move(installed.error()));
}

}  // namespace quon_desktop_lib::commands
