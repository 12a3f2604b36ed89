// pevrax subset at a terminal: argument checks before any database is reached, the summary,
// and what the client programs are given (no password, no name read as an option).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "internal/util/strings.h"
#include "tests/cli_helper.h"
#include "tests/testenv/checksums.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using testenv::Engine;
using testenv::TempDatabase;

// Runs the subset command end to end through a scratch CLI home and checks what it refuses, what
// its summary says and what its scripts do once loaded into a fresh database with the engine's own
// client. Each test adds a target on a temporary source, then calls `Run` or one of the fixture
// helpers. `SubsetInto` runs, loads and stores the summary in `summary_`, while
// `ExpectCountsWritten`, `ExpectSourceRows` and `Dangling` compare the destination with the
// summary and the source. `Recording` puts logging shims in front of the client programs so their
// arguments and environment can be checked. Two derived fixtures reuse the helpers: one shares a
// MariaDB server started with non-default settings across its suite, the other repeats tests on
// PostgreSQL and MariaDB.
class SubsetCmd : public ::testing::Test {
 protected:
  // Every test starts from an initialised config; a failure here stops the test before any command
  // depends on it.
  void SetUp() override { ASSERT_EQ(home_.Run({"config", "init"}).exit_code, 0); }

  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // Every call gets the same fixed width, so the summary table rows that tests match as exact
    // substrings keep one layout.
    args.insert(args.end(), {"--width", "1000"});
    return home_.Run(args, env);
  }

  // Stand-ins first on PATH that log their arguments and environment, then run the real
  // program, so the test sees exactly what each client program was given.
  std::map<std::string, std::string> Recording() {
    // The shims live in the scratch home, so each test gets its own set and its own log.
    const std::string dir = home_.home() + "/bin";
    fs::create_directories(dir);
    const std::string path = getenv("PATH");
    // Each shim appends the program name and each argument on its own line, then the whole
    // environment, then a line "==". It then execs the real program with the original PATH,
    // because with the shim directory still first the exec would find the shim again and loop.
    for (const char* prog : {"pg_dump", "psql", "mysqldump", "mysql"}) {
      const std::string shim = dir + "/" + prog;
      WriteFile(shim, "#!/bin/sh\n{ printf '%s\\n' \"" + std::string(prog) +
                          "\" \"$@\"; env; echo ==; } >> \"" + Log() + "\"\nPATH='" + path +
                          "' exec " + prog + " \"$@\"\n");
      ::chmod(shim.c_str(), 0755);
    }
    // Only PATH is returned; callers pass it as the extra environment of one `Run`, so only that
    // run is recorded.
    return {{"PATH", dir + ":" + path}};
  }
  // Shared by every shim and by the tests that read the record back; each shim appends to it.
  std::string Log() const { return home_.home() + "/calls.log"; }

  // `subset ARGS --output HOME/FILE`, which must succeed with `summary` in its output.
  std::string WriteSubset(std::vector<std::string> args, const std::string& file,
                          const std::string& summary) {
    // EXPECT rather than ASSERT, so the path is still returned after a failed run and the caller's
    // load of the missing script reports it.
    const std::string out = home_.home() + "/" + file;
    args.insert(args.begin(), "subset");
    args.insert(args.end(), {"--output", out});
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(summary));
    return out;
  }

  // Loads a script the way the README says, stopping at its first error.
  static util::Result<std::string> Load(const TempDatabase& dst, const std::string& script) {
    // TryExec returns an error result instead of failing the test, so a caller can assert that a
    // script does not load, as the PostgreSQL foreign-key case does.
    return dst.TryExec(ReadFile(script));
  }

  // `subset ARGS --output HOME/script.sql`, whose summary (kept in summary_) must hold
  // `total`, loaded into `dst`, which must then hold the rows each count of the summary
  // gives. Callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void SubsetInto(std::vector<std::string> args, const std::string& total,
                  const TempDatabase& dst) {
    const std::string out = home_.home() + "/script.sql";
    args.insert(args.begin(), "subset");
    args.insert(args.end(), {"--output", out});
    auto r = Run(args);
    // Stored before the exit code is checked, so a test can still inspect the output of a failed
    // run.
    summary_ = r.out;
    // An ASSERT here only returns from this helper; the caller's ASSERT_NO_FATAL_FAILURE is what
    // stops the test.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(total));
    auto loaded = Load(dst, out);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Only after the load succeeded, since the counts are read from `dst`.
    ExpectCountsWritten(r.out, dst);
  }

  // Each table of the summary holds in `dst` the number of rows the summary gives it.
  static void ExpectCountsWritten(const std::string& summary, const TempDatabase& dst) {
    // Matches only rows whose count is a number, so a table copied by its condition and shown as
    // "(filter)" is skipped here and its rows are not checked against the summary.
    static const std::regex kRow("│ (\\S+) +│ ([0-9]+) +│");
    const bool pg = dst.engine() == Engine::kPostgres;
    int tables = 0;
    for (auto it = std::sregex_iterator(summary.begin(), summary.end(), kRow);
         it != std::sregex_iterator(); ++it, ++tables) {
      const std::string table = (*it)[1];
      // PostgreSQL names are quoted as schema and table apart. MySQL keeps only the part after the
      // dot, because the summary names the source database and `dst` is another one. With no dot,
      // `find` gives npos, npos + 1 wraps to 0, and the whole text is the name.
      const size_t dot = table.find('.');
      const std::string name = table.substr(dot + 1);
      const std::string sql =
          pg ? "SELECT count(*) FROM \"" + table.substr(0, dot) + "\".\"" + name + "\""
             : "SELECT COUNT(*) FROM `" + name + "`";
      EXPECT_EQ(util::TrimSpace(dst.Exec(sql)), (*it)[2].str()) << table;
    }
    // At least one row must match, so a change in the summary layout cannot let this pass with
    // nothing compared.
    EXPECT_GT(tables, 0) << summary;
  }

  // "name: rows" for each foreign key of MariaDB's `db` with rows that find no parent: its
  // scripts load with the checks off, so nothing else tells.
  static std::string Dangling(const TempDatabase& db) {
    // One line per foreign key, with the child and parent columns joined in ordinal order, so the
    // i-th child column pairs with the i-th parent column of a composite key.
    const std::string fks = db.Exec(
        "SELECT constraint_name, table_name, referenced_table_name, "
        "GROUP_CONCAT(column_name ORDER BY ordinal_position), "
        "GROUP_CONCAT(referenced_column_name ORDER BY ordinal_position) "
        "FROM information_schema.key_column_usage WHERE table_schema = DATABASE() "
        "AND referenced_table_name IS NOT NULL "
        "GROUP BY constraint_name, table_name, referenced_table_name");
    std::string out;
    for (const std::string& line : util::Split(util::TrimSpace(fks), '\n')) {
      const auto f = util::Split(line, '\t');
      // Any line that is not five tab-separated fields is skipped, such as the single empty line
      // of a database without foreign keys.
      if (f.size() != 5) continue;
      const auto cols = util::Split(f[3], ','), parents = util::Split(f[4], ',');
      std::string set, match;
      for (size_t i = 0; i < cols.size(); ++i) {
        // Child rows with a NULL in any key column are left out, as a foreign key does not check
        // them. For columns (a, b) referencing (x, y) the query reads `WHERE TRUE AND c.a IS NOT
        // NULL AND c.b IS NOT NULL AND NOT EXISTS (... WHERE p.x = c.a AND p.y = c.b)`; the `TRUE`
        // lets every condition start with AND.
        set += " AND c.`" + cols[i] + "` IS NOT NULL";
        match += std::string(i ? " AND " : "") + "p.`" + parents[i] + "` = c.`" + cols[i] + "`";
      }
      const std::string n = util::TrimSpace(
          db.Exec("SELECT COUNT(*) FROM `" + f[1] + "` c WHERE TRUE" + set +
                  " AND NOT EXISTS (SELECT 1 FROM `" + f[2] + "` p WHERE " + match + ")"));
      // Only constraints with orphans are listed, so an empty string means every foreign key finds
      // its parent.
      if (n != "0") out += f[0] + ": " + n + "\n";
    }
    return out;
  }

  // The rows of `table` in `dst` are the source's rows with the same keys. `key` is an
  // expression of the key whose text needs no escaping inside quotes.
  static void ExpectSourceRows(const TempDatabase& src, const TempDatabase& dst,
                               const std::string& table, const std::string& key,
                               const std::string& columns = "*") {
    std::vector<std::string> keys;
    // The key expression's text in `dst` becomes a quoted literal for the source query. That is
    // why callers cast keys to text or HEX: both sides must print a key the same way for IN to
    // match.
    for (const std::string& k :
         util::Split(util::TrimSpace(dst.Exec("SELECT " + key + " FROM " + table)), '\n')) {
      // An empty line is dropped, so a key whose text is empty would be lost; callers with such
      // keys prefix the expression with a constant.
      if (!k.empty()) keys.push_back("'" + k + "'");
    }
    const std::string select = "SELECT " + columns + " FROM " + table;
    const std::string order = " ORDER BY " + key;
    // Both sides are ordered by the same key and compared as whole text, so a missing, extra or
    // changed row or column fails. With no rows in `dst`, `IN (NULL)` matches nothing and the
    // source side is empty too. This shows that the copied rows match the source but not which
    // rows were chosen; callers check counts for that.
    EXPECT_EQ(dst.Exec(select + order),
              src.Exec(select + " WHERE " + key + " IN (" +
                       (keys.empty() ? std::string("NULL") : util::Join(keys, ", ")) + ")" + order))
        << table;
  }

  // A target on `src`, of its engine's type.
  void AddTarget(const std::string& name, const TempDatabase& src) {
    const bool pg = src.engine() == Engine::kPostgres;
    // `--no-verify` adds the target without trying the source first.
    EXPECT_EQ(Run({"targets", "add", "--name", name, "--db-type", pg ? "postgres" : "mysql",
                   "--src-url", src.Url(), "--no-verify"})
                  .exit_code,
              0);
  }

  // Scratch home in which every command runs; tests read and write their scripts and logs under
  // it.
  CliHome home_;
  std::string summary_;  // the output of SubsetInto's run
};

