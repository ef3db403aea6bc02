/*
 * Keeps the system from going idle while live is on, by means of a thread that holds the inhibitor
 * and blocks until it is woken. set_live starts that thread once, and release wakes it and lets go
 * of it. A sender in the holder means that such a thread was started and not yet released.
 */
#include "quon_desktop_lib/awake.h"

#include <quon_base/log.h>

namespace quon_desktop_lib::awake {

namespace {
constexpr std::string_view kTarget = "quon_desktop_lib::awake";
}

void release(Holder& holder) {
  holder.failed = false;
  if (!holder.sender) return;
  // The thread ends on the message or on the closed channel alike: a refused send changes nothing.
  (void)holder.sender->try_send(Wake{});
  holder.sender.reset();
  // The thread is handed on rather than joined here, so release itself doesn't wait for it to
  // finish.
  if (holder.thread.thread.joinable())
    quon_audio_actual::kept_threads::late_threads().keep(std::move(holder.thread));
}

void hold(quon_base::channel::Receiver<Wake> wake, std::shared_ptr<quon_platform::SleepInhibitor> inhibitor) {
  std::unique_ptr<quon_platform::SleepHold> held;
  if (inhibitor) {
    auto taken = inhibitor->inhibit_idle_sleep("Recording");
    if (taken) {
      held = std::move(*taken);
    } else {
      quon_base::log::warn(kTarget, "keep_awake_unavailable", {{"error", taken.error()}});
    }
  }
  (void)wake.receive_blocking();
  held.reset();
}

void set_live(Holder& holder, bool live, const std::shared_ptr<quon_platform::SleepInhibitor>& inhibitor) {
  if (!live) {
    release(holder);
  } else if (!holder.sender && !holder.failed) {
    auto [sender, receiver] = quon_base::channel::unbounded<Wake>();
    auto thread = quon_audio_actual::kept_threads::spawn_watched(
        "quon-awake",
        [receiver = std::move(receiver), inhibitor]() mutable { hold(std::move(receiver), inhibitor); });
    if (thread) {
      holder.thread = std::move(*thread);
      holder.sender = std::move(sender);
    } else {
      quon_base::log::warn(kTarget, "awake_not_held", {{"error", thread.error()}});
      // Stops repeated calls with live set from trying and warning again; release clears it, so
      // the next session gets a new attempt.
      holder.failed = true;
    }
  }
}

}  // namespace quon_desktop_lib::awake
