/*
 * Runs the sweep on real files in a new directory for each test, with the mount table, environment
 * and clock replaced through Options. The table names tmp_ as a mount point, so an ordinary
 * directory passes for a private mount and nothing has to be mounted. Entries get their age from
 * Age, counted back from kNow; whatever is created without it carries the real time, which is
 * later than kNow, and so counts as fresh. One test needs a true mount and makes it in a forked
 * child.
 */
#include "internal/adapter/tmpsweep/sweep.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tmpsweep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A fixed "now" on a whole second, so ages are exact.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));

// The mount table is a file in root_ beside tmp_, so sweeping tmp_ can't remove it.
class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "tmpsweep-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The sweep compares resolved paths with the mount points in the table. If the system's
    // temporary directory were reached through a link, an unresolved tmp_ would never match.
    root_ = fs::canonical(pattern);
    tmp_ = root_ / "tmp";
    fs::create_directory(tmp_);
    WriteMountTable(true);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces any earlier table. Both forms mount something at tmp_; only the root differs, with
  // the systemd marker or a plain "/". The path is written without escapes, so it must not contain
  // blanks.
  void WriteMountTable(bool private_tmp) {
    std::ofstream table(root_ / "mountinfo");
    table << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    if (private_tmp) {
      table << "40 22 8:1 /tmp/systemd-private-0f1e-tamsel.service-Ab12/tmp " << tmp_.string()
            << " rw,nosuid shared:2 - ext4 /dev/sda1 rw\n";
    } else {
      table << "40 22 0:40 / " << tmp_.string() << " rw,nosuid - tmpfs tmpfs rw\n";
    }
  }

  // The getenv function holds `this` and reads env_ when called, so the options must not outlive
  // the fixture.
  Options MakeOptions() {
    Options options;
    options.mountinfo_path = (root_ / "mountinfo").string();
    options.tmp_dir = tmp_.string();
    options.getenv = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    options.now = [] { return kNow; };
    return options;
  }

  base::Logger& Logger() { return logger_; }
  // Returns a copy made under the lock, so that the caller can go through it without holding the
  // mutex.
  std::vector<std::string> Lines() {
    std::lock_guard guard(lines_mu_);
    return lines_;
  }

  // Sets the entry's own modification time to `age` before kNow.
  static void Age(const fs::path& path, std::chrono::seconds age) {
    const auto when = std::chrono::duration_cast<std::chrono::seconds>((kNow - age).time_since_epoch()).count();
    // Access and modification time are both set, with no nanoseconds, so that an age of 900
    // seconds meets the limit exactly.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // Writing sets the modification time to the present, so the ageing has to come last.
  static void MakeFile(const fs::path& path, std::chrono::seconds age) {
    std::ofstream(path) << "content";
    Age(path, age);
  }
  // A directory with fresh contents, itself aged.
  static void MakeTree(const fs::path& path, std::chrono::seconds age) {
    // Creating entries renews the time of the directory, so it is aged after it is filled. The
    // contents stay fresh, which shows that only the age of the top entry counts.
    fs::create_directories(path / "nested");
    std::ofstream(path / "nested" / "file") << "x";
    std::ofstream(path / "top") << "y";
    Age(path, age);
  }
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, while ElementsAre compares in order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  fs::path tmp_;
  std::map<std::string, std::string> env_;
  // Guards lines_, since sweeps on several threads log through the same logger.
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
  // Declared after the mutex and the lines that its callback uses, so it is destroyed before them.
  base::Logger logger_{base::LogLevel::kDebug, [this](std::string_view line) {
                         std::lock_guard guard(lines_mu_);
                         lines_.emplace_back(line);
                       }};
};

TEST_F(SweepTest, RemovesEntriesFifteenMinutesOldOrOlderWithTheirContents) {
  // The limit is 900 seconds, so this file and the tree of 15 minutes go, while 899 seconds and 14
  // minutes (840 seconds) stay. With "ancient" that makes the three removals in the log line.
  MakeFile(tmp_ / "exactly-900s", 900s);
  MakeFile(tmp_ / "just-899s", 899s);
  MakeTree(tmp_ / "quillmoor-appimage-extract-1", 15min);
  MakeTree(tmp_ / "store-2.flatpakref-dir", 14min);
  MakeFile(tmp_ / "from-the-future", -60s);
  MakeFile(tmp_ / "ancient", std::chrono::hours(24 * 400));

  Sweep(&Logger(), MakeOptions());

  EXPECT_THAT(Names(tmp_), ElementsAre("from-the-future", "just-899s", "store-2.flatpakref-dir"));
  EXPECT_TRUE(fs::exists(tmp_ / "store-2.flatpakref-dir" / "nested" / "file"));
  auto lines = Lines();
  // A single line for the whole sweep: successful removals are counted, not logged one by one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=INFO msg=\"swept private tmp\" removed=3"));
}

