/*
 * Pins both the content and the order of the merged list, which ElementsAre compares element by
 * element.
 */
#include "internal/platform/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

using ::testing::ElementsAre;

TEST(MergeEnvironmentTest, AdditionsReplaceInheritedVariablesOfTheSameName) {
  // LANGUAGE begins with LANG yet must survive, which shows that names are compared whole.
  const std::vector<std::string> inherited = {"PATH=/bin", "LANG=C", "HOME=/root", "LANGUAGE=en"};
  const std::vector<std::string> additions = {"LANG=de_DE.UTF-8", "NEW=1"};
  EXPECT_THAT(MergeEnvironment(inherited, additions),
              ElementsAre("PATH=/bin", "HOME=/root", "LANGUAGE=en", "LANG=de_DE.UTF-8", "NEW=1"));
}

TEST(MergeEnvironmentTest, TheLaterOfTwoAdditionsWinsAndMalformedOnesAreIgnored) {
  const std::vector<std::string> inherited = {"A=old"};
  // "B=" has an empty value but does contain '=', so it stays. A=second keeps its own place, after
  // "B=".
  const std::vector<std::string> additions = {"A=first", "NOEQUALS", "B=", "A=second"};
  EXPECT_THAT(MergeEnvironment(inherited, additions), ElementsAre("B=", "A=second"));
}

TEST(MergeEnvironmentTest, NoAdditionsKeepTheInheritedEnvironment) {
  const std::vector<std::string> inherited = {"A=1", "B=2"};
  EXPECT_THAT(MergeEnvironment(inherited, {}), ElementsAre("A=1", "B=2"));
}

}  // namespace
}  // namespace platform
