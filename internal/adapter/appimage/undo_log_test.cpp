// The undo log and its journal on real files and a real database: what a
// failed operation puts back, what a committed one leaves, and what the next
// start makes of the steps a crash left behind.
#include "internal/adapter/appimage/undo_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "internal/adapter/appimage/crash_point.h"
#include "internal/adapter/appimage/rows.h"

namespace appimage {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

class UndoLogTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "undo-log-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ + "/files";
    fs::create_directories(dir_);
    auto db = storage::Open(root_ + "/state.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_TRUE(CreateSchema(*db_));
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (v TEXT)"));
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(root_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    return names;
  }
  std::int64_t JournalSteps() const {
    return db_->QueryRow("SELECT COUNT(*) FROM appimage_journal").value()->Int(0);
  }
  // A journal step and its change, as an operation that a crash then ended made them.
  void Step(Journal& journal, JournalStep step) {
    ASSERT_TRUE(journal.Add(step));
  }

  std::string root_;
  std::string dir_;
  std::unique_ptr<storage::Database> db_;
};

// The steps of a rollback over an app with a desktop entry and an icon: the
// current file parked, the archive moved into place, an older archive of the
// same text made room for and the parked file moved into the archive; the
// entry rewritten and the icon replaced by one of another name.
void RollbackSteps(UndoLog& undo, const UndoLogTest& t) {
  for (const auto& [name, content] : {std::pair{"app", "current"}, {"archive", "older"}, {"entry", "old entry"},
                                      {"icon", "old icon"}}) {
    t.Write(name, content);
  }
  auto parked = undo.SetAside(t.Path("app"), UndoLog::Aside::kDrop);
  ASSERT_TRUE(parked && !parked->empty());
  ASSERT_TRUE(undo.Move(t.Path("archive"), t.Path("app")));
  ASSERT_TRUE(undo.SetAside(t.Path("archive"), UndoLog::Aside::kUnlessUnused));
  ASSERT_TRUE(undo.Move(*parked, t.Path("archive")));
  ASSERT_TRUE(undo.SetAside(t.Path("entry"), UndoLog::Aside::kUnlessUnused));
  ASSERT_TRUE(undo.WillWrite(t.Path("entry")));
  t.Write("entry", "new entry");
  ASSERT_TRUE(undo.SetAside(t.Path("icon"), UndoLog::Aside::kDrop));
  ASSERT_TRUE(undo.WillWrite(t.Path("new-icon")));
  t.Write("new-icon", "new icon");
}

UndoLog::RowChanges InsertRow(const std::string& value, std::vector<Removal> removals = {}) {
  return [=](storage::Transaction& tx) -> base::Result<std::vector<Removal>> {
    if (auto inserted = tx.Exec("INSERT INTO t (v) VALUES (?)", {value}); !inserted) {
      return base::Fail(inserted.error());
    }
    return removals;
  };
}

TEST_F(UndoLogTest, AFailurePutsEverythingBack) {
  {
    UndoLog undo(*db_, "app");
    RollbackSteps(undo, *this);
    EXPECT_EQ(Read("app"), "older");
    EXPECT_EQ(Read("archive"), "current");
    EXPECT_GT(JournalSteps(), 0) << "each change is journaled before it is made";
  }
  EXPECT_EQ(Read("app"), "current");
  EXPECT_EQ(Read("archive"), "older");
  EXPECT_EQ(Read("entry"), "old entry");
  EXPECT_EQ(Read("icon"), "old icon");
  EXPECT_THAT(Entries(), UnorderedElementsAre("app", "archive", "entry", "icon"));
  EXPECT_EQ(JournalSteps(), 0);
}

TEST_F(UndoLogTest, ARowChangeThatFailsUndoesTheFilesAndCommitsNothing) {
  {
    UndoLog undo(*db_, "app");
    RollbackSteps(undo, *this);
    auto committed = undo.Commit([](storage::Transaction& tx) -> base::Result<std::vector<Removal>> {
      EXPECT_TRUE(tx.Exec("INSERT INTO t (v) VALUES ('half')"));
      return base::Fail("refused");
    });
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().Text(), "refused");
  }
  EXPECT_EQ(Read("app"), "current");
  EXPECT_THAT(Entries(), UnorderedElementsAre("app", "archive", "entry", "icon"));
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM t").value()->Int(0), 0);
  EXPECT_EQ(JournalSteps(), 0);
}

