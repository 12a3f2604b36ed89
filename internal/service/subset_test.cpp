// The subset workflow against real PostgreSQL and MariaDB servers: the script loads into an
// empty database with every foreign key holding, values come back byte-identical, sequences
// are past the maximum, and every failure leaves neither a script nor a ".partial" file.
#include "internal/service/subset.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include "internal/service/archive_test_util.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::service {
namespace {

namespace fs = std::filesystem;
using archive_test::Bg;
using archive_test::Entries;
using archive_test::WorkflowTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using testenv::Engine;

// Chain (Customers <- orders <- lines <- shipments, the last over a composite key), a
// self-reference, a two-table cycle with a nullable side, a table without a key, identity
// and serial columns, mixed-case and reserved names, and awkward values.
constexpr const char* kPGSchema = R"sql(
CREATE SCHEMA "Shop";
CREATE TABLE "Shop"."Customers" ("Id" int GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  "Name" text, referrer_id int REFERENCES "Shop"."Customers"("Id"));
CREATE TABLE "Shop".orders (id serial PRIMARY KEY,
  customer_id int NOT NULL REFERENCES "Shop"."Customers"("Id"), note text, payload bytea);
CREATE TABLE "Shop"."lines" (order_id int REFERENCES "Shop".orders(id), line_no int,
  qty numeric(10,2), PRIMARY KEY (order_id, line_no));
CREATE TABLE "Shop".shipments (id int PRIMARY KEY, order_id int, line_no int,
  FOREIGN KEY (order_id, line_no) REFERENCES "Shop"."lines"(order_id, line_no));
CREATE TABLE "Shop".teams (id int PRIMARY KEY, lead_id int);
CREATE TABLE "Shop".members (id int PRIMARY KEY, team_id int NOT NULL REFERENCES "Shop".teams(id));
ALTER TABLE "Shop".teams ADD FOREIGN KEY (lead_id) REFERENCES "Shop".members(id);
CREATE TABLE "Shop".events (customer_id int REFERENCES "Shop"."Customers"("Id"), body text);
INSERT INTO "Shop"."Customers" ("Name", referrer_id) VALUES ('Ann', NULL), ('Bo''b', 1),
  (E'Ch\u00e9 \\ "q"', 2), ('Dee', NULL), ('Eve', 4);
INSERT INTO "Shop".orders (customer_id, note, payload) VALUES
  (3, E'it''s a \\ back\nslash\ttab \u20ac', '\x00ff275c0a'::bytea), (2, NULL, NULL),
  (5, 'plain', '\x'::bytea), (1, 'one', '\x01'::bytea);
INSERT INTO "Shop"."lines" VALUES (1, 1, 12.50), (1, 2, 0.01), (2, 1, NULL), (4, 1, 3);
INSERT INTO "Shop".shipments VALUES (10, 1, 2), (11, 2, 1), (12, NULL, NULL);
INSERT INTO "Shop".teams VALUES (1, NULL), (2, NULL);
INSERT INTO "Shop".members VALUES (1, 1), (2, 2), (3, 1);
UPDATE "Shop".teams SET lead_id = 3 WHERE id = 1;
INSERT INTO "Shop".events VALUES (4, 'e4'), (5, E'e5\n'), (NULL, 'none');
)sql";

// The same schema and values for MySQL and MariaDB, which cannot defer a foreign key, so the teams
// and members cycle is inserted with FOREIGN_KEY_CHECKS off, and non-ASCII text and the binary
// payload are written as hex byte literals.
constexpr const char* kMySQLSchema = R"sql(
CREATE TABLE `Customers` (`Id` int AUTO_INCREMENT PRIMARY KEY, `Name` text,
  referrer_id int, FOREIGN KEY (referrer_id) REFERENCES `Customers`(`Id`));
CREATE TABLE orders (id int AUTO_INCREMENT PRIMARY KEY, customer_id int NOT NULL,
  note text, payload blob, FOREIGN KEY (customer_id) REFERENCES `Customers`(`Id`));
CREATE TABLE `lines` (order_id int, line_no int, qty decimal(10,2),
  PRIMARY KEY (order_id, line_no), FOREIGN KEY (order_id) REFERENCES orders(id));
CREATE TABLE shipments (id int PRIMARY KEY, order_id int, line_no int,
  FOREIGN KEY (order_id, line_no) REFERENCES `lines`(order_id, line_no));
CREATE TABLE teams (id int PRIMARY KEY, lead_id int);
CREATE TABLE members (id int PRIMARY KEY, team_id int NOT NULL,
  FOREIGN KEY (team_id) REFERENCES teams(id));
