#include "quon_desktop_lib/awake.h"

#include "quon_desktop_lib/recording.h"

#include <quon_base/log.h>
#include <quon_base/thread.h>

namespace quon_desktop_lib::awake {

namespace {
constexpr std::string_view target = "quon_desktop_lib::awake";
}

void release(Holder& holder) {
  holder.failed = false;
  if (!holder.sender) return;
  (void)holder.sender->try_send(Wake{});
  holder.sender.reset();
}

void hold(quon_base::channel::Receiver<Wake> wake, std::shared_ptr<quon_platform::SleepInhibitor> inhibitor) {
  std::unique_ptr<quon_platform::SleepHold> held;
  if (inhibitor) {
    auto taken = inhibitor->inhibit_idle_sleep("Recording");
    if (taken) {
      held = std::move(*taken);
    } else {
      quon_base::log::warn(target, "keep_awake_unavailable", {{"error", taken.error()}});
    }
  }
  (void)wake.receive_blocking();
  held.reset();
}

void set_recording(recording::Recordings& recordings, std::optional<quon_recorder::Started> status) {
  {
    std::lock_guard guard(recordings.awake_mutex);
    Holder& holder = recordings.awake;
    if (!status) {
      release(holder);
    } else if (!holder.sender && !holder.failed) {
      auto [sender, receiver] = quon_base::channel::unbounded<Wake>();
      auto thread = quon_base::thread::spawn(
          "quon-awake",
          [receiver = std::make_shared<quon_base::channel::Receiver<Wake>>(std::move(receiver)),
           inhibitor = recordings.services.inhibitor]() mutable { hold(std::move(*receiver), inhibitor); });
      if (thread) {
        thread->detach();
        holder.sender = std::move(sender);
      } else {
        quon_base::log::warn(target, "awake_not_held", {{"error", thread.error()}});
        holder.failed = true;
      }
    }
  }
  std::lock_guard guard(recordings.status_mutex);
  recordings.status_record = std::move(status);
}

}  // namespace quon_desktop_lib::awake
