#include "quon_audio_actual/speaker/windows.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "quon_audio_actual/kept_threads.h"
#include "quon_audio_actual/rt_ring.h"
#include "quon_base/channel.h"
#include "quon_base/log.h"

namespace quon_audio_actual::speaker::windows {

namespace audio = quon_platform::audio;

namespace {

constexpr std::string_view kTarget = "quon_audio_actual::speaker::windows";

// What the start, the drop and the thread share.
struct Control {
  std::atomic<bool> keep_running{true};
  // A recording's stop: the thread takes what the server still holds up to the stop's moment, then ends.
  std::atomic<bool> finishing{false};
  std::atomic<bool> ended_abnormally{false};
  // Lets a drop or a finish end the thread's wait at once instead of at the end of its slice.
  std::mutex mutex;
  std::condition_variable stop_requested;

  void stop() { raise(keep_running, false); }
  void finish() { raise(finishing, true); }
  bool asked() const { return !keep_running.load() || finishing.load(); }

 private:
  void raise(std::atomic<bool>& flag, bool value) {
    {
      std::lock_guard lock(mutex);
      flag.store(value);
    }
    stop_requested.notify_all();
  }
};

// A finish asks the stream to hurry (back to short fragments) and waits this long at most for the server's
// next block, which holds the stop's moment.
constexpr std::chrono::milliseconds kFinishWait{150};

// The ring's one producer, shared by the callbacks of the thread's loopback streams. Only the stream of the
// active generation pushes; during a switch the old stream's callback may still be running when the new one
// starts, and `busy` keeps the two from ever pushing at the same time (a block that finds it taken is lost).
struct GatedProducer {
  GatedProducer(rt_ring::RingProducer ring, std::shared_ptr<rt_ring::Shared> shared)
      : producer(std::move(ring), 1, std::move(shared)) {}

  void push(std::uint64_t generation, std::span<const float> first_channel, audio::CapturedAt captured) {
    if (active.load(std::memory_order_acquire) != generation) return;
    if (busy.test_and_set(std::memory_order_acquire)) return;
    rt_ring::on_data(producer, first_channel, captured);
    busy.clear(std::memory_order_release);
  }

