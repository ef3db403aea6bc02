// Keep-awake: while a recording is live, one dedicated thread, "quon-awake", holds off idle sleep; it lets
// go when told or when its channel's sending end is gone. The recording's start and stop tell it through
// `set_live`; it knows nothing of the recording itself.
#pragma once

#include <quon_audio_actual/kept_threads.h>
#include <quon_base/channel.h>
#include <quon_platform/keep_awake.h>

#include <memory>
#include <optional>

namespace quon_desktop_lib::awake {

struct Wake {};

// Idle (no thread), holding (the sending end to the running thread) or failed (a thread was wanted but
// could not be started; not retried until the status has been none once).
struct Holder {
  std::optional<quon_base::channel::Sender<Wake>> sender;
  quon_audio_actual::kept_threads::Watched thread;  // handed to the late keeper by `release`
  bool failed = false;
};

// Live: starts the keep-awake thread over `inhibitor` unless one runs or failed; not live: releases the
// holder. The caller holds the holder's lock.
void set_live(Holder& holder, bool live, const std::shared_ptr<quon_platform::SleepInhibitor>& inhibitor);

// Wakes the thread, if any, and hands it to the late keeper without waiting: it may be inside a bus call of
// several seconds, and the caller holds the recording's locks. The holder is idle afterwards.
void release(Holder& holder);

// The body of "quon-awake": takes an idle-sleep hold (a failure is logged as WARN "keep_awake_unavailable"
// and the thread still waits), waits for a message or the end of the channel, then drops the hold.
void hold(quon_base::channel::Receiver<Wake> wake, std::shared_ptr<quon_platform::SleepInhibitor> inhibitor);

}  // namespace quon_desktop_lib::awake
