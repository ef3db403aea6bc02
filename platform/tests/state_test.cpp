/*
 * Exercises a registry that keeps one object per type. manage() builds and stores the object,
 * try_state() gives a pointer or null, and state() gives a reference or ends the process when
 * nothing is registered. Until finish_building() is called a second registration of the same type
 * is fatal; afterwards it returns false and the first object stays, also when several threads
 * register at once.
 */
#include "quon_platform/state.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Recordings {
  // The registry's fatal messages name the type by this string, as the death tests below expect.
  static constexpr std::string_view type_path = "quon_desktop_lib::recording::Recordings";
  int marker = 0;
};

struct Meeting {
  static constexpr std::string_view type_path = "quon_desktop_lib::meeting::Meeting";
  explicit Meeting(std::string meeting_name) : name(std::move(meeting_name)) {}
  std::string name;
};

using quon_platform::StateRegistry;

TEST(StateRegistryTest, LookupsFindTheRegisteredObject) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_state<Meeting>(), nullptr);
  EXPECT_TRUE(registry.manage<Meeting>("first"));
  Meeting& meeting = registry.state<Meeting>();
  EXPECT_EQ(meeting.name, "first");
  EXPECT_EQ(registry.try_state<Meeting>(), &meeting);
  EXPECT_EQ(registry.try_state<Recordings>(), nullptr);
}

TEST(StateRegistryTest, SecondRegistrationAfterBuildingKeepsTheFirst) {
  StateRegistry registry;
  registry.finish_building();
  EXPECT_TRUE(registry.manage<Meeting>("first"));
  Meeting* before = &registry.state<Meeting>();
  EXPECT_FALSE(registry.manage<Meeting>("second"));
  EXPECT_EQ(&registry.state<Meeting>(), before);
  EXPECT_EQ(registry.state<Meeting>().name, "first");
}

TEST(StateRegistryDeathTest, LookupBeforeRegistrationIsFatal) {
  StateRegistry registry;
  registry.manage<Meeting>("only meeting");
  // EXPECT_DEATH runs the lookup in a child process and matches its standard error; the anchors
  // allow nothing before or after this one line.
  EXPECT_DEATH(registry.state<Recordings>(),
               "^state\\(\\) called before manage\\(\\) for quon_desktop_lib::recording::Recordings\n$");
}

TEST(StateRegistryDeathTest, SecondRegistrationWhileBuildingIsFatal) {
  StateRegistry registry;
  registry.manage<Recordings>();
  EXPECT_DEATH(registry.manage<Recordings>(),
               "state registered twice: quon_desktop_lib::recording::Recordings");
}

TEST(StateRegistryTest, ConcurrentRegistrationsAgree) {
  StateRegistry registry;
  registry.finish_building();
  std::atomic<int> stored{0};
  // Sized before the threads start: each thread writes its own slot, so no lock is needed.
  std::vector<Meeting*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (registry.manage<Meeting>(std::to_string(i))) ++stored;
      // A thread whose manage() returned false must still find the winner's object here.
      seen[static_cast<std::size_t>(i)] = &registry.state<Meeting>();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stored.load(), 1);
  for (Meeting* meeting : seen) EXPECT_EQ(meeting, seen[0]);
}

}  // namespace
