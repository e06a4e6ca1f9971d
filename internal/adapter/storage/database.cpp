/*
 * Runs SQL on one SQLite connection for many threads, which take turns on a mutex. A public call
 * on the handle first refuses a thread that is inside its own transaction, then takes mu_ and
 * hands over to a *Locked helper, which prepares, binds and steps the statement. Transaction goes
 * straight to those helpers, because WithTransaction already holds mu_ on that thread. Prepared
 * picks one of the two ways at each run, by the flag it was made with. Close sets connection_ to
 * null under the same mutex, and the helpers test for that before they touch SQLite.
 */
#include "internal/adapter/storage/database.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <utility>

#include "internal/platform/atomic_file.h"

namespace storage {

const base::Error ErrClosed("sql: database is closed");

namespace {

// The statements that every connection runs right after opening, in order.
constexpr const char* kConnectionSetup[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA foreign_keys=ON",
    "PRAGMA busy_timeout=5000",
};

// Row::at returns a reference, so a column past the end needs a NULL that outlives the call.
const Value kNull{nullptr};

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The primary result code of a failed statement, carried by its error.
struct ResultCode {
  int code;
};

// Message and code belong to the connection and the next call on it may replace them, so this must
// run straight after the failure, before any clean-up. The code travels as a payload for IsBusy to
// find.
base::Error SqliteError(sqlite3* connection) {
  return base::Error::WithPayload(sqlite3_errmsg(connection), ResultCode{sqlite3_errcode(connection)});
}

// Semicolons count as blank, so "SELECT 1; ;" still passes as one statement.
bool OnlyBlanks(const char* text, const char* end) {
  for (; text < end; ++text) {
    if (!std::isspace(static_cast<unsigned char>(*text)) && *text != ';') return false;
  }
  return true;
}

// Prepares exactly one statement.
base::Result<StatementPtr> PrepareOne(sqlite3* connection, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The length is passed along because a string_view need not end in a zero byte.
  if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
    return base::Fail(SqliteError(connection));
  }
  StatementPtr statement(raw);
  // SQLite reports success but yields no statement when the text holds only blanks or comments.
  if (!statement) return base::Fail("empty statement");
  // For "SELECT 1; SELECT 2" the tail starts after the first semicolon, and its "S" is no blank.
  // The statement already prepared is finalised by its owner on the way out.
  if (!OnlyBlanks(tail, sql.data() + sql.size())) return base::Fail("more than one statement; use ExecScript");
  return statement;
}

// Texts and blobs are bound where they are, not copied: every caller runs the
// statement and resets or finalises it before `params` can go.
base::Result<void> Bind(sqlite3* connection, sqlite3_stmt* statement, const Params& params) {
  // Checked up front because SQLite treats an unbound parameter as NULL, so a missing value would
  // go unnoticed.
  const int wanted = sqlite3_bind_parameter_count(statement);
  if (wanted != static_cast<int>(params.size())) {
    return base::Fail("statement takes " + std::to_string(wanted) + " parameters, got " +
                      std::to_string(params.size()));
  }
  for (int i = 0; i < wanted; ++i) {
    // SQLite numbers parameters from 1: params[0] goes to index 1.
    const int index = i + 1;
    const Value& value = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
      rc = sqlite3_bind_null(statement, index);
    } else if (auto* integer = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement, index, *integer);
    } else if (auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement, index, *real);
    } else if (auto* text = std::get_if<std::string>(&value)) {
      rc = sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (auto* blob = std::get_if<Blob>(&value)) {
      // A zero-length blob still binds as a blob, not as NULL.
      rc = sqlite3_bind_blob64(statement, index, blob->empty() ? "" : static_cast<const void*>(blob->data()),
                               blob->size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return base::Fail(SqliteError(connection));
  }
  return base::Ok();
}

// Copies the value out of the statement, since the pointers SQLite hands back last only until the
// next step, reset or finalise.
Value ColumnValue(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(statement, column);
    case SQLITE_FLOAT: return sqlite3_column_double(statement, column);
    case SQLITE_TEXT: {
      // The text is fetched before its length, so that the byte count is that of the UTF-8 form.
      // Taking the length from SQLite also keeps zero bytes inside the text.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      return Blob(bytes, bytes + sqlite3_column_bytes(statement, column));
    }
    default: return nullptr;
  }
}

