// What a start clears up before the daemon serves, beyond the journal: the
// extraction directories of earlier runs, and only with the recovery lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/adapter/appimage/adapter_fixture_test_util.h"
#include "internal/adapter/appimage/crash_point.h"
#include "internal/adapter/appimage/extract.h"
#include "internal/adapter/appimage/journal.h"

namespace appimage {
namespace {

using testutil::AdapterFixture;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class RecoveryTest : public AdapterFixture {};

TEST_F(RecoveryTest, ExtractionDirectoriesThatNoProcessHoldsGo) {
  Adapter& adapter = Make();
  const std::string tmp = root_ + "/tmp";
  // Left by a crashed run: a tree with a folder it may not write to.
  const std::string stale = tmp + "/quillmoor-appimage-extract-Stale1";
  testutil::WriteWhole(stale + "/squashfs-root/usr/share/locked/file", "x");
  fs::permissions(stale + "/squashfs-root/usr/share/locked", fs::perms::owner_read | fs::perms::owner_exec);
  // In use by an operation of a running daemon.
  auto live = ExtractDir::Create(tmp);
  ASSERT_TRUE(live) << live.error().Text();
  testutil::WriteWhole(live->path() + "/squashfs-root/entry", "in use");
  // Not the daemon's.
  fs::create_directories(tmp + "/other-program-dir");
  testutil::WriteWhole(tmp + "/quillmoor-appimage-extract-file", "a file, not a directory");
  const bool root = ::geteuid() == 0;
  const std::string foreign = tmp + "/quillmoor-appimage-extract-Other1";
  fs::create_directories(foreign);
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  auto recovered = adapter.Recover();
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(recovered->extract_dirs, 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(testutil::ReadWhole(live->path() + "/squashfs-root/entry"), "in use");
  EXPECT_TRUE(fs::exists(tmp + "/other-program-dir"));
  EXPECT_TRUE(fs::exists(tmp + "/quillmoor-appimage-extract-file"));
  EXPECT_EQ(fs::exists(foreign), root) << "another user's directory stays";
}

TEST_F(RecoveryTest, OnlyOneProcessOfADatabaseRecovers) {
  Adapter& first = Make();
  ASSERT_TRUE(first.Recover());
  auto second = New(storeapi::kScopeUser, nullptr, *db_, {"", 2, "error"},
                    Options{.paths = TestPaths(), .temp_dir = root_ + "/tmp"});
  ASSERT_TRUE(second);
  auto refused = (*second)->Recover();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "recovery lock " + root_ + "/state.db.appimage-lock: held by another process");
  ASSERT_TRUE(first.Recover()) << "the holder may recover again";
  adapter_.reset();
  EXPECT_TRUE((*second)->Recover()) << "the lock goes with its holder";
}

// The adapter whose lock a test lets go of when another waits for it.
std::unique_ptr<Adapter>* lock_holder = nullptr;

void LetGoOfTheLockAtTheFirstWait(std::string_view point) {
  if (point == "retry.wait" && lock_holder != nullptr) lock_holder->reset();
}

TEST_F(RecoveryTest, ARecoveryWaitsForALockThatAnEndingProcessLetsGoOf) {
  ASSERT_TRUE(Make().Recover());
  auto second = New(storeapi::kScopeUser, nullptr, *db_, {"", 2, "error"},
                    Options{.paths = TestPaths(), .temp_dir = root_ + "/tmp"});
  ASSERT_TRUE(second);
  lock_holder = &adapter_;
  SetCrashHook(LetGoOfTheLockAtTheFirstWait);
  auto recovered = (*second)->Recover();
  SetCrashHook(nullptr);
  lock_holder = nullptr;
  EXPECT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(adapter_, nullptr) << "the lock was held at the first try";
}

TEST_F(RecoveryTest, TheStartLogsWhyAStepFailedAndWhatBecameOfIt) {
  Adapter& adapter = Make();
  // An operation cut short after it set an entry aside into a directory that
  // is gone since: the entry cannot go back.
  const std::string entry = root_ + "/gone/Demo.desktop";
  const std::string kept = root_ + "/.Demo.desktop.kept-1";
  testutil::WriteWhole(kept, "old entry");
  Journal journal(*db_, "Demo");
  JournalStep step{.kind = JournalStep::Kind::kMoved, .path = entry, .other = kept};
  ASSERT_TRUE(journal.Add(step));

  std::vector<std::string> lines;
  const base::Logger logger(base::LogLevel::kInfo, [&](std::string_view line) { lines.emplace_back(line); });
  RecoverAtStart(adapter, logger);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"appimage recovery step failed\" app=Demo step=\"moved " + entry +
                                  " -> " + kept + "\" error=\"rename " + kept + " -> " + entry +
                                  ": no such file or directory\" tries=1 outcome=\"left for the next start"));
  EXPECT_THAT(lines[1], HasSubstr("level=WARN msg=\"appimage recovery incomplete\" left=1"));
}

}  // namespace
}  // namespace appimage
