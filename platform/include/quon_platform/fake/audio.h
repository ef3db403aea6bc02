// An in-memory audio device layer for tests: devices, default devices, sessions and failures are set by
// the test; streams deliver what the test hands them.
//
//   FakeHost host;
//   host.add_input({.device = fake_input("mic-1", "Desk Mic"), .config = InputConfig{F32, 2, 48000}});
//   host.set_default_input(fake_input("mic-1", "Desk Mic"));
//   ... code under test builds and plays a stream on "mic-1" ...
//   host.deliver_input("mic-1", std::span<const float>(samples));  // runs its data callback here
//
// Callbacks run on the thread of the test call that delivers (standing in for the layer's thread). All
// members may be called from any thread. Streams and playbacks may outlive the host. A stream's
// callbacks are serialised with its destruction, as the real layer's are: never destroy a stream from
// inside its own callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quon_platform/audio.h"

namespace quon_platform::audio {

// An input device record whose reads succeed: handle and id `id`, name `name`.
InputDevice fake_input(const std::string& id, const std::string& name);
// An output device record whose reads succeed: handle and id `id`, display name `name`.
OutputDevice fake_output(const std::string& id, const std::string& name);

class FakeHost : public Host {
 public:
  struct Input {
    InputDevice device{};
    std::expected<InputConfig, Error> config = InputConfig{SampleFormat::F32, 1, 48000};
    bool listed = true;                  // false: exists (can be the default) but is not enumerated
    std::optional<Error> build_error{};  // building a stream fails with it
    std::optional<Error> play_error{};   // playing a built stream fails with it
  };
  struct Output {
    OutputDevice device{};
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    std::vector<std::uint32_t> session_process_ids{};  // active sessions on the device
    std::optional<Error> loopback_error{};             // building a loopback stream fails with it
    std::optional<Error> playback_error{};             // opening silent playback fails with it
  };

  FakeHost();
  ~FakeHost() override;

  // ---- scripting ----
  void add_input(Input input);
  void remove_input(const std::string& handle);  // also from the default
  void set_input_enumeration_error(std::optional<Error> error);
  void set_default_input(std::optional<InputDevice> device);
  void add_output(Output output);
  void remove_output(const std::string& handle);
  void set_output_enumeration_error(std::optional<Error> error);
  void set_default_output(std::optional<OutputDevice> device);
  void set_sessions(const std::string& output_handle, std::vector<std::uint32_t> process_ids);
  void set_own_process_id(std::uint32_t process_id);  // default 4242
  // Runs inside build_input_stream on the caller's thread before it answers; a test can block in it.
  void set_build_hook(std::function<void(const InputDevice&)> hook);
  // Runs when an input stream is closed, on the closing thread, before the stream lets go of its device; a
  // test can block in it (a slow device) or throw from it (a failing teardown).
  void set_close_hook(std::function<void(const std::string& handle)> hook);
  // Runs inside open_silent_playback on the caller's thread before it answers; a test can block in it.
  void set_playback_open_hook(std::function<void(const std::string& handle)> hook);
  // add_input and add_output tell every device watch (InputAdded, OutputAdded); this tells them
  // ServerBack. Watch callbacks run on the calling thread.
  void server_back();

  // ---- driving streams ----
  // Hands a block to the data callback of every playing input stream of the device; false when none. The
  // block's newest frame was captured at `captured` (its arrival, now, when not given).
  bool deliver_input(const std::string& handle, const InputBlock& block,
                     std::optional<CapturedAt> captured = std::nullopt);
  // Calls the error callback of every input stream of the device (built or playing).
  void fail_input(const std::string& handle, const Error& error);
  bool deliver_loopback(const std::string& output_handle, std::span<const float> first_channel,
                        std::optional<CapturedAt> captured = std::nullopt);
  void fail_loopback(const std::string& output_handle, const Error& error);
  void fail_silent_playback(const std::string& output_handle, const Error& error);

  // ---- looking ----
  std::size_t input_streams(const std::string& handle) const;  // existing, played or not
  std::size_t playing_input_streams(const std::string& handle) const;
  std::size_t loopback_streams(const std::string& output_handle) const;
  std::size_t silent_playbacks(const std::string& output_handle) const;
  std::size_t input_builds() const;    // build_input_stream calls so far
  std::size_t device_watches() const;  // watches alive

  // ---- Host ----
  std::expected<std::vector<InputDevice>, Error> input_devices() override;
  std::optional<InputDevice> default_input_device() override;
  std::expected<InputConfig, Error> default_input_config(const InputDevice& device) override;
  std::expected<std::unique_ptr<InputStream>, Error> build_input_stream(
      const InputDevice& device, std::uint16_t channels, std::uint32_t sample_rate, SampleFormat format,
      InputDataCallback on_data, StreamErrorCallback on_error) override;
  std::expected<std::vector<OutputDevice>, Error> output_devices() override;
  std::optional<OutputDevice> default_output_device() override;
  bool has_other_process_session(const OutputDevice& device) override;
  std::expected<std::unique_ptr<LoopbackStream>, Error> build_loopback_stream(
      const OutputDevice& device, std::uint32_t sample_rate, LoopbackDataCallback on_data,
      StreamErrorCallback on_error) override;
  std::expected<std::unique_ptr<SilentPlayback>, Error> open_silent_playback(
      const OutputDevice* device, StreamErrorCallback on_error) override;
  std::expected<std::vector<std::uint32_t>, Error> microphone_process_ids() override;
  std::expected<std::unique_ptr<DeviceWatch>, Error> watch_devices(DeviceChangeCallback on_change) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quon_platform::audio
