/*
 * Simulates an audio host in memory: devices are registered by hand, streams are opened on them
 * through FakeHost, and samples or errors are then pushed into those streams by device handle.
 * Devices, hooks, open endpoints and watchers live in one shared State, which each stream or watch
 * keeps alive and leaves again on destruction. State::mutex guards those lists, and each endpoint
 * or watcher has its own callback_mutex. Because a callback runs under its callback_mutex and may
 * call back into the host, code here must not wait for a callback_mutex while holding
 * State::mutex.
 */
#include "quon_platform/fake/audio.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace quon_platform::audio {

InputDevice fake_input(const std::string& id, const std::string& name) {
  return InputDevice{.handle = id, .id = std::optional<std::string>(id), .name = name};
}

OutputDevice fake_output(const std::string& id, const std::string& name) {
  return OutputDevice{
      .handle = id, .id = id, .description = OutputDescription{.name = name, .interface_name = std::nullopt}};
}

namespace {

enum class Kind { Input, Loopback, Playback };

// One open stream as the host sees it. `callback_mutex` is held while one of its callbacks runs and when
// the stream closes, so that no callback runs after the stream's destructor has returned.
struct Endpoint {
  Kind kind;
  std::string handle;
  std::mutex callback_mutex;
  // Gates delivery of samples: play() sets it for input and loopback, while a Playback endpoint
  // has it set as soon as it is opened.
  bool playing = false;
  // Stays true once set. It is needed because matching() hands out shared pointers, so a delivery
  // may still hold an endpoint that has already left the list.
  bool closed = false;
  // Only the data callback that fits `kind` is filled in; a Playback endpoint gets neither and
  // carries on_error alone.
  InputDataCallback on_input;
  LoopbackDataCallback on_loopback;
  StreamErrorCallback on_error;
};

// One device watch as the host sees it; `callback_mutex` serialises its callback with its destruction.
struct Watcher {
  std::mutex callback_mutex;
  bool closed = false;
  DeviceChangeCallback on_change;
};

Error not_available() {
  return Error{ErrorKind::DeviceNotAvailable, {}};
}

}  // namespace

// Owned jointly by the host, its streams and its device watches, so a stream that outlives the
// FakeHost can still unregister itself.
struct FakeHost::State {
  mutable std::mutex mutex;
  std::vector<Input> inputs;
  std::optional<Error> input_enumeration_error;
  std::optional<InputDevice> default_input;
  std::vector<Output> outputs;
  std::optional<Error> output_enumeration_error;
  std::optional<OutputDevice> default_output;
  std::uint32_t own_process_id = 4242;
  std::function<void(const InputDevice&)> build_hook;
  // Run by FakeInputStream::close() alone; destroying a stream without calling close() skips it.
  std::function<void(const std::string&)> close_hook;
  std::function<void(const std::string&)> playback_open_hook;
  // Counts attempts, not successes: build_input_stream raises it before any check can fail.
  std::size_t input_builds = 0;
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  std::vector<std::shared_ptr<Watcher>> watchers;

