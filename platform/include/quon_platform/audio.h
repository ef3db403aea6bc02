// The audio device layer: input devices and input streams for the microphone, output devices with their
// sessions and loopback streams for the system audio, silent playback, the processes that hold the
// microphone, and notice of devices that appear.
//
// A `Host` is the whole layer; the program makes the PulseAudio one (quon_platform/pulse_audio.h), tests
// the in-memory one (quon_platform/fake/audio.h). Every `Host` call blocks while it talks to the sound
// server; none may run on a real-time thread. A host may be used from several threads at once.
//
// Streams:
// - Building a stream connects it but delivers nothing; `play` starts the delivery.
// - Data and error callbacks run on the layer's own thread for that stream (one thread per stream). They
//   must not block; the data callback must not allocate or lock either. Two streams' callbacks may run at
//   the same time.
// - Destroying a stream stops it and waits until no callback of it runs any more; after the destructor has
//   returned no callback is called again. Never destroy a stream from inside its own callback.
// - A stream stays on the device it was opened on: it is never moved to another device. When its device
//   goes away the error callback is called (once) and the stream delivers nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quon_platform::audio {

// The kinds of failure of the device layer. `error_type` gives each its stable snake_case code.
enum class ErrorKind : std::uint8_t {
  DeviceNotAvailable,
  StreamConfigNotSupported,
  StreamTypeNotSupported,
  InvalidArgument,
  StreamIdOverflow,
  BackendSpecific,
};

struct Error {
  ErrorKind kind = ErrorKind::BackendSpecific;
  // The backend's own words; shown only for BackendSpecific.
  std::string description;
};

inline std::string_view error_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::DeviceNotAvailable:
      return "device_not_available";
    case ErrorKind::StreamConfigNotSupported:
      return "stream_config_not_supported";
    case ErrorKind::StreamTypeNotSupported:
      return "stream_type_not_supported";
    case ErrorKind::InvalidArgument:
      return "invalid_argument";
    case ErrorKind::StreamIdOverflow:
      return "stream_id_overflow";
    case ErrorKind::BackendSpecific:
      return "backend_specific";
  }
  return "backend_specific";
}

// The text of a failure to enumerate, to read a default configuration, to build a stream, or of a running
// stream's error.
inline std::string error_text(const Error& error) {
  switch (error.kind) {
    case ErrorKind::DeviceNotAvailable:
      return "The requested device is no longer available. For example, it has been unplugged.";
    case ErrorKind::StreamConfigNotSupported:
      return "The requested stream configuration is not supported by the device.";
    case ErrorKind::StreamTypeNotSupported:
      return "The requested stream type is not supported by the device.";
    case ErrorKind::InvalidArgument:
      return "The requested device does not support this capability (invalid argument)";
    case ErrorKind::StreamIdOverflow:
      return "Adding a new stream ID would cause an overflow";
    case ErrorKind::BackendSpecific:
      break;
  }
  return "A backend-specific error has occurred: " + error.description;
}

// The text of a failure to start (play) a built stream.
inline std::string play_error_text(const Error& error) {
  if (error.kind == ErrorKind::DeviceNotAvailable) {
    return "the device associated with the stream is no longer available";
  }
  return "A backend-specific error has occurred: " + error.description;
}

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// The format's name as the layer spells it: "I16", "F32", "U8", ...
inline std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U24:
      return "U24";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "unknown";
}

// ---- Input devices (the microphone) ----------------------------------------------------------------------

// An input device as enumerated. Reads that can fail are kept as results, so the caller sees each failure
// where the device layer could not tell. The record holds no resource: dropping it releases the device.
struct InputDevice {
  std::string handle;                                   // the layer's key for the device; opaque
  std::expected<std::optional<std::string>, Error> id;  // stable id; PulseAudio: the source name
  std::expected<std::string, Error> name;               // display name; PulseAudio: the description
};

// What an input device delivers when nothing is asked of it. The PulseAudio layer converts every source
// to 32-bit float for its clients, so there the format is always F32 and channels and rate are the
// source's own.
struct InputConfig {
  SampleFormat format = SampleFormat::F32;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// One block of interleaved samples, in the format the stream was built with (I8, I16, I32 or F32).
using InputBlock = std::variant<std::span<const std::int8_t>, std::span<const std::int16_t>,
                                std::span<const std::int32_t>, std::span<const float>>;
// When the newest frame of a block was captured, on the steady clock: the layer's reading of the server's
// own timing, which may hand a block over well after it was captured; its arrival where the layer cannot
// tell.
using CapturedAt = std::chrono::steady_clock::time_point;
using InputDataCallback = std::function<void(const InputBlock&, CapturedAt)>;
using StreamErrorCallback = std::function<void(const Error&)>;

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts the delivery. Failure texts: `play_error_text`.
  virtual std::expected<void, Error> play() = 0;
  // Before a stop that waits for the last of the audio: asks for what the device has captured so far to
  // come without waiting for a whole (long) fragment. Never blocks on the device.
  virtual void hurry() {}
  // Stops the delivery and lets go of the device; the destructor does it when this was not called. It may
  // block in the layer, and a failing teardown may throw: its owner runs it where a wait and a failure
  // hold up nobody.
  virtual void close() {}
};

