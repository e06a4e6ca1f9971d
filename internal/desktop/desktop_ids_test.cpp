/*
 * Runs IDsIn against real files: the fixture makes a fresh temporary directory with two empty
 * subdirectories, the tests fill them, and TearDown deletes the whole tree.
 */
#include "internal/desktop/desktop_ids.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DesktopIdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "desktop-ids-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so the pattern is the real path only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "first");
    fs::create_directories(root_ / "second");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Touch(const fs::path& path) { std::ofstream(path) << "[Desktop Entry]\n"; }
  std::string Dir(const char* name) const { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(DesktopIdsTest, CollectsSortedUniqueIdsFromEveryDirectory) {
  Touch(root_ / "first" / "org.gnome.Maps.desktop");
  Touch(root_ / "first" / "Zeta.desktop");
  Touch(root_ / "first" / "readme.txt");
  Touch(root_ / "second" / "org.gnome.Maps.desktop");  // the same id in both: once
  Touch(root_ / "second" / "alpha.desktop");
  Touch(root_ / "second" / ".desktop");  // the whole name counts as the ending

  // "missing" is never created and stands in the middle, which shows that a directory that fails
  // to open does not end the scan. In byte order "." (0x2E) comes before "Z" (0x5A), and "Z"
  // before "a" (0x61).
  EXPECT_THAT(IDsIn({Dir("first"), Dir("missing"), Dir("second")}),
              ElementsAre(".desktop", "Zeta.desktop", "alpha.desktop", "org.gnome.Maps.desktop"));
}

TEST_F(DesktopIdsTest, LeavesOutDirectoriesAndOtherCases) {
  fs::create_directory(root_ / "first" / "folder.desktop");
  Touch(root_ / "first" / "shout.DESKTOP");
  // Here the ending is inside the name but not at its end; the next name lacks the dot.
  Touch(root_ / "first" / "almost.desktop~");
  Touch(root_ / "first" / "desktop");
  // A link counts by its name, whatever it points to, even to a directory or nowhere.
  fs::create_directory_symlink(root_ / "first" / "folder.desktop", root_ / "first" / "linked.desktop");
  fs::create_symlink(root_ / "nowhere", root_ / "first" / "dangling.desktop");

  EXPECT_THAT(IDsIn({Dir("first")}), ElementsAre("dangling.desktop", "linked.desktop"));
  // SetUp created this directory and nothing was put in it, unlike the empty list below, where no
  // directory is opened.
  EXPECT_THAT(IDsIn({Dir("second")}), IsEmpty());
  EXPECT_THAT(IDsIn({}), IsEmpty());
}

}  // namespace
}  // namespace desktop
