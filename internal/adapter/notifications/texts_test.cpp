/*
 * Checks the wording of the notices by comparing whole strings, so line breaks, indents, bullets
 * and arrows count as much as the words. The tests need no bus or service, because the functions
 * take plain records and return text. Most inputs come from Update; the operating-system cases are
 * built by hand and run from a table.
 */
#include "internal/adapter/notifications/texts.h"

#include <gtest/gtest.h>

#include "internal/adapter/notifications/update_test_util.h"

namespace notifications {
namespace {

TEST(NoticeTextsTest, SummaryCountsTheUpdates) {
  EXPECT_EQ(UpdatesSummary(1), "1 update available");
  EXPECT_EQ(UpdatesSummary(2), "2 updates available");
}

TEST(NoticeTextsTest, BodyListsAtMostThreeNamesPerBackend) {
  std::vector<storeapi::UpdateInfo> updates;
  for (int i = 1; i <= 5; ++i) updates.push_back(Update("flatpak", "App " + std::to_string(i), "1." + std::to_string(i)));
  // Puts the nix update between "App 2" and "App 3". The flatpak entries must still form one
  // group, placed first because its first update comes first.
  updates.insert(updates.begin() + 2, Update("nix", "hello", ""));
  EXPECT_EQ(FormatBody(updates),
            "\n<b>flatpak</b>: 5"
            "\n  \u2022 App 1 \u2192 1.1"
            "\n  \u2022 App 2 \u2192 1.2"
            "\n  \u2022 App 3 \u2192 1.3"
            "\n  \u2026and 2 more"
            "\n<b>nix</b>: 1"
            "\n  \u2022 hello");
  EXPECT_EQ(FormatBody({}), "");
}

TEST(NoticeTextsTest, NamesAndVersionsAreEscapedForTheMarkup) {
  EXPECT_EQ(FormatBody({Update("appimage", "<b>Tom & Jerry</b>", "2.0<beta>")}),
            "\n<b>appimage</b>: 1\n  \u2022 &lt;b&gt;Tom &amp; Jerry&lt;/b&gt; \u2192 2.0&lt;beta&gt;");
}

TEST(NoticeTextsTest, OperatingSystemNotices) {
  struct Case {
    std::string what;
    storeapi::OSStatus status;
    Texts want;
  };
  storeapi::OSStatus available;
  available.UpdateAvailable = true;
  available.AvailableVersion = "42.1";
  storeapi::OSStatus available_unnamed;
  available_unnamed.UpdateAvailable = true;
  // A copy of the available case, so both states are set. The versions differ, 42.1 available and
  // 42.0 staged, which shows whose version reaches the text.
  storeapi::OSStatus staged = available;
  staged.Staged = storeapi::OSDeployment{};
  staged.Staged->Version = "42.0";
  storeapi::OSStatus staged_unnamed;
  // A deployment with an empty version still counts as staged.
  staged_unnamed.Staged = storeapi::OSDeployment{};
  const std::vector<Case> cases = {
      {"available", available, {"System update available", "quillmoorOS 42.1 is available."}},
      {"available without version", available_unnamed,
       {"System update available", "A new version of quillmoorOS is available."}},
      {"staged wins", staged, {"System update ready", "Restart to finish updating quillmoorOS to 42.0."}},
      {"staged without version", staged_unnamed, {"System update ready", "Restart to finish updating quillmoorOS."}},
      {"nothing", storeapi::OSStatus{}, {"", ""}},
  };
  for (const Case& c : cases) {
    const Texts t = OSTexts(c.status);
    EXPECT_EQ(t.summary, c.want.summary) << c.what;
    EXPECT_EQ(t.body, c.want.body) << c.what;
  }
}

}  // namespace
}  // namespace notifications