// ---- Output devices (loopback and silent playback) -------------------------------------------------------

struct OutputDescription {
  std::string name;                             // display name; PulseAudio: the sink's description
  std::optional<std::string> interface_name{};  // the adapter the device belongs to, when known
};

struct OutputDevice {
  std::string handle;                    // the layer's key for the device; opaque
  std::expected<std::string, Error> id;  // stable id; PulseAudio: the sink name
  std::expected<OutputDescription, Error> description;
};

// What a loopback stream delivers: mono samples, the first channel of every frame of the device's mix,
// as the device gave them (not scaled, not clamped). Where the server lost data (a hole) the stream
// delivers as many zeros, so time stays whole.
using LoopbackDataCallback = std::function<void(std::span<const float> first_channel, CapturedAt)>;

class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
  virtual std::expected<void, Error> play() = 0;
  // As InputStream::hurry: before a finishing stop, the mix captured so far comes without waiting for a
  // whole (long) fragment. Never blocks on the device.
  virtual void hurry() {}
  virtual std::uint32_t sample_rate() const = 0;  // the rate of the delivered samples, Hz
  virtual std::uint16_t channels() const = 0;     // the device's channel count (the first one is kept)
};

// Renders zeros on an output device from opening until it is destroyed.
class SilentPlayback {
 public:
  virtual ~SilentPlayback() = default;
};

// ---- Device changes ----------------------------------------------------------------------------------

enum class DeviceChange : std::uint8_t {
  InputAdded,   // a device one can record from appeared (PulseAudio: any source, a monitor too)
  OutputAdded,  // an output device appeared
  ServerBack,   // the sound server answers again after it was lost (its devices may follow)
};

// "input_added", "output_added" or "server_back".
inline std::string_view device_change_name(DeviceChange change) {
  switch (change) {
    case DeviceChange::InputAdded:
      return "input_added";
    case DeviceChange::OutputAdded:
      return "output_added";
    case DeviceChange::ServerBack:
      return "server_back";
  }
  return "unknown";
}

// Called on the layer's watch thread; must not block, and must not destroy its own watch.
using DeviceChangeCallback = std::function<void(DeviceChange)>;

// Delivers device changes from its making until it is destroyed; after the destructor has returned its
// callback is not called again.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};

// ---- The layer ----------------------------------------------------------------------------------------

class Host {
 public:
  virtual ~Host() = default;

  // Input devices in the layer's order: available sources that are not the monitor of an output.
  virtual std::expected<std::vector<InputDevice>, Error> input_devices() = 0;
  // The default input device, or none (also when the server cannot be asked).
  virtual std::optional<InputDevice> default_input_device() = 0;
  // Fails with DeviceNotAvailable when the device is gone, StreamTypeNotSupported when it is no input.
  virtual std::expected<InputConfig, Error> default_input_config(const InputDevice& device) = 0;
  // Builds an input stream in the given format (I8, I16, I32 or F32; others: StreamConfigNotSupported)
  // with about 20 ms per data callback. Failure texts: `error_text`.
  virtual std::expected<std::unique_ptr<InputStream>, Error> build_input_stream(
      const InputDevice& device, std::uint16_t channels, std::uint32_t sample_rate, SampleFormat format,
      InputDataCallback on_data, StreamErrorCallback on_error) = 0;

  // Output devices in the layer's order.
  virtual std::expected<std::vector<OutputDevice>, Error> output_devices() = 0;
  // The default output device, or none (also when the server cannot be asked).
  virtual std::optional<OutputDevice> default_output_device() = 0;
  // True when the device has an active session of another process: a stream playing on it (not paused)
  // whose process id is known and is neither 0 nor this process's. Any failure to ask counts as false.
  virtual bool has_other_process_session(const OutputDevice& device) = 0;
  // Builds a loopback stream of what the device plays (its monitor), in the device's own channel count
  // and in `sample_rate` (0: the device's own rate; another rate is converted by the server), about 20 ms
  // per data callback. `on_error` may be empty.
  virtual std::expected<std::unique_ptr<LoopbackStream>, Error> build_loopback_stream(
      const OutputDevice& device, std::uint32_t sample_rate, LoopbackDataCallback on_data,
      StreamErrorCallback on_error) = 0;
  // Opens a playing stream of zeros on the device in its default configuration, or on the default output
  // device when `device` is null. `on_error` is called on the layer's thread for errors while it runs.
  virtual std::expected<std::unique_ptr<SilentPlayback>, Error> open_silent_playback(
      const OutputDevice* device, StreamErrorCallback on_error) = 0;

  // Ids of the processes that record from an input device right now (not paused), in no particular
  // order, each once. This process is included when it records.
  virtual std::expected<std::vector<std::uint32_t>, Error> microphone_process_ids() = 0;

  // Watches for devices that appear and for the sound server coming back after it was lost. Returns at
  // once, also while the server cannot be reached (then the return counts as ServerBack); the watch
  // reconnects by itself for as long as it lives. Fails only when no watch can be set up at all.
  virtual std::expected<std::unique_ptr<DeviceWatch>, Error> watch_devices(
      DeviceChangeCallback on_change) = 0;
};

}  // namespace quon_platform::audio
