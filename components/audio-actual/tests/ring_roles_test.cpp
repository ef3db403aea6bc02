// The ring's two roles, checked where thread roles are: one thread at a time pushes, one at a time pops.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quon_audio_actual/rt_ring.h"
#include "quon_test/role_reports.h"

namespace {

using namespace quon_audio_actual;

// Both halves of the ring are tried in turn: this thread holds a role while a second thread uses
// the same half.
TEST(RingRoles, APushOrPopWhileAnotherThreadPlaysThatSideIsReported) {
  if (!quon_base::thread_role::kChecked) GTEST_SKIP() << "thread roles are not checked in this build";
  const quon_test::RoleReports reports;
  auto [producer, consumer] = rt_ring::make_ring(64);
  const float samples[4] = {1, 2, 3, 4};
  float out[4] = {};
  {
    // The role is held to the end of the block, and the join lies inside it, so the push is sure
    // to overlap.
    const auto pushing = producer.enter_role();
    std::thread([&] { producer.push(samples, 4); }).join();
  }
  {
    const auto popping = consumer.enter_role();
    std::thread([&] { consumer.pop(out, 4); }).join();
  }
  // The whole list is compared, so one report for each side is expected, the producer's first.
  EXPECT_EQ(reports.texts(),
            (std::vector<std::string>{"thread role broken: the ring's producer entered by a second thread",
                                      "thread role broken: the ring's consumer entered by a second thread"}));
}

TEST(RingRoles, OneProducerAndOneConsumerOnTheirOwnThreadsAreFine) {
  if (!quon_base::thread_role::kChecked) GTEST_SKIP() << "thread roles are not checked in this build";
  const quon_test::RoleReports reports;
  auto [producer, consumer] = rt_ring::make_ring(64);
  constexpr std::size_t kSamples = 100'000;
  std::thread pushing([&producer] {
    const float sample = 0.5f;
    // A full ring takes nothing and adds 0, so the same sample is tried again until it fits.
    for (std::size_t pushed = 0; pushed < kSamples;) pushed += producer.push(&sample, 1);
  });
  // The consumer, like a task, moves between threads, one at a time.
  std::size_t popped = 0;
  while (popped < kSamples) {
    // Joining before the next thread starts keeps the pops from overlapping and makes the plain
    // counter `popped` visible to the next thread.
    std::thread([&] {
      float out[16];
      // One thread takes at most 100 * 16 = 1,600 samples, so at least 63 threads play the
      // consumer in turn.
      for (int i = 0; i < 100 && popped < kSamples; ++i) popped += consumer.pop(out, 16);
    }).join();
  }
  pushing.join();
  EXPECT_EQ(popped, kSamples);
  EXPECT_TRUE(reports.texts().empty());
}

}  // namespace
