// The provider registry: order, names and embedded update information.
#include "internal/adapter/appimage/providers/registry.h"

#include <gtest/gtest.h>

namespace providers {
namespace {

// The expected names are written out in full, so adding, removing or reordering a provider fails
// here.
TEST(RegistryTest, ListsEveryProviderInOrder) {
  std::vector<std::string> names;
  for (const ProviderPtr& provider : All()) names.emplace_back(provider->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"static", "github", "gitlab", "codeberg", "forgejo", "ftp", "zsync"}));
}

TEST(RegistryTest, FindsByExactName) {
  for (const ProviderPtr& provider : All()) {
    auto found = ByName(provider->Name());
    ASSERT_TRUE(found);
    // Compares addresses, not names: the lookup must hand out the very object that the default
    // registry holds.
    EXPECT_EQ(found->get(), provider.get());
  }
  // The name differs from "github" only in case, which is enough to miss.
  auto unknown = ByName("GitHub");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), R"(unknown update provider "GitHub")");
}

TEST(RegistryTest, EmbeddedInformationChoosesStaticOrGitHub) {
  struct Case {
    const char* info;
    const char* provider;  // empty: none
  };
  // The second case needs the trimming. "bintray-zsync|" contains "zsync|" but does not begin with
  // it, so a search anywhere in the text would wrongly choose static.
  for (const Case& c : {
           Case{"gh-releases-zsync|owner|app|latest|App-*x86_64.AppImage.zsync", "github"},
           Case{"  \tgh-releases-zsync|owner|app|latest|App-*.AppImage.zsync\n", "github"},
           Case{"zsync|https://example.org/App.AppImage.zsync", "static"},
           Case{"bintray-zsync|owner|repo|app|App.zsync", ""},
           Case{"gh-releases-direct|owner|app", ""},
           Case{"", ""},
       }) {
    const ProviderPtr provider = ForEmbedded(c.info);
    // A null provider is mapped to the empty string, the table's mark for no match.
    EXPECT_EQ(provider ? std::string(provider->Name()) : "", c.provider) << c.info;
  }
}

}  // namespace
}  // namespace providers
