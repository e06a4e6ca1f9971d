/*
 * Stores the steps of an app's operation as rows numbered by seq and reads them back grouped by
 * app. A Journal counts its own steps in last_seq_; while that is 0, Add and TurnToRemovals first
 * check that no rows of another run remain. Add writes through the database directly, whereas
 * TurnToRemovals works inside the caller's transaction, so its swap takes effect with the caller's
 * commit. PendingSteps later returns what Drop and Clear have not deleted.
 */
#include "internal/adapter/appimage/journal.h"

#include <array>
#include <optional>

namespace appimage {

namespace {

constexpr const char* kCreateJournal =
    "CREATE TABLE IF NOT EXISTS appimage_journal (\n"
    "  name TEXT NOT NULL,\n"
    "  seq INTEGER NOT NULL,\n"
    "  step TEXT NOT NULL,\n"
    "  path TEXT NOT NULL,\n"
    "  other TEXT NOT NULL DEFAULT '',\n"
    "  PRIMARY KEY (name, seq)\n"
    ")";

// Used for both writing and reading. The texts are stored in the database, so renaming one makes
// PendingSteps skip rows written under the old name.
constexpr std::array<std::pair<JournalStep::Kind, const char*>, 4> kKindNames{{
    {JournalStep::Kind::kMoved, "moved"},
    {JournalStep::Kind::kWrote, "wrote"},
    {JournalStep::Kind::kRemove, "remove"},
    {JournalStep::Kind::kReturn, "return"},
}};

const char* KindName(JournalStep::Kind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "";
}

std::optional<JournalStep::Kind> KindNamed(const std::string& text) {
  for (const auto& [k, name] : kKindNames) {
    if (text == name) return k;
  }
  return std::nullopt;
}

// Takes the Statements interface so that Add can pass the database and TurnToRemovals its
// transaction.
base::Result<void> Insert(storage::Statements& statements, const std::string& app, const JournalStep& step) {
  auto inserted = statements.Exec("INSERT INTO appimage_journal (name, seq, step, path, other) VALUES (?, ?, ?, ?, ?)",
                                  {app, step.seq, KindName(step.kind), step.path, step.other});
  if (!inserted) return base::Fail(base::Wrap("journal", inserted.error()));
  return base::Ok();
}

}  // namespace

std::string DescribeStep(const JournalStep& step) {
  std::string text = std::string(KindName(step.kind)) + " " + step.path;
  if (step.other.empty()) return text;
  return text + (step.kind == JournalStep::Kind::kReturn ? " <- " : " -> ") + step.other;
}

base::Result<void> CreateJournalSchema(storage::Database& db) {
  if (auto created = db.Exec(kCreateJournal); !created) {
    return base::Fail(base::Wrap("journal schema", created.error()));
  }
  return base::Ok();
}

base::Result<void> Journal::CheckNoneLeft(storage::Statements& statements) const {
  auto left = statements.QueryRow("SELECT COUNT(*) FROM appimage_journal WHERE name = ?", {app_});
  if (!left) return base::Fail(base::Wrap("journal", left.error()));
  if (*left && (*left)->Int(0) > 0) {
    return base::Fail("an unfinished operation on " + app_ + " waits for the next start of the daemon");
  }
  return base::Ok();
}

base::Result<void> Journal::Add(JournalStep& step) {
  // Checked for the first step alone; later on the count would include this journal's own rows and
  // refuse them.
  if (last_seq_ == 0) {
    if (auto none = CheckNoneLeft(db_); !none) return none;
  }
  step.seq = last_seq_ + 1;
  if (auto inserted = Insert(db_, app_, step); !inserted) return inserted;
  // Advanced only once the row is in, so a failed insert leaves the number free for the next try.
  last_seq_ = step.seq;
  return base::Ok();
}

base::Result<void> Journal::Drop(std::int64_t seq) {
  auto dropped = db_.Exec("DELETE FROM appimage_journal WHERE name = ? AND seq = ?", {app_, seq});
  if (!dropped) return base::Fail(base::Wrap("journal", dropped.error()));
  return base::Ok();
}

base::Result<void> Journal::TurnToRemovals(storage::Transaction& tx, std::vector<JournalStep>& removals) {
  if (last_seq_ == 0) {
    if (auto none = CheckNoneLeft(tx); !none) return none;
  }
  if (auto cleared = tx.Exec("DELETE FROM appimage_journal WHERE name = ?", {app_}); !cleared) {
    return base::Fail(base::Wrap("journal", cleared.error()));
  }
  for (JournalStep& removal : removals) {
    // Numbering goes on from the replaced steps: after steps 1 to 3, two removals get 4 and 5. A
    // rollback brings the old rows back and leaves just a gap in the numbers.
    removal.seq = ++last_seq_;
    if (auto inserted = Insert(tx, app_, removal); !inserted) return inserted;
  }
  return base::Ok();
}

base::Result<void> Journal::Clear() {
  auto cleared = db_.Exec("DELETE FROM appimage_journal WHERE name = ?", {app_});
  if (!cleared) return base::Fail(base::Wrap("journal", cleared.error()));
  return base::Ok();
}

base::Result<std::vector<std::pair<std::string, std::vector<JournalStep>>>> PendingSteps(storage::Database& db) {
  auto rows = db.Query("SELECT name, seq, step, path, other FROM appimage_journal ORDER BY name, seq");
  if (!rows) return base::Fail(base::Wrap("journal", rows.error()));
  std::vector<std::pair<std::string, std::vector<JournalStep>>> pending;
  for (const storage::Row& row : *rows) {
    const std::optional<JournalStep::Kind> kind = KindNamed(row.Text(2));
    if (!kind) continue;
    // Comparing with the last group is enough because the query sorts by name; unsorted rows would
    // split an app into several groups.
    if (pending.empty() || pending.back().first != row.Text(0)) {
      pending.emplace_back(row.Text(0), std::vector<JournalStep>());
    }
    pending.back().second.push_back(JournalStep{*kind, row.Text(3), row.Text(4), row.Int(1)});
  }
  return pending;
}

}  // namespace appimage
