/*
 * Builds the application context from the embedded assets and an icon loader passed in as a
 * function, then compares the window, updater, package and security policy settings with their
 * expected values. A deliberate change to that configuration has to be repeated here.
 */
#include "quon_desktop_lib/context.h"

#include <gtest/gtest.h>

namespace quon_desktop_lib {
namespace {

TEST(Context, CarriesTheFixedConfiguration) {
  const AppContext ctx = context(assets::embedded_table(), [] {
    // A 2 by 2 image at four bytes per pixel, which makes the 16 bytes.
    return Image{std::vector<std::uint8_t>(16, 1), 2, 2};
  });
  EXPECT_EQ(ctx.config.product_name, "Quon");
  EXPECT_EQ(ctx.config.identifier, "app.quon");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const config::WindowConfig& main = ctx.config.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_FALSE(main.create);
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 1180);
  EXPECT_EQ(main.height, 760);
  EXPECT_EQ(main.min_width, 820);
  EXPECT_EQ(main.min_height, 560);
  EXPECT_FALSE(main.max_width);
  EXPECT_TRUE(main.center);
  ASSERT_TRUE(main.background_color);
  EXPECT_EQ(main.background_color->red, 26);
  EXPECT_EQ(main.background_throttling, config::BackgroundThrottling::Disabled);
  EXPECT_EQ(config::deep_link_schemes(ctx.config), std::vector<std::string>{"quon"});
  // Only the length of the key text is pinned, so a cut or padded key fails, but another of equal
  // length passes.
  EXPECT_EQ(ctx.config.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(ctx.config.plugins["updater"].size(), 1u);
  EXPECT_EQ(ctx.package_info.name, "Quon");
  EXPECT_EQ(ctx.package_info.version.major, 0u);
  EXPECT_EQ(ctx.package_info.version.minor, 2u);
  EXPECT_EQ(ctx.package_info.version.patch, 0u);
  EXPECT_TRUE(ctx.package_info.version.pre_release.empty());
  EXPECT_EQ(ctx.package_info.authors, "");
  EXPECT_EQ(ctx.package_info.description.size(), 85u);
  EXPECT_EQ(ctx.package_info.package_name, "quon-desktop");
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->width, 2u);
  EXPECT_EQ(ctx.assets.entries().size(), assets::embedded_table().entries().size());
}

TEST(Context, AnIconThatDoesNotLoadLeavesNoIcon) {
  // A loader error is not passed on: the context is still built, just without an icon.
  const AppContext ctx =
      context(assets::embedded_table(), [] { return std::unexpected<std::string>("no icon"); });
  EXPECT_FALSE(ctx.default_window_icon);
}

TEST(Context, ConnectSourcesAreTheTenConfigured) {
  const auto policy = config::content_security_policy();
  ASSERT_EQ(policy.size(), 10u);
  EXPECT_EQ(policy[1].name, "connect-src");
  // Counting starts at one because sources are separated by single spaces: ten sources have nine
  // spaces between them.
  std::size_t words = 1;
  for (char c : policy[1].sources) words += c == ' ';
  EXPECT_EQ(words, 10u);
  EXPECT_TRUE(policy[1].sources.starts_with("'self' quon-ipc: http://"));
}

}  // namespace
}  // namespace quon_desktop_lib
