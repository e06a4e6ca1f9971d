/*
 * Feeds handwritten mount tables to the parser and to both queries, so the mounts of the host play
 * no part. The parsing test covers irregular lines, and the other two cover which root and which
 * of several overlapping mounts decides.
 */
#include "internal/adapter/tmpsweep/mountinfo.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tmpsweep {
namespace {

// The fourth and fifth fields are what counts in these lines: the root and the mount point. Of the
// three, only kPrivateTmp has the systemd marker in its root.
constexpr const char* kRoot = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw";
constexpr const char* kPrivateTmp =
    "40 22 8:1 /tmp/systemd-private-0f1e-tamsel.service-Ab12/tmp /tmp rw,nosuid shared:2 - ext4 /dev/sda1 rw";
constexpr const char* kSharedTmp = "41 22 0:40 / /tmp rw,nosuid,nodev shared:3 - tmpfs tmpfs rw";

// A mount table of these lines, each ended by a line feed.
std::string Table(std::initializer_list<std::string_view> lines) {
  std::string table;
  for (std::string_view line : lines) {
    table += line;
    table += '\n';
  }
  return table;
}

TEST(MountInfoTest, ParsesTheRootAndMountPointOfEachFullLine) {
  // The empty line and the one with four fields are dropped, which leaves three of five. The table
  // itself holds single backslashes: "\134" is 1 * 64 + 3 * 8 + 4 = 92, a backslash.
  std::string table = Table({kRoot, "", "1 2 3 4", "  7\t8  9:9   /a\\040b   /mnt/x\\040y\\134z rw"});
  table += kPrivateTmp;  // the last line has no line feed
  auto mounts = ParseMountInfo(table);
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
      {Table({kRoot, kPrivateTmp}), true},
      {Table({kRoot, kSharedTmp}), false},
      {"40 22 8:1 /systemd-private-x/tmp /var/tmp rw - ext4 /dev/sda1 rw\n", false},
      {"40 22 8:1 /systemd-private-x/tmp\n", false},  // four fields only
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // The question is about "/tmp" each time, so the private root mounted at "/var/tmp" in the
    // third case doesn't count.
    EXPECT_EQ(IsPrivateMount(ParseMountInfo(c.table), "/tmp"), c.want);
  }
}

TEST(MountInfoTest, TheDirectoryMustLieOnAPrivateMountItself) {
  auto table = ParseMountInfo(Table({
      kRoot,
      kPrivateTmp,
      "50 40 0:50 / /tmp/inner rw - tmpfs tmpfs rw",
      "41 22 8:2 /systemd-private-0f1e-tamsel.service-Ab12/tmp /var/tmp rw - ext4 /dev/sda2 rw",
  }));
  EXPECT_TRUE(LiesOnPrivateMount(table, "/tmp"));
  EXPECT_TRUE(LiesOnPrivateMount(table, "/tmp/mine/deeper"));
  EXPECT_TRUE(LiesOnPrivateMount(table, "/var/tmp"));
  EXPECT_TRUE(LiesOnPrivateMount(table, "/var/tmp/mine"));
  // "/tmpfoo" begins with "/tmp" but is no path below it, so the mount at "/" holds it, and that
  // root has no marker.
  EXPECT_FALSE(LiesOnPrivateMount(table, "/tmpfoo"));
  EXPECT_FALSE(LiesOnPrivateMount(table, "/var"));
  // Both "/tmp" and "/tmp/inner" lie above this path; the longer one holds it, and it is a plain
  // tmpfs.
  EXPECT_FALSE(LiesOnPrivateMount(table, "/tmp/inner"));
  EXPECT_FALSE(LiesOnPrivateMount(table, "/tmp/inner/x"));
  EXPECT_FALSE(LiesOnPrivateMount(table, "/home/ann/tmp"));

  // A later mount on the same point lies on top of the private one.
  auto covered = ParseMountInfo(Table({kRoot, kPrivateTmp, kSharedTmp}));
  // IsPrivateMount would still say yes for this table, since the covered entry remains in it.
  EXPECT_FALSE(LiesOnPrivateMount(covered, "/tmp/x"));
}

}  // namespace
}  // namespace tmpsweep