  // The caller must hold `mutex` for as long as it uses the pointer, since adding or removing a
  // device can move the vector's elements. With duplicate handles the first one added wins; an
  // unknown handle gives null.
  Input* find_input(const std::string& handle) {
    auto it = std::ranges::find(inputs, handle, [](const Input& input) { return input.device.handle; });
    return it == inputs.end() ? nullptr : &*it;
  }
  Output* find_output(const std::string& handle) {
    auto it = std::ranges::find(outputs, handle, [](const Output& output) { return output.device.handle; });
    return it == outputs.end() ? nullptr : &*it;
  }
  // Takes `mutex` itself, so it must not be called with that lock held. The result is a snapshot
  // of shared pointers, which lets the caller lock each callback_mutex after `mutex` has been
  // released.
  std::vector<std::shared_ptr<Endpoint>> matching(Kind kind, const std::string& handle) const {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Endpoint>> found;
    for (const auto& endpoint : endpoints) {
      if (endpoint->kind == kind && endpoint->handle == handle) found.push_back(endpoint);
    }
    return found;
  }
  // Walks a snapshot and checks `closed` again under each endpoint's lock, because a stream may
  // close after the snapshot was taken. With two open streams on a handle, one of them playing,
  // the result is 2, or 1 when playing_only is set.
  std::size_t count(Kind kind, const std::string& handle, bool playing_only) const {
    std::size_t n = 0;
    for (const auto& endpoint : matching(kind, handle)) {
      std::lock_guard lock(endpoint->callback_mutex);
      if (!endpoint->closed && (!playing_only || endpoint->playing)) ++n;
    }
    return n;
  }
  // The caller must hold `mutex` and fill in the callbacks before letting go of it; until then
  // matching() cannot see the half-built endpoint.
  std::shared_ptr<Endpoint> open(Kind kind, std::string handle) {
    auto endpoint = std::make_shared<Endpoint>();
    endpoint->kind = kind;
    endpoint->handle = std::move(handle);
    endpoints.push_back(endpoint);
    return endpoint;
  }
  // Calls every watch's callback on the calling thread; the host's lock is not held meanwhile.
  void notify(DeviceChange change) {
    std::vector<std::shared_ptr<Watcher>> all;
    {
      // Iterating over a copy lets a callback register another watch, which will not hear of the
      // current change. A callback must not destroy its own watch: the destructor would lock the
      // callback_mutex this thread already holds.
      std::lock_guard lock(mutex);
      all = watchers;
    }
    for (const auto& watcher : all) {
      std::lock_guard lock(watcher->callback_mutex);
      if (!watcher->closed) watcher->on_change(change);
    }
  }
  // Taking callback_mutex first waits for a running callback to finish, and the flag then stops
  // later ones. The two locks are taken one after the other, never nested. A second call is
  // harmless, as the endpoint is simply no longer in the list. It must not be called from the
  // endpoint's own callback, which already holds that mutex.
  void close(const std::shared_ptr<Endpoint>& endpoint) {
    {
      std::lock_guard lock(endpoint->callback_mutex);
      endpoint->closed = true;
    }
    std::lock_guard lock(mutex);
    std::erase(endpoints, endpoint);
  }
};

namespace {

class FakeInputStream : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeHost::State> state, std::shared_ptr<Endpoint> endpoint)
      : state_(std::move(state)), endpoint_(std::move(endpoint)) {}
  ~FakeInputStream() override { state_->close(endpoint_); }

  // Stops delivery, runs the close hook, then unregisters. While the hook runs the stream still
  // counts in input_streams() but no longer in playing_input_streams(), so a hook that blocks can
  // imitate a slow teardown. The destructor's later State::close finds nothing left to remove.
  void close() override {
    std::function<void(const std::string&)> hook;
    {
      // The hook is copied out so that it runs with no lock held and may call the host itself.
      std::lock_guard lock(state_->mutex);
      hook = state_->close_hook;
    }
    {
      // No callback runs from here on, as with a real stream that is being torn down.
      std::lock_guard lock(endpoint_->callback_mutex);
      endpoint_->playing = false;
    }
    if (hook) hook(endpoint_->handle);
    state_->close(endpoint_);
  }

  // Looks the device up again, so a stream built before remove_input() fails here with
  // DeviceNotAvailable. A play_error set on the device is returned on each call, and `playing` is
  // then left as it was.
  std::expected<void, Error> play() override {
    std::optional<Error> failure;
    {
      std::lock_guard lock(state_->mutex);
      FakeHost::Input* input = state_->find_input(endpoint_->handle);
      if (input == nullptr) {
        failure = not_available();
      } else {
        failure = input->play_error;
      }
    }
    // The endpoint's lock is taken only after the host's lock has been released, which keeps to
    // the lock order.
    if (failure) return std::unexpected(*failure);
    std::lock_guard lock(endpoint_->callback_mutex);
    endpoint_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<FakeHost::State> state_;
  std::shared_ptr<Endpoint> endpoint_;
};

class FakeLoopbackStream : public LoopbackStream {
 public:
  FakeLoopbackStream(std::shared_ptr<FakeHost::State> state, std::shared_ptr<Endpoint> endpoint,
                     std::uint32_t sample_rate, std::uint16_t channels)
      : state_(std::move(state)),
        endpoint_(std::move(endpoint)),
        sample_rate_(sample_rate),
        channels_(channels) {}
  ~FakeLoopbackStream() override { state_->close(endpoint_); }

  // Unlike an input stream, this does not look at the device again, so it succeeds even after the
  // output was removed.
  std::expected<void, Error> play() override {
    std::lock_guard lock(endpoint_->callback_mutex);
    endpoint_->playing = true;
    return {};
  }
  std::uint32_t sample_rate() const override { return sample_rate_; }
  std::uint16_t channels() const override { return channels_; }

 private:
  std::shared_ptr<FakeHost::State> state_;
  std::shared_ptr<Endpoint> endpoint_;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
};

