#include "internal/adapter/flatpak/disk_icons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/adapter/appstream/test_files.h"

namespace flatpak {
namespace {

using appstream::testing::TempDir;
using appstream::testing::WriteFile;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(IconSlotSize, ReadsSizeDirectoryNames) {
  struct Case {
    std::string name;
    // Both vector and pixel names get a size: "scalable" counts as 512, and "64x64@2" counts as
    // 64, not 128.
    int64_t size;  // 0: not a size
    std::string ending;
  };
  const Case cases[] = {
      {"scalable", 512, ".svg"}, {"64x64", 64, ".png"}, {"64x64@2", 64, ".png"}, {"128x", 128, ".png"},
      {"x64", 0, ""},           {"0x0", 0, ""},        {"-5x5", 0, ""},        {"abcx1", 0, ""},
      {"symbolic", 0, ""},      {"", 0, ""},
  };
  for (const Case& c : cases) {
    const auto slot = iconSlotSize(c.name);
    if (c.size == 0) {
      EXPECT_FALSE(slot) << c.name;
      continue;
    }
    // Asserted rather than expected, because the next lines dereference the slot.
    ASSERT_TRUE(slot) << c.name;
    EXPECT_EQ(slot->size, c.size) << c.name;
    EXPECT_EQ(slot->ending, c.ending) << c.name;
  }
}

class DiskIconsTest : public ::testing::Test {
 protected:
  // An empty `rel` yields the hicolor directory itself, which the link test uses to create it.
  std::string Exported(const std::string& rel) { return dir_ / ("exports/share/icons/hicolor/" + rel); }
  std::string Inside(const std::string& app, const std::string& rel) {
    return dir_ / ("app/" + app + "/current/active/files/share/icons/hicolor/" + rel);
  }
  TempDir dir_;
};

TEST_F(DiskIconsTest, TheLargestExportedIconIsTheBest) {
  WriteFile(Exported("32x32/apps/org.app.png"), "");
  WriteFile(Exported("128x128/apps/org.app.png"), "");
  // Two decoys follow: a larger icon of another id, and a 512 icon inside the app that must not
  // appear beside exported ones.
  WriteFile(Exported("256x256/apps/org.other.png"), "");
  WriteFile(Inside("org.app", "512x512/apps/org.app.png"), "");
  const auto icons = diskIcons(dir_.path(), "org.app");
  ASSERT_TRUE(icons);
  EXPECT_EQ(icons->best, "file://" + Exported("128x128/apps/org.app.png"));
  EXPECT_THAT(icons->by_size, UnorderedElementsAre(Pair(32, "file://" + Exported("32x32/apps/org.app.png")),
                                                   Pair(128, "file://" + Exported("128x128/apps/org.app.png"))));
}

TEST_F(DiskIconsTest, TheAppsOwnIconsServeWhenNoneIsExported) {
  WriteFile(Inside("org.app", "48x48/apps/org.app.png"), "");
  WriteFile(Inside("org.app", "scalable/apps/org.app.svg"), "");
  const auto icons = diskIcons(dir_.path(), "org.app");
  ASSERT_TRUE(icons);
  EXPECT_EQ(icons->best, "file://" + Inside("org.app", "scalable/apps/org.app.svg"));
  EXPECT_EQ(icons->by_size.size(), 2u);
}

TEST_F(DiskIconsTest, ThePixelDirectoryOf512WinsOverScalable) {
  WriteFile(Exported("scalable/apps/org.app.svg"), "");
  WriteFile(Exported("512x512/apps/org.app.png"), "");
  // All three directories map to 512, so size alone cannot decide; the plain pixel directory is
  // expected to win.
  WriteFile(Exported("512x512@2/apps/org.app.png"), "");
  const auto icons = diskIcons(dir_.path(), "org.app");
  ASSERT_TRUE(icons);
  EXPECT_EQ(icons->best, "file://" + Exported("512x512/apps/org.app.png"));
}

TEST_F(DiskIconsTest, LinksToSizeDirectoriesDoNotCountButLinkedFilesDo) {
  WriteFile(dir_ / "elsewhere/apps/org.app.png", "");
  WriteFile(dir_ / "real.png", "");
  std::filesystem::create_directories(Exported(""));
  // The file behind this link exists, so only the link at directory level can keep size 96 out of
  // the result.
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", Exported("96x96"));
  std::filesystem::create_directories(Exported("24x24/apps"));
  std::filesystem::create_symlink(dir_ / "real.png", Exported("24x24/apps/org.app.png"));
  std::filesystem::create_directories(Exported("16x16/apps"));
  // A dangling link: its target is not created, so size 16 must be absent too.
  std::filesystem::create_symlink(dir_ / "missing.png", Exported("16x16/apps/org.app.png"));
  const auto icons = diskIcons(dir_.path(), "org.app");
  ASSERT_TRUE(icons);
  EXPECT_THAT(icons->by_size, UnorderedElementsAre(Pair(24, "file://" + Exported("24x24/apps/org.app.png"))));
}

TEST_F(DiskIconsTest, NoIconsOrAnIdThatIsNoPlainNameGiveNothing) {
  EXPECT_FALSE(diskIcons(dir_.path(), "org.app"));
  // An id with "/" would reach a file outside the size directory.
  std::filesystem::create_directories(Exported("64x64/apps"));
  // From 64x64/apps, four steps up lead to exports/share, so the id below would find this existing
  // file if it were joined to the path.
  WriteFile(dir_ / "exports/share/x.png", "");
  EXPECT_FALSE(diskIcons(dir_.path(), "../../../../x"));
  EXPECT_FALSE(diskIcons(dir_.path(), ".."));
}

}  // namespace
}  // namespace flatpak
