// The settings a daemon starts with: a failure warns and falls back.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/config/startup_settings.h"
#include "internal/adapter/config/test_fixture.h"

namespace config {
namespace {

using storeapi::AppImageSettings;
using storeapi::DaemonSettings;
using storeapi::DefaultDaemonSettings;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Collects what the logger writes in lines_, so that tests can check warnings. The level is kDebug
// so that a less severe message would show up as well.
class StartupSettingsTest : public ConfigFilesTest {
 protected:
  std::vector<std::string> lines_;
  const base::Logger logger_{base::LogLevel::kDebug, [this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(StartupSettingsTest, DaemonSettingsThatFailToLoadAreReplacedByTheDefaults) {
  // The defaults with just the interval changed, which is what applying the system file of the
  // first case must give.
  DaemonSettings six_hours = DefaultDaemonSettings();
  six_hours.Poller.Interval = "6h";
  struct Case {
    const char* name;
    const char* scope;
    const char* user_file;  // null: none
    const char* system_file;
    DaemonSettings want;
    bool warned;
  } cases[] = {
      {"readable files", "user", "[updates]\n", "[poller]\ninterval = \"6h\"\n", six_hours, false},
      // Not the system layer read before the broken user file.
      {"broken user file", "user", "[poller\n", "[poller]\ninterval = \"6h\"\n", DefaultDaemonSettings(), true},
      {"broken system file", "system", nullptr, "[poller]\ninterval = 6h\n", DefaultDaemonSettings(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each case clears the files and log lines of the one
    // before. Otherwise a user file left by an earlier case would still lie there for one that has
    // none; Write() creates the directories again.
    std::filesystem::remove_all(root_ / "etc");
    std::filesystem::remove_all(home_);
    lines_.clear();
    if (c.user_file) Write(UserFile("store.toml"), c.user_file);
    Write(SystemFile("store.toml"), c.system_file);

    EXPECT_EQ(StartupDaemonSettings(MakeFiles(), c.scope, logger_), c.want);
    if (c.warned) {
      ASSERT_EQ(lines_.size(), 1u);
      // Matching stops after "parse " because the path that follows lies in a temporary directory
      // with a changing name.
      EXPECT_THAT(lines_[0], HasSubstr("level=WARN msg=\"daemon settings load failed\" error=\"parse "));
    } else {
      EXPECT_THAT(lines_, IsEmpty());
    }
  }
}

TEST_F(StartupSettingsTest, AppImageSettingsThatFailToLoadKeepWhatWasReadBeforeTheFailure) {
  Write(SystemFile("appimage.toml"), "versions_kept = 7\n");
  // storage_dir is valid here, but 1.5 is no whole number, so the file as a whole fails to load.
  Write(UserFile("appimage.toml"), "storage_dir = \"/data\"\nversions_kept = 1.5\n");

  // The 7 comes from the system file. "/data" is not taken although its own key is fine: nothing
  // of the failed user file is kept. "error" stands in neither file and is the built-in value.
  EXPECT_EQ(StartupAppImageSettings(MakeFiles(), "user", logger_), (AppImageSettings{"", 7, "error"}));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("level=WARN msg=\"appimage settings load failed\" error=\"parse "));

  // The system daemon never reads the broken user file.
  lines_.clear();
  EXPECT_EQ(StartupAppImageSettings(MakeFiles(), "system", logger_), (AppImageSettings{"", 7, "error"}));
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(StartupSettingsTest, SearchServiceSettingsThatFailToLoadKeepWhatWasReadAndNeverLogTheSecret) {
  Write(SystemFile("nixsearch.toml"), "endpoint = \"https://search.example/backend\"\n");
  // The password is well formed and the username is not, so the load fails while a secret is in
  // the parsed document.
  Write(UserFile("nixsearch.toml"), "password = \"hunter2\"\nusername = 3\n");
  const SearchServiceSettings built_in{"https://built.in/backend", "user", "secret"};

  // The system scope leaves the broken user file alone: the endpoint comes from the system file,
  // the rest from built_in, and there is no warning.
  EXPECT_EQ(StartupSearchServiceSettings(MakeFiles(), "system", built_in, logger_),
            (SearchServiceSettings{"https://search.example/backend", "user", "secret"}));
  EXPECT_THAT(lines_, IsEmpty());

  const SearchServiceSettings user = StartupSearchServiceSettings(MakeFiles(), "user", built_in, logger_);
  // Set by the system layer, which was merged before the user file failed.
  EXPECT_EQ(user.endpoint, "https://search.example/backend");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("level=WARN msg=\"nix search settings load failed\""));
  // Neither the password from the file nor the one in built_in may appear in the warning.
  EXPECT_THAT(lines_[0], Not(HasSubstr("hunter2")));
  EXPECT_THAT(lines_[0], Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace config
