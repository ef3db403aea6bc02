// The content-security policy of the pages and the policy step the asset protocol runs for each page.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quon_desktop_lib/assets.h"

namespace quon_desktop_lib::csp {

struct Directive {
  std::string name;
  std::string sources;  // space-separated
};

// The configured policy, in the order its directives were inserted. Nothing may rely on that order: the
// policy step writes its directives in a random order on every page load.
using CspDirectives = std::vector<Directive>;

// Directives the policy step must leave exactly as configured: all of them, or those listed.
struct Exemption {
  bool all = false;
  std::vector<std::string> directives;
};

// Placeholders a page may carry for per-load nonces (the pages of this program carry neither).
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUON_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUON_STYLE_NONCE__";

bool can_modify(const Exemption& exemption, std::string_view directive);

// "name sources; name sources; ..." in the given order.
std::string to_text(const CspDirectives& directives);

struct PolicyResult {
  std::string page;
  std::string header;
};

// Turns the policy text and the page's hash sources into the page's header value, replacing any nonce
// placeholders in the page with fresh random numbers.
PolicyResult apply(std::string page, std::span<const assets::HashSource> hashes, std::string_view policy_text,
                   const Exemption& exemption);

}  // namespace quon_desktop_lib::csp
