// The state database: one SQLite connection shared by every user in the daemon.
//
// The handle serialises everything that runs on its connection: a statement
// waits while another thread's statement or transaction runs, so a
// transaction never takes in a statement of another thread. Outside values
// always travel as bound parameters, never inside the SQL text.
//
//   auto db = storage::Open(path);
//   (*db)->Exec("INSERT INTO t (name, size) VALUES (?, ?)", {"app", int64_t{42}});
//   auto rows = (*db)->Query("SELECT name, size FROM t WHERE size > ?", {int64_t{10}});
//   (*db)->WithTransaction([&](storage::Transaction& tx) -> base::Result<void> {
//     if (auto r = tx.Exec("DELETE FROM t WHERE name = ?", {"app"}); !r) return base::Fail(r.error());
//     auto insert = tx.Prepare("INSERT INTO t (name, size) VALUES (?, ?)");  // once for the batch
//     if (!insert) return base::Fail(insert.error());
//     for (const auto& [name, size] : batch) {
//       if (auto r = insert->Exec({name, size}); !r) return base::Fail(r.error());
//     }
//     return base::Ok();
//   });
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "pkg/base/error.h"

namespace storage {

using Blob = std::vector<std::uint8_t>;
// One bound parameter or column value: NULL, integer, real, text or blob.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
using Params = std::vector<Value>;

// One result row. The readers are lenient the way SQLite's own conversions
// are: a column of another type is converted, NULL reads as 0 or empty.
class Row {
 public:
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  // The value as stored; NULL for a column past the end.
  const Value& at(std::size_t column) const;
  bool IsNull(std::size_t column) const;
  std::int64_t Int(std::size_t column) const;   // a real is truncated, text parsed, else 0
  double Double(std::size_t column) const;      // an integer converted, text parsed, else 0
  std::string Text(std::size_t column) const;   // text or blob bytes, numbers in decimal, NULL ""

 private:
  std::vector<Value> values_;
};

struct ExecResult {
  std::int64_t changes = 0;         // rows changed by the statement
  std::int64_t last_insert_id = 0;  // rowid of the most recent insert on the connection
};

// The database's answer to every call after Close: "sql: database is closed".
extern const base::Error ErrClosed;

class Database;

// A statement prepared once and run many times with new parameters, as for a
// batch of inserts. One prepared in a transaction runs only on that
// transaction's thread while it lasts; one prepared on the handle takes its
// turn on the handle for each run, like Exec. It must not outlive the handle.
class Prepared {
 public:
  Prepared(Prepared&& other) noexcept;
  Prepared& operator=(Prepared&& other) noexcept;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared();

  // Binds the parameters, runs the statement to its end dropping any rows,
  // and resets it for the next run.
  base::Result<ExecResult> Exec(const Params& params = {});

 private:
  friend class Database;
  friend class Transaction;
  Prepared(Database& db, sqlite3_stmt* statement, bool in_transaction)
      : db_(&db), statement_(statement), in_transaction_(in_transaction) {}

  Database* db_;
  sqlite3_stmt* statement_;  // finalised by the destructor
  bool in_transaction_;
};

// What can run statements: the database handle and an open transaction.
class Statements {
 public:
  virtual ~Statements() = default;

  // Runs one statement with its parameters, dropping any rows.
  virtual base::Result<ExecResult> Exec(std::string_view sql, const Params& params = {}) = 0;
  // Runs one statement with its parameters and returns all of its rows.
  virtual base::Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {}) = 0;
  // Runs several statements separated by ";" without parameters (schema set-up).
  virtual base::Result<void> ExecScript(std::string_view sql) = 0;
  // Prepares one statement for repeated runs.
  virtual base::Result<Prepared> Prepare(std::string_view sql) = 0;

  // The first row, or nothing when the statement returns none.
  base::Result<std::optional<Row>> QueryRow(std::string_view sql, const Params& params = {});
};

