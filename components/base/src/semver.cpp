/*
 * Parses version text into numbers, pre-release identifiers and build text, and ranks two versions
 * by precedence. parse cuts the text from the back, build first, then pre-release, then the three
 * numbers, and a fault in one part makes the whole result nullopt. compare_precedence relies on
 * parse having refused numeric pre-release identifiers with leading zeros, and it leaves the build
 * text out.
 */
#include "quon_base/semver.h"

#include <algorithm>
#include <charconv>

namespace quon_base::semver {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses "01" but takes "0". A value beyond 64 bits, such as 18446744073709551616, makes
// from_chars report an error and gives nullopt instead of a wrapped number.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of letters, digits and "-", none empty.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_without_zeros) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Catches empty text as well as a leading, doubled or trailing dot: "rc." leaves an empty part
    // on the second round.
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return std::nullopt;
    }
    if (numeric_without_zeros && all_digits(part) && part.size() > 1 && part.front() == '0')
      return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) return parts;
    text = text.substr(dot + 1);
  }
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version version;
  // The build goes first because it may itself hold a "-": in "1.0.0+a-b" the dash must not start
  // a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  // Only the first dash splits, so "1.0.0-x-y" gives the single identifier "x-y".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  const std::size_t first = text.find('.');
  const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = number(text.substr(0, first));
  const auto minor = number(text.substr(first + 1, second - first - 1));
  const auto patch = number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A pre-release ranks below the release itself.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    // Exactly one side has a pre-release here, so 1.0.0 ranks above 1.0.0-rc.
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool x_numeric = all_digits(x);
    const bool y_numeric = all_digits(y);
    // Numbers of any length compare without conversion: "10" beats "9" by size, and equal sizes
    // compare digit by digit.
    if (x_numeric && y_numeric) {
      // Without leading zeros the longer number is the larger one, whatever its size.
      if (auto order = x.size() <=> y.size(); order != 0) return order;
      if (auto order = x <=> y; order != 0) return order;
    } else if (x_numeric != y_numeric) {
      return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto order = x <=> y; order != 0) {
      return order;
    }
  }
  // With all shared identifiers equal the longer list wins, so "alpha" ranks below "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace quon_base::semver
