/*
 * Turns a policy text and a page into the page to serve and the matching header text. `apply`
 * splits the policy into directives, lets `directive_step` change both the page and the directive
 * list in place, then shuffles and joins the list. The nonces written into the page and those in
 * the header come from the same step, so the two results belong together and must be sent as a
 * pair.
 */
#include "quon_desktop_lib/csp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "quon_base/system.h"

namespace quon_desktop_lib::csp {
namespace {

struct Parsed {
  std::string name;
  std::vector<std::string> sources;
};

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // The last word sets `start` to one past the size, which ends the loop; an empty text therefore
  // still gives one empty word, and `words.front()` exists for the caller.
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> bytes{};
  if (!quon_base::fill_random(bytes)) {
    // No system randomness: a nonce that can be guessed is worse than none, so stop here.
    throw std::runtime_error("no random bytes for a policy nonce");
  }
  std::uint64_t value = 0;
  // The first byte ends up highest: bytes 1 and 2 alone would give 1 * 256 + 2 = 258.
  for (std::uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

// Gives each occurrence of the placeholder its own fresh nonce, then lists those nonces and the
// given hashes under the directive.
void directive_step(std::string& page, std::vector<Parsed>& map, std::string_view directive,
                    std::string_view placeholder, const std::vector<std::string>& hashes) {
  std::vector<std::uint64_t> nonces;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    nonces.push_back(random_u64());
    const std::string number = std::to_string(nonces.back());
    page.replace(at, placeholder.size(), number);
    // The search resumes behind the inserted number, so replaced text is not scanned again.
    at += number.size();
  }
  // With nothing to list, the directive stays as configured and is not added when absent.
  if (nonces.empty() && hashes.empty()) return;
  auto entry = std::find_if(map.begin(), map.end(), [&](const Parsed& p) { return p.name == directive; });
  if (entry == map.end()) {
    map.push_back({std::string(directive), {}});
    entry = map.end() - 1;
  }
  // A directive added here no longer falls back to `default-src`, so it needs 'self' to keep the
  // page's own files loading.
  if (std::find(entry->sources.begin(), entry->sources.end(), "'self'") == entry->sources.end()) {
    entry->sources.push_back("'self'");
  }
  for (std::uint64_t nonce : nonces) entry->sources.push_back("'nonce-" + std::to_string(nonce) + "'");
  entry->sources.insert(entry->sources.end(), hashes.begin(), hashes.end());
}

}  // namespace

bool can_modify(const Exemption& exemption, std::string_view directive) {
  if (exemption.all) return false;
  return std::find(exemption.directives.begin(), exemption.directives.end(), directive) ==
         exemption.directives.end();
}

std::string to_text(const CspDirectives& directives) {
  std::string text;
  for (const Directive& directive : directives) {
    if (!text.empty()) text += "; ";
    text += directive.name + " " + directive.sources;
  }
  return text;
}

PolicyResult apply(std::string page, std::span<const assets::HashSource> hashes, std::string_view policy_text,
                   const Exemption& exemption) {
  std::vector<std::string> scripts, styles;
  for (const assets::HashSource& hash : hashes) {
    (hash.kind == assets::HashKind::Script ? scripts : styles).emplace_back(hash.text);
  }

  std::vector<Parsed> map;
  std::size_t start = 0;
  while (start <= policy_text.size()) {
    std::size_t end = policy_text.find(';', start);
    if (end == std::string_view::npos) end = policy_text.size();
    const std::string_view piece = trim(policy_text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    std::vector<std::string> words = split_words(piece);
    map.push_back({words.front(), {words.begin() + 1, words.end()}});
  }

  if (can_modify(exemption, "script-src")) {
    directive_step(page, map, "script-src", kScriptNoncePlaceholder, scripts);
  }
  // The app's configuration exempts `style-src`: browsers ignore 'unsafe-inline' once a nonce or
  // hash stands beside it, which would block inline styles. When exempt, the page's style
  // placeholders also stay as they are.
  if (can_modify(exemption, "style-src"))
    directive_step(page, map, "style-src", kStyleNoncePlaceholder, styles);

  // Like any hash map with a fresh seed, the directives come out in no fixed order.
  std::shuffle(map.begin(), map.end(), std::mt19937_64(random_u64()));
  std::string header;
  for (const Parsed& directive : map) {
    if (!header.empty()) header += "; ";
    header += directive.name;
    for (const std::string& source : directive.sources) header += " " + source;
  }
  return {std::move(page), std::move(header)};
}

}  // namespace quon_desktop_lib::csp