// The statements of one transaction, handed to the function given to
// WithTransaction and valid only while it runs.
class Transaction final : public Statements {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  base::Result<ExecResult> Exec(std::string_view sql, const Params& params = {}) override;
  base::Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {}) override;
  base::Result<void> ExecScript(std::string_view sql) override;
  base::Result<Prepared> Prepare(std::string_view sql) override;

 private:
  friend class Database;
  explicit Transaction(Database& db) : db_(db) {}

  Database& db_;
};

class Database final : public Statements {
 public:
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  base::Result<ExecResult> Exec(std::string_view sql, const Params& params = {}) override;
  base::Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {}) override;
  base::Result<void> ExecScript(std::string_view sql) override;
  base::Result<Prepared> Prepare(std::string_view sql) override;

  // Runs `fn` inside one transaction that no other thread's statement enters:
  // committed when `fn` succeeds, rolled back when it fails (its error is
  // returned as it is) or when the commit fails. `fn` takes a Transaction& and
  // returns a base::Result<T>; it must use only that transaction (a call on
  // the handle from inside it fails rather than wait for itself) and should
  // be short, since every other user of the database waits for it.
  template <class Fn>
  std::invoke_result_t<Fn&, Transaction&> WithTransaction(Fn&& fn);

  // Closes the connection after the running statement or transaction. Later
  // calls answer ErrClosed; closing twice is no failure.
  base::Result<void> Close();

  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Database>> Open(const std::string& path);
  friend class Transaction;
  friend class Prepared;
  Database(sqlite3* connection, std::string path) : connection_(connection), path_(std::move(path)) {}

  // Fails when the calling thread is inside its own transaction.
  base::Result<void> CheckNotInOwnTransaction() const;
  // The *Locked members expect mu_ held.
  base::Result<ExecResult> ExecLocked(std::string_view sql, const Params& params);
  base::Result<std::vector<Row>> QueryLocked(std::string_view sql, const Params& params);
  base::Result<void> ExecScriptLocked(std::string_view sql);
  base::Result<sqlite3_stmt*> PrepareLocked(std::string_view sql);
  base::Result<ExecResult> ExecPreparedLocked(sqlite3_stmt* statement, const Params& params);
  base::Result<void> BeginLocked();
  base::Result<void> CommitLocked();
  void RollbackLocked();

  std::mutex mu_;  // guards connection_ and every statement on it
  sqlite3* connection_;
  std::atomic<std::thread::id> transaction_thread_{};
  std::string path_;
};

// True when `err` is, or wraps, a statement's failure because another
// connection held the database past the busy time-out ("database is locked"):
// the same statement may succeed later.
bool IsBusy(const base::Error& err);

// Opens (creating it when missing) the database at `path`, its directory
// created with mode 0755, and runs "PRAGMA journal_mode=WAL",
// "PRAGMA foreign_keys=ON" and "PRAGMA busy_timeout=5000" in this order.
// Failures: "mkdir <dir>: ...", "open <path>: ...", "<statement>: ...".
base::Result<std::unique_ptr<Database>> Open(const std::string& path);

// --- template implementation ------------------------------------------------------

template <class Fn>
std::invoke_result_t<Fn&, Transaction&> Database::WithTransaction(Fn&& fn) {
  if (auto own = CheckNotInOwnTransaction(); !own) return base::Fail(own.error());
  std::lock_guard lock(mu_);
  if (auto begun = BeginLocked(); !begun) return base::Fail(begun.error());
  transaction_thread_ = std::this_thread::get_id();

  // Ends the transaction on every way out: rolled back unless it committed.
  struct Finish {
    Database& db;
    bool committed = false;
    ~Finish() {
      if (!committed) db.RollbackLocked();
      db.transaction_thread_ = std::thread::id();
    }
  };
  Finish finish{*this};
  Transaction tx(*this);

  auto result = fn(tx);
  if (!result) return result;
  if (auto committed = CommitLocked(); !committed) return base::Fail(committed.error());
  finish.committed = true;
  return result;
}

}  // namespace storage
