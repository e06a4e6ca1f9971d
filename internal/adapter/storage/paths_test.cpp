/*
 * Checks the path of each scope and the exact failure texts, with a map in place of the process
 * environment so that results don't depend on the machine.
 */
#include "internal/adapter/storage/paths.h"

#include <map>

#include <gtest/gtest.h>

namespace storage {
namespace {

// The map is captured by value, so the function outlives the argument. A missing name gives an
// empty string, just like a variable set to empty.
Getenv FakeEnv(std::map<std::string, std::string> env) {
  return [env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(PathsTest, EachScopeHasItsDatabase) {
  EXPECT_EQ(*PathFor("system", FakeEnv({})), "/var/lib/quillmoor-store/state.db");
  EXPECT_EQ(*PathFor("system", FakeEnv({}), "/srv/state.db"), "/srv/state.db");

  EXPECT_EQ(*PathFor("user", FakeEnv({{"HOME", "/home/ann"}})), "/home/ann/.local/share/quillmoor-store/state.db");
  EXPECT_EQ(*PathFor("user", FakeEnv({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", ""}})),
            "/home/ann/.local/share/quillmoor-store/state.db");
  EXPECT_EQ(*PathFor("user", FakeEnv({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/data//./ann/"}})),
            "/data/ann/quillmoor-store/state.db");
  // HOME is absent here: it is needed only when XDG_DATA_HOME gives nothing.
  EXPECT_EQ(*UserPath(FakeEnv({{"XDG_DATA_HOME", "/data"}})), "/data/quillmoor-store/state.db");
}

TEST(PathsTest, Failures) {
  auto capital = PathFor("User", FakeEnv({{"HOME", "/home/ann"}}));
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().Text(), "invalid scope \"User\"");

  // The quote and the line feed come back escaped, which keeps the message on one line.
  auto quoted = PathFor("we\"ird\n", FakeEnv({}));
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().Text(), "invalid scope \"we\\\"ird\\n\"");

  auto homeless = PathFor("user", FakeEnv({}));
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().Text(), "home dir: $HOME is not defined");
}

}  // namespace
}  // namespace storage
