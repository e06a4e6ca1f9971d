/*
 * Exercises the atomic file functions on a real file system, in a temporary directory that is new
 * for each fixture test. The tests look at results from outside: the content and mode of the
 * target, the error text, and the full list of directory entries, which shows whether a temporary
 * file was left behind. Locks held by the test itself and parallel threads stand in for other
 * writers and readers.
 */
#include "internal/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "atomic-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string, so a missing file shows up as a content
  // mismatch.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  static mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    // The iterator gives entries in no set order, so a check on several names has to ignore order.
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, WritesContentAndExactModeAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "store.toml";
  ASSERT_TRUE(WriteFileAtomic(target, "first\n", 0644));
  ASSERT_TRUE(WriteFileAtomic(target, "second\n", 0600));

  EXPECT_EQ(Read(target), "second\n");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_THAT(Entries(), ::testing::ElementsAre("store.toml"));
}

TEST_F(AtomicFileTest, MissingDirectoryFailsWithTheTemporaryPath) {
  const fs::path target = dir_ / "missing" / "store.toml";
  // Creating the temporary file is the first step to fail here. Its last six characters are
  // random, so the checks cover only the text before and after them.
  auto written = WriteFileAtomic(target, "x", 0644);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().Text(), StartsWith("write " + target.string() + ".tmp-"));
  EXPECT_THAT(written.error().Text(), HasSubstr(": no such file or directory"));
}

TEST_F(AtomicFileTest, FailedRenameRemovesTheTemporaryFileAndKeepsTheTarget) {
  // A non-empty directory cannot be replaced by a file.
  const fs::path target = dir_ / "taken";
  fs::create_directory(target);
  std::ofstream(target / "keep") << "kept";

  // Writing and flushing succeed beside the directory; only the rename fails, by which time the
  // descriptor is already closed and just the unlink is left to do.
  auto written = WriteFileAtomic(target, "new", 0644);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().Text(), StartsWith("rename " + target.string() + ".tmp-"));
  EXPECT_THAT(written.error().Text(), HasSubstr(" -> " + target.string() + ": is a directory"));
  EXPECT_THAT(Entries(), ::testing::ElementsAre("taken"));
  EXPECT_EQ(Read(target / "keep"), "kept");
}

TEST_F(AtomicFileTest, ReplacingCanKeepTheModeAndOwnerOfTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  const fs::path target = dir_ / "store.toml";
  std::ofstream(target) << "old";
  // 0640 differs from the 0644 passed to the write below, so the check can tell a kept mode from a
  // new one.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);

  ASSERT_TRUE(WriteFileAtomic(target, "kept", 0644, ExistingFile::kKeepModeAndOwner));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(Read(target), "kept");

  ASSERT_TRUE(WriteFileAtomic(target, "taken", 0644));  // the default takes the new mode and the writer's owner
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The test runs as root here, so the writer's owner is uid 0.
  EXPECT_EQ(st.st_uid, 0u);

  const fs::path fresh = dir_ / "fresh.toml";  // nothing to keep: the given mode
  ASSERT_TRUE(WriteFileAtomic(fresh, "new", 0600, ExistingFile::kKeepModeAndOwner));
  EXPECT_EQ(ModeOf(fresh), 0600u);
}

