#include "testing/daemon_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

struct Owner {
  uid_t uid;
  mode_t mode;
};

Owner OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_mode & 07777};
}

// Only what WriteOwned makes goes to the user: a directory that was there
// before (here the test's own, owned by root) keeps its owner.
TEST(WriteOwnedTest, GivesTheFileAndTheDirectoriesItMadeToTheUser) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, like CI";
  auto root = OwnedTempDir::Create(0, 0);
  ASSERT_TRUE(root) << root.error().Text();
  const std::string base = (*root)->Path();
  std::filesystem::create_directory(base + "/kept");

  ASSERT_TRUE(WriteOwned(base + "/kept/a/b/file", "first", 0600));
  EXPECT_EQ(OwnerOf(base).uid, 0u);
  EXPECT_EQ(OwnerOf(base + "/kept").uid, 0u);
  EXPECT_EQ(OwnerOf(base + "/kept/a").uid, kNobodyUid);
  EXPECT_EQ(OwnerOf(base + "/kept/a/b").uid, kNobodyUid);
  EXPECT_EQ(OwnerOf(base + "/kept/a/b/file").uid, kNobodyUid);
  EXPECT_EQ(OwnerOf(base + "/kept/a/b/file").mode, 0600u);

  // A file of root's is replaced, given to the user and takes the new mode.
  std::ofstream(base + "/kept/old") << "a longer first content";
  ASSERT_TRUE(WriteOwned(base + "/kept/old", "second", 0755));
  EXPECT_EQ(OwnerOf(base + "/kept").uid, 0u);
  EXPECT_EQ(OwnerOf(base + "/kept/old").uid, kNobodyUid);
  EXPECT_EQ(OwnerOf(base + "/kept/old").mode, 0755u);
  std::ifstream in(base + "/kept/old");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "second");
}

}  // namespace
}  // namespace testing_support