// Steps through the statement; collects the rows when `rows` is given.
base::Result<void> Run(sqlite3* connection, sqlite3_stmt* statement, std::vector<Row>* rows) {
  for (;;) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return base::Ok();
    if (rc != SQLITE_ROW) return base::Fail(SqliteError(connection));
    // Rows nobody wants are still stepped over: the statement has finished its work only at
    // SQLITE_DONE.
    if (rows == nullptr) continue;
    const int columns = sqlite3_column_count(statement);
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(columns));
    for (int column = 0; column < columns; ++column) values.push_back(ColumnValue(statement, column));
    rows->emplace_back(std::move(values));
  }
}

// Reads the longest leading number and ignores the rest: "12abc" gives 12. Text that does not
// start with a number, or one out of range, leaves the initial 0. Leading blanks and a plus sign
// are not skipped, so " 5" gives 0.
template <class Number>
Number ParseNumber(const std::string& text) {
  Number number{};
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

}  // namespace

// --- Row ---------------------------------------------------------------------------

const Value& Row::at(std::size_t column) const { return column < values_.size() ? values_[column] : kNull; }

// Also true for a column past the end; compare with size() to tell the two apart.
bool Row::IsNull(std::size_t column) const { return std::holds_alternative<std::nullptr_t>(at(column)); }

