// The recorder task: the asynchronous heart of a running recording. It reads the capture's messages,
// measures levels, makes the preview samples, hands the audio to the piece writer and reports all of it
// through the recording's event sink; when it ends it collects the piece writer's outcome and yields the
// recording's `Stopped` record. One task per recording, on the shared run time; it never blocks a thread
// and writes no log events.
//
// It leaves its loop for one of four reasons: the stop token (a stop), the end of the capture stream, a
// fatal capture error, or the piece writer's loss of its channel. In the last three cases it emits `ended`,
// which makes the recording's owner run the stop. While the pause switch is set every chunk is dropped.
#pragma once

#include "quon_recorder/piece_writer.h"
#include "quon_recorder/records.h"

#include <quon_audio/audio.h>
#include <quon_base/channel.h>
#include <quon_base/runtime.h>
#include <quon_base/sync.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quon_recorder {

// What the start decided for the run.
struct RecorderConfig {
  std::filesystem::path dir;
  std::optional<std::string> device;  // an empty name is none
  std::optional<SealParams> seal;
  std::uint32_t sample_rate = 48'000;
  std::uint32_t piece_seconds = 30;
  Source source = Source::Mic;
  bool preview = false;  // "recorder:audio" preview samples
};

// The pause switch, shared by the recording's `Recorder` and its task.
using PauseSwitch = std::shared_ptr<std::atomic<bool>>;

// Keeps the silent playback running while held: the sending end of its command channel, type-erased
// because the recorder only ever drops it.
using PlaybackKeeper = std::shared_ptr<void>;

// A second sending end of the piece writer's channel, for `KeepSealedKey` only. The task empties it when
// it leaves its loop, together with its own sending end, so that the writer's channel closes then.
struct KeySlot {
  std::mutex mutex;
  std::optional<quon_base::channel::Sender<WriterMessage>> sender;

  // A copy of the sending end while the task runs its loop.
  std::optional<quon_base::channel::Sender<WriterMessage>> get();
  void clear();
};

// Everything the start hands to the task; all of it moves in.
struct RecorderInputs {
  RecorderConfig config;
  quon_audio::CaptureHandle capture;
  quon_base::channel::Sender<WriterMessage> writer;
  quon_base::channel::OneshotReceiver<WriterOutcome> outcome;
  quon_base::sync::CancellationToken stop;
  PauseSwitch paused;
  EventSink sink;
  PlaybackKeeper playback;        // null for a "mic" recording
  std::shared_ptr<KeySlot> keys;  // may be null
};

// The task body. Its result is the recording's `Stopped` record.
asio::awaitable<Stopped> run_recorder(RecorderInputs inputs);

// The handle of one running recorder, kept by the recording's owner.
struct Recorder {
  std::filesystem::path dir;
  quon_base::sync::CancellationToken stop_token;
  PauseSwitch paused;
  quon_base::runtime::TaskHandle task;
  std::uint32_t sample_rate = 48'000;
  Source source = Source::Mic;
  // Where the task's result arrives.
  quon_base::channel::OneshotReceiver<Stopped> result;
  // Shared with the task: the way to the piece writer for `KeepSealedKey`.
  std::shared_ptr<KeySlot> keys;

  // True once the task has completed (by itself or after a stop).
  bool finished() const { return task.is_finished(); }

  // Cancels the stop token and waits for the task's result: after it the last piece is closed and
  // `recording.json` carries `finishedAtMs` (or the writer vanished). A task that did not complete normally
  // gives a record without pieces whose error is "recording task failed: " and the failure.
  asio::awaitable<Stopped> stop();
};

// Spawns `run_recorder` on `executor` and answers the recorder's handle (the inputs' stop token, pause
// switch and key slot are shared with it).
Recorder spawn_recorder_task(quon_base::runtime::Executor executor, RecorderInputs inputs);

}  // namespace quon_recorder