ALTER TABLE teams ADD FOREIGN KEY (lead_id) REFERENCES members(id);
CREATE TABLE events (customer_id int, body text,
  FOREIGN KEY (customer_id) REFERENCES `Customers`(`Id`));
INSERT INTO `Customers` (`Name`, referrer_id) VALUES ('Ann', NULL), ('Bo''b', 1),
  (CONCAT('Ch', _utf8mb4 x'C3A9', ' \\ "q"'), 2), ('Dee', NULL), ('Eve', 4);
INSERT INTO orders (customer_id, note, payload) VALUES
  (3, CONCAT('it''s a \\ back\nslash\ttab ', _utf8mb4 x'E282AC'), x'00ff275c0a'),
  (2, NULL, NULL), (5, 'plain', x''), (1, 'one', x'01');
INSERT INTO `lines` VALUES (1, 1, 12.50), (1, 2, 0.01), (2, 1, NULL), (4, 1, 3);
INSERT INTO shipments VALUES (10, 1, 2), (11, 2, 1), (12, NULL, NULL);
SET FOREIGN_KEY_CHECKS=0;
INSERT INTO teams VALUES (1, 3), (2, NULL);
INSERT INTO members VALUES (1, 1), (2, 2), (3, 1);
SET FOREIGN_KEY_CHECKS=1;
INSERT INTO events VALUES (4, 'e4'), (5, 'e5\n'), (NULL, 'none');
)sql";

// One line per row, every value in a byte-exact text form, ordered.
struct TableCheck {
  // The MySQL forms wrap text and blob columns in HEX, so the comparison sees bytes rather than
  // the client's rendering; "payload IS NULL" keeps the NULL payload of order 2 apart from the
  // empty blob of order 3.
  std::string pg, mysql;  // the SELECT, without ORDER BY
  // The ORDER BY list, by column position; "1, 2" is used for the composite key of lines and for
  // events, which has no key and so needs both columns to order its rows.
  std::string order;
};
// The entries follow the table order the first test's `where` vector assumes, index by index, so
// adding or reordering an entry means changing that vector too.
const std::vector<TableCheck> kChecks = {
    {R"(SELECT "Id", "Name", referrer_id FROM "Shop"."Customers")",
     "SELECT `Id`, HEX(`Name`), referrer_id FROM `Customers`", "1"},
    {R"(SELECT id, customer_id, encode(convert_to(note, 'UTF8'), 'hex'), payload FROM "Shop".orders)",
     "SELECT id, customer_id, HEX(note), HEX(payload), payload IS NULL FROM orders", "1"},
    {R"(SELECT order_id, line_no, qty FROM "Shop"."lines")",
     "SELECT order_id, line_no, qty FROM `lines`", "1, 2"},
    {R"(SELECT id, order_id, line_no FROM "Shop".shipments)",
     "SELECT id, order_id, line_no FROM shipments", "1"},
    {R"(SELECT id, lead_id FROM "Shop".teams)", "SELECT id, lead_id FROM teams", "1"},
    {R"(SELECT id, team_id FROM "Shop".members)", "SELECT id, team_id FROM members", "1"},
    {R"(SELECT customer_id, body FROM "Shop".events)", "SELECT customer_id, HEX(body) FROM events",
     "1, 2"},
};

// Each test here runs once per engine, as instantiated at the end of the file, against fresh
// temporary databases.
class SubsetTest : public WorkflowTest, public ::testing::WithParamInterface<Engine> {
 protected:
  bool pg() const { return GetParam() == Engine::kPostgres; }
  // MariaDB runs under the "mysql" type, which NewSubsetIO maps to the MySQL IO.
  const char* DBType() const { return pg() ? "postgres" : "mysql"; }
  // The source's text form of a table: PostgreSQL's schema, MySQL's database.
  std::string Table(const testenv::TempDatabase& db, const std::string& name) const {
    // The qualified name in the form the tests expect in the result's table list and in error
    // messages, such as "Shop.orders" or "<database>.orders".
    return (pg() ? std::string("Shop") : db.name()) + "." + name;
  }

  testenv::TempDatabase Source() {
    // Each call creates a new database holding kPGSchema or kMySQLSchema with its rows, so no test
    // sees another's changes.
    auto src = testenv::TempDatabase::Create(GetParam(), "subset_src");
    src.Exec(pg() ? kPGSchema : kMySQLSchema);
    return src;
  }

  SubsetService Service() {
    // The service is wired to the fixture's target repository, working directory and logger; the
    // fixed clock is why the default output is named subset_1700000000.sql.
    SubsetService s;
    s.targetRepo = targets_;
    s.workingDir = work_dir_;
    s.logger = logger_;
    s.clock = FixedClock();
    return s;
  }

