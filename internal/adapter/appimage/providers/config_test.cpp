// The stored JSON form of an update source.
#include "internal/adapter/appimage/providers/config.h"

#include <gtest/gtest.h>

namespace providers {
namespace {

TEST(ConfigJsonTest, WritesSetMembersInOrder) {
  Config config;
  config.Provider = "github";
  config.Embedded = "gh-releases-zsync|o|a|latest|*.zsync";
  EXPECT_EQ(MarshalConfig(config).value(),
            R"({"provider":"github","embedded":"gh-releases-zsync|o|a|latest|*.zsync"})");

  // The values are given by position, so this follows the order in which Config declares its
  // fields.
  Config full{"forgejo", "e", "o/r", "git.example.org", "https://x/<a>", "*.AppImage", "v1", true};
  EXPECT_EQ(MarshalConfig(full).value(),
            R"({"provider":"forgejo","embedded":"e","repo":"o/r","host":"git.example.org",)"
            R"("url":"https://x/\u003ca\u003e","asset_pattern":"*.AppImage","tag":"v1","allow_prereleases":true})");
  EXPECT_EQ(MarshalConfig(Config{}).value(), "{}");
}

TEST(ConfigJsonTest, ReadsBackWhatItWrites) {
  Config full{"forgejo", "e", "o/r", "git.example.org", "https://x/a b", "*.AppImage", "v1", true};
  EXPECT_EQ(UnmarshalConfig(MarshalConfig(full).value()).value(), full);
}

TEST(ConfigJsonTest, ReadsLeniently) {
  // Member names match without regard to case, the unknown list is skipped whole, and a null tag
  // reads as an empty one.
  auto config = UnmarshalConfig(R"({"Provider":"gitlab","REPO":"g/s/n","unknown":[1,2],"tag":null})");
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->Provider, "gitlab");
  EXPECT_EQ(config->Repo, "g/s/n");
  EXPECT_EQ(config->Tag, "");
  EXPECT_EQ(UnmarshalConfig("").value(), Config{});
  // Unlike the empty text, which returns before any parsing, "null" is parsed and then read as an
  // object without members.
  EXPECT_EQ(UnmarshalConfig("null").value(), Config{});
}

TEST(ConfigJsonTest, RefusesWhatIsNotAConfig) {
  // "{" and "tru" are broken JSON, 5 and "yes" are of the wrong type for their members, and [1] is
  // valid JSON but no object.
  for (const char* text : {"{", R"({"repo":5})", R"({"allow_prereleases":"yes"})", "[1]", "tru"}) {
    auto config = UnmarshalConfig(text);
    ASSERT_FALSE(config) << text;
    EXPECT_TRUE(config.error().Text().starts_with("unmarshal update config: ")) << config.error().Text();
  }
}

}  // namespace
}  // namespace providers
