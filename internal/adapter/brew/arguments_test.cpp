#include "internal/adapter/brew/arguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brew {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PolicyEnvTest, EachSwitchStandsInItsPlaceOnlyWhenItsFlagIsOn) {
  EXPECT_THAT(policyEnv({}), IsEmpty());
  EXPECT_THAT(policyEnv({.NoAnalytics = true}), ElementsAre("HOMEBREW_NO_ANALYTICS=1"));
  EXPECT_THAT(policyEnv({.NoAutoUpdate = true, .NoAnalytics = true, .NoInstallCleanup = true}),
              ElementsAre("HOMEBREW_NO_AUTO_UPDATE=1", "HOMEBREW_NO_ANALYTICS=1", "HOMEBREW_NO_INSTALL_CLEANUP=1"));
  EXPECT_THAT(policyEnv({.NoAutoUpdate = true, .NoInstallCleanup = true}),
              ElementsAre("HOMEBREW_NO_AUTO_UPDATE=1", "HOMEBREW_NO_INSTALL_CLEANUP=1"));
}

TEST(NamesFileOrAddressTest, PathsAddressesAndFormulaFilesAreTold) {
  for (const char* id : {"https://example.org/x.rb", "file:///tmp/wget", "/etc/shadow", "./wget", "../x", ".hidden",
                         "~root/f", "evil.rb", "tap/name/formula.rb"}) {
    EXPECT_TRUE(NamesFileOrAddress(id)) << id;
  }
  for (const char* id : {"wget", "-wget", "--force", "homebrew/cask/firefox", "python@3.12", "ruby", "node.js",
                         "a~b", ""}) {
    EXPECT_FALSE(NamesFileOrAddress(id)) << id;
  }
}

}  // namespace
}  // namespace brew