  // Loads the script the way a user would, into a fresh database.
  void Load(const testenv::TempDatabase& dst, const std::string& script) {
    const testenv::ServerInfo& srv = dst.server();
    util::Command cmd;
    if (pg()) {
      cmd.program = "psql";
      // -X skips any psqlrc and ON_ERROR_STOP=1 makes the first failing statement end psql with an
      // error, so a script that does not load fails the assertion below.
      cmd.args = {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", dst.Url(), "-f", script};
    } else {
      cmd.program = "mysql";
      cmd.args = {"--host=" + srv.host, "--port=" + std::to_string(srv.port), "--protocol=TCP",
                  "--user=" + srv.user, dst.name()};
      // The mysql client reads the script from its standard input, read here byte for byte so
      // non-ASCII values reach it unchanged.
      std::ifstream in(script, std::ios::binary);
      cmd.stdin_data = std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The password goes through the environment rather than the command line, and LC_ALL=C keeps
    // the client's locale out of the load.
    cmd.env = {{pg() ? "PGPASSWORD" : "MYSQL_PWD", srv.password}, {"LC_ALL", "C"}};
    auto r = util::RunProcess(Bg(), cmd);
    ASSERT_TRUE(r.ok()) << r.error->message() << "\n" << r.out << r.err;
  }

  std::string Rows(const testenv::TempDatabase& db, const TableCheck& c,
                   const std::string& where = "") {
    // With an empty `where`, the whole table is read; otherwise the condition is added before the
    // ORDER BY, e.g. "... FROM shipments WHERE id = 10 ORDER BY 1".
    return db.Exec((pg() ? c.pg : c.mysql) + (where.empty() ? "" : " WHERE " + where) +
                   " ORDER BY " + c.order);
  }

  // Every foreign key of the loaded database holds.
  void ExpectForeignKeysHold(const testenv::TempDatabase& dst) {
    // PostgreSQL builds one VALIDATE CONSTRAINT statement per foreign key and runs them all on the
    // loaded database.
    if (pg()) {
      std::string fks = dst.Exec(
          "SELECT format('ALTER TABLE %s VALIDATE CONSTRAINT %I;', conrelid::regclass, conname) "
          "FROM pg_constraint WHERE contype = 'f' ORDER BY 1");
      // The schema has seven foreign keys: referrer, orders' customer, lines' order, the composite
      // shipments key, the team of members, the lead of teams and events' customer.
      EXPECT_EQ(util::Split(util::TrimSpace(fks), '\n').size(), 7u);
      dst.Exec(fks);
      return;
    }
    // MySQL has no such statement, and the script loads with FOREIGN_KEY_CHECKS off, so each key
    // is listed as "table|referenced table|columns|referenced columns" and checked by hand.
    std::string fks = dst.Exec(
        "SELECT CONCAT(table_name, '|', referenced_table_name, '|', GROUP_CONCAT(column_name "
        "ORDER BY ordinal_position), '|', GROUP_CONCAT(referenced_column_name ORDER BY "
        "ordinal_position)) FROM information_schema.key_column_usage WHERE table_schema = "
        "DATABASE() AND referenced_table_name IS NOT NULL GROUP BY constraint_name, table_name, "
        "referenced_table_name");
    auto lines = util::Split(util::TrimSpace(fks), '\n');
    EXPECT_EQ(lines.size(), 7u);
    for (const std::string& line : lines) {
      auto p = util::Split(line, '|');
      // For shipments the line is "shipments|lines|order_id,line_no|order_id,line_no", giving
      // c.`order_id` = p.`order_id` AND c.`line_no` = p.`line_no`.
      auto cols = util::Split(p[2], ','), refs = util::Split(p[3], ',');
      std::string on, notnull;
      for (size_t i = 0; i < cols.size(); ++i) {
        on += (i ? " AND " : "") + ("c.`" + cols[i] + "` = p.`" + refs[i] + "`");
        notnull += (i ? " AND " : "") + ("c.`" + cols[i] + "` IS NOT NULL");
      }
      // Child rows with a NULL in any key column are skipped, as shipment 12 with (NULL, NULL) is;
      // every other child row needs a matching parent, so the count must be 0.
      EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT COUNT(*) FROM `" + p[0] + "` c WHERE " + notnull +
                                         " AND NOT EXISTS (SELECT 1 FROM `" + p[1] + "` p WHERE " +
                                         on + ")")),
                "0")
          << line;
    }
  }
};

