#include "internal/adapter/tmpsweep/mountinfo.h"

#include <gtest/gtest.h>

namespace tmpsweep {
namespace {

constexpr const char* kRoot = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw";
constexpr const char* kPrivateTmp =
    "40 22 8:1 /tmp/systemd-private-0f1e-tamsel.service-Ab12/tmp /tmp rw,nosuid shared:2 - ext4 /dev/sda1 rw";
constexpr const char* kSharedTmp = "41 22 0:40 / /tmp rw,nosuid,nodev shared:3 - tmpfs tmpfs rw";

TEST(MountInfoTest, ParsesTheRootAndMountPointOfEachFullLine) {
  auto mounts = ParseMountInfo(std::string(kRoot) + "\n\n1 2 3 4\n  7\t8  9:9   /a\\040b   /mnt/x\\040y\\134z rw\n" +
                               kPrivateTmp);  // the last line has no line feed
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].root, "/");
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[1].root, "/a\\040b");  // only mount points are unescaped; roots are searched as written
  EXPECT_EQ(mounts[1].mount_point, "/mnt/x y\\z");
  EXPECT_EQ(mounts[2].mount_point, "/tmp");
}

TEST(MountInfoTest, OnlyASystemdPrivateRootMakesTmpPrivate) {
  struct Case {
    std::string table;
    bool want;
  } cases[] = {
      {std::string(kRoot) + "\n" + kPrivateTmp + "\n", true},
      {std::string(kRoot) + "\n" + kSharedTmp + "\n", false},
      {"40 22 8:1 /systemd-private-x/tmp /var/tmp rw - ext4 /dev/sda1 rw\n", false},
      {"40 22 8:1 /systemd-private-x/tmp\n", false},  // four fields only
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(IsPrivateMount(ParseMountInfo(c.table), "/tmp"), c.want);
  }
}

TEST(MountInfoTest, TheDirectoryMustLieOnAPrivateMountItself) {
  auto table = ParseMountInfo(std::string(kRoot) + "\n" + kPrivateTmp + "\n" +
                              "50 40 0:50 / /tmp/inner rw - tmpfs tmpfs rw\n" +
                              "41 22 8:2 /systemd-private-0f1e-tamsel.service-Ab12/tmp /var/tmp rw - ext4 /dev/sda2 rw\n");
  EXPECT_TRUE(LiesOnPrivateMount(table, "/tmp"));
  EXPECT_TRUE(LiesOnPrivateMount(table, "/tmp/mine/deeper"));
  EXPECT_TRUE(LiesOnPrivateMount(table, "/var/tmp"));
  EXPECT_TRUE(LiesOnPrivateMount(table, "/var/tmp/mine"));
  EXPECT_FALSE(LiesOnPrivateMount(table, "/tmpfoo"));
  EXPECT_FALSE(LiesOnPrivateMount(table, "/var"));
  EXPECT_FALSE(LiesOnPrivateMount(table, "/tmp/inner"));
  EXPECT_FALSE(LiesOnPrivateMount(table, "/tmp/inner/x"));
  EXPECT_FALSE(LiesOnPrivateMount(table, "/home/ann/tmp"));

  // A later mount on the same point lies on top of the private one.
  auto covered = ParseMountInfo(std::string(kRoot) + "\n" + kPrivateTmp + "\n" + kSharedTmp + "\n");
  EXPECT_FALSE(LiesOnPrivateMount(covered, "/tmp/x"));
}

}  // namespace
}  // namespace tmpsweep
