/*
 * Checks the two kinds of thread role: one tied to a given thread id, and one held by whichever
 * thread has entered it. With a report collector alive, a broken role is recorded as text and the
 * test goes on; the death test creates none and expects the process to end. Each test skips itself
 * in builds where roles are not checked.
 */
#include "quon_base/thread_role.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quon_test/role_reports.h"

namespace quon_base::thread_role {
namespace {

using Reports = quon_test::RoleReports;

template <typename Body>
void on_another_thread(Body body) {
  // Joining before returning means any report is complete when the caller looks, and captured
  // references outlive the thread.
  std::thread(body).join();
}

TEST(ThreadRole, AFixedThreadRoleReportsOnlyCallsFromOtherThreads) {
  if (!kChecked) GTEST_SKIP() << "thread roles are not checked in this build";
  const Reports reports;
  const std::thread::id main = std::this_thread::get_id();
  expect_thread(main, "the main loop");
  EXPECT_TRUE(reports.texts().empty());
  on_another_thread([main] { expect_thread(main, "the main loop"); });
  EXPECT_EQ(reports.texts(),
            std::vector<std::string>{"thread role broken: the main loop called off its thread"});
}

TEST(ThreadRole, AnExclusiveRoleReportsASecondThreadOnlyWhileTheFirstHoldsIt) {
  if (!kChecked) GTEST_SKIP() << "thread roles are not checked in this build";
  const Reports reports;
  Exclusive role("the reader");
  {
    const auto held = role.enter();
    // Both guards live to the end of this block, so the role is still held when the second thread
    // tries.
    const auto again = role.enter();  // the holder may enter again
    EXPECT_TRUE(reports.texts().empty());
    on_another_thread([&role] { const auto second = role.enter(); });
    EXPECT_EQ(reports.texts(),
              std::vector<std::string>{"thread role broken: the reader entered by a second thread"});
  }
  // Once the first thread has left, another may play the role, and then the first again.
  on_another_thread([&role] { const auto later = role.enter(); });
  { const auto back = role.enter(); }
  // Still the one report from inside the block: neither later entry added another.
  EXPECT_EQ(reports.texts().size(), 1u);
}

TEST(ThreadRoleDeathTest, ABrokenRoleStopsTheProcessByDefault) {
  if (!kChecked) GTEST_SKIP() << "thread roles are not checked in this build";
  // This style runs the death test in a freshly started process rather than a bare fork, which
  // suits a body that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::thread::id main = std::this_thread::get_id();
  EXPECT_DEATH(on_another_thread([main] { expect_thread(main, "the main loop"); }),
               "thread role broken: the main loop called off its thread");
}

}  // namespace
}  // namespace quon_base::thread_role
