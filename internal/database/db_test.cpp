#include "internal/database/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/testenv/status_matchers.h"

namespace pevrax::database {
namespace {

using ::pevrax::testing::IsOk;

namespace fs = std::filesystem;

// Fixture giving each test its own directory, so database files and their WAL side files never
// collide between tests.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "pevrax-db-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the writable buffer and returns null on failure;
    // ASSERT here stops the test before any database is opened.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // remove_all also deletes side files such as pevrax.db-wal left by handles a test never closed.
  void TearDown() override { fs::remove_all(dir_); }

  // A failed Open is recorded as a non-fatal EXPECT, because ASSERT cannot be used in a function
  // returning a value; the nullptr return makes callers stop at ASSERT_TRUE(db).
  std::shared_ptr<DB> MustOpen() {
    auto db = Open((dir_ / "pevrax.db").string());
    EXPECT_THAT(db, IsOk());
    return db ? *db : nullptr;
  }

  fs::path dir_;
};

TEST_F(DBTest, OpenCreatesTheFileButNotItsDirectory) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::exists(dir_ / "pevrax.db"));
  // The WAL file is checked only after the first write, not right after Open.
  ASSERT_THAT(db->Exec("CREATE TABLE t (x)"), IsOk());
  EXPECT_TRUE(fs::exists(dir_ / "pevrax.db-wal"));
  EXPECT_THAT(db->Close(), IsOk());
  EXPECT_FALSE(fs::exists(dir_ / "pevrax.db-wal"));  // the last connection checkpointed
  EXPECT_TRUE(db->Close());                          // twice is harmless

  // Open must fail when the parent directory is missing, rather than create it; the assertion at
  // the end checks that no directory appeared.
  auto missing = Open((dir_ / "missing" / "pevrax.db").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "opening database: unable to open database file: no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(DBTest, ValuesRoundTripByType) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_THAT(db->Exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT, b INTEGER, at TEXT)"),
              IsOk());
  auto tp = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1767618202512300000));
  auto n = db->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
                    {int64_t{1} << 40, 2.5, "héllo", NullIfEmpty(""), true, tp});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);

  auto row = db->QueryRow("SELECT i, r, s, n, b, at FROM t");
  ASSERT_TRUE(row && row->has_value());
  const Row& r = **row;
  EXPECT_EQ(r.Name(2), "s");
  EXPECT_EQ(r.Index("at"), 5u);
  // Column 3 is NULL because of the NullIfEmpty("") binding above.
  EXPECT_TRUE(r[3].IsNull());
  int64_t i = 0;
  double d = 0;
  std::string s, null_text = "x";
  std::optional<std::string> null_opt = "x";
  bool b = false;
  util::TimePoint at;
  // Scanning NULL into a std::string yields ""; null_text starts as "x" to prove it was
  // overwritten.
  ASSERT_THAT(r.Scan(i, d, s, null_text, b, at), IsOk());
  EXPECT_EQ(i, int64_t{1} << 40);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(s, "héllo");
  EXPECT_EQ(null_text, "");
  EXPECT_TRUE(b);
  // Exact equality requires the stored time text to keep every digit of this time point's
  // fraction.
  EXPECT_EQ(at, tp);
  Value v1, v2, v3, v4, v5;
  // Value destinations accept any column, and a std::optional destination turns NULL into nullopt.
  ASSERT_THAT(r.Scan(v1, v2, v3, null_opt, v4, v5), IsOk());
  EXPECT_EQ(null_opt, std::nullopt);
  EXPECT_EQ(v3, Value("héllo"));

  // No matching row is success with an empty optional, not an error.
  auto none = db->QueryRow("SELECT i FROM t WHERE s = ?", {"nobody"});
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
}