  rt_ring::RtProducer producer;
  std::atomic<std::uint64_t> active{0};
  std::atomic_flag busy;
};

// One open loopback stream.
struct LoopbackClient {
  std::unique_ptr<audio::LoopbackStream> stream;
  std::string endpoint_id;
  std::optional<std::string> friendly_name;
  std::uint32_t sample_rate = kLoopbackRate;
  std::uint64_t generation = 0;
};

std::string reason_of(const audio::Error& error) {
  return audio::error_text(error);
}

// The debug form of an optional text: Some("name") or None.
std::string debug_name(const std::optional<std::string>& name) {
  return name ? "Some(\"" + *name + "\")" : "None";
}

void log_opened(std::string_view message, const LoopbackClient& client) {
  quon_base::log::info(kTarget, message,
                       {{"quon.audio.sample_rate_hz", std::to_string(client.sample_rate)},
                        {"device", debug_name(client.friendly_name)}});
}

std::expected<LoopbackClient, Failure> open_loopback_client(audio::Host& host,
                                                            const audio::OutputDevice& endpoint,
                                                            const std::shared_ptr<GatedProducer>& producer,
                                                            std::uint64_t generation) {
  if (!endpoint.id)
    return std::unexpected(Failure{"Failed to get WASAPI render device id", reason_of(endpoint.id.error())});
  LoopbackClient client;
  client.endpoint_id = *endpoint.id;
  if (endpoint.description) client.friendly_name = endpoint.description->name;
  client.generation = generation;
  // At the device's own rate (0): the sound server then resamples nothing, and the source's stage
  // converts to the capture rate in this process, where it costs little.
  auto built = host.build_loopback_stream(
      endpoint, 0,
      [producer, generation](std::span<const float> first_channel, audio::CapturedAt captured) {
        producer->push(generation, first_channel, captured);
      },
      [](const audio::Error& error) {
        quon_base::log::error(kTarget, "Failed to read audio data: " + audio::error_text(error));
      });
  if (!built)
    return std::unexpected(Failure{"Failed to initialize WASAPI loopback client", reason_of(built.error())});
  if (auto played = (*built)->play(); !played) {
    return std::unexpected(
        Failure{"Failed to start WASAPI loopback stream", audio::play_error_text(played.error())});
  }
  client.sample_rate = (*built)->sample_rate();
  client.stream = std::move(*built);
  return client;
}

// Either success (nothing) or the failure text.
using StartReply = std::optional<std::string>;

struct ThreadEnvironment {
  std::shared_ptr<audio::Host> host;
  std::shared_ptr<Control> control;
  std::shared_ptr<GatedProducer> producer;
  std::shared_ptr<rt_ring::Shared> shared;
  std::shared_ptr<std::atomic<std::uint32_t>> rate_cell;
  quon_base::channel::Sender<StartReply> reply;
  Options options;
};

void run_loopback(ThreadEnvironment& env) {
  audio::Host& host = *env.host;
  quon_base::clock::Clock& clock = *env.options.clock;
  std::uint64_t generation = 1;

  auto opened = [&]() -> std::expected<LoopbackClient, Failure> {
    auto endpoint = choose_endpoint(host);
    if (!endpoint) return std::unexpected(endpoint.error());
    return open_loopback_client(host, *endpoint, env.producer, generation);
  }();
  if (!opened) {
    (void)env.reply.try_send(StartReply(opened.error().text));
    quon_base::log::error(kTarget, "Audio capture loop failed: " + opened.error().text,
                          {{"reason", opened.error().reason}});
    rt_ring::end_producer_side(*env.shared);
    return;
  }
  LoopbackClient client = std::move(*opened);
  env.producer->active.store(client.generation, std::memory_order_release);
  env.rate_cell->store(client.sample_rate);
  log_opened("wasapi_loopback_initialized", client);
  EndpointFollower follower{.current = client.endpoint_id, .candidate = std::nullopt};
  auto next_check = clock.now() + kEndpointCheckPeriod;
  (void)env.reply.try_send(StartReply{});
  env.reply = {};

  for (;;) {
    if (!env.control->keep_running.load()) {
      rt_ring::end_producer_side(*env.shared);
      client.stream.reset();
      return;
    }
    if (env.control->finishing.load()) {
      client.stream->hurry();
      rt_ring::end_at_stop(*env.shared, client.sample_rate, kFinishWait);
      client.stream.reset();
      return;
    }
    if (clock.now() >= next_check) {
      next_check = clock.now() + kEndpointCheckPeriod;
      auto endpoint = choose_endpoint(host);
      std::optional<std::string> chosen;
      if (endpoint && endpoint->id) chosen = *endpoint->id;
      if (follower.check(chosen)) {
        auto next = open_loopback_client(host, *endpoint, env.producer, ++generation);
        if (!next) {
          quon_base::log::warn(kTarget, "wasapi_loopback_endpoint_switch_failed_keeping_current",
                               {{"error", next.error().text}, {"reason", next.error().reason}});
        } else {
          // From here on only the new stream pushes; what the old one had not delivered is not read.
          env.producer->active.store(next->generation, std::memory_order_release);
          client.stream.reset();
          client = std::move(*next);
          follower.current = client.endpoint_id;
          log_opened("wasapi_loopback_endpoint_switched", client);
        }
      }
      if (env.options.after_check) env.options.after_check();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - clock.now());
    const auto slice = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kWaitSlice));
    std::unique_lock lock(env.control->mutex);
    env.control->stop_requested.wait_for(lock, slice, [&] { return env.control->asked(); });
  }
}

void loopback_thread_main(ThreadEnvironment& env) {
  try {
    run_loopback(env);
  } catch (...) {
    env.control->ended_abnormally.store(true);
    rt_ring::end_producer_side(*env.shared);
  }
}

// Owned by the source stream: stops and joins the loopback thread when dropped.
class SpeakerCapture final : public async_ring::SourceHandle {
 public:
  SpeakerCapture(std::thread thread, std::shared_ptr<Control> control,
                 std::shared_ptr<rt_ring::Shared> shared)
      : thread_(std::move(thread)), control_(std::move(control)), shared_(std::move(shared)) {}
  void finish(std::chrono::steady_clock::time_point stop) override {
    rt_ring::finish_at(*shared_, stop);
    control_->finish();
  }
  ~SpeakerCapture() override {
    control_->stop();
    if (thread_.joinable()) thread_.join();
    if (control_->ended_abnormally.load()) {
      quon_base::log::error(kTarget, "Failed to join capture thread: the loopback thread ended abnormally");
    }
  }

