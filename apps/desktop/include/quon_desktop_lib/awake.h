// Keep-awake: while a recording is live, one dedicated thread, "quon-awake", holds off idle sleep; it lets
// go when told or when its channel's sending end is gone. The recording start and stop publish the live
// status through `set_recording`, which starts and ends that thread and stores the status.
#pragma once

#include <quon_base/channel.h>
#include <quon_platform/keep_awake.h>
#include <quon_recorder/records.h>

#include <memory>
#include <optional>

namespace quon_desktop_lib::recording {
struct Recordings;
}

namespace quon_desktop_lib::awake {

struct Wake {};

// Idle (no thread), holding (the sending end to the running thread) or failed (a thread was wanted but
// could not be started; not retried until the status has been none once).
struct Holder {
  std::optional<quon_base::channel::Sender<Wake>> sender;
  bool failed = false;
};

// Status present: starts the keep-awake thread unless one runs or failed; none: releases the holder.
// Then stores the status in `Recordings`. Takes the holder's lock, then the status lock, one at a time.
void set_recording(recording::Recordings& recordings, std::optional<quon_recorder::Started> status);

// Wakes and forgets the thread, if any; the holder is idle afterwards.
void release(Holder& holder);

// The body of "quon-awake": takes an idle-sleep hold (a failure is logged as WARN "keep_awake_unavailable"
// and the thread still waits), waits for a message or the end of the channel, then drops the hold.
void hold(quon_base::channel::Receiver<Wake> wake, std::shared_ptr<quon_platform::SleepInhibitor> inhibitor);

}  // namespace quon_desktop_lib::awake