// 2.9 gives 2 and -2.9 gives -2. The text "2.9" gives 2 as well, because parsing stops at the
// point. A blob reads as 0.
std::int64_t Row::Int(std::size_t column) const {
  const Value& value = at(column);
  if (auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (auto* real = std::get_if<double>(&value)) return static_cast<std::int64_t>(*real);
  if (auto* text = std::get_if<std::string>(&value)) return ParseNumber<std::int64_t>(*text);
  return 0;
}

double Row::Double(std::size_t column) const {
  const Value& value = at(column);
  if (auto* real = std::get_if<double>(&value)) return *real;
  if (auto* integer = std::get_if<std::int64_t>(&value)) return static_cast<double>(*integer);
  if (auto* text = std::get_if<std::string>(&value)) return ParseNumber<double>(*text);
  return 0;
}

std::string Row::Text(std::size_t column) const {
  const Value& value = at(column);
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  if (auto* blob = std::get_if<Blob>(&value)) return std::string(blob->begin(), blob->end());
  if (auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  if (auto* real = std::get_if<double>(&value)) {
    char buffer[32];
    // Without a precision to_chars writes the shortest text that reads back as the same double:
    // 2.5 gives "2.5" and 2.0 gives "2". That takes at most 24 characters, so the buffer is large
    // enough.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *real);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
  }
  return std::string();
}

// --- Statements ----------------------------------------------------------------------

base::Result<std::optional<Row>> Statements::QueryRow(std::string_view sql, const Params& params) {
  // Query is virtual, so this one body serves the handle and a transaction alike. It collects the
  // whole result before the first row is taken; a LIMIT in the SQL spares that work.
  base::Result<std::vector<Row>> rows = Query(sql, params);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// --- Transaction ---------------------------------------------------------------------

base::Result<ExecResult> Transaction::Exec(std::string_view sql, const Params& params) {
  // No lock is taken here: std::mutex is not recursive, and this thread already owns it.
  return db_.ExecLocked(sql, params);
}

base::Result<std::vector<Row>> Transaction::Query(std::string_view sql, const Params& params) {
  return db_.QueryLocked(sql, params);
}

base::Result<void> Transaction::ExecScript(std::string_view sql) { return db_.ExecScriptLocked(sql); }

base::Result<Prepared> Transaction::Prepare(std::string_view sql) {
  auto statement = db_.PrepareLocked(sql);
  if (!statement) return base::Fail(statement.error());
  // From here on the Prepared owns the raw statement that PrepareLocked released.
  return Prepared(db_, *statement, /*in_transaction=*/true);
}

// --- Prepared ------------------------------------------------------------------------

Prepared::Prepared(Prepared&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)), in_transaction_(other.in_transaction_) {}

// The old statement is finalised before the new one is taken over. On self-assignment that would
// destroy the very statement being kept, hence the test. The source is left with null, which its
// destructor may finalise without effect.
Prepared& Prepared::operator=(Prepared&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    db_ = other.db_;
    statement_ = std::exchange(other.statement_, nullptr);
    in_transaction_ = other.in_transaction_;
  }
  return *this;
}

// Finalising needs no turn on the handle: the connection serialises its own
// calls, and a statement left at Close keeps the connection until it goes.
Prepared::~Prepared() { sqlite3_finalize(statement_); }

base::Result<ExecResult> Prepared::Exec(const Params& params) {
  if (statement_ == nullptr) return base::Fail("sql: statement moved away");
  if (in_transaction_) {
    // The transaction's thread holds the handle's lock while the transaction runs.
    if (db_->transaction_thread_.load() != std::this_thread::get_id()) {
      return base::Fail("sql: statement used outside its transaction");
    }
    return db_->ExecPreparedLocked(statement_, params);
  }
  // This must come before the lock: the thread would otherwise wait for a mutex it holds itself.
  if (auto own = db_->CheckNotInOwnTransaction(); !own) return base::Fail(own.error());
  std::lock_guard lock(db_->mu_);
  return db_->ExecPreparedLocked(statement_, params);
}

// --- Database ----------------------------------------------------------------------

Database::~Database() { Close(); }

// Reads the thread id without mu_, which is why the id is atomic. The answer cannot go stale for
// the caller, since only the calling thread ever stores its own id there. Other threads do not
// match and go on to wait for the mutex.
base::Result<void> Database::CheckNotInOwnTransaction() const {
  if (transaction_thread_.load() == std::this_thread::get_id()) {
    return base::Fail("sql: the database handle was used inside its own transaction; use the transaction");
  }
  return base::Ok();
}

base::Result<ExecResult> Database::Exec(std::string_view sql, const Params& params) {
  if (auto own = CheckNotInOwnTransaction(); !own) return base::Fail(own.error());
  std::lock_guard lock(mu_);
  return ExecLocked(sql, params);
}

base::Result<std::vector<Row>> Database::Query(std::string_view sql, const Params& params) {
  if (auto own = CheckNotInOwnTransaction(); !own) return base::Fail(own.error());
  std::lock_guard lock(mu_);
  return QueryLocked(sql, params);
}

base::Result<void> Database::ExecScript(std::string_view sql) {
  if (auto own = CheckNotInOwnTransaction(); !own) return own;
  std::lock_guard lock(mu_);
  return ExecScriptLocked(sql);
}

base::Result<Prepared> Database::Prepare(std::string_view sql) {
  if (auto own = CheckNotInOwnTransaction(); !own) return base::Fail(own.error());
  std::lock_guard lock(mu_);
  auto statement = PrepareLocked(sql);
  if (!statement) return base::Fail(statement.error());
  return Prepared(*this, *statement, /*in_transaction=*/false);
}

// The caller must take ownership of the returned statement at once, as nothing else will finalise
// it.
base::Result<sqlite3_stmt*> Database::PrepareLocked(std::string_view sql) {
  if (connection_ == nullptr) return base::Fail(ErrClosed);
  base::Result<StatementPtr> statement = PrepareOne(connection_, sql);
  if (!statement) return base::Fail(statement.error());
  return statement->release();
}

// Runs a statement that stays alive afterwards, so it has to be left as it was found. A statement
// may outlive Close, and the null test keeps it from running then.
base::Result<ExecResult> Database::ExecPreparedLocked(sqlite3_stmt* statement, const Params& params) {
  if (connection_ == nullptr) return base::Fail(ErrClosed);
  auto bound = Bind(connection_, statement, params);
  // A failed bind skips the run but still reaches the reset below. The error is captured here,
  // before the reset touches the connection's state.
  auto ran = bound ? Run(connection_, statement, nullptr) : base::Result<void>(base::Fail(bound.error()));
  sqlite3_reset(statement);
  // Bound texts and blobs point into `params`, which may be gone after the return, so the bindings
  // are dropped on failure too.
  sqlite3_clear_bindings(statement);
  if (!ran) return base::Fail(ran.error());
  return ExecResult{sqlite3_changes64(connection_), sqlite3_last_insert_rowid(connection_)};
}

base::Result<ExecResult> Database::ExecLocked(std::string_view sql, const Params& params) {
  if (connection_ == nullptr) return base::Fail(ErrClosed);
  base::Result<StatementPtr> statement = PrepareOne(connection_, sql);
  if (!statement) return base::Fail(statement.error());
  if (auto bound = Bind(connection_, statement->get(), params); !bound) return base::Fail(bound.error());
  if (auto ran = Run(connection_, statement->get(), nullptr); !ran) return base::Fail(ran.error());
  // Both numbers belong to the connection, not the statement, so they are read while the lock
  // still keeps other statements out.
  return ExecResult{sqlite3_changes64(connection_), sqlite3_last_insert_rowid(connection_)};
}

base::Result<std::vector<Row>> Database::QueryLocked(std::string_view sql, const Params& params) {
  if (connection_ == nullptr) return base::Fail(ErrClosed);
  base::Result<StatementPtr> statement = PrepareOne(connection_, sql);
  if (!statement) return base::Fail(statement.error());
  if (auto bound = Bind(connection_, statement->get(), params); !bound) return base::Fail(bound.error());
  std::vector<Row> rows;
  // A failure part-way discards the rows gathered so far; the caller gets the complete result or
  // an error.
  if (auto ran = Run(connection_, statement->get(), &rows); !ran) return base::Fail(ran.error());
  return rows;
}

base::Result<void> Database::ExecScriptLocked(std::string_view sql) {
  if (connection_ == nullptr) return base::Fail(ErrClosed);
  std::string text(sql);  // sqlite3_exec wants a terminated string
  // Stops at the first statement that fails. Outside a transaction the ones before it keep their
  // effect.
  if (sqlite3_exec(connection_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return base::Fail(SqliteError(connection_));
  }
  return base::Ok();
}

base::Result<void> Database::BeginLocked() {
  // IMMEDIATE takes the write lock at once, so the transaction cannot fail
  // half-way for want of it.
  return ExecScriptLocked("BEGIN IMMEDIATE");
}

// A commit that fails on a deferred constraint leaves the transaction open; WithTransaction then
// rolls it back.
base::Result<void> Database::CommitLocked() { return ExecScriptLocked("COMMIT"); }

void Database::RollbackLocked() {
  // SQLite ends the transaction by itself after some errors, such as a full disk. Autocommit is
  // then on again, and a ROLLBACK would only fail.
  if (connection_ != nullptr && sqlite3_get_autocommit(connection_) == 0) {
    sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

base::Result<void> Database::Close() {
  if (auto own = CheckNotInOwnTransaction(); !own) return own;
  std::lock_guard lock(mu_);
  if (connection_ == nullptr) return base::Ok();
  // With prepared statements still alive, close_v2 succeeds and puts off the real release until
  // the last one is finalised.
  int rc = sqlite3_close_v2(connection_);
  connection_ = nullptr;
  if (rc != SQLITE_OK) return base::Fail(sqlite3_errstr(rc));
  return base::Ok();
}

// Looks at the carried code and not at the message, so an error built from text alone is never
// busy.
bool IsBusy(const base::Error& err) {
  const ResultCode* result = err.As<ResultCode>();
  return result != nullptr && (result->code == SQLITE_BUSY || result->code == SQLITE_LOCKED);
}

base::Result<std::unique_ptr<Database>> Open(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name such as "state.db" has no parent, and there is nothing to create.
  if (!dir.empty()) {
    if (auto made = platform::MakeDirectories(dir, 0755); !made) {
      return base::Fail(base::Wrap("mkdir " + dir, made.error()));
    }
  }

  sqlite3* connection = nullptr;
  // FULLMUTEX makes SQLite guard the connection itself, which ~Prepared relies on when it
  // finalises without mu_.
  int rc = sqlite3_open_v2(path.c_str(), &connection,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a connection, which holds the message and must be closed.
    // The message is therefore read first; closing null does nothing.
    base::Error cause(connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(rc));
    sqlite3_close_v2(connection);
    return base::Fail(base::Wrap("open " + path, cause));
  }

  // Foreign keys and the busy time-out are settings of the connection, not of the file, so they
  // are made anew at each open.
  for (const char* statement : kConnectionSetup) {
    if (sqlite3_exec(connection, statement, nullptr, nullptr, nullptr) != SQLITE_OK) {
      base::Error cause = SqliteError(connection);
      sqlite3_close_v2(connection);
      return base::Fail(base::Wrap(statement, cause));
    }
  }
  // The constructor is private, which rules out make_unique. The Database owns the connection from
  // here.
  return std::unique_ptr<Database>(new Database(connection, path));
}

}  // namespace storage