// The roots reach the chain, the cycle and the keyless table; the row filter on events only drops
// the row whose customer is NULL, which no root selects anyway.
TEST_P(SubsetTest, ScriptLoadsIntoAnEmptyDatabaseWithEveryReferenceHolding) {
  auto src = Source();
  auto dst = testenv::TempDatabase::Create(GetParam(), "subset_dst");
  AddTarget({.Name = "shop",
             .DBType = DBType(),
             .SrcURL = src.Url(),
             .RowFilters = {{Table(src, "events"), "body <> 'none'"}}});
  SubsetOptions opts;
  opts.Roots = {{{"", "shipments"}, "id = 10", 0},
                {{"", "members"}, "id = 1", 0},
                {{"", "events"}, "customer_id = 4", 0},
                {{"", "events"}, "customer_id = 5", 0}};
  auto res = Service().Subset(Bg(), "shop", opts);
  ASSERT_TRUE(res) << res.error().message();
  // The default output goes into the target's directory under the working directory, named by the
  // fixed clock's seconds.
  EXPECT_EQ(res->OutputPath, work_dir_ + "/shop/subset_1700000000.sql");
  // Only the finished script remains in the directory; no ".partial" file is left behind.
  EXPECT_THAT(Entries(work_dir_ + "/shop"), ElementsAre("subset_1700000000.sql"));
  // The single cycle is teams and members, which reference each other.
  EXPECT_EQ(res->Cycles.size(), 1u);

  // Rows are counted per qualified table name; an index into a missing name would read 0, so
  // events is also checked for presence.
  std::map<std::string, int64_t> counts;
  for (const auto& t : res->Tables) counts[t.Table] = t.Rows;
  // Shipment 10 -> line (1,2) -> order 1 -> customer 3 -> 2 -> 1; events of 4 and 5 -> 4, 5;
  // member 1 -> team 1 -> its lead, member 3 -> team 1.
  EXPECT_EQ(counts[Table(src, "Customers")], 5);
  EXPECT_EQ(counts[Table(src, "orders")], 1);
  EXPECT_EQ(counts[Table(src, "lines")], 1);
  EXPECT_EQ(counts[Table(src, "shipments")], 1);
  EXPECT_EQ(counts[Table(src, "members")], 2);
  EXPECT_EQ(counts[Table(src, "teams")], 1);
  EXPECT_EQ(counts.count(Table(src, "events")), 1u);  // by its condition
  // events has no key and is copied by its condition, so its count is 0 even though the comparison
  // below shows its two rows arrive.
  EXPECT_EQ(counts[Table(src, "events")], 0);
  // 5 + 1 + 1 + 1 + 2 + 1 = 11, the events rows not counted.
  EXPECT_EQ(res->TotalRows, 11);

  Load(dst, res->OutputPath);
  ExpectForeignKeysHold(dst);
  // Per kChecks entry, the source rows the copy must hold: every customer, order 1, line (1, 2),
  // shipment 10, team 1, members 1 and 3, and the events of customers 4 and 5.
  const std::vector<std::string> where = {
      "",       "id = 1",       "order_id = 1 AND line_no = 2", "id = 10",
      "id = 1", "id IN (1, 3)", "customer_id IN (4, 5)"};
  for (size_t i = 0; i < kChecks.size(); ++i) {
    EXPECT_EQ(Rows(dst, kChecks[i]), Rows(src, kChecks[i], where[i])) << kChecks[i].pg;
  }
  // Identity and serial columns continue past the copied rows.
  if (pg()) {
    // Inserting without ids uses the identity and serial sequences; set past the copied rows, they
    // give 6 (copied maximum 5) and 2 (copied order 1).
    dst.Exec(R"(INSERT INTO "Shop"."Customers" ("Name") VALUES ('new');
                INSERT INTO "Shop".orders (customer_id) VALUES (1);)");
    EXPECT_EQ(util::TrimSpace(dst.Exec(R"(SELECT max(id) FROM "Shop".orders)")), "2");
    EXPECT_EQ(util::TrimSpace(dst.Exec(R"(SELECT max("Id") FROM "Shop"."Customers")")), "6");
  } else {
    // On MySQL the inserts only have to succeed, with AUTO_INCREMENT taking the next ids from the
    // loaded rows.
    dst.Exec(
        "INSERT INTO `Customers` (`Name`) VALUES ('new'); "
        "INSERT INTO orders (customer_id) VALUES (1);");
  }
}