// Each case must fail with exit code 1 and its message on stderr after "Error: ". The "target not
// found" case shows that arguments which pass every check reach the lookup.
TEST_F(SubsetCmd, ArgumentsAreCheckedBeforeAnyDatabase) {
  // No target exists: each of these fails before the target is looked up.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"subset", "app"}, "required flag(s) \"root\" not set"},
           {{"subset", "app", "--root", "a", "--schema-only", "--data-only"},
            "--schema-only and --data-only are mutually exclusive"},
           {{"subset", "app", "--root", "a", "--filter", "x > 1", "--filter", "y"},
            "more --filter values (2) than --root values (1)"},
           {{"subset", "app", "--root", "a", "--root", "b", "--limit", "10"},
            "--limit applies to a single root; specify exactly one --root or use per-table "
            "limits in the target config"},
           {{"subset", "app", "--root", "a.b.c"},
            "invalid --root \"a.b.c\": expected at most one '.' (schema.table), got \"a.b.c\""},
           {{"subset", "app", "--root", ".orders"},
            "invalid --root \".orders\": expected schema.table, got \".orders\""},
           {{"subset", "app", "--root", " "}, "invalid --root \" \": table name is empty"},
           {{"subset", "app", "--root", "a"}, "target \"app\" not found: target not found"},
           {{"subset"}, "accepts 1 arg(s), received 0"},
       }) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << util::Join(c.args, " ");
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.error)) << util::Join(c.args, " ");
  }
}

TEST_F(SubsetCmd, PostgresSummaryAndClientProgramsGetNoPassword) {
  // Orders are spread over customers by g % 5 + 1, so orders 1, 2 and 3 reference customers 2, 3
  // and 4, and the two notes reference customers 1 and 2.
  auto src = TempDatabase::Postgres("subset_cli");
  src.Exec(
      "CREATE TABLE customers (id int PRIMARY KEY);"
      "CREATE TABLE orders (id int PRIMARY KEY, customer_id int REFERENCES customers(id));"
      "CREATE TABLE notes (customer_id int REFERENCES customers(id), body text);"
      "INSERT INTO customers SELECT g FROM generate_series(1, 5) g;"
      "INSERT INTO orders SELECT g, g % 5 + 1 FROM generate_series(1, 20) g;"
      "INSERT INTO notes VALUES (1, 'a'), (2, 'b');");
  ASSERT_EQ(
      Run({"targets", "add", "--name", "app", "--src-url", src.Url(), "--no-verify"}).exit_code, 0);
  const std::string out = home_.home() + "/app.sql";
  // A qualified and an unqualified root in one call; the single --filter goes with the first
  // --root only.
  auto r = Run({"subset", "app", "--root", "public.orders", "--filter", "id <= 3", "--root",
                "notes", "--output", out},
               Recording());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Subset written: " + out));
  // Parents first; the table without a key is copied by its condition.
  EXPECT_THAT(r.out, HasSubstr("│ public.customers │ 4        │\n"
                               "│ public.notes     │ (filter) │\n"
                               "│ public.orders    │ 3        │\n"));
  EXPECT_THAT(r.out, HasSubstr("Total rows: 7 across 3 tables"));
  EXPECT_TRUE(fs::exists(out));
  // No file with the ".partial" suffix is left beside the script after a successful run.
  EXPECT_FALSE(fs::exists(out + ".partial"));

  const std::string calls = ReadFile(Log());
  const std::string password = src.server().password;
  EXPECT_THAT(calls, HasSubstr("PGPASSWORD=" + password));
  // Only the environment carries it: no argument line holds it.
  for (const std::string& line : util::Split(calls, '\n')) {
    if (util::StartsWith(line, "PGPASSWORD=")) continue;
    EXPECT_THAT(line, Not(HasSubstr(password))) << line;
  }
  // "%3D" is the URL encoding of "=", so a client program was given an argument asking for
  // read-only transactions.
  EXPECT_THAT(calls, HasSubstr("default_transaction_read_only%3Don"));

  // Under --quiet nothing but warnings; the script is still written.
  fs::remove(out);
  // No Recording here: the shims are only needed for the first run.
  auto q = Run(
      {"subset", "app", "--root", "orders", "--exclude", "customers", "--output", out, "--quiet"});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  EXPECT_EQ(q.out, "");
  // Excluding the customers leaves orders pointing at a table the script does not hold; the run
  // still succeeds and writes the script, and only the warning reaches the output.
  EXPECT_THAT(q.err, HasSubstr("Dangling reference (parent pruned by include/exclude): "
                               "public.orders.[customer_id] -> public.customers \u2014 the "
                               "artifact may not load on PostgreSQL."));
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(SubsetCmd, TargetRowFiltersAndLimitsApplyToRoots) {
  auto src = TempDatabase::Postgres("subset_cli_lim");
  // Ten orders, half of them 'even', so a filter on kind keeps 5.
  src.Exec(
      "CREATE TABLE orders (id int PRIMARY KEY, kind text);"
      "INSERT INTO orders SELECT g, CASE WHEN g % 2 = 0 THEN 'even' ELSE 'odd' END "
      "FROM generate_series(1, 10) g;");
  ASSERT_EQ(
      Run({"targets", "add", "--name", "app", "--src-url", src.Url(), "--no-verify"}).exit_code, 0);
  struct Step {
    std::vector<std::string> update;  // targets update flags; empty: none
    std::vector<std::string> subset;  // extra subset flags
    std::string want;                 // the orders row of the summary, or the error
  };
  // The steps run in order on one target, each seeing what the earlier ones stored. A --limit of
  // -1 lifts the stored limit of 3 and 4 replaces it. An empty value clears a stored setting, so
  // the last valid step is back to all 10 rows.
  for (const Step& s : std::vector<Step>{
           {{"--row-limit", "public.orders=3"}, {}, "│ public.orders │ 3    │"},
           {{}, {"--limit", "-1"}, "│ public.orders │ 10   │"},
           {{}, {"--limit", "4"}, "│ public.orders │ 4    │"},
           {{"--row-filter", "public.orders=kind = 'even'", "--row-limit", ""},
            {},
            "│ public.orders │ 5    │"},
           {{"--row-filter", ""}, {}, "│ public.orders │ 10   │"},
           {{"--row-limit", "public.orders=x"},
            {},
            "Error: invalid --row-limit \"public.orders=x\": expected TABLE=N"},
           {{"--row-filter", "=id > 1"},
            {},
            "Error: invalid --row-filter \"=id > 1\": expected TABLE=CONDITION"},
       }) {
    if (!s.update.empty()) {
      std::vector<std::string> args = {"targets", "update", "app"};
      args.insert(args.end(), s.update.begin(), s.update.end());
      auto u = Run(args);
      // A want starting with "Error: " marks a step whose update must be refused; the subset is
      // then skipped because nothing was stored.
      if (util::StartsWith(s.want, "Error: ")) {
        EXPECT_EQ(u.exit_code, 1);
        EXPECT_THAT(u.err, HasSubstr(s.want));
        continue;
      }
      ASSERT_EQ(u.exit_code, 0) << u.err;
    }
    std::vector<std::string> args = {"subset", "app",      "--root",
                                     "orders", "--output", home_.home() + "/o.sql"};
    args.insert(args.end(), s.subset.begin(), s.subset.end());
    auto r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(s.want)) << util::Join(args, " ");
  }
}