TEST_F(UndoLogTest, CommittingDropsWhatWasSetAsideUnlessItsPathStayedEmpty) {
  Write("unused", "someone's icon");
  Write("pruned", "old archive");
  {
    UndoLog undo(*db_, "app");
    RollbackSteps(undo, *this);
    ASSERT_TRUE(undo.SetAside(Path("unused"), UndoLog::Aside::kUnlessUnused));
    ASSERT_TRUE(undo.Commit(InsertRow("row", {{Path("pruned")}})));
  }
  EXPECT_EQ(Read("app"), "older");
  EXPECT_EQ(Read("archive"), "current");
  EXPECT_EQ(Read("entry"), "new entry");
  EXPECT_EQ(Read("unused"), "someone's icon") << "nothing took its path, so it returns";
  EXPECT_THAT(Entries(), UnorderedElementsAre("app", "archive", "entry", "new-icon", "unused"));
  EXPECT_EQ(db_->QueryRow("SELECT v FROM t").value()->Text(0), "row");
  EXPECT_EQ(JournalSteps(), 0);
}

TEST_F(UndoLogTest, SetAsideNamesAreHiddenFreeUniqueAndNeverStagingNames) {
  Write("Demo.AppImage", "one");
  UndoLog undo(*db_, "Demo");
  auto kept = undo.SetAside(Path("Demo.AppImage"), UndoLog::Aside::kDrop);
  ASSERT_TRUE(kept);
  EXPECT_THAT(*kept, MatchesRegex(Path("\\.Demo\\.AppImage\\.kept-[0-9]+")));
  EXPECT_EQ(Read(fs::path(*kept).filename()), "one");

  // Two operations of other apps setting aside the same icon path at once
  // never pick one name, even before either has renamed its file.
  const std::string first = KeptName(Path("icon.png"));
  const std::string second = KeptName(Path("icon.png"));
  EXPECT_NE(first, second);
  // A name a file already takes is passed over.
  const std::string next = KeptName(Path("icon.png"));
  const std::size_t dash = next.rfind('-');
  const std::string taken = next.substr(0, dash + 1) + std::to_string(std::stoul(next.substr(dash + 1)) + 1);
  std::ofstream(taken) << "left behind";
  EXPECT_NE(KeptName(Path("icon.png")), taken);

  // Nothing, or a directory, is not set aside.
  EXPECT_EQ(undo.SetAside(Path("absent"), UndoLog::Aside::kDrop).value(), "");
  fs::create_directories(Path("dir"));
  EXPECT_EQ(undo.SetAside(Path("dir"), UndoLog::Aside::kDrop).value(), "");
  // A name far longer than the file system takes is cut to a name it takes.
  const std::string long_name(250, 'n');
  Write(long_name, "long");
  auto long_kept = undo.SetAside(Path(long_name), UndoLog::Aside::kDrop);
  ASSERT_TRUE(long_kept) << long_kept.error().Text();
  EXPECT_EQ(Read(fs::path(*long_kept).filename()), "long");
}

