// The journal of the operations under way on installed apps, kept in the
// state database so that the next start can finish or undo whatever a crash
// cut short.
//
// An operation adds a step to the table "appimage_journal" before each file
// change it makes: "moved" (the file at `path` goes to `other`) or "wrote"
// (`path` is about to be written where nothing stands). The row change that
// ends the operation commits in the same transaction that replaces the app's
// steps by what is left to do once the change is in: "remove" (files set
// aside, pruned archives, a removed app's files; a link only while it still
// points at `other`) and "return" (a file set aside at `other` goes back to
// `path` when nothing new took that path, else it goes too). So the steps of
// an app are either all undo steps (the change is not in: undo them, newest
// first) or all removals (it is: finish them); the last one done, the app's
// steps go.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/adapter/storage/database.h"
#include "pkg/base/error.h"

namespace appimage {

struct JournalStep {
  enum class Kind { kMoved, kWrote, kRemove, kReturn };
  Kind kind;
  std::string path;
  // kMoved: where the file went; kRemove: a link's target, or empty;
  // kReturn: where the file waits.
  std::string other{};
  std::int64_t seq = 0;    // order within the app's steps, set by Journal::Add
};

// The step as a log shows it: "wrote <path>", "moved <path> -> <other>",
// "remove <path>" (with " -> <other>" for a link), "return <path> <- <other>".
std::string DescribeStep(const JournalStep& step);

// Creates the table; error: "journal schema: ...".
base::Result<void> CreateJournalSchema(storage::Database& db);

// The steps of one app's operation.
class Journal {
 public:
  Journal(storage::Database& db, std::string app) : db_(db), app_(std::move(app)) {}

  const std::string& app() const { return app_; }

  // Adds `step` after the app's earlier steps and sets its seq. The first
  // step fails while steps of another run of the app are still pending.
  base::Result<void> Add(JournalStep& step);
  // Drops one step, once it is undone or no longer true.
  base::Result<void> Drop(std::int64_t seq);
  // Within `tx`: the app's steps replaced by `removals` (kRemove and
  // kReturn steps), seq set on each.
  base::Result<void> TurnToRemovals(storage::Transaction& tx, std::vector<JournalStep>& removals);
  // Drops every step of the app.
  base::Result<void> Clear();

 private:
  // Fails when the app has steps that this journal did not add.
  base::Result<void> CheckNoneLeft(storage::Statements& statements) const;

  storage::Database& db_;
  std::string app_;
  std::int64_t last_seq_ = 0;  // 0 until this journal adds a step
};

// The steps left in the journal, per app, each app's in order.
base::Result<std::vector<std::pair<std::string, std::vector<JournalStep>>>> PendingSteps(storage::Database& db);

}  // namespace appimage
