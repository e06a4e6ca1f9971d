#include "internal/adapter/appimage/desktop_entry.h"

#include <gtest/gtest.h>

namespace appimage {
namespace {

constexpr const char* kFinal = "/apps/Demo.AppImage";

struct ExecCase {
  const char* label;
  const char* entry;
  const char* rewritten;
};

class RewriteExecTest : public ::testing::TestWithParam<ExecCase> {};

TEST_P(RewriteExecTest, LaunchesTheInstalledAppImage) {
  EXPECT_EQ(rewriteExec(GetParam().entry, kFinal, "Demo"), GetParam().rewritten);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteExecTest,
    ::testing::Values(
        ExecCase{"FieldCodeKept", "Exec=demo --flag %U",
                 "Exec=env DESKTOPINTEGRATION=1 /apps/Demo.AppImage %U\nTryExec=/apps/Demo.AppImage\n"
                 "StartupWMClass=demo"},
        ExecCase{"NoPercentNoTail", "Exec=demo --flag\nTryExec=demo\nStartupWMClass=Demo",
                 "Exec=env DESKTOPINTEGRATION=1 /apps/Demo.AppImage\nTryExec=/apps/Demo.AppImage\nStartupWMClass=Demo"},
        ExecCase{"PercentRightAfterKey", "Exec=%f",
                 "Exec=env DESKTOPINTEGRATION=1 /apps/Demo.AppImage\nTryExec=/apps/Demo.AppImage\n"
                 "StartupWMClass=demo"},
        ExecCase{"TrailingLineFeed", "[Desktop Entry]\nExec=demo %F\n",
                 "[Desktop Entry]\nExec=env DESKTOPINTEGRATION=1 /apps/Demo.AppImage %F\n\n"
                 "TryExec=/apps/Demo.AppImage\nStartupWMClass=demo"},
        ExecCase{"NoExecNoTryExec", "[Desktop Entry]\nName=Demo", "[Desktop Entry]\nName=Demo\nStartupWMClass=demo"},
        ExecCase{"ActionsRewrittenToo", "Exec=demo %u\n[Desktop Action new]\nExec=demo --new\r",
                 "Exec=env DESKTOPINTEGRATION=1 /apps/Demo.AppImage %u\n[Desktop Action new]\n"
                 "Exec=env DESKTOPINTEGRATION=1 /apps/Demo.AppImage\nTryExec=/apps/Demo.AppImage\n"
                 "StartupWMClass=demo"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ExecQuotingTest, QuotesAndEscapesReservedCharacters) {
  EXPECT_EQ(QuoteExecArgument("/apps/Demo.AppImage"), "/apps/Demo.AppImage");
  EXPECT_EQ(QuoteExecArgument("/my apps/Demo.AppImage"), "\"/my apps/Demo.AppImage\"");
  EXPECT_EQ(QuoteExecArgument("/a/100%.AppImage"), "/a/100%%.AppImage");
  // Quoting escapes the backslash, then the string rule doubles both.
  EXPECT_EQ(QuoteExecArgument("/a/$x\\y\".AppImage"), "\"/a/\\\\$x\\\\\\\\y\\\\\".AppImage\"");
  EXPECT_EQ(rewriteExec("Exec=app %U", "/my apps/A.AppImage", "A"),
            "Exec=env DESKTOPINTEGRATION=1 \"/my apps/A.AppImage\" %U\nTryExec=/my apps/A.AppImage\nStartupWMClass=a");
}

TEST(DesktopKeysTest, ReadsUnlocalizedKeysOnly) {
  const std::string entry =
      "[Desktop Entry]\nName[de]=Beispiel\nName= Demo App \nIcon=org.example.Demo\nVersion=1.5\n"
      "X-AppImage-Version=2.1\n";
  EXPECT_EQ(desktopDisplayName(entry), "Demo App");
  EXPECT_EQ(desktopIconName(entry), "org.example.Demo");
  EXPECT_EQ(desktopVersion(entry), "2.1");
  EXPECT_EQ(desktopVersion("Version=1.5\n"), "");
  EXPECT_EQ(desktopIconName("Icon=demo.PNG"), "demo");
  EXPECT_EQ(desktopIconName("Icon=demo.svgz"), "demo");
  EXPECT_EQ(desktopIconName("Icon=.png"), ".png");
  EXPECT_EQ(desktopIconName("Name=x"), "");
}

}  // namespace
}  // namespace appimage
