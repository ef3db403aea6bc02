/*
 * Turns a watched termination signal into one call of the quit function on GLib's main loop. The
 * constructor adds one source per signal. The first signal to arrive removes the sources, puts the
 * default actions back and only then calls quit_, so a second signal during a slow exit ends the
 * process. The destructor does the same clean-up and may repeat it.
 */
#include "quon_desktop_linux/exit_signals.h"

#include <glib-unix.h>
#include <glib.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "quon_base/log.h"

namespace quon_desktop_lib {
namespace {

constexpr std::string_view kTarget = "quon_desktop_lib::exit_signals";

std::string signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return std::to_string(signal);
  }
}

void restore_default_action(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) != 0) {
    quon_base::log::warn(kTarget, "default_action_not_restored",
                         {{"signal", signal_name(signal)}, {"error", std::strerror(errno)}});
  }
}

}  // namespace

ExitSignals::ExitSignals(std::function<void(int signal)> quit) : quit_(std::move(quit)) {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    // GLib keeps the address of this element, so the object must stay where it is while the
    // sources live.
    watches_[i] = Watch{this, kSignals[i], 0};
    // GLib's handler only writes to a wake-up pipe; the callback runs later on the main loop.
    watches_[i].source =
        g_unix_signal_add_full(G_PRIORITY_HIGH, kSignals[i], &ExitSignals::on_signal, &watches_[i], nullptr);
  }
}

ExitSignals::~ExitSignals() {
  stop_watching();
}

void ExitSignals::stop_watching() {
  for (Watch& watch : watches_) {
    if (watch.source != 0) g_source_remove(watch.source);
    // Zero marks a source as gone, so a second call, from the destructor after a signal, removes
    // nothing twice.
    watch.source = 0;
  }
  for (int signal : kSignals) restore_default_action(signal);
}

int ExitSignals::on_signal(void* data) {
  auto* watch = static_cast<Watch*>(data);
  ExitSignals& self = *watch->owner;
  const int signal = watch->signal;
  // This callback's own source goes with G_SOURCE_REMOVE, the others here.
  watch->source = 0;
  self.stop_watching();
  quon_base::log::info(kTarget, "exit_signal", {{"signal", signal_name(signal)}});
  if (self.quit_) self.quit_(signal);
  return G_SOURCE_REMOVE;
}

}  // namespace quon_desktop_lib
