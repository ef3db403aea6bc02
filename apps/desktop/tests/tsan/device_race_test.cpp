/*
 * Sixteen threads at once ask for a device identity that nothing has cached yet, and all of them
 * must receive the same object. The first test uses its own cache and then compares that identity
 * with the files it left on disk; the second goes through the shell, whose single cache the
 * threads must share. Each thread writes its own slot of a presized vector, and the slots are read
 * after the joins, so the tests add no race of their own.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quon_desktop_lib/device.h"
#include "quon_platform/fake/shell.h"
#include "quon_test/temp_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(DeviceRaceTest, ConcurrentFirstCallsAgreeWithTheStoredIdentity) {
  const quon_test::TempFolder temp("device-race");
  const fs::path folder = temp / "app.quon";
  quon_platform::FakeShell shell(folder);
  quon_desktop_lib::device::IdentityCache cache;

  constexpr int callers = 16;
  std::vector<const quon_desktop_lib::device::DeviceIdentity*> seen(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      const auto identity = cache.get(shell);
      // A failed lookup becomes null: slot 0 is asserted below, and a failure elsewhere shows as a
      // pointer that differs from it.
      seen[static_cast<std::size_t>(i)] = identity ? *identity : nullptr;
    });
  }
  for (std::thread& thread : threads) thread.join();

  ASSERT_NE(seen[0], nullptr);
  for (const auto* identity : seen) EXPECT_EQ(identity, seen[0]);

  std::stringstream json;
  json << std::ifstream(folder / "device.json").rdbuf();
  EXPECT_NE(json.str().find(quon_seal::format_id(seen[0]->id)), std::string::npos);
  std::stringstream key;
  key << std::ifstream(folder / "device.key", std::ios::binary).rdbuf();
  // The key file is 32 raw bytes, so the length is given explicitly; a zero byte would otherwise
  // end the string early.
  EXPECT_EQ(key.str(), std::string(reinterpret_cast<const char*>(seen[0]->key.data()), 32));
}

TEST(DeviceRaceTest, ConcurrentFirstCallsOnOneShellShareOneCache) {
  const quon_test::TempFolder temp("device-race");
  // Still being built: a second registration of the cache would be a fatal stop.
  quon_platform::FakeShell shell(temp / "app.quon");

  constexpr int callers = 16;
  std::vector<const quon_desktop_lib::device::DeviceIdentity*> seen(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      const auto identity = quon_desktop_lib::device::identity(shell);
      seen[static_cast<std::size_t>(i)] = identity ? *identity : nullptr;
    });
  }
  for (std::thread& thread : threads) thread.join();

  ASSERT_NE(seen[0], nullptr);
  for (const auto* identity : seen) EXPECT_EQ(identity, seen[0]);
}

}  // namespace
