/*
 * Raises real signals in the test process and checks that ExitSignals passes the first one to its
 * callback and then restores the default actions. The callback is called from the GLib main loop,
 * so a test has to run the loop after raising.
 */
#include "quon_desktop_linux/exit_signals.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

namespace quon_desktop_lib {
namespace {

// Runs the default main context until `done` or about two seconds have passed.
template <typename Done>
void run_loop_until(Done done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
}

bool default_action(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return action.sa_handler == SIG_DFL;
}

TEST(ExitSignalsTest, EachSignalQuitsOnceOnTheLoopAndThenHasItsDefaultActionAgain) {
  for (int signal : ExitSignals::kSignals) {
    std::vector<int> quits;
    ExitSignals signals([&quits](int number) { quits.push_back(number); });
    EXPECT_FALSE(default_action(signal));
    ASSERT_EQ(raise(signal), 0);  // caught: the process goes on
    run_loop_until([&] { return !quits.empty(); });
    EXPECT_EQ(quits, std::vector<int>{signal});
    // The first signal gives up the watches on all of kSignals, not just its own.
    for (int other : ExitSignals::kSignals) EXPECT_TRUE(default_action(other)) << other;
  }
}

TEST(ExitSignalsTest, GoneWatchesLeaveTheDefaultAction) {
  {
    ExitSignals signals([](int) {});
  }
  for (int signal : ExitSignals::kSignals) EXPECT_TRUE(default_action(signal)) << signal;
}

TEST(ExitSignalsDeathTest, ASecondSignalWhileExitingEndsTheProcessAtOnce) {
  // In this style gtest starts the test binary afresh for the child instead of continuing from a
  // fork of the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : ExitSignals::kSignals) {
    // The second raise has to kill the child: reaching _exit fails the test with either exit code.
    EXPECT_EXIT(
        {
          bool quit = false;
          ExitSignals signals([&quit](int) { quit = true; });
          raise(signal);
          run_loop_until([&] { return quit; });
          // The exit path runs here, with no main loop.
          raise(signal);
          _exit(quit ? 0 : 1);
        },
        testing::KilledBySignal(signal), "")
        << signal;
  }
}

}  // namespace
}  // namespace quon_desktop_lib
