/*
 * Checks the text side of add-on matching: parsing metadata, choosing the deciding extension
 * point, picking a branch and scanning tool output. These are functions of their arguments alone,
 * so no adapter, tool or installation is needed. The first two tests share one metadata sample.
 */
#include "internal/adapter/flatpak/addons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace flatpak {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The sample mixes in odd spacing, empty pieces and a spaced "version = ignored", which is not
// read because "=" must follow the key directly.
constexpr const char* kMetadata = R"([Application]
name=org.app.Editor
runtime=org.rt.Platform/x86_64/24.08

[Extension org.app.Editor.Plugin]
directory=plugins
versions=1.9; 1.10 ;;

[Extension   org.app.Editor.Plugin.Codec  ]
version=stable
version=
 version = ignored

[Extension org.app.Editor.Theme]
directory=themes

[Context]
versions=9;10
)";

TEST(ParseExtMatcher, ReadsExtensionGroupsAndTheirVersions) {
  const extMatcher m = parseExtMatcher(kMetadata);
  ASSERT_EQ(m.points.size(), 3u);
  EXPECT_EQ(m.points[0].prefix, "org.app.Editor.Plugin");
  EXPECT_THAT(m.points[0].versions, ElementsAre("1.9", "1.10"));
  // Blanks around the name do not matter; an empty version counts.
  EXPECT_EQ(m.points[1].prefix, "org.app.Editor.Plugin.Codec");
  EXPECT_THAT(m.points[1].versions, ElementsAre("stable", ""));
  // Another group ends the extension group: its "versions=" belongs to none.
  EXPECT_EQ(m.points[2].prefix, "org.app.Editor.Theme");
  EXPECT_THAT(m.points[2].versions, IsEmpty());
  EXPECT_EQ(m.branch, "");
}

TEST(ExtMatcher, TheLongestNamingPointDecides) {
  extMatcher m = parseExtMatcher(kMetadata);
  m.branch = "main";
  EXPECT_THAT(m.compatible("org.app.Editor.Plugin"), ElementsAre("1.9", "1.10"));
  EXPECT_THAT(m.compatible("org.app.Editor.Plugin.Spell"), ElementsAre("1.9", "1.10"));
  // Both "Plugin" and "Plugin.Codec" name this id; the longer one decides alone, and the versions
  // of the shorter are not merged in.
  EXPECT_THAT(m.compatible("org.app.Editor.Plugin.Codec.Mp3"), ElementsAre("stable", ""));
  // Letters after the name without a dot name nothing.
  EXPECT_THAT(m.compatible("org.app.Editor.PluginX"), IsEmpty());
  EXPECT_THAT(m.compatible("org.other"), IsEmpty());
  // A point without versions allows the app's own branch, if it has one.
  EXPECT_THAT(m.compatible("org.app.Editor.Theme.Dark"), ElementsAre("main"));
  m.branch.clear();
  EXPECT_THAT(m.compatible("org.app.Editor.Theme.Dark"), IsEmpty());
}

TEST(ExtMatcher, APointWithoutANameAllowsNothing) {
  const extMatcher m = parseExtMatcher("[Extension ]\nversion=1\n");
  ASSERT_EQ(m.points.size(), 1u);
  // The id begins with a dot because that is the one shape an empty name would match.
  EXPECT_THAT(m.compatible(".x"), IsEmpty());
}

TEST(PickAddonBranch, TakesTheGreatestAllowedBranchByText) {
  // "2.0" is the greatest of all but not allowed; between the other two, text order puts "1.9"
  // above "1.10".
  EXPECT_EQ(pickAddonBranch({"1.10", "1.9", "2.0"}, {"1.9", "1.10"}), "1.9");
  EXPECT_EQ(pickAddonBranch({"stable"}, {"beta"}), "");
  EXPECT_EQ(pickAddonBranch({}, {"1"}), "");
}

TEST(ScanField, FindsTheFirstLineWithTheKey) {
  // Indented keys, blanks around the value and a second "Branch" line show that lines are trimmed
  // and the first match is kept.
  const char* info = "\nHello - greets\n\n          ID: org.hello\n      Branch:  stable \n  Branch: other\n";
  EXPECT_EQ(scanField(info, "Branch"), "stable");
  EXPECT_EQ(scanField(info, "branch"), "");
  EXPECT_EQ(scanField(info, "Origin"), "");
}

}  // namespace
}  // namespace flatpak
