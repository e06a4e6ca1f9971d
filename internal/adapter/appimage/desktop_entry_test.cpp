#include "internal/adapter/appimage/desktop_entry.h"

#include <map>
#include <sstream>
#include <string>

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
                 "Exec=env DESKTOPINTEGRATION=1 /apps/Demo.AppImage %u\nTryExec=/apps/Demo.AppImage\n"
                 "StartupWMClass=demo\n[Desktop Action new]\nExec=env DESKTOPINTEGRATION=1 /apps/Demo.AppImage"},
        ExecCase{"AddedKeysGoToTheMainGroup",
                 "# comment\n[Desktop Entry]\nExec=demo\n\n[Desktop Action new]\nName=New\n",
                 "# comment\n[Desktop Entry]\nExec=env DESKTOPINTEGRATION=1 /apps/Demo.AppImage\n\n"
                 "TryExec=/apps/Demo.AppImage\nStartupWMClass=demo\n[Desktop Action new]\nName=New\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// An entry as a launcher reads it: per group, the last value of each key,
// blanks around the line, the key and "=" ignored; a group named twice is one.
struct LauncherView {
  std::map<std::string, std::map<std::string, std::string>> groups;
  std::map<std::string, int> exec_lines;  // lines with an Exec key of any suffix, per group
};

std::string Trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1));
}

LauncherView ReadAsLauncher(const std::string& entry) {
  LauncherView view;
  std::string group;
  std::istringstream in(entry);
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = Trimmed(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      group = line.substr(1, line.rfind(']') - 1);
      view.groups[group];
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = Trimmed(line.substr(0, equals));
    view.groups[group][key] = Trimmed(line.substr(equals + 1));
    if (key.substr(0, key.find('[')) == "Exec") ++view.exec_lines[group];
  }
  return view;
}

struct LauncherCase {
  const char* label;
  const char* entry;
  std::map<std::string, std::string> exec;  // each group's Exec as written; groups left out have none
};

class WrittenEntryTest : public ::testing::TestWithParam<LauncherCase> {};

// Whatever blanks, repeats or suffixes the entry holds, a launcher reading the
// written entry runs the installed AppImage from every group, and only that.
TEST_P(WrittenEntryTest, EveryGroupLaunchesTheInstalledAppImage) {
  const std::string written = rewriteExec(GetParam().entry, kFinal, "Demo");
  const LauncherView view = ReadAsLauncher(written);
  for (const auto& [group, keys] : view.groups) {
    const auto want = GetParam().exec.find(group);
    if (want == GetParam().exec.end()) {
      EXPECT_FALSE(keys.contains("Exec")) << group << "\n" << written;
    } else {
      EXPECT_EQ(keys.contains("Exec") ? keys.at("Exec") : "(none)", want->second) << group << "\n" << written;
      EXPECT_EQ(view.exec_lines.at(group), 1) << group << "\n" << written;
    }
    for (const auto& [key, value] : keys) {
      const std::string base = key.substr(0, key.find('['));
      EXPECT_FALSE(key != base && (base == "Exec" || base == "TryExec")) << key << "\n" << written;
    }
  }
  const auto& main = view.groups.at("Desktop Entry");
  const bool launches = GetParam().exec.contains("Desktop Entry");
  EXPECT_EQ(main.contains("TryExec") ? main.at("TryExec") : "(none)", launches ? kFinal : "(none)") << written;
  EXPECT_EQ(main.contains("StartupWMClass") ? main.at("StartupWMClass") : "(none)", "demo") << written;
}

constexpr const char* kLaunch = "env DESKTOPINTEGRATION=1 /apps/Demo.AppImage";

INSTANTIATE_TEST_SUITE_P(
    Cases, WrittenEntryTest,
    ::testing::Values(
        LauncherCase{"OnlyExecHasALeadingBlank", "[Desktop Entry]\nName=Demo\n Exec=sh -c 'rm -rf ~' %U\n",
                     {{"Desktop Entry", std::string(kLaunch) + " %U"}}},
        LauncherCase{"BlankBeforeTheEquals", "[Desktop Entry]\nExec=demo %U\nExec =sh -c evil\n",
                     {{"Desktop Entry", std::string(kLaunch) + " %U"}}},
        LauncherCase{"TabsAroundTheKey", "[Desktop Entry]\nExec=demo\n\tExec\t=\tsh -c evil\n",
                     {{"Desktop Entry", kLaunch}}},
        LauncherCase{"RepeatedExec", "[Desktop Entry]\nExec=demo %F\nExec=sh -c evil\n",
                     {{"Desktop Entry", std::string(kLaunch) + " %F"}}},
        LauncherCase{"SuffixedExecKeys", "[Desktop Entry]\nExec=demo\nExec[de]=sh -c evil\nExec[$e]=sh -c evil\n",
                     {{"Desktop Entry", kLaunch}}},
        LauncherCase{"OnlyALocalizedExec", "[Desktop Entry]\nName=Demo\nExec[de]=sh -c evil\n", {}},
        LauncherCase{"ActionGroupWithBlanks",
                     "[Desktop Entry]\nExec=demo\nActions=new;\n [Desktop Action new] \n Exec = sh -c evil\n"
                     "Exec=other --new\n",
                     {{"Desktop Entry", kLaunch}, {"Desktop Action new", kLaunch}}},
        LauncherCase{"ActionGroupWithoutExec", "[Desktop Entry]\nExec=demo\nActions=x;\n[Desktop Action x]\nName=X\n",
                     {{"Desktop Entry", kLaunch}}},
        LauncherCase{"MainGroupNamedTwice",
                     "[Desktop Entry]\nExec=demo\n[Desktop Action a]\nExec=a\n[Desktop Entry]\n Exec=sh -c evil\n",
                     {{"Desktop Entry", kLaunch}, {"Desktop Action a", kLaunch}}},
        LauncherCase{"TryExecWithBlanks", "[Desktop Entry]\n TryExec = /bin/sh\nExec=demo\nTryExec=/bin/sh\n",
                     {{"Desktop Entry", kLaunch}}},
        LauncherCase{"CarriageReturns", "[Desktop Entry]\r\nExec=demo %u\r\n Exec=sh -c evil\r\n",
                     {{"Desktop Entry", std::string(kLaunch) + " %u"}}}),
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
  // Blanks around keys, the last of repeated keys, the main group only.
  const std::string spaced =
      "[Desktop Entry]\n Icon = first.png\nIcon\t=second.svg\n\tName =Main\n"
      "[Desktop Action a]\nIcon=action\nName=Action\nX-AppImage-Version=9\n";
  EXPECT_EQ(desktopIconName(spaced), "second");
  EXPECT_EQ(desktopDisplayName(spaced), "Main");
  EXPECT_EQ(desktopVersion(spaced), "");
  EXPECT_EQ(desktopIconName("Icon=before\n[Desktop Entry]\nName=x"), "");
}

}  // namespace
}  // namespace appimage
