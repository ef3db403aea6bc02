/*
 * Checks which version strings parse, how a parsed version splits into fields, and how versions
 * rank. Parsing gives an optional, so a malformed string is an empty result, and the tests
 * dereference it only for text expected to parse. The ranking test feeds neighbours from one
 * ascending list to the comparison in both directions.
 */
#include "quon_base/semver.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quon_base::semver {
namespace {

TEST(Version, ParsesSemanticVersions) {
  const auto full = parse("1.22.3-beta.1+build.5");
  // Stops the test here on failure, because the lines below dereference the optional.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->minor, 22u);
  // The pre-release is split at its dots and numeric parts stay text, while the build part remains
  // one string.
  EXPECT_EQ(full->pre_release, (std::vector<std::string>{"beta", "1"}));
  EXPECT_EQ(full->build, "build.5");
  for (const char* bad : {"", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+"}) EXPECT_FALSE(parse(bad)) << bad;
}

TEST(Version, ParsesOnlySemanticVersions) {
  const struct {
    std::string_view text;
    bool parses;
  } cases[] = {
      {"1.2.3", true},         {"0.0.0", true},   {"1.2.3-alpha.1", true},
      {"1.2.3+build.5", true}, {"1.4", false},    {"v1.2.3", false},
      {" 1.2.3", false},       {"01.2.3", false}, {"1.2.3-", false},
      {"1.2.3-01", false},     {"1.2.3+", false}, {"1.2.3-a..b", false},
      {"1.2.3.4", false},      {"1.2.x", false},  {"", false},
      {"1.2.3-rc_1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.parses) << c.text;
}

TEST(Version, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next.
  const std::vector<std::string_view> ordered{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                              "1.1.0",       "1.10.0",        "2.0.0"};
  // Twelve entries give eleven neighbouring pairs; beta.2 before beta.11 fails if numeric parts
  // are compared as text.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    const auto lower = parse(ordered[i]);
    const auto higher = parse(ordered[i + 1]);
    ASSERT_TRUE(lower && higher);
    EXPECT_TRUE(compare_precedence(*lower, *higher) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_precedence(*higher, *lower) > 0);
  }
  // Build metadata has no rank, so +a and +b tie.
  EXPECT_TRUE(compare_precedence(*parse("1.0.0+a"), *parse("1.0.0+b")) == 0);
}

}  // namespace
}  // namespace quon_base::semver
