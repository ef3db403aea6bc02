// The loopback source moving between two devices back and forth while both deliver from their own
// threads and a consumer reads: the ring never has two producers at once and no sample is garbled.
// Run under ThreadSanitizer too (label tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include "quon_audio_actual/speaker/windows.h"
#include "quon_platform/fake/audio.h"
#include "quon_test/eventually.h"

namespace quon_audio_actual::speaker::windows {
namespace {

using quon_platform::audio::fake_output;
using quon_platform::audio::FakeHost;

TEST(LoopbackStress, MovingWhileBothDevicesDeliverKeepsOneProducer) {
  auto host = std::make_shared<FakeHost>();
  // At the loopback's own rate, so the samples reach the consumer unresampled and can be told apart.
  host->add_output({.device = fake_output("default", "Speakers"), .sample_rate = kLoopbackRate});
  host->add_output({.device = fake_output("other", "Headphones"), .sample_rate = kLoopbackRate});
  host->set_default_output(fake_output("default", "Speakers"));
  auto clock = std::make_shared<quon_base::clock::ManualClock>();
  std::mutex mutex;
  std::condition_variable checked;
  int checks = 0;
  Options options{.clock = clock, .after_check = [&] {
                    {
                      std::lock_guard lock(mutex);
                      ++checks;
                    }
                    checked.notify_all();
                  }};
  auto stream = start(host, kLoopbackRate, 64, std::move(options));
  ASSERT_TRUE(stream.has_value());

  std::atomic<bool> stop = false;
  auto deliver = [&](const char* device, float value) {
    const std::vector<float> block(97, value);
    while (!stop) host->deliver_loopback(device, block);
  };
  std::thread from_default(deliver, "default", 1.0f);
  std::thread from_other(deliver, "other", 2.0f);
  std::atomic<std::size_t> garbled = 0;
  std::atomic<std::size_t> read = 0;
  std::thread consumer([&] {
    auto waker = std::make_shared<quon_base::sync::Notify>();
    while (!stop) {
      auto poll = (*stream)->next_chunk(waker);
      if (auto* chunk = std::get_if<std::vector<float>>(&poll)) {
        for (float s : *chunk) {
          if (s != 1.0f && s != 2.0f) ++garbled;
        }
        read += chunk->size();
      } else {
        std::this_thread::yield();
      }
    }
  });

  auto next_check = [&] {
    std::unique_lock lock(mutex);
    const int before = checks;
    clock->advance(kEndpointCheckPeriod);
    return checked.wait_for(lock, std::chrono::seconds(10), [&] { return checks > before; });
  };
  for (int round = 0; round < 8; ++round) {
    host->set_sessions("other",
                       round % 2 == 0 ? std::vector<std::uint32_t>{777} : std::vector<std::uint32_t>{});
    ASSERT_TRUE(next_check());
    ASSERT_TRUE(next_check());
    const char* expected = round % 2 == 0 ? "other" : "default";
    EXPECT_EQ(host->loopback_streams(expected), 1u) << round;
  }
  // The moves take milliseconds; on a busy machine the consumer may not have run yet.
  EXPECT_TRUE(quon_test::eventually([&] { return read > 0; }));

  stop = true;
  from_default.join();
  from_other.join();
  consumer.join();
  EXPECT_EQ(garbled, 0u);
  EXPECT_GT(read, 0u);
}

}  // namespace
}  // namespace quon_audio_actual::speaker::windows
