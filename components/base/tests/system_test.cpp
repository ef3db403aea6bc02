/*
 * Checks the system helpers for error text, random bytes and wall-clock time.
 */
#include "quon_base/system.h"

#include <array>
#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(SystemTest, OsErrorTextCarriesTheNumber) {
  EXPECT_EQ(quon_base::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(quon_base::os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(SystemTest, RandomBytesDifferBetweenCalls) {
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  ASSERT_TRUE(quon_base::fill_random(first));
  ASSERT_TRUE(quon_base::fill_random(second));
  // Both arrays start as zeros, so a fill that reported success without writing would fail here.
  EXPECT_NE(first, second);
}

TEST(SystemTest, WallClockIsAfter2020) {
  // The bound is in milliseconds; a clock answering in seconds would fall far below it.
  EXPECT_GT(quon_base::unix_time_ms(), 1'577'836'800'000u);
}

}  // namespace
