// The load against real servers: refusals that leave the destination untouched, SQL files
// small and large, and restores with the destination's schema lists and job count.
#include "internal/service/load.h"

#include "internal/engine/guards.h"
#include "internal/service/archive_test_util.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::service {
namespace {

namespace fs = std::filesystem;
using archive_test::Bg;
using archive_test::WorkflowTest;
using archive_test::WriteFileText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Ops reduces the recorded tool calls to their operation names, in call order, so cases can assert
// which database operations ran.
class LoadTest : public WorkflowTest {
 protected:
  std::vector<std::string> Ops() {
    std::vector<std::string> ops;
    for (const auto& c : calls_->calls) ops.push_back(c.op);
    return ops;
  }
};

// Each refusal must fail with its exact message, record no tool operation, and leave the marker
// table in both databases with zero rows.
TEST_F(LoadTest, RefusalsLeaveTheDestinationUntouched) {
  auto src = testenv::TempDatabase::Postgres("load_src");
  auto dst = testenv::TempDatabase::Postgres("load_dst");
  src.Exec("CREATE TABLE marker (x int)");
  dst.Exec("CREATE TABLE marker (x int)");
  auto app = AddTarget({.Name = "app", .SrcURL = src.Url(), .DstURL = dst.Url()});
  AddTarget({.Name = "locked", .SrcURL = src.Url(), .ReadOnly = true});
  AddTarget({.Name = "nodst", .SrcURL = src.Url()});
  // "oracle" is not a supported type, so the tools factory refuses this target before any
  // dependency check.
  AddTarget({.Name = "odd", .DBType = "oracle", .SrcURL = src.Url(), .DstURL = dst.Url()});
  // The same database as the source, spelled differently.
  AddTarget({.Name = "self",
             .SrcURL = src.Url(),
             .DstURL = "postgresql://other@LOCALHOST:" + std::to_string(src.server().port) + "/" +
                       src.name()});
  // The record points at an archive file that is never written, so the newest-snapshot case
  // reaches "snapshot file not found".
  model::Snapshot gone{
      .TargetID = app.ID, .Name = "1_app", .Filename = work_dir_ + "/app/1_app.zip"};
  ASSERT_TRUE(snapshots_->Create(gone));

  const std::string missing_sql = root_->Path("missing.sql");
  struct Case {
    std::string target, ref, error;
  };
  // Expected outcomes: "dump.SQL" and a snapshot ID are both read as invalid references, since
  // only a lower-case ".sql" suffix names a file and IDs are not looked up. Index 1 is out of
  // range because the target has exactly one snapshot, giving the range 0-0.
  const Case cases[] = {
      {"nope", "", "target \"nope\" not found: target not found"},
      {"locked", "", "target \"locked\" is read-only; load operations are not permitted"},
      {"nodst", "", "target \"nodst\" has no destination URL configured"},
      {"odd", "", "unsupported database type: oracle"},
      {"app", "dump.SQL",
       "invalid snapshot reference \"dump.SQL\": expected index number or .sql file path"},
      {"app", gone.ID,
       "invalid snapshot reference \"" + gone.ID + "\": expected index number or .sql file path"},
      {"app", "1", "snapshot index 1 out of range (0-0)"},
      {"app", "", "snapshot file not found: " + gone.Filename},
      {"app", missing_sql, "reading SQL file: open " + missing_sql + ": no such file or directory"},
      // Four characters are enough to name a file.
      {"app", ".sql", "reading SQL file: open .sql: no such file or directory"},
      {"self", root_->Path("x.sql"),
       "preparing destination database: write operation DropAndCreate blocked: target URL "
       "matches a protected source database URL"},
  };
  // x.sql exists and would drop the marker, so only the guard on the "self" destination stops it.
  // Both marker counts staying at 0 show that nothing ran.
  WriteFileText(root_->Path("x.sql"), "DROP TABLE marker");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.ref);
    // jobs 0 means every case uses the target's configured RestoreJobs.
    auto st = Loader().Load(Bg(), c.target, c.ref, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_THAT(Ops(), IsEmpty());
    EXPECT_EQ(dst.Exec("SELECT count(*) FROM marker"), "0\n");
    EXPECT_EQ(src.Exec("SELECT count(*) FROM marker"), "0\n");
  }
}

