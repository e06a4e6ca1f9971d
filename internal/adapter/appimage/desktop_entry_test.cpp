#include "internal/adapter/appimage/desktop_entry.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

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
        // A CRLF line end stays; a carriage return elsewhere goes.
        ExecCase{"LoneCarriageReturnDropped", "[Desktop Entry]\r\nName=x\rExec=/bin/evil\r\nExec=demo\r\n",
                 "[Desktop Entry]\r\nName=xExec=/bin/evil\r\nExec=env DESKTOPINTEGRATION=1 /apps/Demo.AppImage\n\n"
                 "TryExec=/apps/Demo.AppImage\nStartupWMClass=demo"},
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

// Launchers trim ASCII white space only.
constexpr const char* kAsciiSpace = " \t\n\v\f\r";

std::string Trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(kAsciiSpace);
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(kAsciiSpace) - begin + 1));
}

// Every character at which some reader ends a line: the line feed, the
// carriage return, the vertical tab, the form feed, the separators 0x1C to
// 0x1E, the next-line character and the line and paragraph separators.
const std::vector<std::string> kEveryLineEnd = {"\n",       "\r",       "\v",           "\f",          "\x1c",
                                                "\x1d",     "\x1e",     "\xC2\x85",     "\xE2\x80\xA8", "\xE2\x80\xA9"};

// The lines of `text`, ended at each of `ends`.
std::vector<std::string> LinesEndedAt(const std::string& text, const std::vector<std::string>& ends) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < text.size();) {
    const auto end = std::find_if(ends.begin(), ends.end(),
                                  [&](const std::string& e) { return std::string_view(text).substr(i).starts_with(e); });
    if (end == ends.end()) {
      lines.back() += text[i++];
    } else {
      lines.emplace_back();
      i += end->size();
    }
  }
  return lines;
}

// As a launcher that ends lines at line feeds reads the entry, or, with
// `ends`, one that ends them elsewhere too.
LauncherView ReadAsLauncher(const std::string& entry, const std::vector<std::string>& ends = {"\n"}) {
  LauncherView view;
  std::string group;
  for (const std::string& raw : LinesEndedAt(entry, ends)) {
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
                     {{"Desktop Entry", std::string(kLaunch) + " %u"}}},
        // A no-break space is no blank to a launcher: the line is no group header.
        LauncherCase{"NoBreakSpaceBeforeAGroupHeader",
                     "[Desktop Entry]\nExec=demo\n[Desktop Action a]\n\xC2\xA0[Desktop Entry]\nExec=other\n",
                     {{"Desktop Entry", kLaunch}, {"Desktop Action a", kLaunch}}}),
    [](const auto& info) { return std::string(info.param.label); });

class HiddenLineEndTest : public ::testing::TestWithParam<const char*> {};

// A line end that the writer does not split at never hides a line from the
// writer: whichever characters a launcher ends lines at, every Exec it reads
// in the written entry is the daemon's own.
TEST_P(HiddenLineEndTest, NoLauncherReadsALineTheWriterCopied) {
  const std::string entry = std::string("[Desktop Entry]\nExec=demo %U\nName=x") + GetParam() +
                            "Exec=/bin/evil\nComment=y" + GetParam() + "[Desktop Action a]" + GetParam() +
                            "Exec=/bin/evil\nEx" + GetParam() + "ec=/bin/evil\nIcon=z" + GetParam() + "Exec=/bin/evil";
  const std::string written = rewriteExec(entry, kFinal, "Demo");
  for (const auto& ends : {std::vector<std::string>{"\n"}, kEveryLineEnd}) {
    const LauncherView view = ReadAsLauncher(written, ends);
    EXPECT_EQ(view.groups.size(), 1u) << written;
    EXPECT_EQ(view.exec_lines.at("Desktop Entry"), 1) << written;
    EXPECT_EQ(view.groups.at("Desktop Entry").at("Exec"), std::string(kLaunch) + " %U") << written;
  }
  EXPECT_EQ(desktopDisplayName(entry), "xExec=/bin/evil");
  EXPECT_EQ(desktopIconName(entry), "zExec=/bin/evil");
}

INSTANTIATE_TEST_SUITE_P(Characters, HiddenLineEndTest,
                         ::testing::Values("\r", "\r\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\xC2\x85",
                                           "\xE2\x80\xA8", "\xE2\x80\xA9", "\x01", "\x7F"));