// Has no play step: the playback counts as running from open_silent_playback until this object is
// destroyed.
class FakeSilentPlayback : public SilentPlayback {
 public:
  FakeSilentPlayback(std::shared_ptr<FakeHost::State> state, std::shared_ptr<Endpoint> endpoint)
      : state_(std::move(state)), endpoint_(std::move(endpoint)) {}
  ~FakeSilentPlayback() override { state_->close(endpoint_); }

 private:
  std::shared_ptr<FakeHost::State> state_;
  std::shared_ptr<Endpoint> endpoint_;
};

// Reaches streams that are not playing as well, unlike sample delivery. The endpoint stays open
// afterwards; reporting an error does not close it.
void fail_all(const std::vector<std::shared_ptr<Endpoint>>& endpoints, const Error& error) {
  for (const auto& endpoint : endpoints) {
    std::lock_guard lock(endpoint->callback_mutex);
    if (!endpoint->closed && endpoint->on_error) endpoint->on_error(error);
  }
}

}  // namespace

FakeHost::FakeHost() : state_(std::make_shared<State>()) {}
FakeHost::~FakeHost() = default;

void FakeHost::add_input(Input input) {
  {
    std::lock_guard lock(state_->mutex);
    state_->inputs.push_back(std::move(input));
  }
  // Sent after the lock is released, because a watch's callback may well list the devices, which
  // takes the same lock.
  state_->notify(DeviceChange::InputAdded);
}

// Sends no device change and leaves open streams registered: one that is already playing still
// receives deliver_input(). The default is cleared too if it was this device, so
// default_input_device() then returns nothing.
void FakeHost::remove_input(const std::string& handle) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->inputs, [&](const Input& input) { return input.device.handle == handle; });
  if (state_->default_input && state_->default_input->handle == handle) state_->default_input.reset();
}

void FakeHost::set_input_enumeration_error(std::optional<Error> error) {
  std::lock_guard lock(state_->mutex);
  state_->input_enumeration_error = std::move(error);
}

// The device is not checked against the added inputs, so a default can be set that
// build_input_stream will not find.
void FakeHost::set_default_input(std::optional<InputDevice> device) {
  std::lock_guard lock(state_->mutex);
  state_->default_input = std::move(device);
}

void FakeHost::add_output(Output output) {
  {
    std::lock_guard lock(state_->mutex);
    state_->outputs.push_back(std::move(output));
  }
  state_->notify(DeviceChange::OutputAdded);
}

// Only tells the watches; devices and open streams stay as they are.
void FakeHost::server_back() {
  state_->notify(DeviceChange::ServerBack);
}

std::size_t FakeHost::device_watches() const {
  std::lock_guard lock(state_->mutex);
  return state_->watchers.size();
}

void FakeHost::remove_output(const std::string& handle) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->outputs, [&](const Output& output) { return output.device.handle == handle; });
  if (state_->default_output && state_->default_output->handle == handle) state_->default_output.reset();
}

void FakeHost::set_output_enumeration_error(std::optional<Error> error) {
  std::lock_guard lock(state_->mutex);
  state_->output_enumeration_error = std::move(error);
}

void FakeHost::set_default_output(std::optional<OutputDevice> device) {
  std::lock_guard lock(state_->mutex);
  state_->default_output = std::move(device);
}

// Replaces the whole list of process ids for that output; an unknown handle is ignored without a
// report.
void FakeHost::set_sessions(const std::string& output_handle, std::vector<std::uint32_t> process_ids) {
  std::lock_guard lock(state_->mutex);
  if (Output* output = state_->find_output(output_handle))
    output->session_process_ids = std::move(process_ids);
}

void FakeHost::set_own_process_id(std::uint32_t process_id) {
  std::lock_guard lock(state_->mutex);
  state_->own_process_id = process_id;
}

void FakeHost::set_build_hook(std::function<void(const InputDevice&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->build_hook = std::move(hook);
}

void FakeHost::set_close_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->close_hook = std::move(hook);
}

void FakeHost::set_playback_open_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->playback_open_hook = std::move(hook);
}

// Runs the callbacks on the calling thread and returns true if at least one playing stream got the
// block. It returns false when there is no stream on the handle or none has been started.
bool FakeHost::deliver_input(const std::string& handle, const InputBlock& block,
                             std::optional<CapturedAt> captured) {
  // Taken once, before the loop, so all streams on the handle see the same capture time.
  const CapturedAt at = captured.value_or(std::chrono::steady_clock::now());
  bool delivered = false;
  for (const auto& endpoint : state_->matching(Kind::Input, handle)) {
    std::lock_guard lock(endpoint->callback_mutex);
    if (endpoint->closed || !endpoint->playing) continue;
    endpoint->on_input(block, at);
    delivered = true;
  }
  return delivered;
}