TEST_P(SubsetTest, SchemaOnlyDataOnlyAndEmptySelections) {
  auto src = Source();
  AddTarget({.Name = "shop", .DBType = DBType(), .SrcURL = src.Url()});
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  SubsetOptions opts;
  // No order has id 0, so the plan is empty but the script is still written.
  opts.Roots = {{{"", "orders"}, "id = 0", 0}};  // selects nothing
  opts.OutputPath = work_dir_ + "/none.sql";
  auto res = Service().Subset(Bg(), "shop", opts);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_THAT(res->Tables, IsEmpty());
  std::string script = read(opts.OutputPath);
  // An empty selection still yields the schema and the data banner with nothing under it.
  EXPECT_THAT(script, HasSubstr("CREATE TABLE"));
  EXPECT_THAT(script, HasSubstr("-- ===== data =====\n"));
  // Identity and serial columns of tables outside the plan get no setval line, nor a banner.
  EXPECT_THAT(script, Not(HasSubstr("sequence resets")));

  // Both flags together leave only the header and, for MySQL, the opening and closing SET lines
  // with nothing between them.
  opts.SchemaOnly = opts.DataOnly = true;
  ASSERT_TRUE(Service().Subset(Bg(), "shop", opts));
  EXPECT_EQ(read(opts.OutputPath),
            pg() ? "-- pevrax subset (postgres)\n"
                 : "-- pevrax subset (mysql)\nSET NAMES utf8mb4;\n"
                   "SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO';\n"
                   "SET @OLD_TIME_ZONE=@@TIME_ZONE, TIME_ZONE='+00:00';\n"
                   "SET FOREIGN_KEY_CHECKS=0;\nSET UNIQUE_CHECKS=0;\n\n"
                   "SET UNIQUE_CHECKS=1;\nSET FOREIGN_KEY_CHECKS=1;\n"
                   "SET TIME_ZONE=@OLD_TIME_ZONE;\nSET SQL_MODE=@OLD_SQL_MODE;\n");
}

// Each case fails in a different phase: finding the root, running its filter, and limiting a table
// that has no key to order by.
TEST_P(SubsetTest, FailuresLeaveNoScriptAndNameTheTable) {
  auto src = Source();
  AddTarget({.Name = "shop", .DBType = DBType(), .SrcURL = src.Url()});
  const std::string out = work_dir_ + "/out.sql";
  struct Case {
    const char* name;
    subset::RootSpec root;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no such table",
       {{"", "nope"}, "", 0},
       "root table \"nope\" not found in source schema (or ambiguous); qualify it as "
       "schema.table"},
      {"SQL error in a filter",
       {{"", "orders"}, "no_such_column = 1", 0},
       "planning subset: fetching root \"" + Table(src, "orders") + "\": executing query:"},
      {"limit on an unkeyed root",
       {{"", "events"}, "", 2},
       "planning subset: cannot limit root table \"" + Table(src, "events") + "\""},
  };
  for (const Case& c : cases) {
    SubsetOptions opts;
    opts.Roots = {c.root};
    opts.OutputPath = out;
    auto res = Service().Subset(Bg(), "shop", opts);
    ASSERT_FALSE(res) << c.name;
    EXPECT_THAT(res.error().message(), HasSubstr(c.want)) << c.name;
    // The output path lies in the working directory, so its emptiness shows that neither out.sql
    // nor out.sql.partial was left.
    EXPECT_THAT(Entries(work_dir_), IsEmpty()) << c.name;
  }
}

// A table vanishing while the script is written: the copy fails, naming the table, and
// neither the script nor its ".partial" file stays.
TEST_P(SubsetTest, FailureWhileWritingRemovesThePartialFile) {
  auto src = Source();
  AddTarget({.Name = "shop", .DBType = DBType(), .SrcURL = src.Url()});
  SubsetService svc = Service();
  SubsetOptions opts;
  opts.Roots = {{{"", "orders"}, "id = 1", 0}};
  // Following dependents from order 1 pulls in its lines and shipment 10, so shipments is in the
  // plan when it gets renamed.
  opts.FollowDependents = true;
  // The table goes once planning is done, just before the script is written.
  svc.ioFactory = [&](const std::string& type,
                      const std::string& url) -> util::Result<SubsetIOPtr> {
    auto io = NewSubsetIO(type, url);
    if (!io) return io;
    // Every call is passed through to the real IO; before_write runs once, just before the script
    // is written.
    struct RenamingIO final : subset::IO {
      SubsetIOPtr real;
      std::function<void()> before_write;
      util::Status Close() override { return real->Close(); }
      util::Result<subset::RowSet> FetchByKeys(const util::Context& ctx, const subset::TableRef& t,
                                               const std::vector<std::string>& c,
                                               const std::vector<std::string>& k,
                                               const std::vector<subset::Tuple>& v,
                                               const std::string& w) override {
        return real->FetchByKeys(ctx, t, c, k, v, w);
      }
      util::Result<subset::RowSet> FetchRoot(const util::Context& ctx, const subset::TableRef& t,
                                             const std::vector<std::string>& c,
                                             const std::string& w, int64_t l) override {
        return real->FetchRoot(ctx, t, c, w, l);
      }
      util::Status Serialize(const util::Context& ctx, subset::ScriptWriter& out,
                             const subset::Plan& p, const subset::SerializeOptions& o) override {
        before_write();
        return real->Serialize(ctx, out, p, o);
      }
    };
    auto wrapped = std::make_unique<RenamingIO>();
    wrapped->real = std::move(*io);
    // The rename happens after planning, so the plan still names shipments while the source no
    // longer has it.
    wrapped->before_write = [&] {
      src.Exec(pg() ? R"(ALTER TABLE "Shop".shipments RENAME TO gone)"
                    : "ALTER TABLE shipments RENAME TO gone");
    };
    return SubsetIOPtr(std::move(wrapped));
  };
  auto res = svc.Subset(Bg(), "shop", opts);
  ASSERT_FALSE(res);
  // PostgreSQL reports the failed psql copy of the table, MySQL the failed mysqldump run, each
  // naming the qualified table.
  EXPECT_THAT(
      res.error().message(),
      HasSubstr(pg() ? "serializing subset: copying Shop.shipments failed"
                     : "serializing subset: mysqldump " + Table(src, "shipments") + " failed"));
  EXPECT_THAT(Entries(work_dir_ + "/shop"), IsEmpty());
}

