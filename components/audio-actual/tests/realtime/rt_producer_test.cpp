// The real-time side of a capture source must never lock or allocate, also not when it hands samples to a
// consumer task that is parked on the run time. This program counts, on the calling thread only, every
// allocation (the global operator new and delete are replaced) and every mutex lock (pthread_mutex_lock is
// interposed), so it lives in an executable of its own.
#include "quon_audio_actual/async_ring.h"
#include "quon_audio_actual/rt_ring.h"
#include "quon_base/runtime.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>
#include <vector>

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t locks = 0;

void* allocate(std::size_t size, std::size_t alignment = 0) {
  if (counting) ++allocations;
  if (size == 0) size = 1;
  void* memory = nullptr;
  if (alignment > alignof(std::max_align_t)) {
    if (posix_memalign(&memory, alignment, size) != 0) memory = nullptr;
  } else {
    memory = std::malloc(size);
  }
  return memory;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment = 0) {
  void* memory = allocate(size, alignment);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate_or_throw(size);
}
void* operator new[](std::size_t size) {
  return allocate_or_throw(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}

#if !defined(__SANITIZE_THREAD__)
// Every std::mutex lock of this program comes through here.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using Lock = int (*)(pthread_mutex_t*);
  static std::atomic<Lock> real{nullptr};
  Lock next = real.load(std::memory_order_acquire);
  if (next == nullptr) {
    next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    real.store(next, std::memory_order_release);
  }
  if (counting) ++locks;
  return next(mutex);
}
#endif

namespace {

using namespace quon_audio_actual;
using namespace std::chrono_literals;

struct Counts {
  std::size_t allocations = 0;
  std::size_t locks = 0;
};

// Runs `body` on a thread of its own, standing in for the device's real-time thread, and counts what it
// allocated and locked.
template <typename Body>
Counts on_real_time_thread(Body body) {
  Counts counts;
  std::thread thread([&] {
    counting = true;
    body();
    counting = false;
    counts = Counts{allocations, locks};
  });
  thread.join();
  return counts;
}

async_ring::AsyncRing ring_of(rt_ring::RingConsumer consumer, std::shared_ptr<rt_ring::Shared> shared) {
  return async_ring::AsyncRing(async_ring::AsyncRingParts{
      .consumer = std::move(consumer),
      .counter_name = "samples_dropped",
      .shared = std::move(shared),
      .rate = std::uint32_t{48'000},
      .chunk_frames = 480,
      .target_rate = 48'000,
      .initial_rate = 48'000,
      .stage = quon_resampler::driver::ResampleStage::create(48'000, 48'000, 480).value(),
      .handle = nullptr,
      .clock = quon_base::clock::steady(),
      .report = [](std::string_view, std::uint64_t) {},
  });
}

TEST(RealTimeProducer, HandsBlocksToAParkedConsumerWithoutLockingOrAllocating) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer owns pthread_mutex_lock";
#endif
  auto [producer_half, consumer_half] = rt_ring::make_ring();
  auto shared = std::make_shared<rt_ring::Shared>();
  rt_ring::RtProducer producer(std::move(producer_half), 2, shared);
  async_ring::AsyncRing ring = ring_of(std::move(consumer_half), shared);

  // The consumer task parks on the empty ring, then waits for three blocks' worth of chunks.
  quon_base::runtime::Runtime runtime(1, 1);
  std::promise<void> parked;
  auto consume = [&]() -> asio::awaitable<std::size_t> {
    auto waker = std::make_shared<quon_base::sync::Notify>();
    EXPECT_TRUE(std::holds_alternative<async_ring::StreamPending>(ring.next_chunk(waker)));
    parked.set_value();
    std::size_t received = 0;
    while (received < 3 * 480) {
      async_ring::Item item = co_await async_ring::next_item(ring, waker);
      if (item.index() != 0) break;
      received += std::get<0>(item).size();
    }
    co_return received;
  };
  auto received = std::async(std::launch::async,
                             [&] { return quon_base::runtime::block_on(runtime.executor(), consume()); });
  parked.get_future().wait();
  std::this_thread::sleep_for(20ms);  // let the task reach its wait

  std::vector<std::int16_t> block(2 * 480, 1'000);  // 10 ms of stereo at 48 kHz
  const Counts counts = on_real_time_thread([&] {
    for (int i = 0; i < 3; ++i) {
      rt_ring::on_data(producer, std::span<const std::int16_t>(block));
      std::this_thread::sleep_for(30ms);  // the consumer drains and parks again in between
    }
  });

  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.locks, 0u);
  EXPECT_EQ(received.get(), 3u * 480);
}

TEST(RealTimeProducer, ABlockThatFindsNoRoomIsCountedWithoutLockingOrAllocating) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer owns pthread_mutex_lock";
#endif
  auto [producer_half, consumer] = rt_ring::make_ring(1'024);
  auto shared = std::make_shared<rt_ring::Shared>();
  rt_ring::RtProducer producer(std::move(producer_half), 1, shared);
  std::vector<float> block(1'000, 0.5f);
  const Counts counts = on_real_time_thread([&] {
    rt_ring::on_data(producer, std::span<const float>(block));
    rt_ring::on_data(producer, std::span<const float>(block));
  });
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.locks, 0u);
  EXPECT_EQ(consumer.available(), 1'024u);
  EXPECT_EQ(shared->dropped.load(), 2'000u - 1'024u);
}

}  // namespace