void FakeHost::fail_input(const std::string& handle, const Error& error) {
  fail_all(state_->matching(Kind::Input, handle), error);
}

// Works as deliver_input does, for loopback streams on an output; they are handed a single
// channel's samples even if the stream reports more channels.
bool FakeHost::deliver_loopback(const std::string& output_handle, std::span<const float> first_channel,
                                std::optional<CapturedAt> captured) {
  const CapturedAt at = captured.value_or(std::chrono::steady_clock::now());
  bool delivered = false;
  for (const auto& endpoint : state_->matching(Kind::Loopback, output_handle)) {
    std::lock_guard lock(endpoint->callback_mutex);
    if (endpoint->closed || !endpoint->playing) continue;
    endpoint->on_loopback(first_channel, at);
    delivered = true;
  }
  return delivered;
}

void FakeHost::fail_loopback(const std::string& output_handle, const Error& error) {
  fail_all(state_->matching(Kind::Loopback, output_handle), error);
}

void FakeHost::fail_silent_playback(const std::string& output_handle, const Error& error) {
  fail_all(state_->matching(Kind::Playback, output_handle), error);
}

std::size_t FakeHost::input_streams(const std::string& handle) const {
  return state_->count(Kind::Input, handle, false);
}

std::size_t FakeHost::playing_input_streams(const std::string& handle) const {
  return state_->count(Kind::Input, handle, true);
}

std::size_t FakeHost::loopback_streams(const std::string& output_handle) const {
  return state_->count(Kind::Loopback, output_handle, false);
}

std::size_t FakeHost::silent_playbacks(const std::string& output_handle) const {
  return state_->count(Kind::Playback, output_handle, false);
}

std::size_t FakeHost::input_builds() const {
  std::lock_guard lock(state_->mutex);
  return state_->input_builds;
}

// A configured error hides the whole list, but does not affect default_input_device() or opening a
// stream. Inputs with `listed` off are left out here and can still be opened by handle.
std::expected<std::vector<InputDevice>, Error> FakeHost::input_devices() {
  std::lock_guard lock(state_->mutex);
  if (state_->input_enumeration_error) return std::unexpected(*state_->input_enumeration_error);
  std::vector<InputDevice> devices;
  for (const Input& input : state_->inputs) {
    if (input.listed) devices.push_back(input.device);
  }
  return devices;
}

std::optional<InputDevice> FakeHost::default_input_device() {
  std::lock_guard lock(state_->mutex);
  return state_->default_input;
}

std::expected<InputConfig, Error> FakeHost::default_input_config(const InputDevice& device) {
  std::lock_guard lock(state_->mutex);
  const Input* input = state_->find_input(device.handle);
  if (input == nullptr) return std::unexpected(not_available());
  return input->config;
}

// Checks run in a fixed order, and the first failure decides the error: sample format, zero
// channels or rate, missing device, then the device's own build_error. The attempt is counted and
// the hook run before all of them, even when the arguments are bad.
std::expected<std::unique_ptr<InputStream>, Error> FakeHost::build_input_stream(
    const InputDevice& device, std::uint16_t channels, std::uint32_t sample_rate, SampleFormat format,
    InputDataCallback on_data, StreamErrorCallback on_error) {
  std::function<void(const InputDevice&)> hook;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->input_builds;
    hook = state_->build_hook;
  }
  // Runs without the lock, so a hook may block or change the device list; the lookup below happens
  // afterwards and sees the result.
  if (hook) hook(device);
  if (format != SampleFormat::I8 && format != SampleFormat::I16 && format != SampleFormat::I32 &&
      format != SampleFormat::F32) {
    return std::unexpected(Error{ErrorKind::StreamConfigNotSupported, {}});
  }
  if (channels == 0 || sample_rate == 0) return std::unexpected(Error{ErrorKind::InvalidArgument, {}});
  std::lock_guard lock(state_->mutex);
  const Input* input = state_->find_input(device.handle);
  if (input == nullptr) return std::unexpected(not_available());
  if (input->build_error) return std::unexpected(*input->build_error);
  auto endpoint = state_->open(Kind::Input, device.handle);
  endpoint->on_input = std::move(on_data);
  endpoint->on_error = std::move(on_error);
  return std::make_unique<FakeInputStream>(state_, std::move(endpoint));
}

std::expected<std::vector<OutputDevice>, Error> FakeHost::output_devices() {
  std::lock_guard lock(state_->mutex);
  if (state_->output_enumeration_error) return std::unexpected(*state_->output_enumeration_error);
  std::vector<OutputDevice> devices;
  for (const Output& output : state_->outputs) devices.push_back(output.device);
  return devices;
}

