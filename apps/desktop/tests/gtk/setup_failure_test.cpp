// The whole start-up through `run`, in a child process, with a notification area whose icon cannot be
// built: the set-up hook fails and the program ends with the hook's error.
#include <gtest/gtest.h>

#include <csignal>

#include "quon_desktop_linux/run.h"
#include "quon_platform/fake/screen.h"

namespace quon_desktop_lib {
namespace {

TEST(SetupFailure, AnIconThatCannotBeBuiltEndsStartUpWithTheSetupError) {
  // The child starts afresh (no GTK, no threads of the parent's) and runs the program up to its end.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunHooks hooks;
  hooks.make_tray = [] {
    auto tray = std::make_unique<quon_platform::FakeTray>();
    tray->failing.insert("create_icon");
    return tray;
  };
  // A set-up that went through after all ends the child with 7 rather than leaving it running.
  hooks.on_ready = [](DesktopShell& shell) { shell.gtk->exit(7); };
  char program[] = "quon";
  char* argv[] = {program, nullptr};
  EXPECT_EXIT(std::exit(run(1, argv, hooks)), testing::KilledBySignal(SIGABRT),
              "Failed to setup app: error encountered during setup hook: create_icon failed\n");
}

}  // namespace
}  // namespace quon_desktop_lib