// Cancelling while a client program writes into the script: the program is ended and
// reaped, and neither the script nor its ".partial" file stays.
TEST_P(SubsetTest, CancelEndsTheClientProgramAndLeavesNoFile) {
  auto src = Source();
  AddTarget({.Name = "shop", .DBType = DBType(), .SrcURL = src.Url()});
  const std::string bin = root_->Path("bin");
  const std::string pid_file = root_->Path("child.pid");
  fs::create_directories(bin);
  // The shim stands in for the first program that writes data: psql for PostgreSQL, mysqldump for
  // MySQL.
  const std::string shim = bin + (pg() ? "/psql" : "/mysqldump");
  {
    std::ofstream f(shim);
    // The pid is written to a temporary file and renamed, so the canceller never reads a
    // half-written number; exec keeps the same pid for sleep.
    f << "#!/bin/sh\necho $$ > " << pid_file << ".tmp\nmv " << pid_file << ".tmp " << pid_file
      << "\nexec sleep 60\n";
  }
  fs::permissions(shim, fs::perms::owner_all);
  const std::string old_path = getenv("PATH");
  // Putting the shim's directory first in PATH makes the service start the shim instead of the
  // real program.
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);

  util::Context ctx = Bg().WithCancel();
  std::thread canceller([&] {
    // The canceller waits at most 600 × 50 ms = 30 s for the shim to start, then cancels anyway; a
    // missing pid file then fails the test below.
    for (int i = 0; i < 600 && !fs::exists(pid_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ctx.Cancel();
  });
  SubsetOptions opts;
  opts.Roots = {{{"", "orders"}, "id = 1", 0}};
  auto res = Service().Subset(ctx, "shop", opts);
  canceller.join();
  // PATH is restored before any assertion, since a failing ASSERT returns early and would leave
  // the shim in place for later tests.
  setenv("PATH", old_path.c_str(), 1);

  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("context canceled"));
  ASSERT_TRUE(fs::exists(pid_file));
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // kill with signal 0 still succeeds on a process that has exited but not been reaped, so -1
  // shows it was both ended and waited for.
  EXPECT_EQ(::kill(pid, 0), -1) << "the client program still runs";
  EXPECT_THAT(Entries(work_dir_ + "/shop"), IsEmpty());
}