TEST_F(SubsetCmd, MySQLNamesAreNeverOptions) {
  // Table names that start with dashes, so any client argument not separated from options would be
  // read as one.
  auto src = TempDatabase::MariaDB("subset_cli");
  src.Exec(
      "CREATE TABLE `-parent` (id int PRIMARY KEY, v text);"
      "CREATE TABLE `--child` (id int PRIMARY KEY, p int, FOREIGN KEY (p) REFERENCES "
      "`-parent`(id));"
      "INSERT INTO `-parent` VALUES (1, 'x'), (2, 'y');"
      "INSERT INTO `--child` VALUES (1, 2);");
  auto dst = TempDatabase::MariaDB("subset_cli_dst");
  AddTarget("my", src);
  const std::string out = home_.home() + "/my.sql";
  // `--root=--child` keeps the command's own parser from taking the name for a flag. Child 1
  // references parent 2, so the total of 2 is one row of each.
  auto r = Run({"subset", "my", "--root=--child", "--output", out}, Recording());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Total rows: 2 across 2 tables"));
  const std::string calls = ReadFile(Log());
  // The shim writes each argument on its own line, so this finds a "--" argument followed by the
  // database and "-parent": both names come after the end of options.
  EXPECT_THAT(calls, HasSubstr("\n--\n" + src.name() + "\n-parent\n"));
  EXPECT_THAT(calls, HasSubstr("MYSQL_PWD=" + src.server().password));
  for (const std::string& line : util::Split(calls, '\n')) {
    if (util::StartsWith(line, "MYSQL_PWD=")) continue;
    EXPECT_THAT(line, Not(HasSubstr(src.server().password))) << line;
  }
  // Exec rather than Load, so a script that does not load fails the test right here.
  dst.Exec(ReadFile(out));
  EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT id, v FROM `-parent`")), "2\ty");
  EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT id, p FROM `--child`")), "1\t2");
}

TEST_F(SubsetCmd, PostgresPartitionedTablesAreOneTable) {
  // Range partitions with a sub-partitioned one and default partitions on both levels, a
  // partitioned child referencing a partitioned parent, and a plain parent above both.
  auto src = TempDatabase::Postgres("subset_parts");
  src.Exec(R"sql(
CREATE TABLE customers (id int PRIMARY KEY, name text);
CREATE TABLE orders (id int, placed date, customer_id int NOT NULL REFERENCES customers(id),
  PRIMARY KEY (id, placed)) PARTITION BY RANGE (placed);
CREATE TABLE orders_2023 PARTITION OF orders FOR VALUES FROM ('2023-01-01') TO ('2024-01-01');
CREATE TABLE orders_2024 PARTITION OF orders FOR VALUES FROM ('2024-01-01') TO ('2025-01-01')
  PARTITION BY RANGE (placed);
CREATE TABLE orders_2024_h1 PARTITION OF orders_2024
  FOR VALUES FROM ('2024-01-01') TO ('2024-07-01');
CREATE TABLE orders_2024_rest PARTITION OF orders_2024 DEFAULT;
CREATE TABLE orders_other PARTITION OF orders DEFAULT;
CREATE TABLE lines (order_id int, placed date, n int, qty int,
  PRIMARY KEY (order_id, placed, n),
  FOREIGN KEY (order_id, placed) REFERENCES orders(id, placed)) PARTITION BY RANGE (n);
CREATE TABLE lines_low PARTITION OF lines FOR VALUES FROM (0) TO (2);
CREATE TABLE lines_rest PARTITION OF lines DEFAULT;
INSERT INTO customers VALUES (1, 'a'), (2, 'b'), (3, 'c');
INSERT INTO orders VALUES (1, '2023-05-01', 1), (2, '2024-02-01', 1), (3, '2024-09-01', 2),
  (4, '2026-01-01', 2), (5, '2023-01-02', 3);
INSERT INTO lines SELECT o.id, o.placed, g, g * 10 FROM orders o, generate_series(1, 3) g;
)sql");
  ASSERT_EQ(
      Run({"targets", "add", "--name", "app", "--src-url", src.Url(), "--no-verify"}).exit_code, 0);
  const std::string out = home_.home() + "/parts.sql";
  // Customers 1 and 2 hold orders 1 to 4; with three lines each, those orders bring 12 lines, and
  // 2 + 4 + 12 = 18.
  auto r = Run({"subset", "app", "--root", "customers", "--filter", "id <= 2", "--with-dependents",
                "--output", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("│ public.customers │ 2    │\n"
                               "│ public.orders    │ 4    │\n"
                               "│ public.lines     │ 12   │\n"));
  EXPECT_THAT(r.out, HasSubstr("Total rows: 18 across 3 tables"));
  // Partitions never appear in the summary; their rows are counted under the partitioned table.
  EXPECT_THAT(r.out, Not(HasSubstr("orders_")));

  auto dst = TempDatabase::Postgres("subset_parts_dst");
  auto loaded = dst.TryExec(ReadFile(out));
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Every row once, in the partition it came from, and every foreign key validated.
  const std::string rows =
      "SELECT tableoid::regclass::text, * FROM orders WHERE customer_id <= 2 UNION ALL "
      "SELECT tableoid::regclass::text, order_id, placed, n FROM lines WHERE order_id <= 4 "
      "ORDER BY 1, 2, 3, 4";
  EXPECT_EQ(dst.Exec(rows), src.Exec(rows));
  EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT count(*) FROM orders")), "4");
  EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT count(*) FROM lines")), "12");
  // A foreign key added as NOT VALID would be left with `convalidated` false; none may be.
  EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT count(*) FROM pg_constraint WHERE contype = 'f' "
                                     "AND NOT convalidated")),
            "0");
}

