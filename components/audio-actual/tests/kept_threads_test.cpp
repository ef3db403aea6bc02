#include "quon_audio_actual/kept_threads.h"

#include <gtest/gtest.h>

#include <future>

#include "quon_test/eventually.h"

namespace {

using quon_audio_actual::kept_threads::KeptThreads;
using quon_audio_actual::kept_threads::late_threads;
using quon_test::eventually;

bool late_threads_all_joined() {
  late_threads().join_finished();
  return late_threads().size() == 0;
}

TEST(KeptThreads, AFinishedThreadIsJoinedByTheNextSpawn) {
  KeptThreads threads;
  std::promise<void> ran;
  ASSERT_TRUE(threads.spawn("kept-test", [&ran] { ran.set_value(); }));
  ran.get_future().wait();
  EXPECT_EQ(threads.size(), 1u);
  ASSERT_TRUE(threads.spawn("kept-test", [] {}));
  // The first has finished (or is about to): it is joined at the latest by a later spawn or the end.
  EXPECT_TRUE(eventually([&] {
    threads.join_finished();
    return threads.size() == 0;
  }));
}

// An owner that ends while its thread sits in a call that has not returned does not wait for it: the late
// keeper takes the thread and joins it once it is done.
TEST(KeptThreads, AnOwnerEndsWithoutWaitingAndTheLateKeeperJoinsTheThreadOnceDone) {
  ASSERT_TRUE(eventually(late_threads_all_joined));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  {
    KeptThreads threads;
    ASSERT_TRUE(threads.spawn("kept-test", [released, &entered] {
      entered.set_value();
      released.wait();
    }));
    entered.get_future().wait();
  }
  EXPECT_EQ(late_threads().size(), 1u);
  release.set_value();
  EXPECT_TRUE(eventually(late_threads_all_joined));
}

}  // namespace