// More keys than one command line should carry: the table is copied in several pieces, each
// within the budget, and a name with the engine's own quote character survives every place
// it is written (copy, setval, dump arguments). The keys have gaps between them, so no run of
// them goes as one range.
TEST_P(SubsetTest, LongKeyListsAreChunkedAndOddNamesQuoted) {
  auto src = testenv::TempDatabase::Create(GetParam(), "subset_chunk");
  auto dst = testenv::TempDatabase::Create(GetParam(), "subset_chunk_dst");
  if (pg()) {
    // GENERATED BY DEFAULT allows the explicit ids 3, 6, … 90000, spaced three apart so no run of
    // keys is consecutive.
    src.Exec(R"(CREATE TABLE "we""ird" ("i""d" int GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
                  v text);
                INSERT INTO "we""ird" ("i""d", v) SELECT 3 * g, 'v' || g FROM generate_series(1, 30000) g;)");
  } else {
    // seq_1_to_30000 is MariaDB's sequence engine table, giving the numbers 1 to 30000.
    src.Exec(
        "CREATE TABLE `we``ird` (`i``d` int AUTO_INCREMENT PRIMARY KEY, v text);"
        "INSERT INTO `we``ird` SELECT 3 * seq, CONCAT('v', seq) FROM seq_1_to_30000;");
  }
  AddTarget({.Name = "chunk", .DBType = DBType(), .SrcURL = src.Url()});
  SubsetOptions opts;
  opts.Roots = {{{"", "we\"ird"}, "", 0}};
  // For MySQL the root names the table with a backtick instead of the double quote.
  if (!pg()) opts.Roots[0].Table.Name = "we`ird";
  opts.OutputPath = work_dir_ + "/chunk.sql";
  auto res = Service().Subset(Bg(), "chunk", opts);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->TotalRows, 30000);
  std::ifstream in(opts.OutputPath, std::ios::binary);
  std::string script(std::istreambuf_iterator<char>(in), {});
  // 30000 keys of about 7 rendered bytes each make more than three 64 KiB pieces.
  const std::string piece =
      pg() ? "\nCOPY \"public\".\"we\"\"ird\" (\"i\"\"d\", \"v\") FROM stdin;\n"
           : "INSERT INTO `we``ird` VALUES";
  size_t pieces = 0;
  for (size_t at = script.find(piece); at != std::string::npos; at = script.find(piece, at + 1)) {
    ++pieces;
  }
  EXPECT_GE(pieces, 3u);
  if (pg()) {
    // The setval line names the table inside a string literal with its quotes doubled, and the
    // column as a plain string.
    EXPECT_THAT(script, HasSubstr("FROM pg_get_serial_sequence('\"public\".\"we\"\"ird\"', "
                                  "'i\"d') AS seq"));
  }
  Load(dst, opts.OutputPath);
  const std::string count = pg() ? R"(SELECT count(*), sum("i""d") FROM "we""ird")"
                                 : "SELECT COUNT(*), SUM(`i``d`) FROM `we``ird`";
  // Equal count and sum show every row arrived once, with no chunk lost or repeated.
  EXPECT_EQ(dst.Exec(count), src.Exec(count));
  if (pg()) {
    dst.Exec(R"(INSERT INTO "we""ird" (v) VALUES ('next'))");
  } else {
    dst.Exec("INSERT INTO `we``ird` (v) VALUES ('next')");
  }
}

// Planning reads more rows than one result value may hold (MariaDB's max_allowed_packet, 16
// MiB): 80,000 keys of 250 bytes.
TEST_P(SubsetTest, PlanningReadsMoreRowsThanOnePacketHolds) {
  // 80,000 keys × 250 bytes = 20,000,000 bytes, more than the 16,777,216 of 16 MiB; the ascii
  // character set keeps each key at 250 bytes.
  auto src = testenv::TempDatabase::Create(GetParam(), "subset_wide");
  src.Exec(pg() ? "CREATE TABLE wide (k varchar(250) PRIMARY KEY); INSERT INTO wide SELECT "
                  "lpad(g::text, 10, '0') || repeat('x', 240) FROM generate_series(1, 80000) g"
                : "CREATE TABLE wide (k varchar(250) CHARACTER SET ascii PRIMARY KEY); INSERT "
                  "INTO wide SELECT CONCAT(LPAD(seq, 10, '0'), REPEAT('x', 240)) FROM "
                  "seq_1_to_80000");
  AddTarget({.Name = "wide", .DBType = DBType(), .SrcURL = src.Url()});
  SubsetOptions opts;
  opts.Roots = {{{"", "wide"}, "", 0}};
  opts.DataOnly = true;  // the counts are of the rows written: all of them
  opts.OutputPath = work_dir_ + "/wide.sql";
  auto res = Service().Subset(Bg(), "wide", opts);
  ASSERT_TRUE(res) << res.error().message();
  // Every row of the single table is read during planning and written, so the total is the full
  // 80,000.
  EXPECT_EQ(res->TotalRows, 80000);
}

