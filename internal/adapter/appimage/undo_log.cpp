#include "internal/adapter/appimage/undo_log.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <type_traits>

#include "internal/adapter/appimage/crash_point.h"
#include "internal/adapter/appimage/names.h"
#include "internal/adapter/appimage/passing.h"
#include "internal/platform/atomic_file.h"

namespace appimage {

namespace {

// Long enough to tell the kept file apart, short enough for any file system.
constexpr std::size_t kKeptNameBytes = 200;
constexpr int kMaxKeptCandidates = 1000;

base::Error ErrnoError(int number) { return base::Error(platform::SystemErrorText(number)); }

bool Stands(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// 0, or the errno of renaming `from` to `to` where nothing may stand.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot refuse: checked first, which suffices within the process.
  if (Stands(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// 0, or the errno of `call`, a file call that returns 0 on success. A test's
// fault hook may fail it first.
template <class Call>
int FileCall(Call&& call) {
  if (const int injected = InjectedFault("file.step")) return injected;
  return call() == 0 ? 0 : errno;
}

// Undoes one step, or finds it never done: each step's target stands empty
// until its change is made, and the steps after it are undone before it.
base::Result<void> UndoStep(const JournalStep& step) {
  switch (step.kind) {
    case JournalStep::Kind::kMoved: {
      if (!Stands(step.other)) return base::Ok();
      const int err = FileCall([&] { return ::rename(step.other.c_str(), step.path.c_str()); });
      if (err != 0) return base::Fail(ErrnoFailure("rename " + step.other + " -> " + step.path, err));
      return base::Ok();
    }
    case JournalStep::Kind::kWrote: {
      platform::RemoveLeftoverTemporaries(step.path);
      // A directory in the way made the write fail: it is not the operation's.
      struct stat st {};
      if (::lstat(step.path.c_str(), &st) != 0) {
        if (errno == ENOENT) return base::Ok();
        return base::Fail(ErrnoFailure("lstat " + step.path, errno));
      }
      if (S_ISDIR(st.st_mode)) return base::Ok();
      const int err = FileCall([&] { return ::unlink(step.path.c_str()); });
      if (err != 0 && err != ENOENT) return base::Fail(ErrnoFailure("unlink " + step.path, err));
      return base::Ok();
    }
    case JournalStep::Kind::kRemove:
    case JournalStep::Kind::kReturn:
      return base::Ok();
  }
  return base::Ok();
}

// Finishes one removal; done again, it changes nothing more.
base::Result<void> FinishRemoval(const JournalStep& removal) {
  const auto unlink = [](const std::string& path) -> base::Result<void> {
    const int err = FileCall([&] { return ::unlink(path.c_str()); });
    if (err != 0 && err != ENOENT) return base::Fail(ErrnoFailure("unlink " + path, err));
    return base::Ok();
  };
  switch (removal.kind) {
    case JournalStep::Kind::kRemove:
      if (!removal.other.empty() && ReadLink(removal.path) != removal.other) return base::Ok();
      return unlink(removal.path);
    case JournalStep::Kind::kReturn: {
      if (!Stands(removal.other)) return base::Ok();
      if (!Stands(removal.path)) {
        const int err = FileCall([&] { return ::rename(removal.other.c_str(), removal.path.c_str()); });
        if (err == 0) return base::Ok();
        // Only a path that cannot take it back makes the file go.
        base::Error failed = ErrnoFailure("rename " + removal.other + " -> " + removal.path, err);
        if (Passes(failed)) return base::Fail(std::move(failed));
      }
      return unlink(removal.other);
    }
    case JournalStep::Kind::kMoved:
    case JournalStep::Kind::kWrote:
      return base::Ok();
  }
  return base::Ok();
}

// TryWhilePassing for `step` of `app`. When some try failed and `failures`
// is given, the failure is noted there, with `outcome` unless a later try
// succeeded.
template <class Attempt>
auto TryStep(Attempt&& attempt, std::vector<StepFailure>* failures, const std::string& app, std::string_view step,
             StepFailure::Outcome outcome) -> std::invoke_result_t<Attempt&> {
  Tries tries;
  auto result = TryWhilePassing(attempt, tries);
  if (tries.last_failure && failures != nullptr) {
    failures->push_back(StepFailure{.app = app, .step = std::string(step), .error = tries.last_failure->Text(),
                                    .tries = tries.count,
                                    .outcome = result ? StepFailure::Outcome::kDoneLater : outcome});
  }
  return result;
}

// Undoes `steps` newest first, each dropped from the journal once undone and
// on disk. Stops at a step that cannot be undone or dropped: the steps before
// it stay for the next start, which goes on from there. False when it stopped.
bool UndoSteps(Journal& journal, const std::vector<JournalStep>& steps, std::vector<StepFailure>* failures) {
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    const auto undo = [&]() -> base::Result<void> {
      if (auto undone = UndoStep(*step); !undone) return undone;
      (void)platform::SyncDirectory(DirectoryOf(step->path));
      if (step->kind == JournalStep::Kind::kMoved) (void)platform::SyncDirectory(DirectoryOf(step->other));
      CrashPoint("undo.step");
      return journal.Drop(step->seq);
    };
    if (!TryStep(undo, failures, journal.app(), DescribeStep(*step), StepFailure::Outcome::kLeft)) return false;
  }
  return true;
}

// Finishes what a committed operation leaves, then forgets its steps. A file
// that cannot be removed is left: nothing names it any more. False when the
// steps could not be forgotten: they stay for the next start.
bool RemoveAll(Journal& journal, const std::vector<JournalStep>& removals, std::vector<StepFailure>* failures) {
  std::set<std::string> dirs;
  for (const JournalStep& removal : removals) {
    (void)TryStep([&] { return FinishRemoval(removal); }, failures, journal.app(), DescribeStep(removal),
                  StepFailure::Outcome::kFileLeft);
    dirs.insert(DirectoryOf(removal.path));
    CrashPoint("removal.done");
  }
  // The steps go only once their removals are on disk.
  for (const std::string& dir : dirs) (void)platform::SyncDirectory(dir);
  return TryStep([&] { return journal.Clear(); }, failures, journal.app(), "clear journal",
                 StepFailure::Outcome::kLeft)
      .has_value();
}

}  // namespace

std::string KeptName(const std::string& path) {
  static std::atomic<unsigned long> last{0};
  const std::string dir = DirectoryOf(path);
  const std::string base = BaseName(path).substr(0, kKeptNameBytes);
  for (int tries = 0; tries < kMaxKeptCandidates; ++tries) {
    std::string candidate = dir + "/." + base + ".kept-" + std::to_string(++last);
    if (!Stands(candidate)) return candidate;
  }
  return {};
}

UndoLog::~UndoLog() {
  if (!committed_) Undo();
}

base::Result<void> UndoLog::Record(JournalStep& step) {
  CrashPoint("journal.add");
  if (auto added = journal_.Add(step); !added) return added;
  CrashPoint("journal.added");
  return base::Ok();
}

void UndoLog::Unrecord(const JournalStep& step) { (void)journal_.Drop(step.seq); }

base::Result<std::string> UndoLog::SetAside(const std::string& path, Aside aside) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(ErrnoError(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::string();
  for (int tries = 0; tries < kMaxKeptCandidates; ++tries) {
    const std::string kept = KeptName(path);
    if (kept.empty()) break;
    JournalStep step{.kind = JournalStep::Kind::kMoved, .path = path, .other = kept};
    if (auto recorded = Record(step); !recorded) return base::Fail(recorded.error());
    const int err = RenameNoReplace(path, kept);
    if (err == 0) {
      changes_.push_back(Change{.step = std::move(step), .set_aside = true, .aside = aside});
      return kept;
    }
    Unrecord(step);
    // Another process took the name between the choice and the rename.
    if (err != EEXIST) return base::Fail(ErrnoError(err));
  }
  return base::Fail("no free name to set " + path + " aside");
}

base::Result<void> UndoLog::Move(const std::string& from, const std::string& to) {
  JournalStep step{.kind = JournalStep::Kind::kMoved, .path = from, .other = to};
  if (auto recorded = Record(step); !recorded) return recorded;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    Unrecord(step);
    return base::Fail(ErrnoError(err));
  }
  changes_.push_back(Change{.step = std::move(step)});
  return base::Ok();
}

base::Result<void> UndoLog::WillWrite(const std::string& path) {
  JournalStep step{.kind = JournalStep::Kind::kWrote, .path = path};
  if (auto recorded = Record(step); !recorded) return recorded;
  changes_.push_back(Change{.step = std::move(step)});
  return base::Ok();
}

base::Result<void> UndoLog::MakeDurable() const {
  std::set<std::string> files;
  std::set<std::string> dirs;
  for (const Change& change : changes_) {
    const bool moved = change.step.kind == JournalStep::Kind::kMoved;
    const std::string& placed = moved ? change.step.other : change.step.path;
    // A file set aside keeps the content it had; only its rename is new.
    if (!change.set_aside && Stands(placed)) files.insert(placed);
    dirs.insert(DirectoryOf(placed));
    if (moved) dirs.insert(DirectoryOf(change.step.path));
  }
  for (const std::string& file : files) {
    if (auto synced = platform::SyncFile(file); !synced) return base::Fail(base::Wrap("sync " + file, synced.error()));
  }
  for (const std::string& dir : dirs) {
    if (auto synced = platform::SyncDirectory(dir); !synced) {
      return base::Fail(base::Wrap("sync " + dir, synced.error()));
    }
  }
  return base::Ok();
}

base::Result<void> UndoLog::Commit(const RowChanges& rows) {
  if (auto durable = MakeDurable(); !durable) return durable;
  CrashPoint("commit.synced");
  std::vector<JournalStep> removals;
  auto committed = db_.WithTransaction([&](storage::Transaction& tx) -> base::Result<void> {
    auto named = rows(tx);
    if (!named) return base::Fail(named.error());
    removals.clear();
    for (const Change& change : changes_) {
      if (!change.set_aside || !Stands(change.step.other)) continue;  // moved on since, into the archive
      if (change.aside == Aside::kUnlessUnused) {
        removals.push_back(
            JournalStep{.kind = JournalStep::Kind::kReturn, .path = change.step.path, .other = change.step.other});
      } else {
        removals.push_back(JournalStep{.kind = JournalStep::Kind::kRemove, .path = change.step.other});
      }
    }
    for (const Removal& removal : *named) {
      if (!removal.path.empty()) {
        removals.push_back(
            JournalStep{.kind = JournalStep::Kind::kRemove, .path = removal.path, .other = removal.link_target});
      }
    }
    return journal_.TurnToRemovals(tx, removals);
  });
  if (!committed) return committed;
  committed_ = true;
  CrashPoint("commit.done");
  (void)RemoveAll(journal_, removals, nullptr);
  return base::Ok();
}

void UndoLog::Undo() {
  std::vector<JournalStep> steps;
  steps.reserve(changes_.size());
  for (const Change& change : changes_) steps.push_back(change.step);
  (void)UndoSteps(journal_, steps, nullptr);
  changes_.clear();
}

base::Result<Recovered> RecoverJournal(storage::Database& db) {
  Recovered recovered;
  auto pending = TryStep([&] { return PendingSteps(db); }, &recovered.failures, "", "read journal",
                         StepFailure::Outcome::kLeft);
  if (!pending) return base::Fail(pending.error());
  for (const auto& [app, steps] : *pending) {
    Journal journal(db, app);
    const bool committed = std::any_of(steps.begin(), steps.end(), [](const JournalStep& step) {
      return step.kind == JournalStep::Kind::kRemove || step.kind == JournalStep::Kind::kReturn;
    });
    const bool whole =
        committed ? RemoveAll(journal, steps, &recovered.failures) : UndoSteps(journal, steps, &recovered.failures);
    if (!whole) {
      ++recovered.left;
    } else if (committed) {
      ++recovered.finished;
    } else {
      ++recovered.undone;
    }
  }
  return recovered;
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n <= 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace appimage
