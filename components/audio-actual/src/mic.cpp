#include "quon_audio_actual/mic.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <variant>

#include "quon_audio_actual/kept_threads.h"
#include "quon_base/log.h"
#include "quon_base/text.h"

namespace quon_audio_actual::mic {

namespace audio = quon_platform::audio;

namespace {

constexpr std::string_view kTarget = "quon_audio_actual::mic";
// A finishing stop asks the stream to hurry (to short fragments from its steady longer ones) and
// waits for the next block from the device, which holds the moment of the stop, at most this long.
constexpr std::chrono::milliseconds kDrainWait{150};
constexpr std::string_view kStartupPending = "previous microphone startup is still pending";

std::optional<std::string> id_of(const audio::InputDevice& device) {
  return device.id ? *device.id : std::nullopt;
}

std::string name_or_empty(const audio::InputDevice& device) {
  return device.name ? *device.name : std::string();
}

CaptureError init_failed(std::string text) {
  return CaptureError(CaptureError::Kind::MicStreamInitializationFailed, std::move(text));
}

// ---- the capture thread ----

// Either success (nothing) or the failure text.
using StartReply = std::optional<std::string>;

// What the capture thread takes along. Dropping it unused (the thread never ran) ends the start-up claim.
struct ThreadEnvironment {
  ThreadEnvironment() = default;
  ThreadEnvironment(const ThreadEnvironment&) = delete;
  ThreadEnvironment& operator=(const ThreadEnvironment&) = delete;
  ~ThreadEnvironment() {
    if (!ran && startup) startup->store(false);
  }

  StartupFlag startup;
  quon_base::channel::Sender<StartReply> reply;
  quon_base::channel::Receiver<Stop> control;
  std::shared_ptr<audio::Host> host;
  audio::InputDevice device;
  audio::InputConfig config;
  rt_ring::RingProducer producer;
  std::shared_ptr<rt_ring::Shared> shared;
  bool ran = false;
};

bool supported(audio::SampleFormat format) {
  using enum audio::SampleFormat;
  return format == I8 || format == I16 || format == I32 || format == F32;
}

void run_capture_thread(ThreadEnvironment& env) {
  env.ran = true;
  std::unique_ptr<audio::InputStream> stream;
  StartReply outcome;
  const audio::InputConfig& config = env.config;
  if (!supported(config.format)) {
    const std::string name(audio::sample_format_name(config.format));
    quon_base::log::error(kTarget, "unsupported", {{"sample_format", name}});
    outcome = "unsupported microphone sample format: " + name;
  } else {
    // The device layer keeps the callback (and with it the producer) until the stream is gone.
    auto producer =
        std::make_shared<rt_ring::RtProducer>(std::move(env.producer), config.channels, env.shared);
    audio::InputDataCallback on_data = [producer](const audio::InputBlock& block,
                                                  audio::CapturedAt captured) {
      std::visit([&](auto samples) { rt_ring::on_data(*producer, samples, captured); }, block);
    };
    audio::StreamErrorCallback on_error = [shared = env.shared](const audio::Error& error) {
      rt_ring::on_error(*shared, audio::error_text(error));
    };
    auto built = env.host->build_input_stream(env.device, config.channels, config.sample_rate, config.format,
                                              std::move(on_data), std::move(on_error));
    if (!built) {
      const std::string text = audio::error_text(built.error());
      quon_base::log::error(
          kTarget, "mic_stream_build_failed",
          {{"error", text}, {"error.type", std::string(audio::error_type(built.error().kind))}});
      outcome = "failed to build microphone stream: " + text;
    } else if (auto played = (*built)->play(); !played) {
      const std::string text = audio::play_error_text(played.error());
      quon_base::log::error(kTarget, "mic_stream_start_failed", {{"error", text}});
      built->reset();
      outcome = "failed to start microphone stream: " + text;
    } else {
      stream = std::move(*built);
    }
  }
  env.startup->store(false);

  if (outcome) {
    (void)env.reply.try_send(std::move(outcome));
    rt_ring::end_producer_side(*env.shared);
    return;
  }
  (void)env.reply.try_send(StartReply{});
  env.reply = {};
  // The stop signal, or every sender gone: either way the capture is over.
  auto stop = env.control.receive_blocking();
  if (stop && stop->drain) {
    // Short fragments again, so that the device's next block (which holds the stop's moment) comes soon.
    stream->hurry();
    rt_ring::end_at_stop(*env.shared, config.sample_rate, kDrainWait);
  } else {
    rt_ring::end_producer_side(*env.shared);
  }
  // A teardown that fails ends this stream, not the program.
  try {
    stream->close();
  } catch (...) {
    quon_base::log::error(kTarget, "audio_backend_drop_panicked");
  }
  stream.reset();
}

// Stops a capture thread without waiting for it: its device may take seconds to close (or never return),
// and whoever drops a stream may be the capture task that both sides share. The late keeper joins the
// thread once it has ended.
void stop_capture_thread(quon_base::channel::Sender<Stop>& control, kept_threads::Watched& thread) {
  if (control) (void)control.try_send(Stop{});
  control = {};
  if (thread.thread.joinable()) kept_threads::late_threads().keep(std::move(thread));
}

// The stop handle a source stream owns: sends the stop signal when dropped.
class StopOnDrop final : public async_ring::SourceHandle {
 public:
  StopOnDrop(quon_base::channel::Sender<Stop> control, kept_threads::Watched thread,
             std::shared_ptr<rt_ring::Shared> shared)
      : control_(std::move(control)), thread_(std::move(thread)), shared_(std::move(shared)) {}
  ~StopOnDrop() override { stop_capture_thread(control_, thread_); }
  void finish(std::chrono::steady_clock::time_point stop) override {
    if (!control_) return;
    rt_ring::finish_at(*shared_, stop);
    (void)control_.try_send(Stop{true});
  }

