// The search-service settings file, layered over the values the caller brings.
#include "internal/adapter/config/search_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace config {
namespace {

// Gives each test its own etc and home tree. The process id keeps test programs running side by
// side apart, while tests within one process share the path and rely on the destructor to leave it
// empty.
class SearchServiceTest : public ::testing::Test {
 protected:
  SearchServiceTest() {
    root_ = std::filesystem::temp_directory_path() / ("search-service-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "etc");
    // Write() creates no directories, so both have to exist before a test writes its files.
    std::filesystem::create_directories(root_ / "home" / ".config" / "quillmoor" / "store");
  }
  ~SearchServiceTest() override { std::filesystem::remove_all(root_); }

  Files MakeFiles() const {
    const std::string home = (root_ / "home").string();
    // Answers HOME alone and gives an empty text for other names, so the real environment has no
    // influence. The local home is captured by value because the lookup outlives this function.
    return Files((root_ / "etc").string(),
                 [home](const char* name) -> std::string { return std::string_view(name) == "HOME" ? home : ""; });
  }
  void Write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

  std::filesystem::path root_;
  const SearchServiceSettings built_in_{"https://search.example/backend", "user", "pass"};
};

TEST_F(SearchServiceTest, UserFileOverSystemFileOverBuiltIn) {
  Write(root_ / "etc" / "nixsearch.toml", "endpoint = \"https://mirror.example/backend\"\nusername = \"sys\"\n");
  Write(root_ / "home" / ".config" / "quillmoor" / "store" / "nixsearch.toml", "username = \"me\"\npassword = \"\"\n");
  auto user = LoadSearchServiceSettings(MakeFiles(), storeapi::kScopeUser, built_in_);
  EXPECT_FALSE(user.error.has_value());
  // The endpoint comes from the system file, "me" replaces "sys", and the user file's empty
  // password leaves the built-in "pass" standing.
  EXPECT_EQ(user.value, (SearchServiceSettings{"https://mirror.example/backend", "me", "pass"}));

  auto system = LoadSearchServiceSettings(MakeFiles(), storeapi::kScopeSystem, built_in_);
  EXPECT_EQ(system.value, (SearchServiceSettings{"https://mirror.example/backend", "sys", "pass"}));
}

TEST_F(SearchServiceTest, NoFilesGiveTheBuiltInValuesAndABadFileStopsTheLayering) {
  auto none = LoadSearchServiceSettings(MakeFiles(), storeapi::kScopeUser, built_in_);
  EXPECT_FALSE(none.error.has_value());
  EXPECT_EQ(none.value, built_in_);

  // A number where a string is expected: valid TOML, but refused when the key is read.
  Write(root_ / "etc" / "nixsearch.toml", "password = 7\n");
  auto bad = LoadSearchServiceSettings(MakeFiles(), storeapi::kScopeUser, built_in_);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_THAT(bad.error->Text(), ::testing::HasSubstr("nixsearch.toml"));
  EXPECT_EQ(bad.value, built_in_);
}

}  // namespace
}  // namespace config
