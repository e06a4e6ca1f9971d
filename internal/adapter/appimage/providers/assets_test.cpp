// Asset names: the pattern language, the architecture preference and the choice.
#include "internal/adapter/appimage/providers/assets.h"

#include <gtest/gtest.h>

#include "internal/adapter/appimage/providers/glob.h"

namespace providers {
namespace {

struct GlobCase {
  const char* label;
  const char* pattern;
  const char* name;
  bool match;
};

class GlobTest : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobTest, Matches) {
  const GlobCase& c = GetParam();
  EXPECT_EQ(GlobMatch(c.pattern, c.name), c.match) << "pattern " << c.pattern << " name " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobTest,
    ::testing::Values(
        GlobCase{"literal", "app.appimage", "app.appimage", true},
        GlobCase{"literal_is_whole_name", "app", "app.appimage", false},
        GlobCase{"empty_pattern_empty_name", "", "", true},
        GlobCase{"star_any_run", "app-*.appimage", "app-1.2-x86_64.appimage", true},
        GlobCase{"star_empty_run", "app*.appimage", "app.appimage", true},
        GlobCase{"star_not_slash", "app*", "app/x", false},
        GlobCase{"two_stars_backtrack", "*x86_64*.appimage", "a-x86_64-b-x86_64.appimage", true},
        GlobCase{"star_then_literal_missing", "*.zsync", "app.appimage", false},
        GlobCase{"question_one", "app?.bin", "app1.bin", true},
        GlobCase{"question_not_none", "app?.bin", "app.bin", false},
        GlobCase{"question_not_slash", "a?b", "a/b", false}, GlobCase{"question_one_code_point", "?", "\xc3\xa9", true},
        GlobCase{"class", "app-[0-9].bin", "app-7.bin", true},
        GlobCase{"class_miss", "app-[0-9].bin", "app-x.bin", false}, GlobCase{"class_list", "[abc]", "b", true},
        GlobCase{"class_negated", "[^0-9]", "x", true}, GlobCase{"class_negated_miss", "[^0-9]", "5", false},
        GlobCase{"class_escaped_bracket", "[\\]]", "]", true}, GlobCase{"class_escaped_dash", "[a\\-z]", "-", true},
        GlobCase{"class_escaped_dash_not_range", "[a\\-z]", "m", false}, GlobCase{"escape_star", "a\\*", "a*", true},
        GlobCase{"escape_star_literal_only", "a\\*", "ab", false}, GlobCase{"lone_bracket", "[", "[", false},
        GlobCase{"unclosed_class", "[abc", "a", false}, GlobCase{"empty_class", "[]", "]", false},
        GlobCase{"negated_empty_class", "[^]", "x", false}, GlobCase{"bare_dash_in_class", "[a-]", "a", false},
        GlobCase{"bare_bracket_first_in_class", "[]a]", "a", false},
        GlobCase{"trailing_backslash", "a\\", "a\\", false}, GlobCase{"malformed_after_mismatch", "x[", "y", false},
        GlobCase{"malformed_after_star", "*[", "abc", false}),
    [](const ::testing::TestParamInfo<GlobCase>& info) { return std::string(info.param.label); });

TEST(MatchAssetPatternTest, IgnoresCase) {
  EXPECT_TRUE(MatchAssetPattern("*X86_64*.appimage", "App-1.0-x86_64.AppImage"));
  EXPECT_FALSE(MatchAssetPattern("[", "["));
}

TEST(MatchAssetPatternTest, EmptyPatternTakesAppImagesAndTheirControlFiles) {
  EXPECT_TRUE(MatchAssetPattern("", "App.AppImage"));
  EXPECT_TRUE(MatchAssetPattern("", "App.APPIMAGE.zsync"));
  EXPECT_FALSE(MatchAssetPattern("", "App.AppImage.sha256"));
  EXPECT_FALSE(MatchAssetPattern("", "readme.txt"));
}

TEST(PreferAssetTest, X86ThenNonArm) {
  EXPECT_TRUE(PreferAsset("app-x86_64.AppImage", "app-aarch64.AppImage"));
  EXPECT_TRUE(PreferAsset("app-AMD64.AppImage", "app.AppImage"));
  EXPECT_FALSE(PreferAsset("app.AppImage", "app-x86_64.AppImage"));
  EXPECT_TRUE(PreferAsset("app.AppImage", "app-ARMhf.AppImage"));
  EXPECT_FALSE(PreferAsset("app-arm64.AppImage", "app.AppImage"));
  // Equals are not preferred either way.
  EXPECT_FALSE(PreferAsset("a-x86_64.AppImage", "b-x86_64.AppImage"));
  EXPECT_FALSE(PreferAsset("a-arm64.AppImage", "b-aarch64.AppImage"));
}

struct PickCase {
  const char* label;
  std::vector<std::string> names;
  const char* pattern;
  std::optional<std::size_t> chosen;
};

class PickBestAssetTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickBestAssetTest, Chooses) {
  EXPECT_EQ(PickBestAsset(GetParam().names, GetParam().pattern), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Assets, PickBestAssetTest,
    ::testing::Values(
        PickCase{"x86_among_arm", {"app-aarch64.AppImage", "app-x86_64.AppImage", "app-armhf.AppImage"}, "", 1},
        PickCase{"plain_before_arm_keeps_first", {"app.AppImage", "app-arm64.AppImage"}, "", 0},
        PickCase{"arm_before_plain_takes_plain", {"app-arm64.AppImage", "app.AppImage"}, "", 1},
        PickCase{"equal_keeps_first", {"a-x86_64.AppImage", "b-x86_64.AppImage"}, "", 0},
        PickCase{"pattern_filters", {"app-x86_64.AppImage", "app-aarch64.AppImage"}, "*aarch64*", 1},
        PickCase{"nothing_fits", {"readme.txt", "app.tar.gz"}, "", std::nullopt},
        PickCase{"no_names", {}, "", std::nullopt}),
    [](const ::testing::TestParamInfo<PickCase>& info) { return std::string(info.param.label); });

TEST(ReleaseVersionTest, StripsOneLowerCaseV) {
  EXPECT_EQ(ReleaseVersion("v2.0", "Release 2"), "2.0");
  EXPECT_EQ(ReleaseVersion("vv2", ""), "v2");
  EXPECT_EQ(ReleaseVersion("V2.0", ""), "V2.0");
  EXPECT_EQ(ReleaseVersion("v", "Nightly"), "Nightly");
  EXPECT_EQ(ReleaseVersion("", "Nightly"), "Nightly");
}

}  // namespace
}  // namespace providers