TEST_F(DBTest, ScanAndParameterErrors) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_THAT(db->Exec("CREATE TABLE t (x)"), IsOk());
  // Each case stores one value in the single column, reads it back, and scans into a destination
  // that cannot take it; the message must name the column index and name.
  struct Case {
    Value stored;
    std::function<util::Status(const Row&)> scan;
    std::string want;
  } cases[] = {
      {Value(),
       [](const Row& r) {
         int64_t v;
         return r.Scan(v);
       },
       "column 0 \"x\": converting NULL to an integer is unsupported"},
      {Value("12a"),
       [](const Row& r) {
         int v;
         return r.Scan(v);
       },
       "column 0 \"x\": converting \"12a\" to an integer: invalid syntax"},
      {Value(int64_t{1} << 40),
       [](const Row& r) {
         int v;
         return r.Scan(v);
       },
       "column 0 \"x\": converting 1099511627776 to int: value out of range"},
      {Value("maybe"),
       [](const Row& r) {
         bool v;
         return r.Scan(v);
       },
       "column 0 \"x\": converting \"maybe\" to a bool: invalid syntax"},
      {Value("soon"),
       [](const Row& r) {
         util::TimePoint v;
         return r.Scan(v);
       },
       "column 0 \"x\": parsing time \"soon\": invalid date"},
      {Value(1),
       [](const Row& r) {
         int a, b;
         return r.Scan(a, b);
       },
       "expected 1 destination arguments in Scan, not 2"},
  };
  for (const auto& c : cases) {
    // DELETE first, so the table holds exactly this case's row; the single parameter fills the
    // INSERT's placeholder.
    ASSERT_THAT(db->Exec("DELETE FROM t; INSERT INTO t VALUES (?)", {c.stored}), IsOk());
    auto row = db->QueryRow("SELECT x FROM t");
    ASSERT_TRUE(row && row->has_value());
    auto st = c.scan(**row);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }

  // Parameter counts are checked before the statement runs, so neither of these inserts changes
  // the table.
  auto few = db->Exec("INSERT INTO t VALUES (?)");
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "sql: expected 1 arguments, got 0");
  auto many = db->Exec("INSERT INTO t VALUES (?)", {1, 2});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "sql: expected 1 arguments, got 2");
  auto rows = db->Query("SELECT count(*) FROM t");
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ((*rows)[0][0], Value(1));  // neither insert ran

  // A prepare error carries SQLite's own text with no added prefix.
  auto bad = db->Query("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such column: nope");
}

TEST_F(DBTest, TransactionCommitsOrRollsBack) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_THAT(db->Exec("CREATE TABLE t (x INTEGER)"), IsOk());

  ASSERT_TRUE(db->Transaction([](Querier& tx) -> util::Status {
    PEVRAX_TRY(tx.Exec("INSERT INTO t VALUES (1)"));
    PEVRAX_TRY(tx.Exec("INSERT INTO t VALUES (2)"));
    return util::Ok();
  }));
  // The callback's status comes back unchanged, kind included, and its insert of 3 is rolled back,
  // which leaves only 1 and 2.
  auto st = db->Transaction([](Querier& tx) -> util::Status {
    PEVRAX_TRY(tx.Exec("INSERT INTO t VALUES (3)"));
    return util::Fail("changed my mind", util::ErrorKind::kInvalidArgument);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "changed my mind");
  EXPECT_TRUE(st.error().Is(util::ErrorKind::kInvalidArgument));

  std::vector<int64_t> seen;
  // The callback form of Query hands each row to the lambda in result order.
  ASSERT_TRUE(db->Query("SELECT x FROM t ORDER BY x", {}, [&](const Row& r) -> util::Status {
    int64_t x;
    PEVRAX_TRY(r.Scan(x));
    seen.push_back(x);
    return util::Ok();
  }));
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
}

TEST_F(DBTest, EveryPooledConnectionHasTheSettings) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_THAT(db->Exec("CREATE TABLE t (x INTEGER)"), IsOk());

  auto settings = [](Querier& q) {
    std::string out;
    for (const char* pragma : {"journal_mode", "foreign_keys", "busy_timeout"}) {
      auto row = q.QueryRow(std::string("PRAGMA ") + pragma);
      std::string v;
      if (row && row->has_value() && (*row)->Scan(v)) out += v + " ";
    }
    return out;
  };

  std::string in_tx, other;
  int64_t other_count = -1;
  ASSERT_TRUE(db->Transaction([&](Querier& tx) -> util::Status {
    PEVRAX_TRY(tx.Exec("INSERT INTO t VALUES (1)"));
    in_tx = settings(tx);
    // A second thread must get a second connection, which cannot see the open transaction.
    std::thread([&] {
      other = settings(*db);
      auto row = db->QueryRow("SELECT count(*) FROM t");
      if (row && row->has_value()) (void)(*row)->Scan(other_count);
    }).join();
    return util::Ok();
  }));
  // Journal mode WAL, foreign keys on and a busy timeout of 5000 ms, the same on the transaction's
  // connection and the other thread's.
  EXPECT_EQ(in_tx, "wal 1 5000 ");
  EXPECT_EQ(other, "wal 1 5000 ");
  EXPECT_EQ(other_count, 0);
}

