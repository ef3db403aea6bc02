/*
 * These tests fix the texts of the recorder's small types: the strict reading of a source, its
 * JSON text, and the debug texts of origins, apps and channels.
 */
#include "quon_recorder/records.h"

#include <gtest/gtest.h>

namespace {

using quon_recorder::Source;

TEST(SourceTest, ReadsOnlyItsTwoTexts) {
  EXPECT_EQ(quon_recorder::source_variant_from_str("mic"), Source::Mic);
  EXPECT_EQ(quon_recorder::source_variant_from_str("mic_and_system"), Source::MicAndSystem);
  // Matching is exact: a capital letter or a trailing space is refused, and so is "system", which
  // is a channel's text but not a source's.
  for (std::string_view text : {"Mic", "", "system", "mic "}) {
    EXPECT_EQ(quon_recorder::source_variant_from_str(text).error(),
              "unknown variant `" + std::string(text) + "`, expected `mic` or `mic_and_system`");
  }
  EXPECT_EQ(quon_recorder::to_json_text(Source::Mic), "mic");
  EXPECT_EQ(quon_recorder::to_json_text(Source::MicAndSystem), "mic_and_system");
}

TEST(OriginTest, DebugTexts) {
  EXPECT_EQ(quon_recorder::debug_text(quon_recorder::Origin::manual()), "Manual");
  EXPECT_EQ(
      quon_recorder::debug_text(quon_recorder::Origin::meeting({{"zoom", "Zoom"}, {"ms-teams", "ms-Teams"}})),
      "Meeting { apps: [InstalledApp { id: \"zoom\", name: \"Zoom\" }, "
      "InstalledApp { id: \"ms-teams\", name: \"ms-Teams\" }] }");
  // The debug text escapes quotes and backslashes, so a"b prints with one added backslash.
  EXPECT_EQ(quon_recorder::debug_text(quon_recorder::InstalledApp{"a\"b", "a\\b"}),
            "InstalledApp { id: \"a\\\"b\", name: \"a\\\\b\" }");
}

TEST(ChannelTest, Texts) {
  EXPECT_EQ(quon_recorder::to_json_text(quon_recorder::Channel::Mic), "mic");
  EXPECT_EQ(quon_recorder::to_json_text(quon_recorder::Channel::System), "system");
  EXPECT_EQ(quon_recorder::debug_text(quon_recorder::Channel::System), "System");
}

}  // namespace