// Each INSERT line is roughly 100 bytes, so 3000 rows give a file of about 300 KB, well over the
// 128 KiB check below.
std::string Inserts(int rows, const std::string& table) {
  std::string sql = "CREATE TABLE " + table + " (id int, body text);\n";
  for (int i = 1; i <= rows; ++i) {
    sql += "INSERT INTO " + table + " VALUES (" + std::to_string(i) +
           ", 'a row of text that makes the file larger than a command line allows');\n";
  }
  return sql;
}

// Every size takes the same path, DropAndCreate then QueryScript. A failing script must leave none
// of its tables behind.
TEST_F(LoadTest, SQLFilesOfAnySizeRunInOneTransaction) {
  auto src = testenv::TempDatabase::Postgres("load_src");
  auto dst = testenv::TempDatabase::Postgres("load_dst");
  dst.Exec("CREATE TABLE old_table (x int)");
  AddTarget({.Name = "app", .SrcURL = src.Url(), .DstURL = dst.Url()});

  struct Case {
    std::string name;
    std::string sql;
    std::string via;
    std::string error_start;  // empty: succeeds
  };
  const std::string large = Inserts(3000, "t");
  ASSERT_GT(large.size(), 128u * 1024);  // more than one command-line argument holds
  const Case cases[] = {
      // One rule for every size: over libpq, stopping at the first error, one transaction.
      {"small", Inserts(10, "t"), "QueryScript", ""},
      {"large", large, "QueryScript", ""},
      // One transaction: nothing of a failing script stays.
      {"large failing", large + "INSERT INTO no_such_table VALUES (1);\n" + Inserts(10, "u"),
       "QueryScript", "executing SQL: line "},
      {"small failing", "CREATE TABLE t (id int); SELECT * FROM no_such_table;", "QueryScript",
       "executing SQL: line 1: ERROR: relation \"no_such_table\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the calls per case makes Ops show only this load's operations.
    calls_->calls.clear();
    std::string file = root_->Path(c.name + ".sql");
    WriteFileText(file, c.sql);
    auto st = Loader().Load(Bg(), "app", file, 0);
    EXPECT_THAT(Ops(), ElementsAre("DropAndCreate", c.via));
    // old_table is gone even in the failing cases, because the destination is recreated before the
    // script runs.
    EXPECT_THAT(dst.Exec("SELECT count(*) FROM pg_tables WHERE tablename = 'old_table'"), "0\n");
    if (c.error_start.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      int rows = c.name == "small" ? 10 : 3000;
      EXPECT_EQ(dst.Exec("SELECT count(*) FROM t"), std::to_string(rows) + "\n");
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), StartsWith(c.error_start));
      EXPECT_THAT(st.error().message(), HasSubstr("no_such_table"));
      // Table t from the earlier successful case is already gone because each load recreates the
      // destination. Finding neither t nor u therefore means the failing script left nothing
      // behind.
      EXPECT_EQ(dst.Exec("SELECT count(*) FROM pg_tables WHERE tablename IN ('t', 'u')"), "0\n");
    }
  }
  // Logged collects the log across all cases, so this only requires that at least one success
  // logged the output field.
  EXPECT_THAT(Logged(), HasSubstr(R"("msg":"SQL file loaded successfully","output":")"));
}

// The same 3000-row file goes through the mysql tools against MariaDB databases and must load
// completely.
TEST_F(LoadTest, MariaDBSQLFile) {
  auto src = testenv::TempDatabase::MariaDB("load_src");
  auto dst = testenv::TempDatabase::MariaDB("load_dst");
  AddTarget({.Name = "app", .DBType = "mysql", .SrcURL = src.Url(), .DstURL = dst.Url()});
  std::string file = root_->Path("big.sql");
  WriteFileText(file, Inserts(3000, "t"));
  ASSERT_TRUE(Loader().Load(Bg(), "app", file, 0));
  EXPECT_EQ(dst.Exec("SELECT count(*) FROM t"), "3000\n");
}