// Writes rows (worker, 0..rows-1), by turns a plain statement, a transaction and a query that
// writes; returns the first failure, or "" when all succeeded.
std::string WriteRows(DB& db, int worker, int rows) {
  // n % 3 cycles through the three write paths; for 40 rows that makes 14 plain inserts, 13
  // transactions and 13 RETURNING queries.
  for (int n = 0; n < rows; ++n) {
    util::Status st;
    if (n % 3 == 0) {
      auto changed = db.Exec("INSERT INTO t VALUES (?, ?)", {worker, n});
      // The Result's error is moved into a Status so all three paths share the check below.
      if (!changed) st = std::unexpected(changed.error());
    } else if (n % 3 == 1) {
      st = db.Transaction([&](Querier& tx) -> util::Status {
        PEVRAX_TRY(tx.Exec("INSERT INTO t VALUES (?, ?)", {worker, n}));
        return util::Ok();
      });
    } else {
      // RETURNING makes the INSERT yield a row, so this write goes through the query path.
      auto row = db.QueryRow("INSERT INTO t VALUES (?, ?) RETURNING n", {worker, n});
      if (!row) st = std::unexpected(row.error());
    }
    if (!st) return st.error().message();
  }
  return "";
}

// Runs WriteRows for `workers` threads at once; each one's first failure.
std::vector<std::string> WriteRowsAtOnce(DB& db, int workers, int rows) {
  // One slot per worker, sized before any thread starts; each thread writes only its own slot, so
  // no lock is needed.
  std::vector<std::string> failures(static_cast<size_t>(workers));
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    // w is captured by value because the loop variable keeps changing; the references stay valid
    // until the joins below.
    threads.emplace_back([&, w] { failures[static_cast<size_t>(w)] = WriteRows(db, w, rows); });
  }
  for (auto& t : threads) t.join();
  return failures;
}

TEST_F(DBTest, ConcurrentWritersAllSucceed) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_THAT(db->Exec("CREATE TABLE t (worker INTEGER, n INTEGER)"), IsOk());
  constexpr int kWorkers = 8, kRows = 40;
  std::vector<std::string> failures = WriteRowsAtOnce(*db, kWorkers, kRows);
  for (const auto& f : failures) EXPECT_EQ(f, "");
  auto row = db->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(row && row->has_value());
  // 8 workers × 40 rows = 320 rows, so no write was lost.
  EXPECT_EQ((**row)[0], Value(kWorkers * kRows));
}

TEST_F(DBTest, BusyWriterDoesNotShutOutTheOthers) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_THAT(db->Exec("CREATE TABLE t (worker INTEGER, n INTEGER)"), IsOk());
  // One thread runs transactions back to back, each holding the write lock a while, as a long
  // import does; it asks again the moment it lets go.
  std::atomic<bool> others_done = false;
  std::string busy_failure;
  std::thread busy([&] {
    // The 2000-iteration limit bounds the busy thread if the others never finish; others_done, set
    // after they do, stops it sooner.
    for (int i = 0; i < 2000 && !others_done; ++i) {
      auto st = db->Transaction([&](Querier& tx) -> util::Status {
        PEVRAX_TRY(tx.Exec("INSERT INTO t VALUES (-1, ?)", {i}));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return util::Ok();
      });
      // Only the first failure is kept; busy_failure is written only by this thread and read after
      // join.
      if (!st && busy_failure.empty()) busy_failure = st.error().message();
    }
  });
  constexpr int kWorkers = 4, kRows = 6;
  std::vector<std::string> failures = WriteRowsAtOnce(*db, kWorkers, kRows);
  others_done = true;
  busy.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(busy_failure, "");
  // worker >= 0 excludes the busy thread's rows, tagged -1; 4 × 6 = 24 expected.
  auto row = db->QueryRow("SELECT count(*) FROM t WHERE worker >= 0");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((**row)[0], Value(kWorkers * kRows));
}