// PostgreSQL is asked for keys as arrays. Values holding the array syntax's own characters,
// types whose text the server must read (uuid, bytea, timestamptz, char(n), a domain), a
// composite key over all of them referenced from columns of other types, and an int column
// matched against bigint keys beyond its range all select exactly their rows.
TEST_P(SubsetTest, PostgresKeysOfEveryKindSelectTheirRows) {
  // MariaDB is skipped, since these key forms only exist in the PostgreSQL IO.
  if (!pg()) GTEST_SKIP() << "the array forms are PostgreSQL's";
  auto src = testenv::TempDatabase::Create(GetParam(), "subset_keys");
  auto dst = testenv::TempDatabase::Create(GetParam(), "subset_keys_dst");
  // Strings hold quotes, backslashes, braces, commas, "NULL", empty and spaced text, newlines and
  // non-BMP characters; refs.s is varchar against k.s text, and small.big_id is int against bigint
  // keys including 5000000000.
  src.Exec(R"sql(
CREATE DOMAIN code AS text CHECK (VALUE <> '');
CREATE TABLE k (u uuid, c char(3), ts timestamptz, b bytea, d code, n numeric(10,2), s text,
  PRIMARY KEY (u, c, ts, b, d, n, s));
CREATE TABLE refs (id int PRIMARY KEY, u uuid, c char(3), ts timestamptz, b bytea, d code,
  n numeric(10,2), s varchar(40), FOREIGN KEY (u, c, ts, b, d, n, s) REFERENCES k);
CREATE TABLE big (id bigint PRIMARY KEY);
CREATE TABLE small (id int PRIMARY KEY, big_id int REFERENCES big);
INSERT INTO k SELECT md5(s)::uuid, 'ab', '2024-01-02 03:04:05.678+01', '\x00ff5c227b2c',
  'd' || s, 12.5, s FROM unnest(ARRAY['a"b', 'back\slash', '{br,ace}', 'NULL', '', ' sp ',
  'it''s', E'new\nline', 'caf\u00e9 \U0001F600', 'unreferenced']) s;
INSERT INTO refs SELECT row_number() OVER (ORDER BY s), u, c, ts, b, d, n, s FROM k
  WHERE s <> 'unreferenced';
INSERT INTO big VALUES (1), (5000000000);
INSERT INTO small VALUES (1, 1);
)sql");
  AddTarget({.Name = "keys", .DBType = DBType(), .SrcURL = src.Url()});
  SubsetOptions opts;
  // refs pulls in the nine referenced k rows by the composite key; big with FollowDependents pulls
  // in small through an int column compared with bigint keys.
  opts.Roots = {{{"", "refs"}, "", 0}, {{"", "big"}, "", 0}};
  opts.FollowDependents = true;
  opts.OutputPath = work_dir_ + "/keys.sql";
  auto res = Service().Subset(Bg(), "keys", opts);
  ASSERT_TRUE(res) << res.error().message();
  Load(dst, opts.OutputPath);
  const std::string rows =
      "SELECT (SELECT string_agg(k::text, '|' ORDER BY k::text) FROM k), (SELECT "
      "string_agg(refs::text, '|' ORDER BY id) FROM refs), (SELECT string_agg(id::text, ',' "
      "ORDER BY id) FROM big), (SELECT string_agg(small::text, ',') FROM small)";
  // The unreferenced k row must not be copied, so it is deleted from the source before the two
  // databases' row texts are compared.
  src.Exec("DELETE FROM k WHERE s = 'unreferenced'");
  EXPECT_EQ(dst.Exec(rows), src.Exec(rows));
}

// An existing setting is kept as it is, even "off"; otherwise it is appended to any existing
// options with an encoded space, and a URL that does not parse comes back unchanged.
TEST(WithStandardConformingStrings, AddsTheSettingOnce) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : std::vector<Case>{
           {"postgres://u@h/db", "postgres://u@h/db?options=-c%20standard_conforming_strings%3Don"},
           {"postgres://u@h/db?options=-c%20standard_conforming_strings%3Doff",
            "postgres://u@h/db?options=-c%20standard_conforming_strings%3Doff"},
           {"postgres://u@h/db?sslmode=disable&options=-c%20default_transaction_read_only%3Don",
            "postgres://u@h/db?options=-c%20default_transaction_read_only%3Don%20-c%20"
            "standard_conforming_strings%3Don&sslmode=disable"},
           {"postgres://u@h:bad/db", "postgres://u@h:bad/db"},
       }) {
    // The third case shows that options is written first, before sslmode, when the URL is rebuilt.
    EXPECT_EQ(WithStandardConformingStrings(c.url), c.want) << c.url;
  }
}

// Construction errors of the MySQL IO come back unchanged through the factory, as the second and
// third cases show.
TEST(NewSubsetIO, RefusesWhatItCannotRead) {
  struct Case {
    std::string type, url, want;
  };
  for (const Case& c : std::vector<Case>{
           {"sqlite", "postgres://u@h/db", "unsupported database type: sqlite"},
           {"mysql", "mysql://u@127.0.0.1:1/", "no database name in URL"},
           {"mariadb", "mariadb://u@h/db", "not a mysql URL (scheme \"mariadb\")"},
       }) {
    auto io = NewSubsetIO(c.type, c.url);
    ASSERT_FALSE(io) << c.url;
    EXPECT_EQ(io.error().message(), c.want) << c.url;
  }
}

// Each instance is named by the engine, so failures read as Engines/SubsetTest.<name>/<engine>.
INSTANTIATE_TEST_SUITE_P(Engines, SubsetTest,
                         ::testing::Values(Engine::kPostgres, Engine::kMariaDB),
                         [](const auto& p) { return std::string(testenv::EngineName(p.param)); });

}  // namespace
}  // namespace pevrax::service