TEST_F(SubsetCmd, PostgresForeignKeysOfPartitionsAreEdgesOfTheirTable) {
  // Payments of a film-rental shop partitioned by month, with the foreign keys declared on
  // each partition, and refunds whose foreign key references one partition.
  auto src = TempDatabase::Postgres("subset_pfk");
  src.Exec(R"sql(
CREATE TABLE customer (customer_id int PRIMARY KEY, name text);
CREATE TABLE staff (staff_id int PRIMARY KEY);
CREATE TABLE payment (payment_id int, customer_id int NOT NULL, staff_id int NOT NULL,
  amount numeric(5,2), payment_date timestamptz NOT NULL, PRIMARY KEY (payment_date, payment_id))
  PARTITION BY RANGE (payment_date);
CREATE TABLE payment_p2022_01 PARTITION OF payment
  FOR VALUES FROM ('2022-01-01 00:00+00') TO ('2022-02-01 00:00+00');
CREATE TABLE payment_p2022_02 PARTITION OF payment
  FOR VALUES FROM ('2022-02-01 00:00+00') TO ('2022-03-01 00:00+00');
ALTER TABLE payment_p2022_01 ADD FOREIGN KEY (customer_id) REFERENCES customer,
  ADD FOREIGN KEY (staff_id) REFERENCES staff;
ALTER TABLE payment_p2022_02 ADD FOREIGN KEY (customer_id) REFERENCES customer,
  ADD FOREIGN KEY (staff_id) REFERENCES staff;
CREATE TABLE refund (refund_id int PRIMARY KEY, payment_date timestamptz NOT NULL,
  payment_id int NOT NULL, FOREIGN KEY (payment_date, payment_id)
  REFERENCES payment_p2022_01 (payment_date, payment_id));
INSERT INTO customer SELECT g, 'c' || g FROM generate_series(1, 10) g;
INSERT INTO staff VALUES (1), (2);
INSERT INTO payment SELECT g, g % 10 + 1, g % 2 + 1, g,
  timestamptz '2022-01-01 00:00+00' + g * interval '12 hours' FROM generate_series(1, 100) g;
INSERT INTO refund SELECT payment_id, payment_date, payment_id FROM payment_p2022_01
  WHERE payment_id % 10 = 1;
)sql");
  // Payment g is stamped g half-days after the start and rows 1 to 61 fall in the first month's
  // partition. Customer is g % 10 + 1 and staff is g % 2 + 1. Refunds take that partition's
  // payments whose id ends in 1, which gives 7 refunds, all of customer 2 and staff 2.
  AddTarget("app", src);
  struct Case {
    std::vector<std::string> args;
    std::string total;
  };
  // Case one is 20 payments, 10 customers and 2 staff, which makes 32. Case two is customers 1 and
  // 2, the 20 payments with g % 10 of 0 or 1, 7 refunds and both staff, which makes 31. Case three
  // is 7 refunds, their 7 payments, one customer and one staff, which makes 16.
  for (const Case& c : std::vector<Case>{
           // Payments 1 to 20 pull every customer and both staff.
           {{"--root", "payment", "--filter", "payment_id <= 20"},
            "Total rows: 32 across 3 tables"},
           // Two customers' 20 payments, 7 of them refunded, and the staff who took them.
           {{"--root", "customer", "--filter", "customer_id <= 2", "--with-dependents"},
            "Total rows: 31 across 4 tables"},
           // 7 refunds of one partition's payments, all of customer 2 and staff 2.
           {{"--root", "refund"}, "Total rows: 16 across 4 tables"},
       }) {
    SCOPED_TRACE(util::Join(c.args, " "));
    std::vector<std::string> args = {"app"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A fresh destination per case, so each load starts empty.
    auto dst = TempDatabase::Postgres("subset_pfk_dst");
    ASSERT_NO_FATAL_FAILURE(SubsetInto(args, c.total, dst));
    // The foreign keys declared on each partition are followed from the partitioned table, which
    // alone is named in the summary.
    EXPECT_THAT(summary_, Not(HasSubstr("payment_p")));
    // The composite key is cast to text so the source query can match it as a quoted literal.
    ExpectSourceRows(src, dst, "payment", "(payment_date, payment_id)::text");
    ExpectSourceRows(src, dst, "customer", "customer_id::text");
    ExpectSourceRows(src, dst, "refund", "refund_id::text");
  }
}

TEST_F(SubsetCmd, PostgresKeysReadTheSameWhateverTheDatabaseSets) {
  // Keys whose text the session's settings change, array keys (alone and in a composite
  // key), and a child of each, in a database set up for an application in another locale.
  auto src = TempDatabase::Postgres("subset_styles");
  src.Exec(R"sql(
CREATE TABLE days (day date PRIMARY KEY);
CREATE TABLE rates (rate float8 PRIMARY KEY);
CREATE TABLE spans (span interval PRIMARY KEY);
CREATE TABLE tag_sets (tags int[] PRIMARY KEY, owner int, UNIQUE (owner, tags));
CREATE TABLE entries (id int PRIMARY KEY, day date REFERENCES days, rate float8 REFERENCES rates,
  span interval REFERENCES spans, tags int[] REFERENCES tag_sets (tags), owner int,
  FOREIGN KEY (owner, tags) REFERENCES tag_sets (owner, tags));
INSERT INTO days VALUES ('2024-03-10'), ('2024-10-03'), ('2024-12-31');
INSERT INTO rates VALUES (0.1::float8 + 0.2::float8), (1.0::float8 / 3), (2.5);
INSERT INTO spans VALUES ('1 year -2 days 03:00'), ('-1 days +2 hours'), ('90 minutes');
INSERT INTO tag_sets VALUES ('{1,2}', 1), ('{3}', 2), ('{}', 3), ('{4,NULL}', 4);
INSERT INTO entries VALUES
  (1, '2024-03-10', 0.1::float8 + 0.2::float8, '1 year -2 days 03:00', '{1,2}', 1),
  (2, '2024-12-31', 1.0::float8 / 3, '-1 days +2 hours', '{3}', 2),
  (3, NULL, 2.5, '90 minutes', '{4,NULL}', 4);
)sql");
  // Each setting changes how PostgreSQL prints dates, floats, intervals or bytea. Set on the
  // database, they apply to every new session on it, including the command's.
  const std::string settings[] = {"DateStyle = 'SQL, DMY'", "extra_float_digits = 0",
                                  "IntervalStyle = 'sql_standard'", "bytea_output = 'escape'"};
  for (const std::string& s : settings) src.Exec("ALTER DATABASE " + src.name() + " SET " + s);
  AddTarget("app", src);
  auto dst = TempDatabase::Postgres("subset_styles_dst");
  // Entries hold 3 rows and reference 2 days (one day is NULL), 3 rates, 3 spans and 3 tag sets,
  // which makes 14.
  ASSERT_NO_FATAL_FAILURE(
      SubsetInto({"app", "--root", "entries"}, "Total rows: 14 across 5 tables", dst));
  // Read back in the source's styles, so that both sides print the same text.
  for (const std::string& s : settings) dst.Exec("ALTER DATABASE " + dst.name() + " SET " + s);
  for (const auto& [table, key] :
       std::vector<std::pair<std::string, std::string>>{{"days", "day::text"},
                                                        {"rates", "float8send(rate)::text"},
                                                        {"spans", "span::text"},
                                                        {"tag_sets", "tags::text"},
                                                        {"entries", "id::text"}}) {
    ExpectSourceRows(src, dst, table, key);
  }
}

TEST_F(SubsetCmd, PostgresRowSecurityThatHidesRowsIsRefused) {
  // A read-only login whose policy hides a customer that orders reference.
  struct Role {
    // The process id keeps the role name apart from other runs on the same server; the destructor
    // drops the role however the test ends.
    std::string name = "subset_rls_" + std::to_string(::getpid());
    ~Role() { (void)testenv::Query(testenv::Postgres(), "", "DROP ROLE IF EXISTS " + name); }
  } reader;
  auto src = TempDatabase::Postgres("subset_rls");
  src.Exec(
      "CREATE TABLE customers (id int PRIMARY KEY);"
      "CREATE TABLE orders (id int PRIMARY KEY, customer_id int NOT NULL REFERENCES customers);"
      "INSERT INTO customers VALUES (1), (2), (3);"
      "INSERT INTO orders VALUES (1, 1), (2, 2), (3, 3);"
      "CREATE ROLE " +
      reader.name + " LOGIN PASSWORD 'reader-pw';" + "GRANT SELECT ON customers, orders TO " +
      reader.name + ";" +
      "ALTER TABLE customers ENABLE ROW LEVEL SECURITY;"
      "CREATE POLICY visible ON customers FOR SELECT TO " +
      reader.name + " USING (id <> 2);");
  const auto& server = src.server();
  // The target connects as the restricted login, not as the owner that created the tables.
  const std::string url = "postgres://" + reader.name + ":reader-pw@" + server.host + ":" +
                          std::to_string(server.port) + "/" + src.name() + "?sslmode=disable";
  ASSERT_EQ(Run({"targets", "add", "--name", "app", "--src-url", url, "--no-verify"}).exit_code, 0);
  const std::string out = home_.home() + "/rls.sql";
  auto r = Run({"subset", "app", "--root", "orders", "--output", out});
  EXPECT_EQ(r.exit_code, 1);
  // Both messages are expected: the command's own explanation and the server's error quoted with
  // it.
  EXPECT_THAT(r.err, HasSubstr("a row-level security policy hides rows of the source from this "
                               "login; a subset needs a role that reads every row"));
  EXPECT_THAT(r.err, HasSubstr("query would be affected by row-level security policy for table "
                               "\"customers\""));
  // A refused subset leaves no script and no ".partial" file behind.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out + ".partial"));
}

TEST_F(SubsetCmd, MySQLScriptSetsTheModesItsRowsNeed) {
  // An AUTO_INCREMENT key of 0 with a child pointing at it, generated columns of both kinds,
  // and a timestamp, loaded by a session in another time zone.
  auto src = TempDatabase::MariaDB("subset_modes");
  src.Exec(
      "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO');"
      "SET SESSION time_zone = '+05:00';"
      "CREATE TABLE parents (id int AUTO_INCREMENT PRIMARY KEY, name varchar(10), "
      "at timestamp NULL);"
      "CREATE TABLE children (id int PRIMARY KEY, parent_id int NOT NULL, "
      "FOREIGN KEY (parent_id) REFERENCES parents(id));"
      "CREATE TABLE gen (id int PRIMARY KEY, a int, b int AS (a * 2) VIRTUAL, "
      "c int AS (a + 1) PERSISTENT, parent_id int, FOREIGN KEY (parent_id) REFERENCES "
      "parents(id));"
      "INSERT INTO parents VALUES (0, 'zero', '2024-01-01 12:00:00'), (1, 'one', NULL);"
      "INSERT INTO children VALUES (1, 0), (2, 1);"
      "INSERT INTO gen (id, a, parent_id) VALUES (1, 5, 0), (2, 7, 1);");
  AddTarget("my", src);
  // Both roots reference parents 0 and 1, so 2 children, 2 gen rows and 2 parents make 6.
  const std::string out = WriteSubset({"my", "--root", "children", "--root", "gen"}, "modes.sql",
                                      "Total rows: 6 across 3 tables");

  auto dst = TempDatabase::MariaDB("subset_modes_dst");
  // The destination's default mode, read before the load, is what the session must have again
  // after it.
  const std::string mode = util::TrimSpace(dst.Exec("SELECT @@sql_mode"));
  // The loading session sets its own zone first, and the last output is the zone and mode the
  // session has once the script has run.
  auto loaded = dst.TryExec("SET SESSION time_zone = '+05:00';\n" + ReadFile(out) +
                            "\nSELECT @@time_zone, @@sql_mode;");
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The footer gave the loading session its own settings back.
  EXPECT_THAT(*loaded, ::testing::EndsWith("+05:00\t" + mode + "\n"));
  // `UNIX_TIMESTAMP` compares the instant, not the zone-dependent text. The generated columns b
  // and c are compared too, so they hold the source's values after the load.
  for (const char* rows : {"SELECT id, name, UNIX_TIMESTAMP(at) FROM parents ORDER BY id",
                           "SELECT id, parent_id FROM children ORDER BY id",
                           "SELECT id, a, b, c, parent_id FROM gen ORDER BY id"}) {
    EXPECT_EQ(dst.Exec(rows), src.Exec(rows)) << rows;
  }
}

TEST_F(SubsetCmd, MySQLBinaryKeysAndTextInOtherCharacterSetsLoadByteIdentical) {
  // Binary keys holding quotes, backslashes, NUL and bytes that are no UTF-8, a BIT key, and
  // latin1 and utf8mb4 text keys, each referenced by a child.
  auto src = TempDatabase::MariaDB("subset_bin");
  src.Exec(
      "CREATE TABLE codes (code bit(8) PRIMARY KEY, label varchar(10));"
      "CREATE TABLE regions (name varchar(20) CHARACTER SET latin1 PRIMARY KEY);"
      "CREATE TABLE accounts (id binary(16) PRIMARY KEY, code bit(8), region varchar(20) "
      "CHARACTER SET latin1, nick varchar(20) CHARACTER SET utf8mb4, payload blob, "
      "FOREIGN KEY (code) REFERENCES codes(code), FOREIGN KEY (region) REFERENCES "
      "regions(name), UNIQUE KEY (nick));"
      "CREATE TABLE sessions (id varbinary(8) PRIMARY KEY, account_id binary(16) NOT NULL, "
      "nick varchar(20) CHARACTER SET utf8mb4, FOREIGN KEY (account_id) REFERENCES "
      "accounts(id), FOREIGN KEY (nick) REFERENCES accounts(nick));"
      "INSERT INTO codes VALUES (b'101', 'five'), (b'11111111', 'all');"
      "INSERT INTO regions VALUES (_utf8mb4 x'5A6FC3AB'), ('plain');"
      "INSERT INTO accounts VALUES "
      "(x'00FF275C22C3280A0D1A000000000001', b'101', _utf8mb4 x'5A6FC3AB', "
      "_utf8mb4 x'E5B1B1F09F9880', x'00FF80'), "
      "(x'FFFEFDFCFBFAF9F8F7F6F5F4F3F2F1F0', b'11111111', 'plain', 'b', x''), "
      "(x'01000000000000000000000000000000', b'101', 'plain', 'c', NULL);"
      "INSERT INTO sessions VALUES (x'FF00', x'00FF275C22C3280A0D1A000000000001', "
      "_utf8mb4 x'E5B1B1F09F9880'), (x'5C27', x'FFFEFDFCFBFAF9F8F7F6F5F4F3F2F1F0', 'b'), "
      "(x'', x'01000000000000000000000000000000', NULL);");
  AddTarget("my", src);
  // The filter drops the session with the empty id. The other two bring two accounts, and those
  // two bring two codes and two regions, which makes 8.
  const std::string out = WriteSubset({"my", "--root", "sessions", "--filter", "id <> x''"},
                                      "bin.sql", "Total rows: 8 across 4 tables");

  auto dst = TempDatabase::MariaDB("subset_bin_dst");
  auto loaded = Load(dst, out);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Every value as its bytes; the source side limited to the rows the subset selected.
  struct Check {
    std::string select, selected;
  };
  // Each check compares HEX output, so equal text means equal bytes. `selected` limits the source
  // to the rows the subset took. Codes and regions have no limit because both rows of each were
  // taken.
  for (const Check& c : std::vector<Check>{
           {"SELECT HEX(code), label FROM codes", ""},
           {"SELECT HEX(name) FROM regions", ""},
           {"SELECT HEX(id), HEX(code), HEX(region), HEX(nick), HEX(payload) FROM accounts",
            " WHERE id <> x'01000000000000000000000000000000'"},
           {"SELECT HEX(id), HEX(account_id), HEX(nick) FROM sessions", " WHERE id <> x''"},
       }) {
    EXPECT_EQ(dst.Exec(c.select + " ORDER BY 1"), src.Exec(c.select + c.selected + " ORDER BY 1"))
        << c.select;
  }
}

TEST_F(SubsetCmd, MySQLYearKeysAndInvisibleColumnsAreRead) {
  // Seasons keyed by a YEAR (the year 0 among them) and matches whose season and token are
  // INVISIBLE columns.
  auto src = TempDatabase::MariaDB("subset_year");
  src.Exec(
      "CREATE TABLE seasons (y year PRIMARY KEY, name varchar(10));"
      "CREATE TABLE matches (id int PRIMARY KEY, season year INVISIBLE, "
      "token varchar(20) INVISIBLE, FOREIGN KEY (season) REFERENCES seasons (y));"
      "INSERT INTO seasons VALUES (0, 'zero'), (1999, 'old'), (2024, 'new');"
      "INSERT INTO matches (id, season, token) VALUES (1, 0, 't1'), (2, 2024, 't2');");
  AddTarget("my", src);
  auto dst = TempDatabase::MariaDB("subset_year_dst");
  ASSERT_NO_FATAL_FAILURE(
      SubsetInto({"my", "--root", "matches"}, "Total rows: 4 across 2 tables", dst));
  // MariaDB scripts load with foreign-key checks off, so this is the only place an orphan would
  // show.
  EXPECT_EQ(Dangling(dst), "");
  ExpectSourceRows(src, dst, "seasons", "y");
  // INVISIBLE columns are left out of `SELECT *`, so they are named to be compared.
  ExpectSourceRows(src, dst, "matches", "id", "id, season, token");
}

TEST_F(SubsetCmd, MySQLSubsetNeedsNoMoreThanSelect) {
  // The account a build reads with: SELECT on the database and nothing else.
  auto src = TempDatabase::MariaDB("subset_ro");
  // The login takes the database's name, so it is unique per run; the destructor drops it however
  // the test ends.
  const std::string user = src.name();
  struct User {
    std::string name;
    ~User() { (void)testenv::Query(testenv::MariaDB(), "", "DROP USER IF EXISTS '" + name + "'"); }
  } account{user};
  src.Exec(
      "CREATE TABLE customers (id int PRIMARY KEY, name varchar(10));"
      "CREATE TABLE orders (id int PRIMARY KEY, customer_id int NOT NULL, "
      "FOREIGN KEY (customer_id) REFERENCES customers (id));"
      "INSERT INTO customers VALUES (1, 'a'), (2, 'b');"
      "INSERT INTO orders VALUES (1, 1), (2, 2), (3, 2);"
      "CREATE USER '" +
      user + "'@'%' IDENTIFIED BY 'ro-pw';" + "GRANT SELECT ON `" + src.name() + "`.* TO '" + user +
      "'@'%';");
  const auto& server = src.server();
  const std::string url = "mysql://" + user + ":ro-pw@" + server.host + ":" +
                          std::to_string(server.port) + "/" + src.name();
  ASSERT_EQ(Run({"targets", "add", "--name", "my", "--db-type", "mariadb", "--src-url", url,
                 "--no-verify"})
                .exit_code,
            0);
  auto dst = TempDatabase::MariaDB("subset_ro_dst");
  // Orders 2 and 3 both belong to customer 2, which makes 3.
  ASSERT_NO_FATAL_FAILURE(SubsetInto({"my", "--root", "orders", "--filter", "id >= 2"},
                                     "Total rows: 3 across 2 tables", dst));
  EXPECT_EQ(Dangling(dst), "");
  ExpectSourceRows(src, dst, "orders", "id");
}

// A MariaDB server set up as some applications set theirs: a time zone other than UTC and
// NO_BACKSLASH_ESCAPES in its sql_mode. Sources and destinations live there.
class SubsetCmdOnAppServer : public SubsetCmd {
 protected:
  static void SetUpTestSuite() {
    // One server for the whole suite, started before its first test and dropped after its last, so
    // each test only creates databases on it.
    server_ = std::make_unique<testenv::OwnMariaDB>(std::vector<std::string>{
        "--default-time-zone=+02:00",
        "--sql-mode=NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION"});
  }
  static void TearDownTestSuite() { server_.reset(); }
  static TempDatabase Database(const std::string& prefix) {
    return TempDatabase::On(server_->server(), prefix);
  }
  static std::unique_ptr<testenv::OwnMariaDB> server_;
};
// The one definition of the static member; it stays empty until SetUpTestSuite runs.
std::unique_ptr<testenv::OwnMariaDB> SubsetCmdOnAppServer::server_;

TEST_F(SubsetCmdOnAppServer, TimestampsInKeysAndFiltersSelectTheirRows) {
  // Rows written in the server's zone: parents keyed by a TIMESTAMP, and visits without a
  // key whose filter is on a TIMESTAMP, each visit on a page of its own.
  auto src = Database("subset_tz");
  src.Exec(
      "CREATE TABLE ts_parent (at timestamp NOT NULL PRIMARY KEY, label int);"
      "CREATE TABLE ts_child (cid int PRIMARY KEY, at timestamp NOT NULL, "
      "FOREIGN KEY (at) REFERENCES ts_parent (at));"
      "CREATE TABLE pages (id int PRIMARY KEY);"
      "CREATE TABLE visits (at timestamp NOT NULL, page_id int NOT NULL, "
      "FOREIGN KEY (page_id) REFERENCES pages (id));"
      "INSERT INTO ts_parent SELECT '2024-01-01 00:00:00' + INTERVAL seq HOUR, seq "
      "FROM seq_1_to_20;"
      "INSERT INTO ts_child SELECT seq, '2024-01-01 00:00:00' + INTERVAL seq HOUR "
      "FROM seq_1_to_20;"
      "INSERT INTO pages SELECT seq FROM seq_1_to_240;"
      "INSERT INTO visits SELECT '2024-01-01 00:00:00' + INTERVAL seq MINUTE, seq "
      "FROM seq_1_to_240;");
  AddTarget("my", src);
  // Filters read time values in UTC, as mysqldump does.
  const std::string visits = "at < '2024-01-01 03:00:00'";
  const std::string selected = util::TrimSpace(
      src.Exec("SET time_zone = '+00:00'; SELECT COUNT(*) FROM visits WHERE " + visits));
  ASSERT_EQ(selected, "240");
  struct Case {
    std::vector<std::string> args;
    std::string total;
  };
  // Case one is 10 children and their 10 parents. In case two the visits have no key, so they are
  // copied by their condition and are not counted, and the total of 240 is their pages.
  for (const Case& c : std::vector<Case>{
           {{"--root", "ts_child", "--filter", "cid <= 10"}, "Total rows: 20 across 2 tables"},
           {{"--root", "visits", "--filter", visits}, "Total rows: 240 across 2 tables"},
       }) {
    SCOPED_TRACE(util::Join(c.args, " "));
    std::vector<std::string> args = {"my"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto dst = Database("subset_tz_dst");
    ASSERT_NO_FATAL_FAILURE(SubsetInto(args, c.total, dst));
    EXPECT_EQ(Dangling(dst), "");
    // `UNIX_TIMESTAMP` gives the same number whatever zone each session reads in.
    ExpectSourceRows(src, dst, "ts_parent", "UNIX_TIMESTAMP(at)");
    ExpectSourceRows(src, dst, "ts_child", "cid");
    ExpectSourceRows(src, dst, "pages", "id");
    // The visits are checked by count alone, since they have no key and the summary does not count
    // them.
    if (c.args[1] == "visits") {
      EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT COUNT(*) FROM visits")), selected);
    }
  }
}

TEST_F(SubsetCmdOnAppServer, KeysWithBackslashesQuotesNulsAndSpacesSelectTheirRows) {
  auto src = Database("subset_nbe");
  // Written as bytes: a\b, it's\, \', \\, n<NUL>l, "tr  " and a plain one.
  src.Exec(
      "CREATE TABLE codes (code varchar(20) PRIMARY KEY, label int);"
      "CREATE TABLE uses (id int PRIMARY KEY, code varchar(20) NOT NULL, "
      "FOREIGN KEY (code) REFERENCES codes (code));"
      "INSERT INTO codes VALUES (X'615C62', 1), (X'697427735C', 2), (X'5C27', 3), "
      "(X'5C5C', 4), (X'6E006C', 5), (X'74722020', 6), (X'706C61696E', 7);"
      "INSERT INTO uses SELECT label, code FROM codes;");
  AddTarget("my", src);
  auto dst = Database("subset_nbe_dst");
  // Uses 1 to 6 bring codes with labels 1 to 6, so 6 + 6 = 12.
  ASSERT_NO_FATAL_FAILURE(SubsetInto({"my", "--root", "uses", "--filter", "id <= 6"},
                                     "Total rows: 12 across 2 tables", dst));
  EXPECT_EQ(Dangling(dst), "");
  // Compared as HEX, so each key's bytes must come back exact.
  ExpectSourceRows(src, dst, "codes", "HEX(code)", "HEX(code), label");
  ExpectSourceRows(src, dst, "uses", "id", "id, HEX(code)");
}

// Dependents many to a parent key are written by their parents' keys, as they were fetched:
// keys of every kind the server reads in its own way, long lists of whole numbers with runs
// and gaps (as ranges), numbers beyond 64 bits, and dependents whose own key is NULL, which
// the plan leaves out and the fetch condition would not.
TEST_F(SubsetCmdOnAppServer, DependentsWrittenByTheirParentsKeysAreTheRowsPlanned) {
  struct Case {
    std::string name, parent_key, child_table, seed, filter;
    int per_parent;  // dependents selected per parent
    std::string child_key, child_columns;
  };
  // Hex of the parent key joined with n, unique per child because (k, n) is its primary key.
  const std::string lines = "CONCAT(HEX(k), '-', n)";
  auto children = [](const std::string& key_type) {
    return "CREATE TABLE c (k " + key_type +
           " NOT NULL, n int NOT NULL, v varchar(10), PRIMARY KEY (k, n), "
           "FOREIGN KEY (k) REFERENCES p (k));";
  };
  const std::string two_lines = "INSERT INTO c SELECT p.k, s.seq, 'v' FROM p, seq_1_to_2 s;";
  const std::string three_lines =
      "INSERT INTO c SELECT p.k, s.seq, CONCAT('v', s.seq) FROM p, seq_1_to_3 s;";
  // Six values at both ends of the signed range, then one long unbroken run from -4 to 2995, so
  // there are runs to write as ranges and gaps between them.
  const std::string integers =
      "INSERT INTO p VALUES (-9223372036854775808, 1), (-9223372036854775807, 2), "
      "(9223372036854775804, 3), (9223372036854775805, 4), (9223372036854775806, 5), "
      "(9223372036854775807, 6);"
      "INSERT INTO p SELECT CAST(seq AS SIGNED) - 5, seq FROM seq_1_to_3000;";
  // The timestamps case keeps 10 parents with 3 children each, so 30 children; bytes keeps 5
  // parents and 15 children. Beyond 64 bits drops only key 0 and keeps 9 parents with 18 children.
  // In the last case every third child has a NULL code, so 10 parents have 30 children but 20 are
  // expected.
  for (const Case& c : std::vector<Case>{
           {"timestamps", "timestamp", children("timestamp"),
            "INSERT INTO p SELECT '2024-01-01 00:00:00' + INTERVAL seq HOUR, seq "
            "FROM seq_1_to_20;" +
                three_lines,
            "label <= 10", 3, lines, "HEX(k), n, v"},
           // a\b, it's\, \', \\, n<NUL>l, "tr  " and a plain one.
           {"texts", "varchar(20)", children("varchar(20)"),
            "INSERT INTO p VALUES (X'615C62', 1), (X'697427735C', 2), (X'5C27', 3), "
            "(X'5C5C', 4), (X'6E006C', 5), (X'74722020', 6), (X'706C61696E', 7);" +
                three_lines,
            "label <= 6", 3, lines, "HEX(k), n, v"},
           {"bytes", "varbinary(8)", children("varbinary(8)"),
            "INSERT INTO p VALUES (X'00FF', 1), (X'5C27', 2), (X'', 3), (X'FF00', 4), "
            "(X'27', 5), (X'00', 6);" +
                three_lines,
            "label <> 2", 3, lines, "HEX(k), n, v"},
           {"whole numbers", "bigint", children("bigint"), integers + two_lines, "label % 7 <> 3",
            2, lines, "HEX(k), n, v"},
           {"whole numbers at random", "bigint", children("bigint"), integers + two_lines,
            "RAND() < 0.5", 2, lines, "HEX(k), n, v"},
           {"beyond 64 bits", "bigint unsigned", children("bigint unsigned"),
            "INSERT INTO p VALUES (18446744073709551615, 1), (18446744073709551614, 2), "
            "(18446744073709551613, 3), (18446744073709551612, 4), (9223372036854775808, 5), "
            "(9223372036854775807, 6), (0, 7), (1, 8), (2, 9), (3, 10);" +
                two_lines,
            "label <> 7", 2, lines, "HEX(k), n, v"},
           {"dependents without a key", "int",
            "CREATE TABLE c (code varchar(10), k int NOT NULL, UNIQUE KEY (code), "
            "FOREIGN KEY (k) REFERENCES p (k));",
            "INSERT INTO p SELECT seq, seq FROM seq_1_to_20;"
            "INSERT INTO c SELECT IF(s.seq = 3, NULL, CONCAT('c', p.k, '-', s.seq)), p.k "
            "FROM p, seq_1_to_3 s;",
            "label <= 10", 2, "HEX(code)", "HEX(code), k"},
       }) {
    SCOPED_TRACE(c.name);
    auto src = Database("subset_dep");
    // A new source per case, so each case starts from its own p and c.
    src.Exec("CREATE TABLE p (k " + c.parent_key + " NOT NULL PRIMARY KEY, label int);" +
             c.child_table + c.seed);
    AddTarget("dep", src);
    auto dst = Database("subset_dep_dst");
    ASSERT_NO_FATAL_FAILURE(SubsetInto(
        {"dep", "--root", "p", "--filter", c.filter, "--with-dependents"}, "Total rows: ", dst));
    EXPECT_EQ(Dangling(dst), "");
    // The 'x' prefix keeps a key that is empty in HEX form, the bytes case's X'', from being
    // dropped as an empty line.
    ExpectSourceRows(src, dst, "p", "CONCAT('x', HEX(k))", "HEX(k), label");
    ExpectSourceRows(src, dst, "c", c.child_key, c.child_columns);
    const int parents = std::stoi(util::TrimSpace(dst.Exec("SELECT COUNT(*) FROM p")));
    EXPECT_GT(parents, 0);
    // The child count must equal the per-parent count times the parents copied, so a dependent
    // missed or taken twice changes it.
    EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT COUNT(*) FROM c")),
              std::to_string(c.per_parent * parents));
    // RAND gives a different set on each evaluation, so the parent count is compared with the
    // source only for fixed filters.
    if (c.filter.find("RAND") == std::string::npos) {
      EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT COUNT(*) FROM p")),
                util::TrimSpace(src.Exec("SELECT COUNT(*) FROM p WHERE " + c.filter)));
    }
    // The target is removed so the next case can add "dep" again on its own source.
    EXPECT_EQ(Run({"targets", "remove", "dep"}).exit_code, 0);
  }
}

