// The file changes of one operation on an installed app, undone unless the
// operation commits them. An operation sets aside what it replaces (the
// installed AppImage, its desktop entry, icons and command link) instead of
// deleting it, so that a step that fails late puts the installed version
// back whole.
//
// Every change is added to the app's journal (journal.h) before it is made,
// so that the next start undoes the changes of an operation that a crash cut
// short. The commit makes the new files durable, then changes the rows in the
// transaction that turns the journal into the removals the operation leaves
// (the files set aside, pruned archives), which go only after it.
//
// A file is set aside by a rename to a hidden name of its own in the same
// directory (".<name>.kept-<n>", unique in the process and never taken from
// another file): never the staging name of an install, so that no install
// ever deletes it as a stale staging file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/adapter/appimage/journal.h"
#include "internal/adapter/storage/database.h"
#include "pkg/base/error.h"

namespace appimage {

// Where the symbolic link `path` points; nothing when it is no link.
std::optional<std::string> ReadLink(const std::string& path);

// A file that goes once an operation is committed; a link only while it
// still points at `link_target`, when that is given.
struct Removal {
  std::string path;
  std::string link_target{};
};

class UndoLog {
 public:
  // What becomes of a file set aside once the changes are committed.
  enum class Aside {
    kDrop,         // it goes: the operation replaces or removes it
    kUnlessUnused  // it goes only when something new took its path, else it returns
  };

  // The changes of one operation on the app `app`, journaled in `db`.
  UndoLog(storage::Database& db, std::string app) : journal_(db, std::move(app)), db_(db) {}
  UndoLog(const UndoLog&) = delete;
  UndoLog& operator=(const UndoLog&) = delete;
  // Undoes every change unless Commit succeeded.
  ~UndoLog();

  // Renames the file or link at `path` to a hidden name beside it. Nothing
  // is done when nothing (or a directory) stands there. The hidden path,
  // empty when nothing was moved; the error is the cause.
  base::Result<std::string> SetAside(const std::string& path, Aside aside);

  // Renames `from` to `to` (where nothing stands), moved back on undo; the
  // error is the cause.
  base::Result<void> Move(const std::string& from, const std::string& to);

  // Notes that the caller is about to write `path`, where nothing stands; the
  // file is removed on undo. The caller writes only after success.
  base::Result<void> WillWrite(const std::string& path);

  // The row changes that end an operation: they run in the committing
  // transaction and name the files that go once it is in.
  using RowChanges = std::function<base::Result<std::vector<Removal>>(storage::Transaction&)>;

  // Keeps the changes: every file put in place is flushed to disk with its
  // directory, `rows` runs in the transaction that turns the journal into the
  // removals, and then the removals are done: the files set aside go (or
  // return to a path that stayed empty, Aside::kUnlessUnused), and so do
  // those `rows` named. A failure before the transaction commits leaves the
  // changes to be undone; its error is returned as it is ("sync <path>: ..."
  // for a file or directory that cannot be flushed).
  base::Result<void> Commit(const RowChanges& rows);

 private:
  struct Change {
    JournalStep step;
    bool set_aside = false;
    Aside aside = Aside::kDrop;
  };
  // Adds the step to the journal, before its change is made.
  base::Result<void> Record(JournalStep& step);
  // Takes back the step of a change that did not happen.
  void Unrecord(const JournalStep& step);
  base::Result<void> MakeDurable() const;
  void Undo();

  Journal journal_;
  storage::Database& db_;
  std::vector<Change> changes_;
  bool committed_ = false;
};

// A hidden name beside `path` that no file takes and that this process has
// never handed out before: ".<name>.kept-<n>". Empty when none is free.
std::string KeptName(const std::string& path);

// A step that failed at least once while a start undid or finished it.
struct StepFailure {
  enum class Outcome {
    kDoneLater,  // a later try did it
    kLeft,       // it stays, with the app's earlier steps, for the next start
    kFileLeft,   // a removal that could not be made: the file stays, named by nothing
  };
  std::string app;
  std::string step;   // DescribeStep, or "clear journal" for forgetting finished removals
  std::string error;  // the cause of its last failure
  int tries = 0;
  Outcome outcome = Outcome::kLeft;
};

// What the journal held at a start, and what became of it.
struct Recovered {
  int undone = 0;        // operations whose changes were undone
  int finished = 0;      // committed operations whose removals were finished
  int left = 0;          // operations with steps left for the next start
  int extract_dirs = 0;  // extraction directories removed (Adapter::Recover)
  std::vector<StepFailure> failures;  // in the order the steps were tried
};
// Undoes, or finishes, every operation left in the journal by an earlier run;
// only when no operation of this run is under way. A step that fails for a
// cause that passes (a busy file or database, an interrupted call) is tried
// again a few times, a little later each time; one that the disk refuses is
// left, with the app's earlier steps, for the next start, and until then the
// app takes no new operation. Error: "journal: ...".
base::Result<Recovered> RecoverJournal(storage::Database& db);

}  // namespace appimage
