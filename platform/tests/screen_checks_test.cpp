// The screen's argument checks, which every implementation shares: shown here on the in-memory one.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quon_platform/fake/screen.h"
#include "quon_platform/fake/window.h"

namespace quon_platform {
namespace {

TEST(ScreenChecks, EmptyLabelsAndNumbersThatAreNotFiniteNeverReachTheImplementation) {
  FakeWindows windows;
  FakeScreen screen(windows);
  // The overlay exists before the table runs, so the rows that give "card" a bad number cannot
  // fail for a missing window instead.
  ASSERT_TRUE(screen.create_overlay(OverlaySettings{"card", "prompt.html", "Card", 300, 60}).has_value());
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    // A deferred call, run by the loop below; the lambda reduces its result to the error text, so
    // that calls to different methods fit one table.
    std::function<std::string()> call;
    std::string error;
  } cases[] = {
      {[&] { return screen.inner_size("").error(); }, "no window labelled "},
      {[&] { return screen.outer_position("").error(); }, "no window labelled "},
      {[&] { return screen.scale_factor("").error(); }, "no window labelled "},
      {[&] { return screen.current_monitor("").error(); }, "no window labelled "},
      {[&] { return screen.set_size("", 300, 60).error(); }, "no window labelled "},
      {[&] { return screen.set_position("", 0, 0).error(); }, "no window labelled "},
      {[&] { return screen.set_size("card", kNan, 60).error(); }, "invalid window size: not a finite number"},
      {[&] { return screen.set_size("card", 300, kInf).error(); },
       "invalid window size: not a finite number"},
      {[&] { return screen.set_position("card", -kInf, 0).error(); },
       "invalid window position: not a finite number"},
      {[&] { return screen.set_position("card", 0, kNan).error(); },
       "invalid window position: not a finite number"},
      {[&] { return screen.monitor_at(kNan, 0).error(); }, "invalid point: not a finite number"},
      {[&] {
         // Page and size are the ones accepted for "card" above, which leaves the empty label as
         // the reason for the refusal.
         return screen.create_overlay(OverlaySettings{"", "prompt.html", "Card", 300, 60}).error();
       },
       "an overlay needs a label"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.error);
  // The successful creation of "card" does not show up here either: the fake lists overlays in
  // `created`, which is checked next.
  EXPECT_TRUE(screen.calls.empty()) << "a refused call is not recorded";
  // The one entry is "card"; an overlay without a label that got through would make it two.
  EXPECT_EQ(screen.created.size(), 1u);
  // Finite numbers and a known label go through.
  ASSERT_TRUE(screen.set_size("card", 310, 64).has_value());
  // Comparing the whole list also shows that the refused set_size calls left no entry.
  EXPECT_EQ(screen.calls, std::vector<std::string>{"set_size card 310x64"});
}

}  // namespace
}  // namespace quon_platform