// A crash between creating the temporary file and renaming it leaves the
// temporary file behind; the next write of that path removes it, but never
// one that a live writer still holds, nor another file's.
TEST_F(AtomicFileTest, TheNextWriteRemovesTemporaryFilesACrashLeftBehind) {
  const fs::path target = dir_ / "priority.toml";
  // The first two names have the prefix and six characters after it, so only a lock can save one.
  // "toolong" has seven characters, the fourth name belongs to another target, and the last lacks
  // the dash of ".tmp-".
  for (const char* name : {"priority.toml.tmp-Ab12Cd", "priority.toml.tmp-held00", "priority.toml.tmp-toolong",
                           "store.toml.tmp-Ab12Cd", "priority.toml.tmp"}) {
    std::ofstream(dir_ / name) << "left";
  }
  // A flock lock belongs to the open file description, so this one blocks the writer's own open of
  // the same file even within one process.
  const int held = ::open((dir_ / "priority.toml.tmp-held00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(WriteFileAtomic(target, "new", 0644));
  ::close(held);
  // Of the five files only "priority.toml.tmp-Ab12Cd" is gone.
  EXPECT_THAT(Entries(), ::testing::UnorderedElementsAre("priority.toml", "priority.toml.tmp-held00",
                                                         "priority.toml.tmp-toolong", "store.toml.tmp-Ab12Cd",
                                                         "priority.toml.tmp"));
  // Closing the descriptor released the lock, so this write can take it and remove the file.
  ASSERT_TRUE(WriteFileAtomic(target, "newer", 0644));
  EXPECT_FALSE(fs::exists(dir_ / "priority.toml.tmp-held00")) << "released: a stale one now";
}

TEST_F(AtomicFileTest, RemovalTellsWhetherThereWasAFile) {
  const fs::path target = dir_ / "priority.toml";
  ASSERT_TRUE(WriteFileAtomic(target, "x", 0644));
  auto removed = RemoveFileInTurn(target);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // The second unlink gives ENOENT, which is reported as the value false and not as an error.
  removed = RemoveFileInTurn(target);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  // The lookup already stops at "missing", so the cause is ENOENT again.
  auto failed = RemoveFileInTurn((dir_ / "missing" / "x").string() + "/y");
  ASSERT_TRUE(failed) << "a missing parent is nothing to remove";
  fs::create_directory(dir_ / "full");
  std::ofstream(dir_ / "full" / "x") << "x";
  // On Linux unlink refuses a directory with EISDIR, whether or not it is empty.
  auto not_a_file = RemoveFileInTurn(dir_ / "full");
  ASSERT_FALSE(not_a_file);
  EXPECT_EQ(not_a_file.error().Text(), "is a directory");
}

TEST_F(AtomicFileTest, ConcurrentWritersNeverShowAReaderAMixedOrPartialFile) {
  const fs::path target = dir_ / "priority.toml";
  constexpr std::size_t kSize = 256 * 1024;
  // The target has to exist before the reader starts, since a missing file would read as empty and
  // count as torn.
  ASSERT_TRUE(WriteFileAtomic(target, std::string(kSize, 'a'), 0644));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = Read(target);
      // Each version is one letter repeated kSize times, so a wrong size means a partial file and
      // a second letter means a mixed one. The size is tested first, so seen[0] is read only when
      // there is a character.
      if (seen.size() != kSize || seen.find_first_not_of(seen[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (char fill : {'b', 'c', 'd', 'e'}) {
    // The letter is captured by value because the loop variable changes while the threads run; the
    // rest is shared and outlives them, as they are joined below.
    writers.emplace_back([&, fill] {
      for (int i = 0; i < 20; ++i) {
        if (!WriteFileAtomic(target, std::string(kSize, fill), 0644)) ++failures;
      }
    });
  }
  // The reader is stopped only after the last writer ends, so it keeps reading during all 80
  // writes.
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_THAT(Entries(), ::testing::ElementsAre("priority.toml"));
}

TEST_F(AtomicFileTest, MakeDirectoriesCreatesParentsAndAcceptsExistingOnes) {
  // The umask belongs to the whole process and reduces the mode of mkdir. With 022 fixed, 0755
  // stays 0755 whatever mask the test was started with.
  mode_t old_mask = ::umask(022);
  const fs::path nested = dir_ / "a" / "b" / "c";
  // The trailing slash gives the path an empty last element, which must not lead to a mkdir of its
  // own.
  auto made = MakeDirectories(nested.string() + "/", 0755);
  auto again = MakeDirectories(nested, 0755);
  ::umask(old_mask);

  // The checks wait until the old mask is back, because a failed ASSERT leaves the test at once.
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(nested), 0755u);
}

TEST_F(AtomicFileTest, MakeDirectoriesRefusesAFileInTheWay) {
  std::ofstream(dir_ / "file") << "x";
  // mkdir on "file" gives EEXIST, and the stat that follows finds no directory, so the walk ends
  // there and "sub" is never tried.
  auto made = MakeDirectories(dir_ / "file" / "sub", 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "not a directory");
}

TEST(SystemErrorTextTest, StartsWithALowerCaseLetter) {
  EXPECT_EQ(SystemErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(SystemErrorText(EACCES), "permission denied");
}

}  // namespace
}  // namespace platform