TEST_F(UndoLogTest, AnAppWithUnfinishedStepsTakesNoNewOperation) {
  Journal left(*db_, "app");
  JournalStep step{.kind = JournalStep::Kind::kWrote, .path = Path("staged")};
  ASSERT_TRUE(left.Add(step));
  UndoLog undo(*db_, "app");
  auto refused = undo.WillWrite(Path("other"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "an unfinished operation on app waits for the next start of the daemon");
  EXPECT_FALSE(undo.Commit(InsertRow("row")));
  EXPECT_EQ(JournalSteps(), 1);
}

// What a crash leaves, one kind at a time, and what the next start makes of it.
TEST_F(UndoLogTest, RecoveryUndoesOperationsThatDidNotCommit) {
  // An install over an installed version, ended after its last file step:
  // the staging file written, the installed file and entry set aside, the
  // staged file moved into place, a new entry written (with the temporary
  // file of its writer left over).
  Write("Demo.AppImage", "old");
  Write("Demo.desktop", "old entry");
  Journal journal(*db_, "Demo");
  Step(journal, {JournalStep::Kind::kWrote, Path("Demo.AppImage.tmp")});
  Write("Demo.AppImage.tmp", "new");
  Step(journal, {JournalStep::Kind::kMoved, Path("Demo.AppImage"), Path(".Demo.AppImage.kept-7")});
  fs::rename(Path("Demo.AppImage"), Path(".Demo.AppImage.kept-7"));
  Step(journal, {JournalStep::Kind::kMoved, Path("Demo.AppImage.tmp"), Path("Demo.AppImage")});
  fs::rename(Path("Demo.AppImage.tmp"), Path("Demo.AppImage"));
  Step(journal, {JournalStep::Kind::kMoved, Path("Demo.desktop"), Path(".Demo.desktop.kept-8")});
  fs::rename(Path("Demo.desktop"), Path(".Demo.desktop.kept-8"));
  Step(journal, {JournalStep::Kind::kWrote, Path("Demo.desktop")});
  Write("Demo.desktop.tmp-AbC123", "half an entry");
  // Another app whose step was journaled but never made: nothing to undo.
  Journal other(*db_, "Other");
  Step(other, {JournalStep::Kind::kMoved, Path("Other.AppImage"), Path(".Other.AppImage.kept-9")});
  Write("Other.AppImage", "other");

  auto recovered = RecoverJournal(*db_);
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(recovered->undone, 2);
  EXPECT_EQ(recovered->finished, 0);
  EXPECT_EQ(Read("Demo.AppImage"), "old");
  EXPECT_EQ(Read("Demo.desktop"), "old entry");
  EXPECT_EQ(Read("Other.AppImage"), "other");
  EXPECT_THAT(Entries(), UnorderedElementsAre("Demo.AppImage", "Demo.desktop", "Other.AppImage"));
  EXPECT_EQ(JournalSteps(), 0);
}

TEST_F(UndoLogTest, RecoveryGoesOnWithAnUndoThatACrashCutShort) {
  // The undo of the last step was made but not yet dropped from the journal:
  // undone again, it must not move the restored file a second time.
  Write("Demo.AppImage.tmp", "new");
  Write(".Demo.AppImage.kept-3", "old");
  Journal journal(*db_, "Demo");
  Step(journal, {JournalStep::Kind::kWrote, Path("Demo.AppImage.tmp")});
  Step(journal, {JournalStep::Kind::kMoved, Path("Demo.AppImage"), Path(".Demo.AppImage.kept-3")});
  Step(journal, {JournalStep::Kind::kMoved, Path("Demo.AppImage.tmp"), Path("Demo.AppImage")});
  ASSERT_TRUE(RecoverJournal(*db_));
  EXPECT_THAT(Entries(), UnorderedElementsAre("Demo.AppImage"));
  EXPECT_EQ(Read("Demo.AppImage"), "old");
  EXPECT_EQ(JournalSteps(), 0);
}

TEST_F(UndoLogTest, AStepThatCannotBeUndoneWaitsForTheNextStart) {
  // The set-aside file cannot go back while its directory is gone: it stays,
  // and so do the steps that lead to it, until a start can undo them.
  Write(".app.kept-4", "old");
  Journal journal(*db_, "app");
  Step(journal, {JournalStep::Kind::kMoved, Path("gone/app"), Path(".app.kept-4")});
  Step(journal, {JournalStep::Kind::kWrote, Path("new")});
  Write("new", "new");
  auto first = RecoverJournal(*db_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->left, 1);
  EXPECT_EQ(first->undone, 0);
  EXPECT_EQ(Read(".app.kept-4"), "old");
  EXPECT_EQ(JournalSteps(), 1) << "the step undone is dropped, the other stays";
  // The disk refuses the step: why is told, and it is not tried again.
  ASSERT_EQ(first->failures.size(), 1u);
  EXPECT_EQ(first->failures[0].app, "app");
  EXPECT_EQ(first->failures[0].step, "moved " + Path("gone/app") + " -> " + Path(".app.kept-4"));
  EXPECT_EQ(first->failures[0].error,
            "rename " + Path(".app.kept-4") + " -> " + Path("gone/app") + ": no such file or directory");
  EXPECT_EQ(first->failures[0].tries, 1);
  EXPECT_EQ(first->failures[0].outcome, StepFailure::Outcome::kLeft);
  UndoLog next(*db_, "app");
  EXPECT_FALSE(next.WillWrite(Path("other"))) << "the app takes no operation until then";

  fs::create_directories(Path("gone"));
  auto second = RecoverJournal(*db_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->undone, 1);
  EXPECT_EQ(Read("gone/app"), "old");
  EXPECT_EQ(JournalSteps(), 0);
}

// The fault that the hook gives the next file steps, and how many of them.
std::atomic<int> fault_errno{0};
std::atomic<int> faults_left{0};

int FailFileSteps(std::string_view point) {
  if (point != "file.step" || faults_left <= 0) return 0;
  --faults_left;
  return fault_errno;
}

// Makes the next `count` file steps fail with `number` while it lives.
class FileFaults {
 public:
  FileFaults(int number, int count) {
    fault_errno = number;
    faults_left = count;
    SetFaultHook(FailFileSteps);
  }
  ~FileFaults() { SetFaultHook(nullptr); }
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;
};

struct FaultCase {
  const char* label;
  int number;  // the errno the file steps fail with
  int count;   // how many of them fail
  int tries;   // how often the first one is tried in the start
  StepFailure::Outcome outcome;
  const char* cause;
};

class RecoveryFaultTest : public UndoLogTest, public ::testing::WithParamInterface<FaultCase> {};

// An install that ended after writing its new entry over a set-aside one. A
// step that fails for a cause that may pass is tried again in the same start
// a few times; one that the disk refuses is not, and waits for the next
// start, the app taking no operation until then. Either way the cause is
// told.
TEST_P(RecoveryFaultTest, AFailingStepIsTriedAgainOnlyWhileItsCauseMayPass) {
  const FaultCase& fault = GetParam();
  Write(".Demo.desktop.kept-1", "old entry");
  Write("Demo.desktop", "new entry");
  Journal journal(*db_, "Demo");
  Step(journal, {JournalStep::Kind::kMoved, Path("Demo.desktop"), Path(".Demo.desktop.kept-1")});
  Step(journal, {JournalStep::Kind::kWrote, Path("Demo.desktop")});

  base::Result<Recovered> recovered = base::Fail("not run");
  {
    FileFaults faults(fault.number, fault.count);
    recovered = RecoverJournal(*db_);
  }
  ASSERT_TRUE(recovered) << recovered.error().Text();
  ASSERT_EQ(recovered->failures.size(), 1u);
  const StepFailure& failure = recovered->failures[0];
  EXPECT_EQ(failure.app, "Demo");
  EXPECT_EQ(failure.step, "wrote " + Path("Demo.desktop"));
  EXPECT_EQ(failure.error, "unlink " + Path("Demo.desktop") + ": " + fault.cause);
  EXPECT_EQ(failure.tries, fault.tries);
  EXPECT_EQ(failure.outcome, fault.outcome);
  if (fault.outcome == StepFailure::Outcome::kDoneLater) {
    EXPECT_EQ(recovered->undone, 1);
    EXPECT_EQ(recovered->left, 0);
    EXPECT_EQ(Read("Demo.desktop"), "old entry");
    EXPECT_THAT(Entries(), UnorderedElementsAre("Demo.desktop"));
    EXPECT_EQ(JournalSteps(), 0);
    return;
  }
  EXPECT_EQ(recovered->left, 1);
  EXPECT_EQ(JournalSteps(), 2);
  UndoLog next(*db_, "Demo");
  auto refused = next.WillWrite(Path("Demo.desktop"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "an unfinished operation on Demo waits for the next start of the daemon");
  // The next start, the disk willing, undoes it.
  auto again = RecoverJournal(*db_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->undone, 1);
  EXPECT_EQ(Read("Demo.desktop"), "old entry");
  EXPECT_EQ(JournalSteps(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RecoveryFaultTest,
    ::testing::Values(
        FaultCase{"BusyOnce", EBUSY, 1, 2, StepFailure::Outcome::kDoneLater, "device or resource busy"},
        FaultCase{"InterruptedTwice", EINTR, 2, 3, StepFailure::Outcome::kDoneLater, "interrupted system call"},
        FaultCase{"AskedToTryAgain", EAGAIN, 1, 2, StepFailure::Outcome::kDoneLater,
                  "resource temporarily unavailable"},
        FaultCase{"BusyForLonger", EBUSY, 1000, 5, StepFailure::Outcome::kLeft, "device or resource busy"},
        FaultCase{"DiskRefuses", EIO, 1, 1, StepFailure::Outcome::kLeft, "input/output error"},
        FaultCase{"ReadOnly", EROFS, 1, 1, StepFailure::Outcome::kLeft, "read-only file system"}),
    [](const auto& info) { return std::string(info.param.label); });

// The database held by another connection until a step waits to be tried again.
storage::Database* holder = nullptr;

void LetGoAtTheFirstWait(std::string_view point) {
  if (point == "retry.wait" && holder != nullptr) {
    ASSERT_TRUE(holder->ExecScript("COMMIT"));
    holder = nullptr;
  }
}

TEST_F(UndoLogTest, RecoveryTriesAStepAgainWhileTheDatabaseIsBusy) {
  Write("Demo.desktop", "new entry");
  Journal journal(*db_, "Demo");
  Step(journal, {JournalStep::Kind::kWrote, Path("Demo.desktop")});
  // Another connection holds the database until the step's second try.
  ASSERT_TRUE(db_->Exec("PRAGMA busy_timeout=0"));
  auto other = storage::Open(root_ + "/state.db");
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_TRUE((*other)->ExecScript("BEGIN IMMEDIATE"));
  holder = other->get();
  SetCrashHook(LetGoAtTheFirstWait);
  auto recovered = RecoverJournal(*db_);
  SetCrashHook(nullptr);
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(recovered->undone, 1);
  EXPECT_EQ(JournalSteps(), 0);
  EXPECT_THAT(Entries(), UnorderedElementsAre());
  ASSERT_EQ(recovered->failures.size(), 1u);
  EXPECT_EQ(recovered->failures[0].step, "wrote " + Path("Demo.desktop"));
  EXPECT_EQ(recovered->failures[0].error, "journal: database is locked");
  EXPECT_EQ(recovered->failures[0].tries, 2);
  EXPECT_EQ(recovered->failures[0].outcome, StepFailure::Outcome::kDoneLater);
}

TEST_F(UndoLogTest, AFileThatCannotReturnForAMomentIsNotDropped) {
  // Committed: the icon set aside returns where nothing new took its path;
  // its first rename back finds the file busy.
  Write(".demo.png.kept-2", "old icon");
  Journal journal(*db_, "Demo");
  std::vector<JournalStep> removals{{JournalStep::Kind::kReturn, Path("demo.png"), Path(".demo.png.kept-2")}};
  ASSERT_TRUE(db_->WithTransaction([&](storage::Transaction& tx) { return journal.TurnToRemovals(tx, removals); }));
  base::Result<Recovered> recovered = base::Fail("not run");
  {
    FileFaults faults(EBUSY, 1);
    recovered = RecoverJournal(*db_);
  }
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(recovered->finished, 1);
  EXPECT_THAT(Entries(), UnorderedElementsAre("demo.png"));
  EXPECT_EQ(Read("demo.png"), "old icon");
  ASSERT_EQ(recovered->failures.size(), 1u);
  EXPECT_EQ(recovered->failures[0].step, "return " + Path("demo.png") + " <- " + Path(".demo.png.kept-2"));
  EXPECT_EQ(recovered->failures[0].outcome, StepFailure::Outcome::kDoneLater);
  EXPECT_EQ(JournalSteps(), 0);
}

TEST_F(UndoLogTest, RecoveryFinishesOperationsThatCommitted) {
  // Committed: the set-aside file, a pruned archive and a link that still
  // points at the removed app go; an icon set aside returns where nothing new
  // took its path; a link that now points elsewhere stays.
  Write(".Demo.AppImage.kept-1", "old");
  Write("1.0.AppImage", "pruned");
  Write(".demo.png.kept-2", "old icon");
  fs::create_symlink(Path("Demo.AppImage"), Path("demo"));
  fs::create_symlink("/usr/bin/env", Path("tool"));
  Journal journal(*db_, "Demo");
  std::vector<JournalStep> removals{
      {JournalStep::Kind::kRemove, Path(".Demo.AppImage.kept-1")},
      {JournalStep::Kind::kRemove, Path("1.0.AppImage")},
      {JournalStep::Kind::kReturn, Path("demo.png"), Path(".demo.png.kept-2")},
      {JournalStep::Kind::kRemove, Path("demo"), Path("Demo.AppImage")},
      {JournalStep::Kind::kRemove, Path("tool"), Path("Tool.AppImage")},
      {JournalStep::Kind::kRemove, Path("already-gone")},
  };
  ASSERT_TRUE(db_->WithTransaction([&](storage::Transaction& tx) { return journal.TurnToRemovals(tx, removals); }));

  auto recovered = RecoverJournal(*db_);
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(recovered->finished, 1);
  EXPECT_THAT(Entries(), UnorderedElementsAre("demo.png", "tool"));
  EXPECT_EQ(Read("demo.png"), "old icon");
  EXPECT_EQ(JournalSteps(), 0);
}

}  // namespace
}  // namespace appimage
