/*
 * Checks the table from command_authority, which decides what each window may call, together with
 * the opener's address rules and the Glob matcher. A Call carries the command, the window's label
 * twice, a flag for the application's own origin and the page's address. check answers with the
 * grant it found or with a refusal text, and the tests compare both exactly.
 */
#include "quon_desktop_lib/grants.h"

#include <gtest/gtest.h>

namespace quon_desktop_lib::grants {
namespace {

// Built on first use and shared by the tests, which only read it.
const CommandAuthority& authority() {
  static const CommandAuthority table = command_authority();
  return table;
}

// The text names the command but neither the window nor the reason, so a wrong window and a
// foreign origin read the same.
std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

struct GrantCase {
  std::string command;
  bool main, island, prompt;
};

// gtest finds this function through the argument's namespace and prints the command for a failed
// case instead of the raw bytes of the struct.
void PrintTo(const GrantCase& c, std::ostream* out) {
  *out << c.command;
}

class Grants : public testing::TestWithParam<GrantCase> {};

TEST_P(Grants, EachWindowMayCallExactlyItsCommands) {
  const GrantCase& c = GetParam();
  // The last three labels are refused for every command in the table below. Labels are compared
  // exactly: a capital letter or a trailing space does not make a window main.
  const std::pair<const char*, bool> windows[] = {{"main", c.main},     {"island", c.island},
                                                  {"prompt", c.prompt}, {"Main", false},
                                                  {"main ", false},     {"other", false}};
  for (const auto& [window, allowed] : windows) {
    const auto result = check(authority(), Call{c.command, window, window, true, "quon-app://localhost/"});
    if (allowed) {
      ASSERT_TRUE(result.has_value()) << c.command << " from " << window;
      EXPECT_TRUE(result->plugin);
      // One entry grants the command to the window; a second one that covers the same pair would
      // show up here.
      EXPECT_EQ(result->entries.size(), 1u);
    } else {
      ASSERT_FALSE(result.has_value()) << c.command << " from " << window;
      EXPECT_EQ(result.error(), refusal(c.command));
    }
  }
}

// Rows with three times false must be refused in each window. Most name a plugin that has other
// commands granted, such as window or opener, and one names a plugin that does not occur elsewhere
// in the list.
INSTANTIATE_TEST_SUITE_P(Table, Grants,
                         testing::Values(GrantCase{"plugin:window|start_dragging", true, true, false},
                                         GrantCase{"plugin:credentials|get_password", true, false, false},
                                         GrantCase{"plugin:credentials|set_password", true, false, false},
                                         GrantCase{"plugin:credentials|delete_password", true, false, false},
                                         GrantCase{"plugin:opener|open_url", true, false, false},
                                         GrantCase{"plugin:opener|reveal_item_in_dir", true, false, false},
                                         GrantCase{"plugin:deep-link|get_current", true, false, false},
                                         GrantCase{"plugin:window|close", true, false, false},
                                         GrantCase{"plugin:window|minimize", true, false, false},
                                         GrantCase{"plugin:window|toggle_maximize", true, false, false},
                                         GrantCase{"plugin:window|is_maximized", true, true, true},
                                         GrantCase{"plugin:event|listen", true, true, true},
                                         GrantCase{"plugin:app|version", true, true, true},
                                         GrantCase{"plugin:window|set_focus", false, false, false},
                                         GrantCase{"plugin:window|show", false, false, false},
                                         GrantCase{"plugin:window|create", false, false, false},
                                         GrantCase{"plugin:updater|check", false, false, false},
                                         GrantCase{"plugin:updater|download_and_install", false, false,
                                                   false},
                                         GrantCase{"plugin:deep-link|register", false, false, false},
                                         GrantCase{"plugin:opener|open_path", false, false, false},
                                         GrantCase{"plugin:credentials|get_secret", false, false, false},
                                         GrantCase{"plugin:app|exit", false, false, false},
                                         GrantCase{"plugin:nosuch|thing", false, false, false}));

TEST(Grants, TableHoldsTheResolvedKeysAndEntries) {
  std::size_t entries = 0;
  for (const auto& [key, list] : authority().grants) entries += list.size();
  // Both totals change when a grant is added or removed, including those for commands the cases
  // above do not list, so they have to be updated together with the table.
  EXPECT_EQ(authority().grants.size(), 102u);
  EXPECT_EQ(entries, 287u);
  EXPECT_TRUE(authority().denials.empty());
  EXPECT_TRUE(authority().command_scopes.empty());
  EXPECT_FALSE(authority().has_app_manifest);
}

TEST(Grants, ApplicationCommandsPassOnlyFromTheApplicationsOrigin) {
  // Application commands have no rule per window: even a label without any grants passes, as long
  // as the origin flag is set.
  for (const char* window : {"main", "island", "prompt", "anything"}) {
    const auto local =
        check(authority(), Call{"start_recording", window, window, true, "quon-app://localhost/"});
    ASSERT_TRUE(local.has_value());
    EXPECT_FALSE(local->plugin);
  }
  // Same command and window as in a call that passed above, so the refusal comes from the origin
  // alone.
  const auto remote =
      check(authority(), Call{"start_recording", "main", "main", false, "https://evil.example/"});
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error(), refusal("start_recording"));
  const auto plugin =
      check(authority(), Call{"plugin:window|is_visible", "main", "main", false, "https://x/"});
  ASSERT_FALSE(plugin.has_value());
  EXPECT_EQ(plugin.error(), refusal("plugin:window|is_visible"));
}

TEST(Grants, PluginNameAndCommandAreSplitAtTheFirstBar) {
  // The address is empty and the call still passes: here the origin flag counts.
  const auto passed = check(authority(), Call{"plugin:opener|open_url", "main", "main", true, ""});
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->plugin_name, "opener");
  EXPECT_EQ(passed->plugin_command, "open_url");
}

TEST(Opener, OpensOnlyTheAllowedSchemes) {
  for (const char* url :
       {"https://quon.app/x?y=1", "http://localhost:8080/", "mailto:a@b.c", "tel:+4912345"}) {
    EXPECT_TRUE(check_open_url(authority(), url, std::nullopt).has_value()) << url;
  }
  for (const char* url : {"file:///etc/passwd", "ftp://host/file", "HTTPS://quon.app/", "javascript:alert(1)",
                          "quon://auth?code=1", "", "https:/x"}) {
    const auto result = check_open_url(authority(), url, std::nullopt);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error(), "Not allowed to open url " + std::string(url));
  }
  // The third argument names a program to open the address with; the refusal then mentions it too.
  EXPECT_EQ(check_open_url(authority(), "file:///x", "firefox").error(),
            "Not allowed to open url file:///x with firefox");
}

TEST(Glob, StarMatchesAnyRunIncludingSlashes) {
  EXPECT_TRUE(Glob("https://*").matches("https://a/b/c"));
  // A star may also match nothing, so abc fits with both stars empty.
  EXPECT_TRUE(Glob("a*b*c").matches("abc"));
  EXPECT_TRUE(Glob("a*b*c").matches("a/x/b/y/c"));
  EXPECT_FALSE(Glob("a*b*c").matches("acb"));
  EXPECT_FALSE(Glob("main").matches("mainx"));
  // The fixed parts may not overlap. Here ab and ba would have to share the single b, so the
  // shortest text that matches is abba.
  EXPECT_FALSE(Glob("ab*ba").matches("aba"));
}

}  // namespace
}  // namespace quon_desktop_lib::grants