 private:
  std::thread thread_;
  std::shared_ptr<Control> control_;
  std::shared_ptr<rt_ring::Shared> shared_;
};

CaptureError init_failed(std::string text) {
  return CaptureError(CaptureError::Kind::SpeakerStreamInitializationFailed, std::move(text));
}

}  // namespace

bool EndpointFollower::check(const std::optional<std::string>& chosen) {
  if (!chosen || *chosen == current) {
    candidate.reset();
    return false;
  }
  if (candidate != chosen) {
    candidate = chosen;
    return false;
  }
  candidate.reset();
  return true;
}

std::expected<audio::OutputDevice, Failure> choose_endpoint(audio::Host& host) {
  std::optional<audio::OutputDevice> fallback = host.default_output_device();
  if (!fallback)
    return std::unexpected(Failure{"Failed to get default render device", "no default output device"});
  if (host.has_other_process_session(*fallback)) return std::move(*fallback);
  auto devices = host.output_devices();
  if (!devices) return std::move(*fallback);
  for (audio::OutputDevice& device : *devices) {
    if (host.has_other_process_session(device)) return std::move(device);
  }
  return std::move(*fallback);
}

std::expected<std::unique_ptr<async_ring::SourceStream>, CaptureError> start(
    std::shared_ptr<audio::Host> host, std::uint32_t capture_rate, std::size_t chunk_frames,
    Options options) {
  auto [ring_producer, consumer] = rt_ring::make_ring(rt_ring::kRingCapacity);
  auto shared = std::make_shared<rt_ring::Shared>();
  auto control = std::make_shared<Control>();
  auto rate_cell = std::make_shared<std::atomic<std::uint32_t>>(kLoopbackRate);
  auto [reply_sender, reply_receiver] = quon_base::channel::unbounded<StartReply>();
  const std::shared_ptr<quon_base::clock::Clock> clock = options.clock;  // options move to the thread

  ThreadEnvironment env{
      .host = std::move(host),
      .control = control,
      .producer = std::make_shared<GatedProducer>(std::move(ring_producer), shared),
      .shared = shared,
      .rate_cell = rate_cell,
      .reply = std::move(reply_sender),
      .options = std::move(options),
  };
  const auto deadline = clock->now() + kStartTimeout;
  auto thread =
      kept_threads::spawn_watched("", [env = std::move(env)]() mutable { loopback_thread_main(env); });
  if (!thread) return std::unexpected(init_failed("failed to start the loopback thread: " + thread.error()));

  auto reply = reply_receiver.receive_until(*clock, deadline);
  if (!reply || *reply) {
    control->stop();
    if (!reply && reply.error() == quon_base::channel::RecvError::Empty) {
      // Still inside the device layer, maybe for ever: the late keeper joins it once it is done, and it
      // stops as soon as it gets out.
      kept_threads::late_threads().keep(std::move(*thread));
    } else {
      thread->thread.join();
    }
    if (reply) return std::unexpected(init_failed(std::move(**reply)));
    return std::unexpected(init_failed("Timed out initializing WASAPI loopback stream"));
  }

  auto capture = std::make_unique<SpeakerCapture>(std::move(thread->thread), control, shared);
  const std::uint32_t initial_rate = rate_cell->load();
  auto stage = async_ring::ResampleStage::create(initial_rate, capture_rate, chunk_frames);
  if (!stage) return std::unexpected(CaptureError(CaptureError::Kind::SpeakerStreamSetupFailed));
  async_ring::AsyncRingParts parts{
      .consumer = std::move(consumer),
      .counter_name = "samples_dropped",
      .shared = std::move(shared),
      .rate = rate_cell,
      .chunk_frames = chunk_frames,
      .target_rate = capture_rate,
      .initial_rate = initial_rate,
      .stage = std::move(*stage),
      .handle = std::move(capture),
  };
  return std::make_unique<async_ring::AsyncRing>(std::move(parts));
}

std::expected<std::unique_ptr<async_ring::SourceStream>, CaptureError> open(
    const std::shared_ptr<audio::Host>& host, const std::optional<std::string>&,
    const std::vector<std::string>&, std::size_t chunk_frames, std::uint32_t sample_rate) {
  return start(host, sample_rate, chunk_frames);
}

}  // namespace quon_audio_actual::speaker::windows