// The same steps on PostgreSQL and MariaDB: a target on a fresh source, subsets of it, and
// their scripts loaded into an empty database with the engine's own client.
class SubsetCmdEngines : public SubsetCmd, public ::testing::WithParamInterface<Engine> {
 protected:
  bool pg() const { return GetParam() == Engine::kPostgres; }
  // A target "app" on a fresh source holding `schema`.
  TempDatabase Source(const std::string& schema) {
    auto src = TempDatabase::Create(GetParam(), "subset_src");
    src.Exec(schema);
    AddTarget("app", src);
    return src;
  }
  // A table's text form in the source: PostgreSQL's schema, MySQL's database.
  std::string Table(const TempDatabase& src, const std::string& name) const {
    // The summary and stored row filters name tables this way: the schema on PostgreSQL, the
    // database on MySQL.
    return (pg() ? std::string("public") : src.name()) + "." + name;
  }
};

TEST_P(SubsetCmdEngines, RowFiltersThatAreNotOneConditionNeverReachTheSource) {
  auto src = Source(
      "CREATE TABLE regions (code varchar(10) PRIMARY KEY);"
      "CREATE TABLE victim (id int PRIMARY KEY, v varchar(10));"
      "INSERT INTO regions VALUES ('eu'), ('us');"
      "INSERT INTO victim VALUES (1, 'kept'), (2, 'kept');");
  // A checksum of the whole source before any case; each refused filter must leave it unchanged.
  const std::string before = testenv::Checksums(src);
  const std::string regions = Table(src, "regions");
  struct Case {
    std::string filter;  // through --filter, or stored when `stored`
    bool stored;
    std::string reason;
  };
  // Each filter tries to close the condition or the statement and run more SQL. The first four are
  // given with --filter, the last two are stored on the target. A stored filter's error names the
  // qualified table, a --filter one the root as typed.
  for (const Case& c : std::vector<Case>{
           {"1=1) t; DROP TABLE victim; SELECT code FROM (SELECT code FROM regions WHERE 1=1",
            false, "a \")\" closes a parenthesis the condition did not open"},
           {"1=1; DELETE FROM victim", false,
            "a \";\" outside quotes and comments would end the statement"},
           {"code = 'eu' OR 1=1) t; UPDATE victim SET v = 'gone' -- ", false,
            "a \")\" closes a parenthesis the condition did not open"},
           {"code = '\\'; UPDATE victim SET v = 'gone'; SELECT 1 WHERE 1 = '1'", false,
            "a \";\" outside quotes and comments would end the statement"},
           {"code = 'eu' /* DROP TABLE victim;", true,
            "a comment is not closed and would swallow the rest of the query"},
           {"(1=1 AND code IN (SELECT code FROM regions); DROP TABLE victim; SELECT (1)", true,
            "a \";\" outside quotes and comments would end the statement"},
       }) {
    std::string table = "regions";
    std::vector<std::string> args = {"subset", "app", "--root", "regions"};
    if (c.stored) {
      // Stored as TABLE=CONDITION on the qualified name; storing succeeds and the check applies
      // when the subset runs.
      ASSERT_EQ(
          Run({"targets", "update", "app", "--row-filter", regions + "=" + c.filter}).exit_code, 0);
      table = regions;
    } else {
      args.insert(args.end(), {"--filter", c.filter});
    }
    args.insert(args.end(), {"--output", home_.home() + "/f.sql"});
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.filter;
    EXPECT_THAT(r.err, HasSubstr("Error: row filter for table \"" + table +
                                 "\" is not a single condition: " + c.reason))
        << c.filter;
    EXPECT_EQ(testenv::Checksums(src), before) << c.filter;
    EXPECT_FALSE(fs::exists(home_.home() + "/f.sql"));
    // The stored filter is cleared after every case, so the next case sees only its own.
    ASSERT_EQ(Run({"targets", "update", "app", "--row-filter", ""}).exit_code, 0);
  }
  // Quotes, comments and parentheses that close where they open are one condition.
  auto ok = Run({"subset", "app", "--root", "regions", "--filter",
                 "(code = 'e;u' OR code = 'us') /* not ; this */ AND code <> ')'", "--output",
                 home_.home() + "/ok.sql"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("Total rows: 1 across 1 tables"));
}

TEST_P(SubsetCmdEngines, ParentsLeftOutByARowFilterAreReportedBeforeWriting) {
  auto src = Source(
      "CREATE TABLE customers (id int PRIMARY KEY);"
      "CREATE TABLE orders (id int PRIMARY KEY, customer_id int NOT NULL, "
      "FOREIGN KEY (customer_id) REFERENCES customers(id));"
      "INSERT INTO customers VALUES (1), (2), (3);"
      "INSERT INTO orders VALUES (1, 2), (2, 3), (3, 1), (4, 2), (5, 3), (6, 1);");
  const std::string customers = Table(src, "customers");
  const std::string out = home_.home() + "/orders.sql";
  // Orders 1 and 4 belong to customer 2, which the stored filter drops, so 2 rows lose their
  // parent.
  const std::string warning = "Dangling reference (parent removed by a row filter): 2 row(s) of " +
                              Table(src, "orders") + ".[customer_id] -> " + customers +
                              ", whose row filter \"id <> 2\" leaves their parents out";
  ASSERT_EQ(Run({"targets", "update", "app", "--row-filter", customers + "=id <> 2"}).exit_code, 0);
  // The warning does not fail the run; the script is still written.
  auto r = Run({"subset", "app", "--root", "orders", "--output", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(warning));
  EXPECT_THAT(r.err, HasSubstr("a row filter leaves out referenced parents"));  // the log
  // What it warns of: the orders of customer 2 have no parent in the script.
  auto dst = TempDatabase::Create(GetParam(), "subset_dst");
  auto loaded = Load(dst, out);
  // PostgreSQL checks the foreign key during the load and rejects the script; MariaDB loads with
  // checks off and keeps the 2 orphans.
  if (pg()) {
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().message(), HasSubstr("violates foreign key constraint"));
  } else {
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT COUNT(*) FROM orders WHERE customer_id NOT IN "
                                       "(SELECT id FROM customers)")),
              "2");
  }
  // Roots whose parents the filter keeps: no warning.
  auto kept =
      Run({"subset", "app", "--root", "orders", "--filter", "customer_id <> 2", "--output", out});
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_THAT(kept.err, Not(HasSubstr("Dangling reference")));
}

