#include "quon_platform/keep_awake.h"
#include "quon_platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quon_platform {
namespace {

// Without logind or a portal (no buses at all here) the request fails with both reasons and holds nothing.
TEST(SystemSleepInhibitor, WithoutAnyServiceFailsWithBothReasons) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session_bus_socket", 1);
  auto hold = system_sleep_inhibitor()->inhibit_idle_sleep("Recording");
  ASSERT_FALSE(hold.has_value());
  EXPECT_NE(hold.error().find("system bus"), std::string::npos) << hold.error();
  EXPECT_NE(hold.error().find("session bus"), std::string::npos) << hold.error();
}

TEST(SystemRegistry, ReportsNoValue) {
  EXPECT_FALSE(
      system_registry()->read(RegistryRoot::LocalMachine, "Software\\Anything", "Value").has_value());
}

}  // namespace
}  // namespace quon_platform
