#include "internal/platform/user_dirs.h"

#include <gtest/gtest.h>

#include <map>

namespace platform {
namespace {

Getenv From(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(UserDirsTest, XdgVariablesThenHome) {
  EXPECT_EQ(*UserConfigHome(From({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/a"}})), "/x/cfg");
  EXPECT_EQ(*UserConfigHome(From({{"HOME", "/home/a/"}})), "/home/a/.config");
  EXPECT_EQ(*UserDataHome(From({{"HOME", "/home/a"}})), "/home/a/.local/share");
  EXPECT_EQ(*UserDataHome(From({{"XDG_DATA_HOME", "/d"}})), "/d");
  auto missing = UserDataHome(From({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "home dir: $HOME is not defined");
}

TEST(UserDirsTest, CleanJoin) {
  EXPECT_EQ(CleanJoin({"/a/", "./b", "c/"}), "/a/b/c");
  EXPECT_EQ(CleanJoin({"/a", "../b"}), "/b");
  EXPECT_EQ(CleanJoin({"/"}), "/");
}

}  // namespace
}  // namespace platform