TEST_F(DBTest, WriteThroughTheDBInsideItsOwnTransactionFailsWithoutWaiting) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_THAT(db->Exec("CREATE TABLE t (x INTEGER)"), IsOk());
  std::string nested_exec, nested_query, nested_tx;
  int64_t seen_outside = -1;
  ASSERT_TRUE(db->Transaction([&](Querier& tx) -> util::Status {
    PEVRAX_TRY(tx.Exec("INSERT INTO t VALUES (1)"));
    // This write goes through the handle rather than tx while the same thread holds the write
    // transaction; it must fail with "database is locked".
    auto n = db->Exec("INSERT INTO t VALUES (2)");
    if (!n) nested_exec = n.error().message();
    auto row = db->QueryRow("INSERT INTO t VALUES (3) RETURNING x");
    if (!row) nested_query = row.error().message();
    auto st = db->Transaction([](Querier&) { return util::Ok(); });
    if (!st) nested_tx = st.error().message();
    // Reads do not queue behind the transaction.
    auto count = db->QueryRow("SELECT count(*) FROM t");
    if (count && count->has_value()) PEVRAX_TRY((*count)->Scan(seen_outside));
    return util::Ok();
  }));
  EXPECT_EQ(nested_exec, "database is locked");
  EXPECT_EQ(nested_query, "database is locked");
  EXPECT_EQ(nested_tx, "beginning transaction: database is locked");
  // 0 because the read runs on another connection that does not see the uncommitted insert.
  EXPECT_EQ(seen_outside, 0);
  auto row = db->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(row && row->has_value());
  // Only the transaction's own insert of 1 was committed; none of the nested attempts wrote
  // anything.
  EXPECT_EQ((**row)[0], Value(1));
}

TEST_F(DBTest, DataVersionMovesWithEveryCommitOfAnyConnection) {
  auto db = MustOpen();
  // A second handle to the same file, with its own connections.
  auto other = MustOpen();  // as another process would hold the file
  ASSERT_TRUE(db && other);
  ASSERT_THAT(db->Exec("CREATE TABLE t (x int)"), IsOk());
  auto v0 = db->DataVersion();
  ASSERT_THAT(v0, IsOk());
  ASSERT_THAT(db->Query("SELECT * FROM t"), IsOk());
  EXPECT_EQ(db->DataVersion().value_or(-1), *v0) << "a read is no change";

  // A write of this process's pool, then one of another handle, then a rolled-back one.
  ASSERT_THAT(db->Exec("INSERT INTO t VALUES (1)"), IsOk());
  auto v1 = db->DataVersion();
  ASSERT_THAT(v1, IsOk());
  EXPECT_NE(*v1, *v0);
  ASSERT_THAT(other->Exec("UPDATE t SET x = 2"), IsOk());
  auto v2 = db->DataVersion();
  ASSERT_THAT(v2, IsOk());
  EXPECT_NE(*v2, *v1);
  (void)db->Transaction([](Querier& q) -> util::Status {  // fails on purpose: rolled back
    PEVRAX_TRY(q.Exec("INSERT INTO t VALUES (3)"));
    return util::Fail("undo");
  });
  // A rolled-back transaction leaves the version where the last commit put it.
  EXPECT_EQ(db->DataVersion().value_or(-1), *v2);

  ASSERT_THAT(db->Close(), IsOk());
  // After Close, DataVersion fails instead of returning a value.
  EXPECT_FALSE(db->DataVersion());
}

TEST_F(DBTest, ClosedHandleRefusesWork) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_THAT(db->Close(), IsOk());
  auto n = db->Exec("SELECT 1");
  ASSERT_FALSE(n);
  // Work on a closed handle fails with this exact message.
  EXPECT_EQ(n.error().message(), "database is closed");
}

}  // namespace
}  // namespace pevrax::database
