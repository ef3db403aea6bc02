// Test rig for the capture: a single-threaded io_context driven through virtual time, scripted sources and
// openers, and the messages a capture sent, stamped with the virtual time at which they arrived.
#pragma once

#include "quon_audio_actual/async_ring.h"
#include "quon_audio_actual/capture/recovery.h"
#include "quon_audio_actual/capture/stream.h"
#include "quon_audio_actual/rt_ring.h"
#include "quon_base/clock.h"

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace capture_rig {

using namespace std::chrono_literals;
using quon_audio::CaptureError;
using quon_audio::CaptureMessage;
using quon_audio::SourceKind;
using quon_audio_actual::async_ring::Poll;
using quon_base::clock::Duration;
using quon_base::clock::Instant;
namespace recovery = quon_audio_actual::capture::recovery;
namespace async_ring = quon_audio_actual::async_ring;

// A scripted source stream: the test pushes its items; dropping the stream is recorded.
struct Feed {
  std::mutex mutex;
  std::deque<Poll> items;
  std::shared_ptr<quon_base::sync::Notify> waker;
  std::atomic<bool> dropped{false};

  void push(Poll item) {
    std::lock_guard guard(mutex);
    items.push_back(std::move(item));
    if (waker) waker->notify();
  }
  void chunk(std::size_t frames, float value = 0.5f) { push(Poll(std::in_place_index<0>, frames, value)); }
  void fail(std::string text) {
    push(Poll(std::in_place_index<1>, async_ring::ResampleError{std::move(text)}));
  }
  void end() { push(Poll(std::in_place_index<2>)); }
};

class FeedStream final : public async_ring::SourceStream {
 public:
  explicit FeedStream(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  ~FeedStream() override { feed_->dropped = true; }
  Poll next_chunk(const std::shared_ptr<quon_base::sync::Notify>& waker) override {
    std::lock_guard guard(feed_->mutex);
    if (feed_->items.empty()) {
      feed_->waker = waker;
      return Poll(std::in_place_index<3>);
    }
    Poll item = std::move(feed_->items.front());
    feed_->items.pop_front();
    return item;
  }

 private:
  std::shared_ptr<Feed> feed_;
};

// A device feeding a real ring at its own rate; the test thread plays the device's callback thread.
struct RingDevice {
  struct StopOnDrop final : async_ring::SourceHandle {
    std::shared_ptr<quon_audio_actual::rt_ring::Shared> shared;
    ~StopOnDrop() override { shared->alive = false; }
  };

  RingDevice(std::uint32_t device_rate, std::shared_ptr<quon_base::clock::Clock> device_clock)
      : rate(device_rate), clock(std::move(device_clock)) {}

  // Called by the opener: a fresh ring and the AsyncRing over it.
  std::unique_ptr<async_ring::SourceStream> open(std::size_t chunk_frames, std::uint32_t target_rate) {
    auto [producer_half, consumer_half] = quon_audio_actual::rt_ring::make_ring();
    auto shared = std::make_shared<quon_audio_actual::rt_ring::Shared>();
    auto handle = std::make_unique<StopOnDrop>();
    handle->shared = shared;
    {
      std::lock_guard guard(mutex);
      producer.emplace(std::move(producer_half), 1, shared);
    }
    return std::make_unique<async_ring::AsyncRing>(async_ring::AsyncRingParts{
        .consumer = std::move(consumer_half),
        .counter_name = "samples_dropped",
        .shared = shared,
        .rate = rate,
        .chunk_frames = chunk_frames,
        .target_rate = target_rate,
        .initial_rate = rate,
        .stage = quon_resampler::driver::ResampleStage::create(rate, target_rate, chunk_frames).value(),
        .handle = std::move(handle),
        .clock = clock,
        .report = async_ring::log_drop_report,
    });
  }
  // False while the device is not open (nothing is captured then).
  bool deliver(const std::vector<float>& samples) {
    std::lock_guard guard(mutex);
    if (!producer) return false;
    quon_audio_actual::rt_ring::on_data(*producer, std::span<const float>(samples));
    return true;
  }

  std::uint32_t rate;
  std::shared_ptr<quon_base::clock::Clock> clock;
  std::mutex mutex;
  std::optional<quon_audio_actual::rt_ring::RtProducer> producer;
};

// Makes a source stream of another kind (a real microphone on a fake device layer, say).
using MakeStream = std::function<std::unique_ptr<async_ring::SourceStream>()>;

// One scripted opener call: how long it takes (virtual time) and what it answers.
struct Attempt {
  Duration takes = 0s;
  std::variant<CaptureError, std::shared_ptr<Feed>, RingDevice*, MakeStream> result =
      CaptureError(CaptureError::Kind::MicOpenFailed);
  std::optional<std::string> device;
};

struct Call {
  Duration at;
  std::optional<std::string> device;
  std::vector<std::string> avoid;
};

// Answers the scripted attempts in order; once they are used up, every call fails.
class Opener : public std::enable_shared_from_this<Opener> {
 public:
  Opener(std::shared_ptr<quon_base::clock::ManualClock> clock, Instant origin)
      : clock_(std::move(clock)), origin_(origin) {}

  void script(Attempt attempt) {
    std::lock_guard guard(mutex_);
    attempts_.push_back(std::move(attempt));
  }
  std::vector<Call> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  std::vector<Duration> call_times() {
    std::vector<Duration> times;
    for (const auto& call : calls()) times.push_back(call.at);
    return times;
  }

  recovery::OpenFunction function() {
    return [self = shared_from_this()](const std::optional<std::string>& device,
                                       const std::vector<std::string>& avoid, std::size_t chunk_frames,
                                       std::uint32_t sample_rate) {
      return self->open(device, avoid, chunk_frames, sample_rate);
    };
  }

 private:
  recovery::OpenResult open(const std::optional<std::string>& device, const std::vector<std::string>& avoid,
                            std::size_t chunk_frames, std::uint32_t sample_rate) {
    Attempt attempt;
    {
      std::lock_guard guard(mutex_);
      calls_.push_back(Call{clock_->now() - origin_, device, avoid});
      if (!attempts_.empty()) {
        attempt = std::move(attempts_.front());
        attempts_.pop_front();
      }
    }
    if (attempt.takes > 0s) clock_->block_until(clock_->now() + attempt.takes);
    if (auto* error = std::get_if<CaptureError>(&attempt.result)) return std::unexpected(*error);
    if (auto* feed = std::get_if<std::shared_ptr<Feed>>(&attempt.result)) {
      return recovery::OpenedSource{attempt.device, std::make_unique<FeedStream>(*feed)};
    }
    if (auto* make = std::get_if<MakeStream>(&attempt.result))
      return recovery::OpenedSource{attempt.device, (*make)()};
    return recovery::OpenedSource{attempt.device,
                                  std::get<RingDevice*>(attempt.result)->open(chunk_frames, sample_rate)};
  }

  std::shared_ptr<quon_base::clock::ManualClock> clock_;
  Instant origin_;
  std::mutex mutex_;
  std::deque<Attempt> attempts_;
  std::vector<Call> calls_;
};

struct Stamped {
  Duration at;
  CaptureMessage message;
};

class Rig {
 public:
  Rig() = default;
  ~Rig() {
    handle.reset();
    settle();
  }

  recovery::Environment environment() {
    return recovery::Environment{
        clock, [this](std::move_only_function<void()> body) { return spawn(std::move(body)); }, &gate,
        watch_devices};
  }

  std::shared_ptr<Opener> opener() { return std::make_shared<Opener>(clock, origin); }

  void start_joint(std::shared_ptr<Opener> mic, std::shared_ptr<Opener> speaker,
                   quon_audio::CaptureConfig config = {}) {
    handle.emplace(quon_audio_actual::capture::stream::start(io.get_executor(), config, mic->function(),
                                                             speaker->function(), environment()));
    pump();
  }

  Duration now() const { return clock->now() - origin; }

  // Runs ready work until nothing moves: no handler is ready and every start-up thread is blocked on the
  // virtual clock or gone.
  void settle() {
    for (;;) {
      std::size_t ran = 0;
      while (std::size_t n = io.poll()) ran += n;
      io.restart();
      if (ran == 0 && live_threads.load() == clock->blocked_threads()) {
        // One more look: a thread may have posted just before it finished.
        if (io.poll() == 0) {
          io.restart();
          return;
        }
        io.restart();
        continue;
      }
      if (ran == 0) std::this_thread::sleep_for(50us);
    }
  }

  // Settles and takes every message that arrived (unless the test plays a recorder that does not read).
  void pump() {
    for (;;) {
      settle();
      if (!handle || !reading) return;
      bool any = false;
      while (auto message = handle->messages.try_next()) {
        log.push_back(Stamped{now(), std::move(*message)});
        any = true;
      }
      if (!any) return;
    }
  }

  // Moves virtual time forward by `duration`, stopping at every deadline on the way.
  void run_for(Duration duration) {
    const Instant target = clock->now() + duration;
    for (;;) {
      pump();
      auto next = clock->next_deadline();
      if (!next || *next > target) break;
      clock->advance_to(*next);
    }
    clock->advance_to(target);
    pump();
  }

  // Runs `step` every `period` for `count` times (at 0, period, ...), then lets `period` pass once more.
  template <typename Step>
  void every(Duration period, int count, Step step) {
    for (int i = 0; i < count; ++i) {
      step(i);
      run_for(period);
    }
  }

  template <typename T>
  std::vector<std::pair<Duration, T>> of() const {
    std::vector<std::pair<Duration, T>> out;
    for (const auto& stamped : log) {
      if (const auto* m = std::get_if<T>(&stamped.message)) out.emplace_back(stamped.at, *m);
    }
    return out;
  }

  asio::io_context io;
  std::shared_ptr<quon_base::clock::ManualClock> clock = std::make_shared<quon_base::clock::ManualClock>();
  Instant origin = clock->now();
  recovery::StartupGate gate;
  recovery::WatchDevices watch_devices;  // none unless the test sets one
  std::atomic<std::size_t> live_threads{0};
  std::atomic<int> spawn_failures{0};
  std::optional<quon_audio::CaptureHandle> handle;
  bool reading = true;
  std::vector<Stamped> log;

 private:
  std::expected<void, std::string> spawn(std::move_only_function<void()> body) {
    if (spawn_failures > 0) {
      --spawn_failures;
      return std::unexpected(std::string("Resource temporarily unavailable"));
    }
    ++live_threads;
    std::thread([this, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // drop what the body held (a late stream) before counting the thread as gone
      --live_threads;
    }).detach();
    return {};
  }
};

}  // namespace capture_rig
