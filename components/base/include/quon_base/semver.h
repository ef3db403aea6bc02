// Semantic Versioning 2.0.0: the program's own version and the versions an update manifest offers.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_base::semver {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;
};

// Three numbers without leading zeros, an optional pre-release after "-" and build metadata after "+"
// (dot-separated identifiers of letters, digits and "-", none empty; numeric pre-release identifiers
// without leading zeros). Nothing for anything else ("v1.2.3", "1.4", " 1.2.3", "1.2.3-rc_1").
std::optional<Version> parse(std::string_view text);

// Precedence as Semantic Versioning 2.0.0 gives it: build metadata plays no part.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace quon_base::semver
