// Tearing the joint capture down while both sources still deliver, on the real run time: the handle dropped
// with the run time ended right after, and the capture stopped while the reader lags and every channel is
// full. Repeated, and run under AddressSanitizer and ThreadSanitizer (label tsan): a waiter destroyed while
// its channel is still locked hangs or crashes here.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../capture_rig.h"
#include "quon_audio_actual/kept_threads.h"
#include "quon_base/runtime.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// A supervisor abandoned with its run time never ends, so a start-up thread it kept is never joined, as at
// the program's exit: ThreadSanitizer would report that finished thread as leaked, as the leak checker would
// the abandoned frames (see AbandonedTasks). This program's other threads are joined by their tests.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}
#endif

namespace {

using namespace asio::experimental::awaitable_operators;
using capture_rig::RingDevice;
namespace recovery = quon_audio_actual::capture::recovery;
namespace stream = quon_audio_actual::capture::stream;

constexpr int kRounds = 25;

recovery::OpenFunction open_device(RingDevice& device) {
  return [&device](const std::optional<std::string>&, const std::vector<std::string>&,
                   std::size_t chunk_frames, std::uint32_t sample_rate) -> recovery::OpenResult {
    return recovery::OpenedSource{std::nullopt, device.open(chunk_frames, sample_rate)};
  };
}

// Both devices fed from threads of their own until the fixture ends.
struct Delivering {
  Delivering() {
    for (RingDevice* device : {&mic, &speaker}) {
      feeders.emplace_back([this, device] {
        const std::vector<float> block(480, 0.25f);
        while (!stop) {
          device->deliver(block);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
  }
  ~Delivering() {
    // A start-up thread of the last round may still be inside an opener of these devices (kept by the late
    // keeper, or by a supervisor abandoned with its run time), so the devices outlive it.
    auto& gate = recovery::process_startup_gate();
    for (int i = 0; i < 2000 && (gate.of(quon_audio::SourceKind::Mic).load() ||
                                 gate.of(quon_audio::SourceKind::Speaker).load());
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (auto& feeder : feeders) feeder.join();
  }

  RingDevice mic{48'000, quon_base::clock::steady()};
  RingDevice speaker{48'000, quon_base::clock::steady()};
  std::atomic<bool> stop = false;
  std::vector<std::thread> feeders;
};

// Reads until a few chunks came, so that both supervisors and the joiner are in their steady state.
asio::awaitable<int> read_chunks(quon_audio::CaptureMessages& messages, int wanted) {
  int chunks = 0;
  while (chunks < wanted) {
    auto message = co_await messages.next();
    if (!message) break;
    if (std::holds_alternative<quon_audio::Chunk>(*message)) ++chunks;
  }
  co_return chunks;
}

// Leak checking off while it lives (only built with AddressSanitizer's leak checker).
struct AbandonedTasks {
#if defined(__SANITIZE_ADDRESS__)
  AbandonedTasks() {
    __lsan_disable();
  }
  ~AbandonedTasks() {
    __lsan_enable();
  }
#endif
};

quon_audio::CaptureConfig small_chunks() {
  quon_audio::CaptureConfig config;
  config.chunk_frames = 480;
  return config;
}

// The run time ends right after the handle, under tasks still winding down: it abandons them, as the
// program's exit does, and their frames are not freed (not counted as leaks here). Abandoning them must
// neither hang nor crash.
TEST(CaptureTeardownStress, DroppingTheHandleThenTheRunTimeWhileBothSourcesDeliver) {
  Delivering sources;
  for (int round = 0; round < kRounds; ++round) {
    [[maybe_unused]] const AbandonedTasks abandoned;
    quon_base::runtime::Runtime runtime(2, 2);
    auto handle = std::make_unique<quon_audio::CaptureHandle>(stream::start(
        runtime.executor(), small_chunks(), open_device(sources.mic), open_device(sources.speaker)));
    EXPECT_EQ(quon_base::runtime::block_on(runtime.executor(), read_chunks(handle->messages, 3)), 3) << round;
    handle.reset();
  }
}

// System audio still opening when the capture is dropped and its run time ends right after: its opener
// replies (a stream it opened) once both are gone. The reply must reach nothing that was freed: no waiter's
// handler, executor or pool. The test's spawner keeps the start-up threads so that it can wait for them.
TEST(CaptureTeardownStress, DroppingTheCaptureAndTheRunTimeWhileASourceIsStillOpening) {
  Delivering sources;
  for (int round = 0; round < kRounds; ++round) {
    [[maybe_unused]] const AbandonedTasks abandoned;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    recovery::OpenFunction slow = [&, released](const std::optional<std::string>&,
                                                const std::vector<std::string>&, std::size_t chunk_frames,
                                                std::uint32_t sample_rate) -> recovery::OpenResult {
      entered.set_value();
      released.wait();
      return recovery::OpenedSource{std::nullopt, sources.speaker.open(chunk_frames, sample_rate)};
    };
    std::mutex mutex;
    std::vector<quon_audio_actual::kept_threads::Watched> startups;
    recovery::Environment environment;
    environment.spawn_startup =
        [&](std::move_only_function<void()> body) -> std::expected<void, std::string> {
      auto thread = quon_audio_actual::kept_threads::spawn_watched("stress-startup", std::move(body));
      if (!thread) return std::unexpected(thread.error());
      std::lock_guard guard(mutex);
      startups.push_back(std::move(*thread));
      return {};
    };
    {
      quon_base::runtime::Runtime runtime(2, 2);
      auto handle = std::make_unique<quon_audio::CaptureHandle>(stream::start(
          runtime.executor(), small_chunks(), open_device(sources.mic), slow, std::move(environment)));
      entered.get_future().wait();
      if (round % 2 == 1) {
        // The microphone in its steady state too.
        EXPECT_GE(quon_base::runtime::block_on(runtime.executor(), read_chunks(handle->messages, 1)), 1)
            << round;
      }
      handle.reset();
    }
    release.set_value();
    std::lock_guard guard(mutex);
    for (auto& startup : startups) startup.thread.join();
  }
}

// The reader stops reading, so both supervisors and the joiner wait for room in full channels; then the
// capture is stopped as its handle stops it and the run time outlives the task.
TEST(CaptureTeardownStress, StoppingWhileEveryChannelIsFull) {
  Delivering sources;
  for (int round = 0; round < kRounds; ++round) {
    quon_base::runtime::Runtime runtime(2, 2);
    quon_base::sync::CancellationToken token;
    auto [capture_tx, capture_rx] = stream::capture_channel();
    auto [mic_tx, mic_rx] = quon_base::channel::unbounded<quon_audio::SourceCommand>();
    auto [speaker_tx, speaker_rx] = quon_base::channel::unbounded<quon_audio::SourceCommand>();
    auto task = quon_base::runtime::spawn(
        runtime.executor(),
        stream::run(std::nullopt, 480, 48'000, std::move(mic_rx), std::move(speaker_rx), token,
                    std::move(capture_tx), open_device(sources.mic), open_device(sources.speaker), {}));
    EXPECT_TRUE(capture_rx.receive_blocking().has_value()) << round;
    // 32 + 32 queued messages of 10 ms each, and the rings behind them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (round % 3)));
    token.cancel();
    task.abort();
    capture_rx.close();
    task.join_blocking();
  }
}

}  // namespace
