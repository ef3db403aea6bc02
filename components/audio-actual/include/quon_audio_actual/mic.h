// The microphone source: which input device to record (chosen by exact name, with the default and then every
// other device as fallbacks), the rule that leaves out devices that are no real microphones, the capture
// thread that runs the device's input stream, and the source stream that yields mono chunks at the capture
// rate. Also the input-device listing behind `list_input_devices`, which names devices the same way.
//
// All device work goes through the audio device layer (quon_platform::audio::Host). Every call here blocks
// while it talks to the layer; none may run on the async run time. Nothing here changes the system's
// default input device.
//
// Threads: one capture thread per started stream; it builds and starts the device stream, reports once,
// then waits for its stop signal. The device layer runs the data callback on its own thread; the callback
// only pushes into the sample ring (no allocation, no lock, no wait). At most one microphone start-up runs
// at a time among the starts that share a start-up flag; the program passes the one process flag
// (`process_startup_flag`), as the capture core passes its start-up gate.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quon_audio/audio.h"
#include "quon_audio_actual/async_ring.h"
#include "quon_audio_actual/kept_threads.h"
#include "quon_audio_actual/rt_ring.h"
#include "quon_base/channel.h"
#include "quon_base/clock.h"
#include "quon_base/json.h"
#include "quon_platform/audio.h"

namespace quon_audio_actual::mic {

using quon_audio::CaptureError;

inline constexpr std::string_view kUnknownMicrophone = "Unknown Microphone";
// How long a start waits for its capture thread's report.
inline constexpr std::chrono::seconds kStartTimeout{5};

// ---- naming and listing ---------------------------------------------------------------------------------

// True when a device is no real microphone: an id "null" (any letter case), or a name that, with its ASCII
// letters in lower case, contains ".monitor" or "monitor of ", or begins with "discard all samples".
bool is_excluded_device(const std::optional<std::string>& id, std::string_view name);

// The name a device is listed under: its name, or "Unknown Microphone" when the name cannot be read;
// nothing when the device is excluded (an unreadable id counts as none).
std::optional<std::string> listed_device_name(const quon_platform::audio::InputDevice& device);

// The answer of `list_input_devices`; as JSON {"devices": [...], "default": "..."}.
struct InputDevices {
  std::vector<std::string> devices;  // listed names in the layer's order; duplicates stay
  std::string default_name;          // the default input's name, or "Unknown Microphone"

  friend bool operator==(const InputDevices&, const InputDevices&) = default;
};

inline auto json_fields(std::type_identity<InputDevices>) {
  namespace json = quon_base::json;
  return json::record("InputDevices", json::field("devices", &InputDevices::devices),
                      json::field("default", &InputDevices::default_name));
}

// The listing job: never fails. An enumeration failure is logged ("mic_list_devices_failed") and lists no
// devices; the default is looked up all the same.
InputDevices list_input_devices(quon_platform::audio::Host& host);

// ---- choosing and starting a device ---------------------------------------------------------------------

// A chosen input device and its default input configuration; `start_stream` consumes it.
struct MicCapture {
  std::shared_ptr<quon_platform::audio::Host> host;
  quon_platform::audio::InputDevice device;
  quon_platform::audio::InputConfig config;
};

// The stop signal of a capture thread. `drain`: a recording's stop; the server still holds up to a fragment
// of what was captured before the stop's moment, so the thread waits for it and cuts the ring at that
// moment (rt_ring::end_at_stop) before it ends the ring's producer side.
struct Stop {
  bool drain = false;
};

// A started device stream feeding a sample ring: the consumer side of the ring and the means to stop the
// capture thread. Dropping it sends the stop signal and never waits for the thread.
struct OpenedMic {
  OpenedMic() = default;
  OpenedMic(OpenedMic&&) = default;
  // Sends the stop signal and hands the capture thread to the late keeper (kept_threads::late_threads).
  ~OpenedMic();

  quon_base::channel::Sender<Stop> control;
  kept_threads::Watched thread;  // the capture thread; it ends by itself once stopped
  rt_ring::RingConsumer consumer;
  std::shared_ptr<rt_ring::Shared> shared;
  std::uint32_t sample_rate = 0;  // the device stream's rate
};

// Set while a microphone start-up is in progress. Shared, because a capture thread that outlives its
// start's 5 s wait clears it later.
using StartupFlag = std::shared_ptr<std::atomic<bool>>;

// The program's flag, shared by every microphone start of the process.
const StartupFlag& process_startup_flag();

// True while a microphone start-up is in progress under `flag`.
bool startup_pending(const StartupFlag& flag = process_startup_flag());

// Chooses the input device: the requested name (exact bytes), then the default input, then every device in
// the layer's order, skipping names on `avoid`. Fails with NoInputDevice when the machine has no input
// device and no default, else MicOpenFailed when no candidate gives a usable device.
std::expected<std::unique_ptr<MicCapture>, CaptureError> init_input(
    std::shared_ptr<quon_platform::audio::Host> host, const std::optional<std::string>& requested,
    const std::vector<std::string>& avoid);

// Starts the device's input stream on a capture thread of its own and waits up to 5 s on `clock` for its
// report; the start-up is claimed on `flag` until the thread has its stream. Fails with
// MicStreamInitializationFailed and the reason.
std::expected<std::unique_ptr<OpenedMic>, CaptureError> start_stream(
    std::unique_ptr<MicCapture> capture, const StartupFlag& flag = process_startup_flag(),
    const quon_base::clock::Clock& clock = *quon_base::clock::steady());

// The source stream at `target_rate` in chunks of `chunk_frames`; it owns the opened stream, so dropping it
// stops the capture thread. Fails only when the converter for the device's rate cannot be built.
std::expected<std::unique_ptr<async_ring::SourceStream>, async_ring::ResampleError> build_source_stream(
    std::unique_ptr<OpenedMic> opened, std::uint32_t target_rate, std::size_t chunk_frames);

// What `open` answers: the opened device's name ("Unknown Microphone" when unreadable) and its stream.
struct OpenedSource {
  std::string device;
  std::unique_ptr<async_ring::SourceStream> stream;
};

// The microphone's opener for the source supervisor: chooses a device (retrying without the avoid list when
// that leaves none), starts it, and moves on to the next candidate when a start fails.
std::expected<OpenedSource, CaptureError> open(
    const std::shared_ptr<quon_platform::audio::Host>& host, const std::optional<std::string>& requested,
    const std::vector<std::string>& avoid, std::size_t chunk_frames, std::uint32_t sample_rate,
    const StartupFlag& flag = process_startup_flag(),
    const quon_base::clock::Clock& clock = *quon_base::clock::steady());

}  // namespace quon_audio_actual::mic
