#include "internal/platform/atomic_file.h"

#include <sys/stat.h>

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

  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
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

  auto written = WriteFileAtomic(target, "new", 0644);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().Text(), StartsWith("rename " + target.string() + ".tmp-"));
  EXPECT_THAT(written.error().Text(), HasSubstr(" -> " + target.string() + ": is a directory"));
  EXPECT_THAT(Entries(), ::testing::ElementsAre("taken"));
  EXPECT_EQ(Read(target / "keep"), "kept");
}

TEST_F(AtomicFileTest, ConcurrentWritersNeverShowAReaderAMixedOrPartialFile) {
  const fs::path target = dir_ / "priority.toml";
  constexpr std::size_t kSize = 256 * 1024;
  ASSERT_TRUE(WriteFileAtomic(target, std::string(kSize, 'a'), 0644));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = Read(target);
      if (seen.size() != kSize || seen.find_first_not_of(seen[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (char fill : {'b', 'c', 'd', 'e'}) {
    writers.emplace_back([&, fill] {
      for (int i = 0; i < 20; ++i) {
        if (!WriteFileAtomic(target, std::string(kSize, fill), 0644)) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_THAT(Entries(), ::testing::ElementsAre("priority.toml"));
}

TEST_F(AtomicFileTest, MakeDirectoriesCreatesParentsAndAcceptsExistingOnes) {
  mode_t old_mask = ::umask(022);
  const fs::path nested = dir_ / "a" / "b" / "c";
  auto made = MakeDirectories(nested.string() + "/", 0755);
  auto again = MakeDirectories(nested, 0755);
  ::umask(old_mask);

  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(nested), 0755u);
}

TEST_F(AtomicFileTest, MakeDirectoriesRefusesAFileInTheWay) {
  std::ofstream(dir_ / "file") << "x";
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
