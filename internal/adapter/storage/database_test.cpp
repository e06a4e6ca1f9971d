/*
 * Exercises the storage handle against real SQLite files, each test in a temporary directory of
 * its own. Most tests open a database with an `items` table through the fixture, act on it, and
 * then count or read rows back to see what was really stored. The threaded tests check that
 * statements and transactions take turns, and that misuse or a closed handle gives an error
 * instead of a hang. Error texts are compared literally, so a changed message in the code or in
 * SQLite shows up here.
 */
#include "internal/adapter/storage/database.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Owns the directory and the handle. The name column is UNIQUE, which gives the tests an easy way
// to make a statement fail.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "storage-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so `pattern` holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The connection is closed before its files are deleted under it.
    db_.reset();
    fs::remove_all(root_);
  }

  Database& OpenWithTable() {
    auto opened = Open((root_ / "state.db").string());
    // EXPECT is used because ASSERT returns without a value, which a function returning a
    // reference cannot do.
    EXPECT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    EXPECT_TRUE(db_->ExecScript("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
                                "writer INTEGER);"));
    return *db_;
  }

  // The condition is pasted into the SQL, so it must be a literal from a test. The default "1" is
  // true for every row.
  static std::int64_t Count(Database& db, std::string_view where = "1") {
    auto row = db.QueryRow("SELECT count(*) FROM items WHERE " + std::string(where));
    EXPECT_TRUE(row && *row);
    return (*row)->Int(0);
  }

  fs::path root_;
  std::unique_ptr<Database> db_;
};

TEST_F(DatabaseTest, OpenCreatesTheDirectoriesAndTheFile) {
  // The process mask cuts the mode given to mkdir: 022 leaves 0755 whole, while 077 would make it
  // 0700. It is put back before the first assertion can leave the test.
  mode_t old_mask = ::umask(022);
  const fs::path path = root_ / "a" / "b" / "state.db";
  auto opened = Open(path.string());
  ::umask(old_mask);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(fs::exists(path));
  struct stat st {};
  // Looks at the outer of the two new directories, so the mode must hold for parents made along
  // the way too.
  ASSERT_EQ(::stat((root_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ((*opened)->path(), path.string());
}

TEST_F(DatabaseTest, TheConnectionSettingsHoldForEveryThread) {
  Database& db = OpenWithTable();
  // Two of these settings belong to a connection. A pool that opened further connections without
  // the set-up would fail this check on some thread.
  auto check = [&db] {
    EXPECT_EQ((*db.QueryRow("PRAGMA journal_mode"))->Text(0), "wal");
    EXPECT_EQ((*db.QueryRow("PRAGMA foreign_keys"))->Int(0), 1);
    EXPECT_EQ((*db.QueryRow("PRAGMA busy_timeout"))->Int(0), 5000);
  };
  check();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(check);
  for (auto& thread : threads) thread.join();

  // Foreign keys are enforced, not only reported.
  ASSERT_TRUE(db.ExecScript("CREATE TABLE tags (item INTEGER NOT NULL REFERENCES items(id), tag TEXT)"));
  // No item has the id 99, so the insert succeeds only where foreign keys are off.
  auto orphan = db.Exec("INSERT INTO tags (item, tag) VALUES (?, ?)", {std::int64_t{99}, "x"});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Text(), "FOREIGN KEY constraint failed");
}

TEST_F(DatabaseTest, OpenFailures) {
  // A plain file stands where the directory should be, so Open fails before SQLite is involved.
  std::ofstream(root_ / "file") << "x";
  auto blocked = Open((root_ / "file" / "state.db").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "mkdir " + (root_ / "file").string() + ": not a directory");

  // Here the parent exists and the path itself is a directory, so the failure comes from
  // sqlite3_open_v2.
  fs::create_directory(root_ / "dir.db");
  auto directory = Open((root_ / "dir.db").string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), "open " + (root_ / "dir.db").string() + ": unable to open database file");

  // SQLite opens lazily: a file that is not a database fails at the first statement.
  std::ofstream(root_ / "garbage.db") << std::string(4096, 'g');
  auto garbage = Open((root_ / "garbage.db").string());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Text(), "PRAGMA journal_mode=WAL: file is not a database");
}

