/*
 * Checks the recording shell: accepted events are kept in order with their target, posted work
 * waits until run_posted is called, and the folders derive from the constructor's path until an
 * error is set for them. The tests build a shell of their own, so no state passes from one to the
 * next.
 */
#include "quon_platform/fake/shell.h"

#include <gtest/gtest.h>

namespace {

using quon_platform::FakeShell;
using quon_platform::Json;

TEST(FakeShellTest, RecordsEventsWithTheirTarget) {
  FakeShell shell("/tmp/quon-fake");
  ASSERT_TRUE(shell.emit("recorder:paused", true));
  ASSERT_TRUE(shell.emit_to("main", "ui:confirm-start", nullptr));
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].label, std::nullopt);
  EXPECT_EQ(events[0].name, "recorder:paused");
  EXPECT_EQ(events[0].payload, Json(true));
  EXPECT_EQ(events[1].label, "main");
  EXPECT_EQ(events[1].name, "ui:confirm-start");
  EXPECT_TRUE(events[1].payload.is_null());

  // A refused event leaves no record: a name with a space and an empty name both give false, and
  // the count stays 2.
  EXPECT_FALSE(shell.emit("bad name", nullptr));
  EXPECT_FALSE(shell.emit_to("main", "", nullptr));
  EXPECT_EQ(shell.events().size(), 2u);
}

TEST(FakeShellTest, PostedWorkWaitsForTheMainLoop) {
  FakeShell shell("/tmp/quon-fake");
  std::vector<int> ran;
  shell.post_to_main([&] {
    ran.push_back(1);
    shell.post_to_main([&] { ran.push_back(2); });
  });
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(shell.posted_count(), 1u);
  // The inner job is queued while the outer one runs, and the same call still runs it: 1 was
  // waiting, 2 ran.
  EXPECT_EQ(shell.run_posted(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(shell.run_posted(), 0u);
}

TEST(FakeShellTest, FoldersAndTheirFailure) {
  FakeShell shell("/tmp/quon-fake");
  EXPECT_EQ(shell.data_folder().value(), "/tmp/quon-fake");
  EXPECT_EQ(shell.config_folder().value(), "/tmp/quon-fake");
  EXPECT_EQ(shell.downloads_folder().value(), "/tmp/quon-fake/Downloads");
  shell.set_folder_error("unknown path");
  EXPECT_EQ(shell.data_folder().error(), "unknown path");
  EXPECT_EQ(shell.downloads_folder().error(), "unknown path");
  ASSERT_TRUE(shell.open_url("ms-settings:privacy-microphone"));
  EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"ms-settings:privacy-microphone"});
}

}  // namespace