std::optional<OutputDevice> FakeHost::default_output_device() {
  std::lock_guard lock(state_->mutex);
  return state_->default_output;
}

// Process id 0 and the host's own id do not count as others. With the default own id 4242,
// sessions {0, 4242} give false and {0, 4242, 77} give true. An unknown output gives false, not an
// error.
bool FakeHost::has_other_process_session(const OutputDevice& device) {
  std::lock_guard lock(state_->mutex);
  const Output* output = state_->find_output(device.handle);
  if (output == nullptr) return false;
  return std::ranges::any_of(output->session_process_ids,
                             [&](std::uint32_t pid) { return pid != 0 && pid != state_->own_process_id; });
}

std::expected<std::unique_ptr<LoopbackStream>, Error> FakeHost::build_loopback_stream(
    const OutputDevice& device, std::uint32_t sample_rate, LoopbackDataCallback on_data,
    StreamErrorCallback on_error) {
  std::lock_guard lock(state_->mutex);
  const Output* output = state_->find_output(device.handle);
  if (output == nullptr) return std::unexpected(not_available());
  if (output->loopback_error) return std::unexpected(*output->loopback_error);
  auto endpoint = state_->open(Kind::Loopback, device.handle);
  endpoint->on_loopback = std::move(on_data);
  endpoint->on_error = std::move(on_error);
  // A requested rate of 0 means the output's own rate: on a 48000 Hz output, 0 yields 48000 and
  // 16000 yields 16000. The channel count always comes from the output.
  return std::make_unique<FakeLoopbackStream>(
      state_, std::move(endpoint), sample_rate != 0 ? sample_rate : output->sample_rate, output->channels);
}

// A null device means the default output, which is resolved after the hook has run, so the hook
// can still change it.
std::expected<std::unique_ptr<SilentPlayback>, Error> FakeHost::open_silent_playback(
    const OutputDevice* device, StreamErrorCallback on_error) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(state_->mutex);
    hook = state_->playback_open_hook;
  }
  // With a null device the hook receives an empty handle, not that of the default output.
  if (hook) hook(device != nullptr ? device->handle : std::string());
  std::lock_guard lock(state_->mutex);
  std::string handle;
  if (device != nullptr) {
    handle = device->handle;
  } else if (state_->default_output) {
    handle = state_->default_output->handle;
  } else {
    return std::unexpected(not_available());
  }
  // A default output must also be among the added outputs; otherwise opening fails just as for an
  // unknown handle.
  const Output* output = state_->find_output(handle);
  if (output == nullptr) return std::unexpected(not_available());
  if (output->playback_error) return std::unexpected(*output->playback_error);
  auto endpoint = state_->open(Kind::Playback, handle);
  endpoint->on_error = std::move(on_error);
  endpoint->playing = true;
  return std::make_unique<FakeSilentPlayback>(state_, std::move(endpoint));
}

std::expected<std::vector<std::uint32_t>, Error> FakeHost::microphone_process_ids() {
  return std::vector<std::uint32_t>{};  // nobody holds a fake microphone
}

namespace {

class FakeDeviceWatch final : public DeviceWatch {
 public:
  FakeDeviceWatch(std::shared_ptr<FakeHost::State> state, std::shared_ptr<Watcher> watcher)
      : state_(std::move(state)), watcher_(std::move(watcher)) {}
  // Waits for a running callback to end before marking the watch closed, so none runs after
  // destruction. notify() may still hold the watcher in its copied list, which is why the flag is
  // needed besides the removal.
  ~FakeDeviceWatch() override {
    {
      std::lock_guard lock(watcher_->callback_mutex);
      watcher_->closed = true;
    }
    std::lock_guard lock(state_->mutex);
    std::erase(state_->watchers, watcher_);
  }

 private:
  std::shared_ptr<FakeHost::State> state_;
  std::shared_ptr<Watcher> watcher_;
};

}  // namespace

// Does not report devices that already exist; the callback hears only of changes sent after
// registration.
std::expected<std::unique_ptr<DeviceWatch>, Error> FakeHost::watch_devices(DeviceChangeCallback on_change) {
  auto watcher = std::make_shared<Watcher>();
  watcher->on_change = std::move(on_change);
  std::lock_guard lock(state_->mutex);
  state_->watchers.push_back(watcher);
  return std::make_unique<FakeDeviceWatch>(state_, std::move(watcher));
}

}  // namespace quon_platform::audio