// A random entry mixing groups (repeated, blank-padded, unclosed), Exec and
// TryExec keys (repeated, suffixed, padded), other keys, comments, blank
// lines and line ends with carriage returns.
std::string RandomEntry(std::mt19937& rng) {
  const auto pick = [&rng](const auto& options) {
    return options[std::uniform_int_distribution<std::size_t>(0, std::size(options) - 1)(rng)];
  };
  static const std::string kBlanks[] = {"",   "",   "",   "",   " ",        "\t",      "  ",
                                        " \t", "\r", "\v", "\f", "\xC2\xA0", "\xC2\x85"};
  static const std::string kGroups[] = {"[Desktop Entry]", "[Desktop Entry]", "[Desktop Action a]",
                                        "[Desktop Action b]", "[Desktop Entry", "[Other]x]", "[]"};
  static const std::string kKeys[] = {"Exec",     "Exec",        "Exec",        "TryExec",  "Exec[de]",
                                      "Exec[$e]", "TryExec[de]", "Name",        "Icon",     "StartupWMClass",
                                      "Exec ]",   "Exec[",       "XExec",       "Actions"};
  static const std::string kValues[] = {"demo %U", "sh -c evil", "", "x %f y", "%F", "a = b", "demo",
                                        "x\rExec=sh -c evil", "x\x1c" "Exec=sh -c evil"};
  static const std::string kOthers[] = {"", "# Exec=sh -c evil", "just text", "=value", "[", "Exec"};
  static const std::string kEnds[] = {"\n", "\n", "\r\n"};
  std::string entry;
  const int lines = std::uniform_int_distribution<int>(0, 12)(rng);
  for (int i = 0; i < lines; ++i) {
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
    std::string line = pick(kBlanks);
    if (kind < 2) {
      line += pick(kGroups);
    } else if (kind < 8) {
      line += pick(kKeys) + pick(kBlanks) + "=" + pick(kBlanks) + pick(kValues);
    } else {
      line += pick(kOthers);
    }
    entry += line + pick(kBlanks) + pick(kEnds);
  }
  if (!entry.empty() && std::bernoulli_distribution(0.5)(rng)) entry.pop_back();  // no final line feed
  return entry;
}

// Random entries read back as a launcher reads them: every group that had an
// Exec launches the installed AppImage, every Exec and TryExec written is the
// daemon's own, once per group, and no suffixed one is left.
TEST(WrittenEntryRandomTest, EveryExecALauncherReadsIsTheDaemons) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 20000; ++round) {
    const std::string entry = RandomEntry(rng);
    const std::string written = rewriteExec(entry, kFinal, "Demo");
    // The groups that launch, the characters the format allows in no line
    // taken out.
    std::string allowed = entry;
    for (const std::string& end : kEveryLineEnd) {
      if (end == "\n") continue;
      for (std::size_t at; (at = allowed.find(end)) != std::string::npos;) allowed.erase(at, end.size());
    }
    const LauncherView before = ReadAsLauncher(allowed);
    const LauncherView after = ReadAsLauncher(written);
    const std::string shown = "entry:\n" + entry + "\nwritten:\n" + written;
    for (const auto& [group, keys] : before.groups) {
      if (keys.contains("Exec")) {
        EXPECT_TRUE(after.groups.contains(group) && after.groups.at(group).contains("Exec")) << group << "\n" << shown;
      }
    }
    // A launcher that ends lines elsewhere too reads the same.
    const LauncherView elsewhere = ReadAsLauncher(written, kEveryLineEnd);
    ASSERT_EQ(elsewhere.groups, after.groups) << shown;
    for (const auto& [group, keys] : after.groups) {
      for (const auto& [key, value] : keys) {
        const std::string base = key.substr(0, key.find('['));
        if (base != "Exec" && base != "TryExec") continue;
        ASSERT_EQ(key, base) << "a suffixed key is left\n" << shown;
        if (key == "TryExec") {
          ASSERT_EQ(value, kFinal) << group << "\n" << shown;
        } else {
          ASSERT_TRUE(value == kLaunch || value.starts_with(std::string(kLaunch) + " %")) << group << "\n" << shown;
          ASSERT_EQ(after.exec_lines.at(group), 1) << group << "\n" << shown;
        }
      }
    }
  }
}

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