 private:
  quon_base::channel::Sender<Stop> control_;
  kept_threads::Watched thread_;
  std::shared_ptr<rt_ring::Shared> shared_;
};

}  // namespace

// ---- naming and listing ----

bool is_excluded_device(const std::optional<std::string>& id, std::string_view name) {
  if (id && id->size() == 4 && quon_base::lower_ascii(*id) == "null") return true;
  const std::string lowered = quon_base::lower_ascii(name);
  return lowered.find(".monitor") != std::string::npos || lowered.find("monitor of ") != std::string::npos ||
         lowered.starts_with("discard all samples");
}

std::optional<std::string> listed_device_name(const audio::InputDevice& device) {
  std::string name = device.name ? *device.name : std::string(kUnknownMicrophone);
  if (is_excluded_device(id_of(device), name)) return std::nullopt;
  return name;
}

InputDevices list_input_devices(audio::Host& host) {
  InputDevices result;
  if (auto devices = host.input_devices()) {
    for (const audio::InputDevice& device : *devices) {
      if (auto name = listed_device_name(device)) result.devices.push_back(std::move(*name));
    }
  } else {
    quon_base::log::error(kTarget, "mic_list_devices_failed",
                          {{"error", audio::error_text(devices.error())}});
  }
  result.default_name = std::string(kUnknownMicrophone);
  if (auto device = host.default_input_device()) {
    std::string name = name_or_empty(*device);
    if (!name.empty() && !is_excluded_device(id_of(*device), name)) result.default_name = std::move(name);
  }
  return result;
}

// ---- choosing a device ----

const StartupFlag& process_startup_flag() {
  // Never destroyed: a late capture thread may still clear it while the process exits.
  static const auto* const flag = new StartupFlag(std::make_shared<std::atomic<bool>>(false));
  return *flag;
}

bool startup_pending(const StartupFlag& flag) {
  return flag->load();
}

namespace {

std::optional<audio::InputDevice> first_named(const std::vector<audio::InputDevice>& among,
                                              const std::string& name) {
  for (const auto& device : among) {
    if (device.name && *device.name == name) return device;
  }
  return std::nullopt;
}

// The device a candidate name stands for: the first listed device of that name; for the default's name,
// the listed device with the default's id; then the first of that name in a fresh listing; for the
// default's name, last, the default device itself.
std::optional<audio::InputDevice> resolve_candidate(audio::Host& host,
                                                    const std::vector<audio::InputDevice>& devices,
                                                    const std::string& candidate, bool is_default,
                                                    const std::optional<std::string>& default_id) {
  if (auto named = first_named(devices, candidate)) return named;
  if (is_default && default_id) {
    for (const auto& device : devices) {
      if (id_of(device) == default_id) return device;
    }
  }
  if (auto fresh = host.input_devices()) {
    if (auto named = first_named(*fresh, candidate)) return named;
  }
  if (is_default) return host.default_input_device();
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<MicCapture>, CaptureError> init_input(
    std::shared_ptr<audio::Host> host, const std::optional<std::string>& requested,
    const std::vector<std::string>& avoid) {
  std::vector<audio::InputDevice> devices;
  if (auto listed = host->input_devices()) devices = std::move(*listed);

  std::optional<std::optional<std::string>> default_id;  // outer: there is a default device
  std::string default_name;
  if (auto device = host->default_input_device()) {
    default_id = id_of(*device);
    default_name = name_or_empty(*device);
  }

  std::vector<std::string> candidates;
  auto push_candidate = [&](const std::string& name) {
    if (name.empty() || is_excluded_device(std::nullopt, name)) return;
    if (std::ranges::find(candidates, name) != candidates.end()) return;
    candidates.push_back(name);
  };
  if (requested) push_candidate(*requested);
  if (default_id) push_candidate(default_name);
  for (const auto& device : devices) push_candidate(name_or_empty(device));

  for (const std::string& candidate : candidates) {
    if (std::ranges::find(avoid, candidate) != avoid.end()) continue;
    const bool is_default = default_id && candidate == default_name;

    std::optional<audio::InputDevice> resolved =
        resolve_candidate(*host, devices, candidate, is_default, is_default ? *default_id : std::nullopt);
    if (!resolved) {
      quon_base::log::warn(kTarget, "mic_candidate_device_unresolved", {{"device_name", candidate}});
      continue;
    }

    if (is_excluded_device(id_of(*resolved), name_or_empty(*resolved))) continue;

    auto config = host->default_input_config(*resolved);
    if (!config) {
      quon_base::log::error(kTarget, "mic_default_input_config_failed",
                            {{"error", audio::error_text(config.error())},
                             {"error.type", std::string(audio::error_type(config.error().kind))},
                             {"device_name", candidate}});
      continue;
    }
    quon_base::log::info(
        kTarget, "mic_input_initialized",
        {{"quon.audio.sample_rate_hz", std::to_string(config->sample_rate)}, {"device_name", candidate}});
    auto capture = std::make_unique<MicCapture>();
    capture->host = std::move(host);
    capture->device = std::move(*resolved);
    capture->config = *config;
    return capture;
  }

  if (!default_id && devices.empty()) return std::unexpected(CaptureError(CaptureError::Kind::NoInputDevice));
  return std::unexpected(CaptureError(CaptureError::Kind::MicOpenFailed));
}

// ---- starting ----

OpenedMic::~OpenedMic() {
  stop_capture_thread(control, thread);
}

std::expected<std::unique_ptr<OpenedMic>, CaptureError> start_stream(std::unique_ptr<MicCapture> capture,
                                                                     const StartupFlag& flag,
                                                                     const quon_base::clock::Clock& clock) {
  bool idle = false;
  if (!flag->compare_exchange_strong(idle, true)) {
    return std::unexpected(init_failed(std::string(kStartupPending)));
  }

  auto [producer, consumer] = rt_ring::make_ring(rt_ring::kRingCapacity);
  auto shared = std::make_shared<rt_ring::Shared>();
  auto [reply_sender, reply_receiver] = quon_base::channel::unbounded<StartReply>();
  auto [control_sender, control_receiver] = quon_base::channel::unbounded<Stop>();
  const std::uint32_t sample_rate = capture->config.sample_rate;

  // The environment moves into the thread's body; dropped unused (no thread could be made), it gives the
  // start-up claim back.
  auto env = std::make_unique<ThreadEnvironment>();
  env->startup = flag;
  env->reply = std::move(reply_sender);
  env->control = std::move(control_receiver);
  env->host = std::move(capture->host);
  env->device = std::move(capture->device);
  env->config = capture->config;
  env->producer = std::move(producer);
  env->shared = shared;
  capture.reset();

  const auto deadline = clock.now() + kStartTimeout;
  auto thread = kept_threads::spawn_watched("", [env = std::move(env)]() { run_capture_thread(*env); });
  if (!thread) {
    return std::unexpected(init_failed("failed to start the microphone capture thread: " + thread.error()));
  }

  auto reply = reply_receiver.receive_until(clock, deadline);
  if (reply && !*reply) {
    auto opened = std::make_unique<OpenedMic>();
    opened->control = std::move(control_sender);
    opened->thread = std::move(*thread);
    opened->consumer = std::move(consumer);
    opened->shared = std::move(shared);
    opened->sample_rate = sample_rate;
    return opened;
  }
  if (reply) {
    thread->thread.join();
    return std::unexpected(init_failed(std::move(**reply)));
  }
  if (reply.error() == quon_base::channel::RecvError::Empty) {
    // Still inside the device layer, maybe for ever: the late keeper joins it once it is done. It finds the
    // stop signal once it gets there, and gives the claim back itself.
    (void)control_sender.try_send(Stop{});
    kept_threads::late_threads().keep(std::move(*thread));
    return std::unexpected(init_failed("timed out while starting the microphone stream"));
  }
  thread->thread.join();
  return std::unexpected(init_failed("microphone capture stopped during initialization"));
}

std::expected<std::unique_ptr<async_ring::SourceStream>, async_ring::ResampleError> build_source_stream(
    std::unique_ptr<OpenedMic> opened, std::uint32_t target_rate, std::size_t chunk_frames) {
  const std::uint32_t rate = opened->sample_rate;
  std::shared_ptr<rt_ring::Shared> shared = opened->shared;
  auto stage = async_ring::ResampleStage::create(rate, target_rate, chunk_frames);
  if (!stage) return std::unexpected(stage.error());  // dropping `opened` stops the capture thread
  async_ring::AsyncRingParts parts{
      .consumer = std::move(opened->consumer),
      .counter_name = "mic_samples_dropped",
      .shared = std::move(opened->shared),
      .rate = rate,
      .chunk_frames = chunk_frames,
      .target_rate = target_rate,
      .initial_rate = rate,
      .stage = std::move(*stage),
      .handle = std::make_unique<StopOnDrop>(std::move(opened->control), std::move(opened->thread),
                                             std::move(shared)),
  };
  return std::make_unique<async_ring::AsyncRing>(std::move(parts));
}

// ---- the opener ----

std::expected<OpenedSource, CaptureError> open(const std::shared_ptr<audio::Host>& host,
                                               const std::optional<std::string>& requested,
                                               const std::vector<std::string>& avoid,
                                               std::size_t chunk_frames, std::uint32_t sample_rate,
                                               const StartupFlag& flag,
                                               const quon_base::clock::Clock& clock) {
  if (startup_pending(flag)) return std::unexpected(init_failed(std::string(kStartupPending)));
  std::vector<std::string> local_avoid = avoid;

  auto chosen = init_input(host, requested, local_avoid);
  if (!chosen && !local_avoid.empty()) {
    local_avoid.clear();
    chosen = init_input(host, requested, local_avoid);
  }
  if (!chosen) return std::unexpected(chosen.error());

  for (;;) {
    std::string name = (*chosen)->device.name ? *(*chosen)->device.name : std::string(kUnknownMicrophone);
    auto started = start_stream(std::move(*chosen), flag, clock);
    if (!started) {
      local_avoid.push_back(name);
      if (startup_pending(flag)) return std::unexpected(started.error());
      chosen = init_input(host, requested, local_avoid);
      if (!chosen) return std::unexpected(chosen.error());
      continue;
    }
    auto stream = build_source_stream(std::move(*started), sample_rate, chunk_frames);
    if (!stream) return std::unexpected(CaptureError(CaptureError::Kind::MicStreamSetupFailed));
    return OpenedSource{.device = std::move(name), .stream = std::move(*stream)};
  }
}

}  // namespace quon_audio_actual::mic