// The target restores with 3 jobs by default and includes only the schema "extra". Building a
// snapshot first gives the load an archive to use.
TEST_F(LoadTest, RestoreUsesTheDestinationSchemasAndJobs) {
  auto src = testenv::TempDatabase::Postgres("load_src");
  auto dst = testenv::TempDatabase::Postgres("load_dst");
  src.Exec(
      "CREATE SCHEMA extra; CREATE TABLE items (id int); CREATE TABLE extra.notes (id int);"
      "INSERT INTO extra.notes VALUES (1), (2)");
  auto target = AddTarget({.Name = "app",
                           .SrcURL = src.Url(),
                           .DstURL = dst.Url(),
                           .RestoreJobs = 3,
                           .DstSchemaInclude = {"extra"}});
  ASSERT_TRUE(Builder().Build(Bg(), "app", 0));
  calls_->calls.clear();

  // The first load passes jobs 0 and takes RestoreJobs 3. The second names index 0 and passes 2,
  // which wins.
  ASSERT_TRUE(Loader().Load(Bg(), "app", "", 0));
  ASSERT_TRUE(Loader().Load(Bg(), "app", "0", 2));
  auto restores = calls_->Of("Restore");
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_EQ(restores[0].jobs, 3);
  EXPECT_EQ(restores[1].jobs, 2);
  EXPECT_TRUE(restores[0].has_opts);
  EXPECT_THAT(restores[0].include, ElementsAre("extra"));
  // Only extra.notes is restored; public.items from the source is left out by the include list.
  EXPECT_EQ(dst.Exec("SELECT string_agg(schemaname || '.' || tablename, ',') FROM pg_tables "
                     "WHERE schemaname NOT IN ('pg_catalog', 'information_schema')"),
            "extra.notes\n");
  EXPECT_EQ(dst.Exec("SELECT count(*) FROM extra.notes"), "2\n");
  std::string logged = Logged();
  EXPECT_THAT(logged, HasSubstr(R"("msg":"restoring to destination","jobs":3,)"
                                R"("schema_include":["extra"],"schema_exclude":[])"));
  EXPECT_THAT(logged, HasSubstr(R"("msg":"load complete")"));
  // The destination password must not appear anywhere in the log.
  EXPECT_THAT(logged, ::testing::Not(HasSubstr(dst.server().password)));

  // An archive that is not a zip fails before the destination is touched.
  auto snaps = SnapshotsOf(target);
  // Overwriting the newest archive makes unzip fail. The destination keeps its two rows from the
  // earlier load, and no tool operation is recorded.
  WriteFileText(snaps[0].Filename, "not a zip");
  calls_->calls.clear();
  auto st = Loader().Load(Bg(), "app", "", 0);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("extracting snapshot: opening zip file: "));
  EXPECT_THAT(Ops(), IsEmpty());
  EXPECT_EQ(dst.Exec("SELECT count(*) FROM extra.notes"), "2\n");
}

// QueryScript counts as a write. Both the read-only wrapper and the source-protecting wrapper
// refuse it, and the source marker table survives.
TEST_F(LoadTest, ScriptsAreWritesToo) {
  auto src = testenv::TempDatabase::Postgres("load_src");
  src.Exec("CREATE TABLE marker (x int)");
  auto real = engine::NewTools("postgres");
  ASSERT_TRUE(real);
  const std::string drop = "DROP TABLE marker;";
  auto read_only = engine::NewReadOnlyTools(*real)->QueryScript(Bg(), src.Url(), drop);
  EXPECT_EQ(read_only.status.error().message(),
            "write operation QueryScript blocked: tools are in read-only mode");
  auto safe = engine::NewSafeTools(*real, {src.Url()})->QueryScript(Bg(), src.Url(), drop);
  EXPECT_EQ(safe.status.error().message(),
            "write operation QueryScript blocked: target URL matches a protected source database "
            "URL");
  EXPECT_EQ(src.Exec("SELECT count(*) FROM marker"), "0\n");
}

}  // namespace
}  // namespace pevrax::service