TEST_P(SubsetCmdEngines, ScriptsAreTheOwnersOnlyAndTheSummaryCountsWhatTheyHold) {
  auto src = Source(
      "CREATE TABLE customers (id int PRIMARY KEY);"
      "CREATE TABLE orders (id int PRIMARY KEY, customer_id int NOT NULL, "
      "FOREIGN KEY (customer_id) REFERENCES customers(id));"
      "INSERT INTO customers VALUES (1), (2), (3);"
      "INSERT INTO orders VALUES (1, 2), (2, 3), (3, 1), (4, 2);");
  // With no --output the script goes under this directory; it is removed before each case, so the
  // first entry found is that case's script.
  const std::string dir = home_.home() + "/.pevrax/app";
  struct Case {
    std::vector<std::string> flags;
    std::string summary;  // what the summary says; each count is checked against the load
  };
  // Orders 1 and 2 reference customers 2 and 3, which makes 4. The schema-only case must write no
  // rows and say so.
  for (const Case& c : std::vector<Case>{
           {{}, "Total rows: 4 across 2 tables"},
           {{"--output", home_.home() + "/elsewhere.sql"}, "Total rows: 4 across 2 tables"},
           {{"--output", home_.home() + "/schema.sql", "--schema-only"},
            "Schema only: no rows written."},
       }) {
    SCOPED_TRACE(util::Join(c.flags, " "));
    fs::remove_all(dir);
    std::vector<std::string> args = {"subset", "app", "--root", "orders", "--filter", "id <= 2"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.summary));
    const std::string path =
        c.flags.empty() ? fs::directory_iterator(dir)->path().string() : c.flags[1];
    // Only the owner may read and write the script: mode 0600 once the type bits are masked off.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto dst = TempDatabase::Create(GetParam(), "subset_dst");
    auto loaded = Load(dst, path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // A script with rows is checked against the summary's counts; a schema-only script must create
    // both tables and leave them empty.
    if (util::StartsWith(c.summary, "Total rows")) {
      ExpectCountsWritten(r.out, dst);
    } else {
      EXPECT_THAT(r.out, Not(HasSubstr("Total rows")));
      EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT COUNT(*) FROM orders")), "0");
      EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT COUNT(*) FROM customers")), "0");
    }
  }
}

// Each engine gets its own instance of every test of the suite, named after the engine.
INSTANTIATE_TEST_SUITE_P(Engines, SubsetCmdEngines,
                         ::testing::Values(Engine::kPostgres, Engine::kMariaDB),
                         [](const auto& p) { return std::string(testenv::EngineName(p.param)); });

}  // namespace
}  // namespace pevrax::testing
