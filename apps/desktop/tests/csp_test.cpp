/*
 * Applies a content security policy to a page and checks both results, the page text and the
 * header. Hashes and nonces are added to directives unless an exemption forbids it. Since
 * directives may come out in any order, most checks parse the header into a map first.
 */
#include "quon_desktop_lib/csp.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "quon_desktop_lib/config.h"

namespace quon_desktop_lib::csp {
namespace {

// Splits at "; " and then at spaces; the first word is the directive's name and the rest are its
// sources. Turning the text into a map removes the order of directives but keeps the order of
// sources.
std::map<std::string, std::vector<std::string>> directives(const std::string& header) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find("; ", start);
    if (end == std::string::npos) end = header.size();
    const std::string piece = header.substr(start, end - start);
    start = end + 2;
    std::vector<std::string> words;
    std::size_t at = 0;
    // The `<=` makes even an empty piece yield one empty word, so words.front() below always
    // exists.
    while (at <= piece.size()) {
      std::size_t space = piece.find(' ', at);
      if (space == std::string::npos) space = piece.size();
      words.push_back(piece.substr(at, space - at));
      at = space + 1;
    }
    EXPECT_FALSE(out.contains(words.front())) << "directive twice: " << words.front();
    out[words.front()] = {words.begin() + 1, words.end()};
  }
  return out;
}

const std::vector<assets::HashSource> kHashes = {
    {assets::HashKind::Script, "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"},
    {assets::HashKind::Script, "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"},
};

TEST(Policy, PagesGetTheConfiguredDirectivesWithScriptHashesAdded) {
  const std::string policy = to_text(config::content_security_policy());
  const PolicyResult result = apply("<html></html>", kHashes, policy, Exemption{false, {"style-src"}});
  EXPECT_EQ(result.page, "<html></html>");
  const auto header = directives(result.header);
  std::map<std::string, std::vector<std::string>> expected;
  for (const Directive& directive : config::content_security_policy()) {
    // Each configured directive goes through the same parser, so both sides are split alike.
    expected[directive.name] = directives(directive.name + " " + directive.sources)[directive.name];
  }
  expected["script-src"] = {"'self'", std::string(kHashes[0].text), std::string(kHashes[1].text)};
  EXPECT_EQ(header, expected);
  EXPECT_EQ(header.size(), 10u);
  // The exemption keeps hashes and nonces out of style-src. Browsers ignore 'unsafe-inline' once a
  // directive holds either of them.
  EXPECT_EQ(header.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(result.header.find("'nonce-"), std::string::npos);
}

TEST(Policy, DirectiveOrderIsNotFixed) {
  const std::string policy = to_text(config::content_security_policy());
  // If the order were fixed, all twenty headers would be equal and the set would hold one.
  std::set<std::string> headers;
  for (int i = 0; i < 20; ++i)
    headers.insert(apply("", kHashes, policy, Exemption{false, {"style-src"}}).header);
  EXPECT_GT(headers.size(), 1u);
}

TEST(Policy, PlaceholdersBecomeFreshNoncesAndSelfIsAppendedWhenMissing) {
  const std::string page =
      std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script>";
  // 'selfish' begins like 'self' but is another word, so 'self' must still be added; a plain
  // prefix search would miss that.
  const PolicyResult result = apply(page, {}, "script-src 'selfish'; img-src 'self'", Exemption{});
  EXPECT_EQ(result.page.find(kScriptNoncePlaceholder), std::string::npos);
  const auto header = directives(result.header);
  const auto& script = header.at("script-src");
  ASSERT_EQ(script.size(), 3u);
  EXPECT_EQ(script[0], "'selfish'");
  EXPECT_EQ(script[1], "'self'");
  // Cuts the 7 characters of "'nonce-" and the closing quote, 8 in all, leaving the bare value
  // that the page must carry too.
  const std::string nonce = script[2].substr(7, script[2].size() - 8);
  EXPECT_TRUE(script[2].starts_with("'nonce-"));
  EXPECT_NE(result.page.find("nonce=\"" + nonce + "\""), std::string::npos);
}

TEST(Policy, NothingToAddLeavesADirectiveAlone) {
  const PolicyResult result = apply("<p></p>", {}, "style-src 'unsafe-inline'", Exemption{});
  EXPECT_EQ(result.header, "style-src 'unsafe-inline'");
  // The policy has no style-src, so a style hash brings a new one that starts with 'self'.
  const std::vector<assets::HashSource> style = {{assets::HashKind::Style, "'sha256-x'"}};
  const PolicyResult added = apply("", style, "default-src 'self'", Exemption{});
  EXPECT_EQ(directives(added.header).at("style-src"), (std::vector<std::string>{"'self'", "'sha256-x'"}));
}

TEST(Policy, ExemptionSwitchLeavesEverythingAsConfigured) {
  EXPECT_FALSE(can_modify(Exemption{true, {}}, "script-src"));
  EXPECT_FALSE(can_modify(Exemption{false, {"style-src"}}, "style-src"));
  EXPECT_TRUE(can_modify(Exemption{false, {"style-src"}}, "script-src"));
  // The hashes would normally be added to script-src; the switch alone, with an empty list of
  // names, keeps them out.
  const PolicyResult result = apply("", kHashes, "script-src 'self'", Exemption{true, {}});
  EXPECT_EQ(result.header, "script-src 'self'");
}

}  // namespace
}  // namespace quon_desktop_lib::csp
