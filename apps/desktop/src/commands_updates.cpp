// The update commands: the ready update for the pages, and its installation.
#include "commands_arms.h"
#include "quon_desktop_lib/updates.h"

namespace quon_desktop_lib::commands {

SyncOutcome update_status(quon_platform::Shell& shell, const Args&) {
  auto& service = shell.state<updates::Updates>();
  // "No update" would claim a check that this build never makes.
  if (service.off.load(std::memory_order_relaxed)) return std::unexpected(std::string("updates_off"));
  const auto info = updates::ready_info(service);
  if (!info) return Json(nullptr);
  return updates::to_json(*info);
}

void update_install(quon_platform::Shell& shell, const Args&,
                    const quon_platform::ipc::Responder& responder) {
  // A successful install restarts the program; the call is then never answered.
  if (auto installed = updates::install(shell); !installed) responder.fail(std::move(installed.error()));
}

}  // namespace quon_desktop_lib::commands
