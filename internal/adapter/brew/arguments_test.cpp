/*
 * Checks the policy switches and the package name rule against literal tables, with no Homebrew
 * process involved.
 */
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
  // With the middle flag off, the outer two switches keep their order and leave no empty entry
  // between them.
  EXPECT_THAT(policyEnv({.NoAutoUpdate = true, .NoInstallCleanup = true}),
              ElementsAre("HOMEBREW_NO_AUTO_UPDATE=1", "HOMEBREW_NO_INSTALL_CLEANUP=1"));
}

TEST(IsPackageNameTest, OnlyNamesAndTapNamesOfNameCharactersPass) {
  // A leading dash is accepted: the name rule doesn't guard against options, the marker that
  // WithValues inserts does.
  for (const char* id : {"wget", "python@3.12", "gtk+3", "node.js", "x264", "-wget", "--force", "a_b-c",
                         "homebrew/cask/firefox", "user/repo/name", "User/Repo-2/lib@1.0"}) {
    EXPECT_TRUE(IsPackageName(id)) << id;
  }
  // Each id breaks at least one rule: "file:/dev/shm/evil" fails on the colon,
  // "tap/name/formula.rb" only on its ending, "user/repo" only on its count of two, and the last
  // one on bytes outside ASCII.
  for (const char* id : {
           "",
           "file:/dev/shm/evil",                                   // an address without "//"
           "X/../../../dev/shm/p--1.x86_64_linux.bottle.tar.gz",  // a bottle file by a relative path
           "https://example.org/x.rb", "file:///tmp/wget", "/etc/shadow", "./wget", "../x", ".hidden", "~root/f",
           "a~b", "evil.rb", "tap/name/formula.rb", "a..b",
           "user/repo",             // a tap, not a package
           "a/b/c/d", "a//b", "a/b/", "/a/b", "user/repo/.name",
           "with space", "tab\there", "new\nline", "semi;colon", "quote'", "dollar$", "star*", "caf\xc3\xa9",
       }) {
    EXPECT_FALSE(IsPackageName(id)) << id;
  }
}

}  // namespace
}  // namespace brew