TEST_F(DatabaseTest, ValuesTravelAsBoundParameters) {
  Database& db = OpenWithTable();
  // Columns without a declared type have no affinity, so SQLite stores the values as they were
  // bound.
  ASSERT_TRUE(db.ExecScript("CREATE TABLE kinds (n, i, r, t, b)"));
  // Pasted into the SQL, this text would close the string and drop the table. The later SELECT
  // finds it unchanged in a table that still exists.
  const std::string hostile = "x'); DROP TABLE kinds; --";
  // The zero bytes at the start and the end would be lost if a length were taken from a
  // terminator.
  const Blob bytes = {0, 1, 0xff, 0};
  auto inserted = db.Exec("INSERT INTO kinds VALUES (?, ?, ?, ?, ?)",
                          {nullptr, std::int64_t{-7} << 40, 2.5, hostile, bytes});
  ASSERT_TRUE(inserted) << inserted.error().Text();
  EXPECT_EQ(inserted->changes, 1);
  EXPECT_EQ(inserted->last_insert_id, 1);

  auto row = db.QueryRow("SELECT n, i, r, t, b FROM kinds WHERE t = ?", {hostile});
  ASSERT_TRUE(row && *row);
  const Row& r = **row;
  EXPECT_TRUE(r.IsNull(0));
  // -7 shifted by 40 is -7696581394432, far outside 32 bits, so a narrower bind or read would
  // show.
  EXPECT_EQ(r.Int(1), std::int64_t{-7} << 40);
  EXPECT_EQ(r.Double(2), 2.5);
  EXPECT_EQ(r.Text(3), hostile);
  EXPECT_EQ(std::get<Blob>(r.at(4)), bytes);
  // Lenient readers, like SQLite's own conversions.
  EXPECT_EQ(r.Text(0), "");
  EXPECT_EQ(r.Text(1), std::to_string(std::int64_t{-7} << 40));
  EXPECT_EQ(r.Int(2), 2);
  // The row has five columns; one past the end reads as NULL and does not fail.
  EXPECT_TRUE(r.IsNull(17));

  // No match is a success that holds an empty optional, so the result and the optional are tested
  // separately.
  auto none = db.QueryRow("SELECT t FROM kinds WHERE i = ?", {std::int64_t{0}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(DatabaseTest, StatementMistakesAreErrors) {
  Database& db = OpenWithTable();
  // The first two cases fail while binding and the other three while preparing; none of them gets
  // as far as a step.
  struct Case {
    std::string_view sql;
    Params params;
    const char* message;
  } cases[] = {
      {"INSERT INTO items (name) VALUES (?)", {}, "statement takes 1 parameters, got 0"},
      {"SELECT 1", {std::int64_t{1}}, "statement takes 0 parameters, got 1"},
      {"SELECT 1; SELECT 2", {}, "more than one statement; use ExecScript"},
      {"   ", {}, "empty statement"},
      {"SELEKT 1", {}, "near \"SELEKT\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto ran = db.Exec(c.sql, c.params);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().Text(), c.message);
  }
  ASSERT_TRUE(db.Exec("INSERT INTO items (name) VALUES (?)", {"one"}));
  // This one prepares and binds well and fails only when it is stepped.
  auto duplicate = db.Exec("INSERT INTO items (name) VALUES (?)", {"one"});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Text(), "UNIQUE constraint failed: items.name");
}

TEST_F(DatabaseTest, AWriteThatAnotherConnectionHoldsOffIsBusy) {
  Database& db = OpenWithTable();
  ASSERT_TRUE(db.Exec("PRAGMA busy_timeout=0"));
  // A second handle on the same file has its own connection and mutex, so only SQLite's file lock
  // stands between the two.
  auto other = Open((root_ / "state.db").string());
  ASSERT_TRUE(other) << other.error().Text();
  // Takes the write lock without writing anything and keeps it until the COMMIT below.
  ASSERT_TRUE((*other)->ExecScript("BEGIN IMMEDIATE"));
  auto held_off = db.Exec("INSERT INTO items (name) VALUES ('one')");
  ASSERT_FALSE(held_off);
  EXPECT_EQ(held_off.error().Text(), "database is locked");
  EXPECT_TRUE(IsBusy(base::Wrap("journal", held_off.error()))) << "recognised through wrapping";
  ASSERT_TRUE((*other)->ExecScript("COMMIT"));

  ASSERT_TRUE(db.Exec("INSERT INTO items (name) VALUES ('one')")) << "it succeeds once the other lets go";
  auto duplicate = db.Exec("INSERT INTO items (name) VALUES ('one')");
  ASSERT_FALSE(duplicate);
  // A constraint failure carries a result code as well, but not one that a retry could cure.
  EXPECT_FALSE(IsBusy(duplicate.error()));
  EXPECT_FALSE(IsBusy(base::Error("database is locked"))) << "known by its code, not its text";
}

TEST_F(DatabaseTest, ConcurrentWritersAllLand) {
  Database& db = OpenWithTable();
  constexpr int kThreads = 8;
  constexpr int kRows = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        // Thread 3 names its eighth row "3-7", so no two writers collide on the UNIQUE column.
        std::string name = std::to_string(t) + "-" + std::to_string(i);
        base::Result<void> written;
        // Even rows use the handle and odd ones a transaction, 25 of each per thread, so both ways
        // in compete for the mutex.
        if (i % 2 == 0) {
          auto r = db.Exec("INSERT INTO items (name, writer) VALUES (?, ?)", {name, std::int64_t{t}});
          if (!r) written = base::Fail(r.error());
        } else {
          written = db.WithTransaction([&](Transaction& tx) -> base::Result<void> {
            auto r = tx.Exec("INSERT INTO items (name, writer) VALUES (?, ?)", {name, std::int64_t{t}});
            if (!r) return base::Fail(r.error());
            auto count = tx.QueryRow("SELECT count(*) FROM items WHERE name = ?", {name});
            // The transaction must see its own row before the commit.
            if (!count || !*count || (*count)->Int(0) != 1) return base::Fail("row not visible in its transaction");
            return base::Ok();
          });
        }
        if (!written) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  // 8 threads with 50 rows each make 400.
  EXPECT_EQ(Count(db), kThreads * kRows);
}

TEST_F(DatabaseTest, AFailingTransactionNeverTakesAnotherThreadsStatementWithIt) {
  Database& db = OpenWithTable();
  std::promise<void> inside;
  // Declared outside the transaction on purpose: the destructor of a future from std::async waits
  // for its task. Inside the function it would wait for a thread that is itself waiting for this
  // transaction to end.
  std::future<base::Result<ExecResult>> other;
  const base::Error failure("validation failed");

  auto result = db.WithTransaction([&](Transaction& tx) -> base::Result<void> {
    if (!tx.Exec("INSERT INTO items (name, writer) VALUES ('doomed', 1)")) return base::Fail("insert");
    // Another thread writes while this transaction is open...
    other = std::async(std::launch::async, [&] {
      inside.set_value();
      return db.Exec("INSERT INTO items (name, writer) VALUES ('kept', 2)");
    });
    // The promise only shows that the thread has started. The pause gives it time to reach the
    // mutex, which it cannot get before the rollback.
    inside.get_future().wait();
    std::this_thread::sleep_for(50ms);
    return base::Fail(failure);  // ...and then this one fails.
  });

  ASSERT_FALSE(result);
  // The function's own error comes back, not one made by the rollback.
  EXPECT_TRUE(result.error().Is(failure));
  // The other insert can finish only now that the lock is free. Had it slipped into the open
  // transaction, 'kept' would have been rolled back along with 'doomed'.
  auto written = other.get();
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(Count(db, "name = 'doomed'"), 0);
  EXPECT_EQ(Count(db, "name = 'kept'"), 1);
}

TEST_F(DatabaseTest, TransactionsCommitValuesAndRollBackAFailedCommit) {
  Database& db = OpenWithTable();
  // Shows that a value returned by the function passes through the commit to the caller.
  auto id = db.WithTransaction([](Transaction& tx) -> base::Result<std::int64_t> {
    auto r = tx.Exec("INSERT INTO items (name) VALUES (?)", {"first"});
    if (!r) return base::Fail(r.error());
    return r->last_insert_id;
  });
  ASSERT_TRUE(id);
  EXPECT_EQ((*db.QueryRow("SELECT name FROM items WHERE id = ?", {*id}))->Text(0), "first");

  // A deferred constraint fails only at COMMIT: the whole transaction goes.
  ASSERT_TRUE(db.ExecScript("CREATE TABLE links (item INTEGER REFERENCES items(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto committed = db.WithTransaction([](Transaction& tx) -> base::Result<void> {
    if (!tx.Exec("INSERT INTO items (name) VALUES ('second')")) return base::Fail("insert");
    // No item has the id 12345, yet the insert itself passes, because the deferred check waits for
    // the commit.
    if (!tx.Exec("INSERT INTO links (item) VALUES (12345)")) return base::Fail("link");
    return base::Ok();
  });
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().Text(), "FOREIGN KEY constraint failed");
  // Only "first" is left; "second" went with the failed commit.
  EXPECT_EQ(Count(db), 1);
  EXPECT_TRUE(db.Exec("INSERT INTO items (name) VALUES ('third')"));  // the handle is usable again
}

TEST_F(DatabaseTest, UsingTheHandleInsideItsOwnTransactionFailsInsteadOfHanging) {
  Database& db = OpenWithTable();
  // The function holds the handle's mutex through WithTransaction, so either call below would
  // block forever if it tried to lock.
  auto result = db.WithTransaction([&](Transaction&) -> base::Result<void> {
    auto direct = db.Exec("INSERT INTO items (name) VALUES ('direct')");
    EXPECT_FALSE(direct);
    if (!direct) {
      EXPECT_THAT(direct.error().Text(), HasSubstr("inside its own transaction"));
    }
    auto nested = db.WithTransaction([](Transaction&) -> base::Result<void> { return base::Ok(); });
    EXPECT_FALSE(nested);
    // The refused calls do not spoil the transaction, which still commits, though it has written
    // nothing.
    return base::Ok();
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(Count(db), 0);
}

TEST_F(DatabaseTest, APreparedStatementRunsOnceForEachSetOfParameters) {
  Database& db = OpenWithTable();
  std::optional<Prepared> kept;  // outlives its transaction
  auto batch = db.WithTransaction([&](Transaction& tx) -> base::Result<void> {
    auto insert = tx.Prepare("INSERT INTO items (name, writer) VALUES (?, ?)");
    if (!insert) return base::Fail(insert.error());
    for (const char* name : {"a", "b", "c"}) {
      if (auto r = insert->Exec({name, std::int64_t{1}}); !r) return base::Fail(r.error());
    }
    // A failed run leaves the statement ready for the next one.
    auto duplicate = insert->Exec({"a", std::int64_t{1}});
    EXPECT_FALSE(duplicate);
    if (!duplicate) {
      EXPECT_EQ(duplicate.error().Text(), "UNIQUE constraint failed: items.name");
    }
    // One value for two parameters is refused before anything is bound, and the statement must
    // still come out reset.
    auto short_of_one = insert->Exec({"d"});
    EXPECT_FALSE(short_of_one);
    if (!short_of_one) {
      EXPECT_EQ(short_of_one.error().Text(), "statement takes 2 parameters, got 1");
    }
    // An explicit NULL for `writer`; a 1 left over from an earlier run would be caught by the
    // count further down.
    auto last = insert->Exec({"d", nullptr});
    if (!last) return base::Fail(last.error());
    EXPECT_EQ(last->changes, 1);
    // Moving empties `insert`, so its destructor does not finalise the statement that `kept` now
    // owns.
    kept = std::move(*insert);
    return base::Ok();
  });
  ASSERT_TRUE(batch) << batch.error().Text();
  // Rows a, b, c and d; the two failed runs added none.
  EXPECT_EQ(Count(db), 4);
  EXPECT_EQ(Count(db, "writer IS NULL"), 1) << "no binding lingers from the run before";
  // The transaction has ended and cleared the thread id, so even the thread that ran it no longer
  // matches.
  auto late = kept->Exec({"e", std::int64_t{1}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "sql: statement used outside its transaction");

  auto bad = db.Prepare("SELEKT 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "near \"SELEKT\": syntax error");
  EXPECT_EQ(db.Prepare("SELECT 1; SELECT 2").error().Text(), "more than one statement; use ExecScript");

  // One prepared on the handle takes its turn like Exec, and fails rather than
  // wait for itself inside the thread's own transaction.
  auto on_handle = db.Prepare("INSERT INTO items (name) VALUES (?)");
  ASSERT_TRUE(on_handle) << on_handle.error().Text();
  ASSERT_TRUE(on_handle->Exec({"f"}));
  auto inside = db.WithTransaction([&](Transaction&) -> base::Result<void> {
    auto r = on_handle->Exec({"g"});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  ASSERT_FALSE(inside);
  EXPECT_THAT(inside.error().Text(), HasSubstr("inside its own transaction"));
  // The four rows from before and "f"; "g" was refused before it ran.
  EXPECT_EQ(Count(db), 5);

  // After Close both the statement and a new prepare answer ErrClosed.
  ASSERT_TRUE(db.Close());
  EXPECT_TRUE(on_handle->Exec({"h"}).error().Is(ErrClosed));
  EXPECT_TRUE(db.Prepare("SELECT 1").error().Is(ErrClosed));
}

TEST_F(DatabaseTest, AClosedHandleAnswersWithAnError) {
  Database& db = OpenWithTable();
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        auto r = db.Exec("INSERT INTO items (name) VALUES (?)", {std::to_string(t) + "/" + std::to_string(i)});
        // An insert either works or meets the closed handle; any other error means that Close
        // broke into a running statement.
        if (!r && !r.error().Is(ErrClosed)) ++unexpected;
      }
    });
  }
  // The first pause lets inserts run before the close, and the one after it lets the threads meet
  // the closed handle.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(db.Close());
  std::this_thread::sleep_for(5ms);
  stop = true;
  for (auto& user : users) user.join();
  EXPECT_EQ(unexpected, 0);

  EXPECT_TRUE(db.Close());  // twice is fine
  auto query = db.Query("SELECT 1");
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().Text(), "sql: database is closed");
  EXPECT_TRUE(db.ExecScript("SELECT 1").error().Is(ErrClosed));
  // The BEGIN already fails, so the function is never called and no thread id is left behind.
  auto tx = db.WithTransaction([](Transaction&) -> base::Result<void> { return base::Ok(); });
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().Is(ErrClosed));
}

}  // namespace
}  // namespace storage
