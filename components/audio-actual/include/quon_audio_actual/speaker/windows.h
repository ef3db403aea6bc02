// The loopback source: the system audio, taken from what an output device plays (its loopback, on
// PulseAudio the sink's monitor), as mono 32-bit floats (the first channel of every frame, not a mix) at
// 44,100 Hz, which the server converts to.
//
// One unnamed loopback thread per opened source. It picks the output device to capture (the default one,
// unless it has no active session of another process while another device has one; our own silent
// playback never counts), keeps the loopback stream open and every 2 s picks again; it moves to a newly
// picked device once two checks in a row agree on it. The device layer runs the stream's data callback on
// its own thread; the callback only pushes into the sample ring (no allocation, no lock, no wait).
//
// The namespace keeps the name `windows` because the log target, which users and tests read, carries it.
// Failures keep the texts this source has always reported (they name the Windows calls they stood for);
// the device layer's own words go into the log field `reason`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quon_audio/audio.h"
#include "quon_audio_actual/async_ring.h"
#include "quon_base/clock.h"
#include "quon_platform/audio.h"

namespace quon_audio_actual::speaker::windows {

using quon_audio::CaptureError;

inline constexpr std::uint32_t kLoopbackRate = 44'100;
inline constexpr std::chrono::seconds kStartTimeout{5};
inline constexpr std::chrono::seconds kEndpointCheckPeriod{2};
// The longest the thread sleeps before it looks at its stop flag and the clock again.
inline constexpr std::chrono::milliseconds kWaitSlice{250};

// A failure: the text this source reports, and the device layer's words when it gave any.
struct Failure {
  std::string text;
  std::string reason;
};

// The output device to capture: the default one unless it has no active session of another process while
// another output device has one (the first such in the layer's order).
std::expected<quon_platform::audio::OutputDevice, Failure> choose_endpoint(quon_platform::audio::Host& host);

// Two agreeing checks in a row before a switch. `check` takes the id the latest check chose (none when
// choosing or reading its id failed) and answers true when the source should move to it now; the caller
// then sets `current` once the move has succeeded.
struct EndpointFollower {
  std::string current;
  std::optional<std::string> candidate;

  bool check(const std::optional<std::string>& chosen);
};

// What the loopback thread takes from outside; tests pass a manual clock and watch the checks.
struct Options {
  std::shared_ptr<quon_base::clock::Clock> clock = quon_base::clock::steady();
  // Called on the loopback thread after every endpoint check.
  std::function<void()> after_check;
};

// Opens the source: starts the loopback thread and waits up to 5 s for its first stream. The source
// stream runs at `capture_rate` in chunks of `chunk_frames`; dropping it stops and joins the thread. Asked
// to finish, the thread waits for the server's next block, cuts the ring at the stop's moment and ends.
// Fails with SpeakerStreamInitializationFailed (the text) or SpeakerStreamSetupFailed.
std::expected<std::unique_ptr<async_ring::SourceStream>, CaptureError> start(
    std::shared_ptr<quon_platform::audio::Host> host, std::uint32_t capture_rate, std::size_t chunk_frames,
    Options options = {});

// The system audio's opener for the source supervisor: ignores the device and the avoid list (and reports
// no device name) and starts the source.
std::expected<std::unique_ptr<async_ring::SourceStream>, CaptureError> open(
    const std::shared_ptr<quon_platform::audio::Host>& host, const std::optional<std::string>& device,
    const std::vector<std::string>& avoid, std::size_t chunk_frames, std::uint32_t sample_rate);

}  // namespace quon_audio_actual::speaker::windows
