/*
 * Checks how names are derived and refused, how references are told apart, and which directories a
 * scope gets. The derivation cases run as one parameterized test, the rest as plain tests against
 * literal values. No file is created, but references without a path prefix are looked up in the
 * working directory, which must not hold files of those names.
 */
#include "internal/adapter/appimage/names.h"

#include <gtest/gtest.h>

#include "internal/adapter/appimage/paths.h"

namespace appimage {
namespace {

struct NameCase {
  const char* label;
  const char* text;
  const char* name;
};

class DeriveNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeriveNameTest, FromAddressOrFileName) { EXPECT_EQ(deriveNameFromURL(GetParam().text), GetParam().name); }

// "BothSuffixes" depends on the order of removal: taking off ".AppImage" first exposes
// ".appimage". The labels become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeriveNameTest,
    ::testing::Values(NameCase{"VersionCut", "https://h/x/Obsidian-1.4.16.AppImage", "Obsidian"},
                      NameCase{"LetterAfterLastDash", "Krita-5.2.2-x86_64.AppImage", "Krita-5.2.2-x86_64"},
                      NameCase{"LowerSuffix", "tool.appimage", "tool"},
                      NameCase{"BothSuffixes", "a.appimage.AppImage", "a"},
                      NameCase{"DashFirst", "-1.AppImage", "-1"},
                      NameCase{"TrailingSlash", "https://h/dir/App/", "App"},
                      NameCase{"OnlySuffix", "https://h/.AppImage", ""},
                      NameCase{"Empty", "", "."}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(AppNameTest, RefusesNamesThatBreakPathsOrDesktopEntries) {
  for (const char* good : {"Obsidian", "my app", "Krita-5.2.2-x86_64", "ünïcode", ".hidden"}) {
    EXPECT_TRUE(IsValidAppName(good)) << good;
  }
  // The length 5 keeps the NUL inside the string, where a plain literal would end. 201 bytes is
  // one over the limit for an app name, though still a valid path element.
  const std::vector<std::string> bad_names = {"",         ".",          "..",        "a/b",
                                             "-rf",      " lead",      "line\nbreak", "tab\tname",
                                             "del\x7f", std::string("nul\0x", 5), std::string(201, 'a'),
                                             "a=b",      "Demo=1"};
  for (const std::string& bad : bad_names) {
    EXPECT_FALSE(IsValidAppName(bad)) << bad;
  }
}

TEST(AppNameTest, JoinTakesOnlyOnePlainElement) {
  EXPECT_EQ(JoinElement("/apps", "a.AppImage").value(), "/apps/a.AppImage");
  EXPECT_EQ(JoinElement("/apps/", "a").value(), "/apps/a");
  EXPECT_EQ(JoinElement("/x//apps/./", "a").value(), "/x/apps/a");
  EXPECT_TRUE(JoinElement("/apps", std::string(255, 'a')));
  // 256 bytes is one too many for a file name. The 255 above pass because JoinElement asks for a
  // path element, not for an app name of at most 200 bytes.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string(256, 'a')}) {
    auto joined = JoinElement("/apps", bad);
    ASSERT_FALSE(joined) << bad;
    EXPECT_EQ(joined.error().Text().rfind("invalid path element ", 0), 0u);
  }
}

TEST(ReferenceKindTest, TellsAddressesFilesAndCatalogueNamesApart) {
  EXPECT_TRUE(isURL("https://h/a.AppImage"));
  EXPECT_TRUE(isURL("http://h/a.AppImage"));
  EXPECT_FALSE(isURL("HTTP://h/a.AppImage"));
  // The prefix alone decides here, without a look at the disk, so the file need not exist.
  EXPECT_TRUE(isLocalPath("/nonexistent/a.AppImage"));
  EXPECT_TRUE(isLocalPath("./a.AppImage"));
  EXPECT_TRUE(isLocalPath("../a.AppImage"));
  EXPECT_FALSE(isLocalPath("no-such-catalogue-entry"));
  EXPECT_EQ(deriveCandidateName("https://h/Obsidian-1.5.0.AppImage"), "Obsidian");
  EXPECT_EQ(deriveCandidateName("/x/y/Tool-2.AppImage"), "Tool");
  EXPECT_EQ(deriveCandidateName("/x/y/.AppImage"), "");
  EXPECT_EQ(deriveCandidateName("org.example.App"), "org.example.App");
}

TEST(ScopePathsTest, UserScopeFollowsHomeAndDataDirectory) {
  // An environment of just these two variables, any other reading as empty. The inner lambda
  // copies both strings because it outlives this call.
  auto env = [](std::string home, std::string data) {
    return [home, data](const char* name) -> std::string {
      if (std::string(name) == "HOME") return home;
      if (std::string(name) == "XDG_DATA_HOME") return data;
      return "";
    };
  };
  auto paths = pathsFor("user", "", env("/home/u", ""));
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (ScopePaths{"/home/u/.local/share/AppImages", "/home/u/.local/share/applications",
                                "/home/u/.local/share/icons", "/home/u/.local/bin"}));
  // "~" makes the home itself the storage directory. XDG_DATA_HOME moves only the desktop entries
  // and icons; the command links stay under HOME.
  paths = pathsFor("user", "~", env("/home/u", "/data/"));
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (ScopePaths{"/home/u", "/data/applications", "/data/icons", "/home/u/.local/bin"}));
  EXPECT_EQ(pathsFor("user", "~/Apps//x/", env("/home/u", ""))->appsDir, "/home/u/Apps/x");
  EXPECT_EQ(pathsFor("user", "~other/apps", env("/home/u", ""))->appsDir, "~other/apps");
  auto no_home = pathsFor("user", "", env("", ""));
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().Text().rfind("home dir: ", 0), 0u);
}

TEST(ScopePathsTest, SystemScopeUsesFixedPlacesAndTheStorageDirectoryAsWritten) {
  // No environment is passed: the system branch returns before HOME is read, so the account
  // running the test does not matter.
  auto paths = pathsFor("system", "");
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (ScopePaths{"/var/lib/AppImages", "/usr/local/share/applications", "/usr/local/share/icons",
                                "/usr/local/bin"}));
  EXPECT_EQ(pathsFor("system", "~/apps")->appsDir, "~/apps");
  // Scopes are compared with case, so "User" is neither of the two.
  auto bad = pathsFor("User", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid scope \"User\"");
}

}  // namespace
}  // namespace appimage
