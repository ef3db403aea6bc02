// Silent playback: while a recording that captures the system audio runs, an output stream stays open on
// the default output device (failing that, the first other output device that opens) and renders silence,
// so the output device keeps running while nothing else plays.
//
// One playback thread per such recording, unnamed, started by `start`. It ends when a stop message arrives
// or when every sender of its stop channel is gone; dropping the `Player` closes the channel and never
// waits for the thread, whose device may take seconds to open or close: the late keeper
// (kept_threads::late_threads) joins it once it has ended. It holds no lock of the program and touches no
// shared state; failures are logged (or not at all) and never reach the recording.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "quon_audio_actual/kept_threads.h"
#include "quon_base/channel.h"
#include "quon_platform/audio.h"

namespace quon_audio_utils::playback {

// The stop channel's message (it has no content).
struct Stop {};
using StopSender = quon_base::channel::Sender<Stop>;
using StopReceiver = quon_base::channel::Receiver<Stop>;

// True when `text`, without surrounding (Unicode) white space and cut before its first ':' or ',', is
// exactly "null" or "dummy" (letter case matters).
bool is_null_or_dummy(std::string_view text);

// The error callback of every output stream opened here: logs WARN "audio output stream error".
void on_stream_error(const quon_platform::audio::Error& error);

// Opens silent playback on the default output device, else on the first other output device that is no
// null or dummy device and opens. The error is the first one met (nothing is logged for it).
std::expected<std::unique_ptr<quon_platform::audio::SilentPlayback>, quon_platform::audio::Error> open_output(
    quon_platform::audio::Host& host);

// The thread body: opens the output, then waits for a stop message or the end of the channel, then closes
// the output.
void run(quon_platform::audio::Host& host, StopReceiver stop);

// The thread's entry.
void thread_main(std::shared_ptr<quon_platform::audio::Host> host, StopReceiver stop);

// A running playback: the sending end of its stop channel and its thread. Dropping it closes the channel
// and hands the thread to the late keeper; the thread closes its output (once it has finished opening it)
// and ends by itself.
struct Player {
  Player(StopSender stop_sender, quon_audio_actual::kept_threads::Watched playback_thread);
  Player(Player&& other) noexcept = default;
  Player& operator=(Player&&) = delete;
  ~Player();

  StopSender stop;
  quon_audio_actual::kept_threads::Watched thread;
};

// What a recording start does: makes the stop channel and starts the playback thread with its receiving
// end (hold the answer for the recording; dropping it stops the playback). The error is the system's text
// when no thread could be created.
std::expected<Player, std::string> start(std::shared_ptr<quon_platform::audio::Host> host);

}  // namespace quon_audio_utils::playback