TEST_F(SweepTest, NothingOldEnoughMeansNoLogLine) {
  MakeFile(tmp_ / "fresh", 10s);
  Sweep(&Logger(), MakeOptions());
  EXPECT_THAT(Names(tmp_), ElementsAre("fresh"));
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(SweepTest, AnOrdinaryTmpIsNeverSwept) {
  MakeFile(tmp_ / "old", std::chrono::hours(48));
  // The file is two days old, so nothing but the changed table keeps it.
  WriteMountTable(false);
  Sweep(&Logger(), MakeOptions());
  EXPECT_THAT(Names(tmp_), ElementsAre("old"));

  fs::remove(root_ / "mountinfo");  // no mount table at all: not private either
  Sweep(&Logger(), MakeOptions());
  EXPECT_THAT(Names(tmp_), ElementsAre("old"));
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(SweepTest, TmpdirIsSweptOnlyWhenItLiesOnAPrivateMount) {
  MakeFile(tmp_ / "old-in-tmp", 1h);
  fs::create_directory(tmp_ / "mine");
  MakeFile(tmp_ / "mine" / "old-in-mine", 1h);
  fs::create_directory(root_ / "elsewhere");
  MakeFile(root_ / "elsewhere" / "old-elsewhere", 1h);

  // This directory is beside tmp_, so the mount at "/" holds it. The old file in tmp_ stays as
  // well: an unsuitable TMPDIR ends the sweep and doesn't fall back to tmp_.
  env_["TMPDIR"] = (root_ / "elsewhere").string();  // a personal TMPDIR outside the private mount
  Sweep(&Logger(), MakeOptions());
  EXPECT_THAT(Names(root_ / "elsewhere"), ElementsAre("old-elsewhere"));
  EXPECT_THAT(Names(tmp_), ElementsAre("mine", "old-in-tmp"));

  // A TMPDIR inside the private mount that is a link to a directory outside it
  // is judged by where it leads.
  fs::create_directory_symlink(root_ / "elsewhere", tmp_ / "link-out");
  env_["TMPDIR"] = (tmp_ / "link-out").string();
  Sweep(&Logger(), MakeOptions());
  EXPECT_THAT(Names(root_ / "elsewhere"), ElementsAre("old-elsewhere"));
  fs::remove(tmp_ / "link-out");

  // Only the directory TMPDIR names is swept, so "old-in-tmp" one level up stays despite its age.
  env_["TMPDIR"] = (tmp_ / "mine").string();
  Sweep(&Logger(), MakeOptions());
  EXPECT_THAT(Names(tmp_ / "mine"), IsEmpty());
  EXPECT_THAT(Names(tmp_), ElementsAre("mine", "old-in-tmp"));

  // "/var/tmp" under a private temporary directory of the daemon is private too.
  const fs::path var_tmp = root_ / "var-tmp";
  fs::create_directory(var_tmp);
  MakeFile(var_tmp / "old-in-var-tmp", 1h);
  // Appending keeps the entry for tmp_, which Sweep still requires to be private before it looks
  // at TMPDIR.
  std::ofstream(root_ / "mountinfo", std::ios::app)
      << "41 22 8:1 /var/tmp/systemd-private-0f1e-tamsel.service-Ab12/tmp " << var_tmp.string()
      << " rw,nosuid shared:3 - ext4 /dev/sda1 rw\n";
  env_["TMPDIR"] = var_tmp.string();
  Sweep(&Logger(), MakeOptions());
  EXPECT_THAT(Names(var_tmp), IsEmpty());
  EXPECT_THAT(Names(tmp_), ElementsAre("mine", "old-in-tmp"));

  env_["TMPDIR"] = "";  // empty counts as unset; no logger is needed either
  Sweep(nullptr, MakeOptions());
  // "mine" was just modified by the removal inside it, which is after kNow.
  EXPECT_THAT(Names(tmp_), ElementsAre("mine"));
}

TEST_F(SweepTest, SymbolicLinksAreRemovedAndNeverFollowed) {
  fs::create_directories(root_ / "outside" / "keep");
  std::ofstream(root_ / "outside" / "keep" / "precious") << "data";
  // The target is old on purpose: if links were judged by their targets, the fresh link below
  // would be removed.
  Age(root_ / "outside", 1h);

  fs::create_directory_symlink(root_ / "outside", tmp_ / "old-link");
  Age(tmp_ / "old-link", 1h);
  fs::create_directory_symlink(root_ / "outside", tmp_ / "fresh-link-to-old-target");
  Age(tmp_ / "fresh-link-to-old-target", 1s);
  fs::create_directory(tmp_ / "old-dir");
  fs::create_directory_symlink(root_ / "outside", tmp_ / "old-dir" / "inner-link");
  // Aged after the link is made, because creating it renews the time of the directory.
  Age(tmp_ / "old-dir", 1h);

  Sweep(&Logger(), MakeOptions());

  EXPECT_THAT(Names(tmp_), ElementsAre("fresh-link-to-old-target"));
  EXPECT_TRUE(fs::exists(root_ / "outside" / "keep" / "precious"));
}

TEST_F(SweepTest, OverlappingSweepsNeverReportEachOthersRemovals) {
  // Forty trees give the three sweeps many chances to meet at one entry. How many each of them
  // counts depends on timing, so only the empty directory and the absence of warnings are checked.
  for (int i = 0; i < 40; ++i) MakeTree(tmp_ / ("old-" + std::to_string(i)), 1h);
  std::vector<std::thread> sweeps;
  for (int i = 0; i < 3; ++i) sweeps.emplace_back([this] { Sweep(&Logger(), MakeOptions()); });
  for (auto& sweep : sweeps) sweep.join();

  EXPECT_THAT(Names(tmp_), IsEmpty());
  for (const std::string& line : Lines()) EXPECT_THAT(line, Not(HasSubstr("WARN")));
}

// Runs in a child of its own mount namespace, so the mount it makes dies with
// it. Exit status: 0 passed, 1 failed, 77 no permission to mount here.
int SweepAroundAMountPoint(const fs::path& tmp) {
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  // Where mounts are shared, a new mount would spread to the parent's namespace; marking the whole
  // tree private prevents that.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  const fs::path mount_point = tmp / "old-dir" / "mnt";
  if (::mount("sweep-test", mount_point.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
  std::ofstream(mount_point / "on-another-fs") << "x";

  std::vector<std::string> lines;
  base::Logger logger(base::LogLevel::kDebug, [&](std::string_view line) { lines.emplace_back(line); });
  // Calls SweepDirectory directly, as the mount table plays no part here. The parent process set
  // the ages before the fork, and mounting on "mnt" leaves the time of "old-dir" as it was.
  int removed = SweepDirectory(tmp.string(), kNow, &logger);

  // Checked before the unmount, which takes the file on the tmpfs away.
  bool kept = fs::exists(mount_point / "on-another-fs") && !fs::exists(tmp / "old-file");
  // Entries go in sorted order, "old-dir" before "old-file", and the total is logged last, so the
  // warning must be the first of two lines.
  bool warned = lines.size() == 2 && lines[0].find("level=WARN msg=\"tmp sweep\" entry=old-dir error=") !=
                                         std::string::npos &&
                lines[0].find("a mount point of another file system") != std::string::npos &&
                lines[1].find("removed=1") != std::string::npos;
  ::umount(mount_point.c_str());
  return removed == 1 && kept && warned ? 0 : 1;
}

TEST_F(SweepTest, NeverLeavesTheFileSystemItStartedOn) {
  fs::create_directories(tmp_ / "old-dir" / "mnt");
  Age(tmp_ / "old-dir", 1h);
  MakeFile(tmp_ / "old-file", 1h);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once. If it returned into the test framework, it would run TearDown
  // and delete the files that the parent still uses.
  if (child == 0) ::_exit(SweepAroundAMountPoint(tmp_));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this comes before the comparisons.
  ASSERT_TRUE(WIFEXITED(status));
  // Making a mount namespace usually needs privileges; without them the test is skipped rather
  // than failed.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission to make a mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tmpsweep
