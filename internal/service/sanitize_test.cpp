// Sanitize against real servers: the choice of query, a sanitized archive that carries no
// original value of a sanitized column, a failing query that leaves the sanitize
// destination empty, and the refusals that touch nothing.
#include "internal/service/sanitize.h"

#include <sys/stat.h>

#include "internal/service/archive_test_util.h"
#include "internal/util/zip.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::service {
namespace {

namespace fs = std::filesystem;
using archive_test::Bg;
using archive_test::Entries;
using archive_test::WorkflowTest;
using archive_test::WriteFileText;
using archive_test::ZipNames;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

void FillUsers(const testenv::TempDatabase& db) {
  const bool pg = db.engine() == testenv::Engine::kPostgres;
  db.Exec(
      "CREATE TABLE users (id int PRIMARY KEY, email varchar(100), name varchar(100), "
      "note varchar(100));");
  db.Exec(pg ? "INSERT INTO users SELECT g, 'user' || g || '@example.com', 'Name ' || g, "
               "'kept ' || g FROM generate_series(1, 50) g"
             : "INSERT INTO users SELECT seq, CONCAT('user', seq, '@example.com'), "
               "CONCAT('Name ', seq), CONCAT('kept ', seq) FROM seq_1_to_50");
}

// Counts rows that still hold an original email or name. The source gives 50; a fully sanitized
// copy gives 0.
constexpr const char* kEveryEmail =
    "SELECT count(*) FROM users WHERE email LIKE '%@example.com' OR name LIKE 'Name %'";

class SanitizeTest : public WorkflowTest {
 protected:
  // Wires in the fixture's repositories, the recording tools factory (whose calls land in calls_)
  // and the fixed clock. That clock makes archive names start with 1700000000.
  SanitizeService Service() {
    SanitizeService s;
    s.targetRepo = targets_;
    s.snapRepo = snapshots_;
    s.queryRepo = queries_;
    s.workingDir = work_dir_;
    s.logger = logger_;
    s.toolsFactory = Recording();
    s.clock = FixedClock();
    return s;
  }
  // The original snapshot a sanitize starts from.
  model::Snapshot Build(const std::string& name) {
    auto snap = Builder().Build(Bg(), name, 0);
    EXPECT_TRUE(snap) << snap.error().message();
    return snap ? *snap : model::Snapshot{};
  }
  // Target "app" on `engine` (`t` may set more of it): a source of 50 users, a sanitize
  // destination, `sql` in its query file, and one original snapshot.
  struct App {
    testenv::TempDatabase src, san;
    model::Target target;
    model::Snapshot original;
  };
  // Name, engine, URLs and query file overwrite whatever `t` sets, while fields such as job counts
  // and schema lists are kept. A MariaDB target is typed "mariadb".
  App AddApp(testenv::Engine engine, const std::string& sql, model::Target t = {}) {
    App app{.src = testenv::TempDatabase::Create(engine, "san_src"),
            .san = testenv::TempDatabase::Create(engine, "san_dst")};
    FillUsers(app.src);
    std::string file = root_->Path("sanitize.sql");
    WriteFileText(file, sql);
    t.Name = "app";
    t.DBType = engine == testenv::Engine::kPostgres ? "postgres" : "mariadb";
    t.SrcURL = app.src.Url();
    t.SanitizeDstURL = app.san.Url();
    t.SanitizeQueryFile = file;
    app.target = AddTarget(t);
    app.original = Build("app");
    return app;
  }
  model::SanitizeQuery AddQuery(const model::Target& t, const std::string& sql, bool active) {
    model::SanitizeQuery q{
        .TargetID = t.ID, .QuerySQL = sql, .IsActive = active, .Source = "imported"};
    auto st = queries_->Create(q);
    EXPECT_TRUE(st) << st.error().message();
    return q;
  }
  // What an archive holds once restored into a fresh database.
  testenv::TempDatabase Restored(testenv::Engine engine, const std::string& archive) {
    // The restore uses plain tools, not the recording ones, so it leaves no entry in calls_. A
    // MariaDB archive is restored with the "mysql" tools.
    auto fresh = testenv::TempDatabase::Create(engine, "restored");
    std::string dir = root_->Path("restored-" + fresh.name());
    EXPECT_TRUE(util::UnzipToDirectory(archive, dir));
    auto tools = engine::NewTools(engine == testenv::Engine::kPostgres ? "postgres" : "mysql");
    EXPECT_TRUE(tools);
    auto st = (*tools)->Restore(Bg(), fresh.Url(), dir, 2, nullptr);
    EXPECT_TRUE(st) << st.error().message();
    return fresh;
  }
};

// Drives resolveQuery directly through every branch: by id, foreign id, unknown id, the file, no
// source at all, an unreadable file, and an id with no repository.
TEST_F(SanitizeTest, QueryChoice) {
  auto app = AddTarget({.Name = "app", .SrcURL = "postgres://u@h/app"});
  auto other = AddTarget({.Name = "other", .SrcURL = "postgres://u@h/other"});
  auto own = AddQuery(app, "UPDATE own", false);
  auto foreign = AddQuery(other, "UPDATE foreign", true);
  std::string file = root_->Path("q.sql");
  WriteFileText(file, "UPDATE from_file");
  model::Target with_file = app;
  with_file.SanitizeQueryFile = file;
  model::Target missing_file = app;
  missing_file.SanitizeQueryFile = root_->Path("nope.sql");

  struct Case {
    std::string name;
    bool with_repo;
    const model::Target* target;
    std::string id;
    std::string want;  // "sql | description | id", or the error
  };
  // `own` is app's first stored query, hence version 1. In the "another target's id" case,
  // `foreign` is active but belongs to `other`.
  const Case cases[] = {
      {"by id", true, &app, own.ID, "UPDATE own | db (version 1, source: imported) | " + own.ID},
      {"another target's id", true, &app, foreign.ID,
       "query \"" + foreign.ID + "\" does not belong to target \"app\""},
      {"unknown id", true, &app, "zzz", "query \"zzz\" not found: sanitize query not found"},
      {"no active query, file", true, &with_file, "", "UPDATE from_file | file (" + file + ") | "},
      {"no active query, no file", true, &app, "",
       "target \"app\" has no sanitize query configured (no active DB query and no query file)"},
      {"unreadable file", true, &missing_file, "",
       "reading sanitize query file: open " + missing_file.SanitizeQueryFile +
           ": no such file or directory"},
      {"id without repository", false, &with_file, own.ID,
       "UPDATE from_file | file (" + file + ") | "},
  };
  // Renders a success as "sql | description | id" and a failure as its message, so one string
  // comparison covers both outcomes.
  auto run = [&](const Case& c) {
    auto r = resolveQuery(c.with_repo ? queries_.get() : nullptr, *c.target, c.id);
    return r ? r->sql + " | " + r->description + " | " + r->queryID : r.error().message();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c), c.want);
  }

  // The active query wins over the file.
  ASSERT_TRUE(queries_->SetActive(app.ID, own.ID));
  EXPECT_EQ(run({"active", true, &with_file, ""}),
            "UPDATE own | db (version 1, source: imported) | " + own.ID);
}

// Gives the target schema lists that must not reach the restore or the dump, and distinct job
// counts so that each one can be traced to its call.
TEST_F(SanitizeTest, PostgresSanitizedArchiveHoldsNoOriginalValue) {
  auto [src, san, target, original] =
      AddApp(testenv::Engine::kPostgres,
             "UPDATE users SET email = 'user' || id || '@sanitized.invalid', name = 'anon';",
             {.DumpJobs = 3,
              .RestoreJobs = 2,
              .DstSchemaInclude = {"elsewhere"},
              .DstSchemaExclude = {"public"}});
  const std::string& file = target.SanitizeQueryFile;
  // Drops the calls made while building the original snapshot, so the counts below are the
  // sanitize run's alone.
  calls_->calls.clear();
  AddQuery(target, "UPDATE users SET name = 'from-db'", false);  // not active: the file runs

  auto snap = Service().Sanitize(Bg(), "app", "");
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Name, "1700000000_app.san");
  EXPECT_EQ(snap->SnapshotType, "sanitized");
  EXPECT_EQ(snap->Filename, work_dir_ + "/app/1700000000_app.san.zip");
  // The recorded size must equal the archive's size on disk, and the stored record must equal the
  // returned one.
  EXPECT_EQ(snap->Size, static_cast<int64_t>(fs::file_size(snap->Filename)));
  auto stored = snapshots_->GetByID(snap->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *snap);

  // No schema lists, the target's own job counts.
  auto restores = calls_->Of("Restore");
  auto dumps = calls_->Of("Dump");
  ASSERT_EQ(restores.size(), 1u);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(restores[0].jobs, 2);
  // Options carry only the warnings back: no schema lists.
  EXPECT_THAT(restores[0].include, IsEmpty());
  EXPECT_THAT(restores[0].exclude, IsEmpty());
  EXPECT_EQ(dumps[0].jobs, 3);
  // has_opts false shows the dump received null options.
  EXPECT_FALSE(dumps[0].has_opts);
  EXPECT_EQ(dumps[0].url, san.Url());

  auto restored = Restored(testenv::Engine::kPostgres, snap->Filename);
  EXPECT_EQ(restored.Exec(kEveryEmail), "0\n");
  EXPECT_EQ(restored.Exec("SELECT count(*), count(DISTINCT email) FROM users WHERE name = 'anon' "
                          "AND note LIKE 'kept %'"),
            "50\t50\n");
  // The source database still holds every original value.
  EXPECT_EQ(src.Exec(kEveryEmail), "50\n");

  std::string logged = Logged();
  EXPECT_THAT(logged, HasSubstr(R"("msg":"starting sanitize pipeline","target":"app",)"
                                R"("source_snapshot":")" +
                                original.Name + R"(","query_source":"file ()" + file + ")\""));
  EXPECT_THAT(logged, HasSubstr(R"("msg":"sanitize query output","output":"UPDATE 50)"));
  EXPECT_THAT(logged, HasSubstr(R"("msg":"sanitize complete","snapshot":"1700000000_app.san")"));
  // The source server's password must never appear in the log.
  EXPECT_THAT(logged, Not(HasSubstr(src.server().password)));

  // With an active stored query, that query runs instead of the file; the source is still
  // the original snapshot, named by its id.
  auto active = AddQuery(target, "UPDATE users SET email = 'x' || id, name = 'from-db'", true);
  // The ref is now the original's id, since the latest snapshot is the first sanitized one. The
  // name gains "-2" because "1700000000_app.san" is taken.
  auto second = Service().Sanitize(Bg(), "app", original.ID);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Name, "1700000000_app-2.san");
  auto restored2 = Restored(testenv::Engine::kPostgres, second->Filename);
  EXPECT_EQ(restored2.Exec("SELECT DISTINCT name FROM users"), "from-db\n");
  EXPECT_EQ(restored2.Exec(kEveryEmail), "0\n");
  // The second stored query for app has version 2.
  EXPECT_THAT(Logged(), HasSubstr("\"query_source\":\"db (version 2, source: imported)\""));
  (void)active;
}

TEST_F(SanitizeTest, MariaDBSanitizedArchive) {
  auto [src, san, target, original] =
      AddApp(testenv::Engine::kMariaDB,
             "UPDATE users SET email = CONCAT('user', id, '@sanitized.invalid');\n"
             "UPDATE users SET name = 'anon'");
  // Ref "0" is an index; app has one snapshot at this point. The MariaDB archive holds a single
  // dump.sql.
  auto snap = Service().Sanitize(Bg(), "app", "0");
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_THAT(ZipNames(snap->Filename), ElementsAre("dump.sql"));
  auto restored = Restored(testenv::Engine::kMariaDB, snap->Filename);
  EXPECT_EQ(restored.Exec(kEveryEmail), "0\n");
  EXPECT_EQ(restored.Exec("SELECT count(*) FROM users WHERE name = 'anon'"), "50\n");
  EXPECT_EQ(src.Exec(kEveryEmail), "50\n");
}

TEST_F(SanitizeTest, AFailedQueryOrRestoreLeavesTheSanitizeDestinationEmpty) {
  // The first statement would succeed; the second fails, after the restore has run.
  auto [src, san, target, original] =
      AddApp(testenv::Engine::kPostgres,
             "UPDATE users SET name = 'anon'; UPDATE no_such_table SET x = 1;");

  // The first UPDATE succeeds, so the destination briefly holds rows that are only partly
  // sanitized before the second statement fails.
  auto snap = Service().Sanitize(Bg(), "app", "");
  ASSERT_FALSE(snap);
  EXPECT_THAT(snap.error().message(),
              StartsWith("executing sanitize query (sanitize destination dropped and recreated "
                         "empty): line 1: ERROR: "));
  EXPECT_THAT(snap.error().message(), HasSubstr("no_such_table"));
  const char* kUserTables =
      "SELECT count(*) FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', "
      "'information_schema')";
  // No user tables are left: the restored copy has been dropped.
  EXPECT_EQ(san.Exec(kUserTables), "0\n");
  // Neither a new archive file nor a new record exists; only the original remains.
  EXPECT_THAT(Entries(work_dir_ + "/app"), ElementsAre(fs::path(original.Filename).filename()));
  EXPECT_EQ(SnapshotsOf(target).size(), 1u);

  // An archive that pg_restore cannot read.
  std::string bad_dir = root_->Path("bad");
  fs::create_directories(bad_dir);
  // The zip is valid but its toc.dat is not, so the failure comes from pg_restore after the drop
  // and recreate.
  WriteFileText(bad_dir + "/toc.dat", "not a table of contents");
  std::string bad_zip = work_dir_ + "/app/bad.zip";
  ASSERT_TRUE(util::ZipDirectory(bad_dir, bad_zip));
  model::Snapshot bad{.TargetID = target.ID, .Name = "bad", .Filename = bad_zip};
  ASSERT_TRUE(snapshots_->Create(bad));
  auto failed_restore = Service().Sanitize(Bg(), "app", bad.ID);
  ASSERT_FALSE(failed_restore);
  EXPECT_THAT(failed_restore.error().message(),
              StartsWith("restoring to sanitize destination (sanitize destination dropped and "
                         "recreated empty): pg_restore failed: "));
  EXPECT_EQ(san.Exec(kUserTables), "0\n");
}

TEST_F(SanitizeTest, LaterFailuresLeaveNoArchiveNoRecord) {
  auto [src, san, target, original] =
      AddApp(testenv::Engine::kPostgres, "UPDATE users SET name = 'anon'");

  // The sanitized dump holds what a zip cannot carry.
  SanitizeService service = Service();
  // The hook puts a FIFO in the dump directory, which the zipping step cannot store.
  service.toolsFactory = Recording(
      [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0644), 0); });
  auto zipped = service.Sanitize(Bg(), "app", "");
  ASSERT_FALSE(zipped);
  EXPECT_THAT(zipped.error().message(),
              StartsWith("zipping sanitized snapshot: zipping directory: "));

  // The store refuses the record.
  ASSERT_TRUE(
      db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON snapshots "
                "BEGIN SELECT RAISE(ABORT, 'store refuses'); END"));
  auto recorded = Service().Sanitize(Bg(), "app", "");
  // The trigger is dropped before the assertion, so it is gone even if the assertion stops the
  // test.
  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse"));
  ASSERT_FALSE(recorded);
  EXPECT_THAT(recorded.error().message(), StartsWith("recording sanitized snapshot: "));

  // An archive that is no zip at all fails before the sanitize destination is touched.
  san.Exec("CREATE TABLE marker (x int)");
  WriteFileText(original.Filename, "not a zip");
  calls_->calls.clear();
  auto extracted = Service().Sanitize(Bg(), "app", "");
  ASSERT_FALSE(extracted);
  EXPECT_THAT(extracted.error().message(),
              StartsWith("extracting source snapshot: opening zip file: "));
  // No tool call was made: extraction fails before the first one.
  EXPECT_THAT(calls_->calls, IsEmpty());
  EXPECT_EQ(san.Exec("SELECT count(*) FROM marker"), "0\n");

  // None of the three failures left an archive or a record behind.
  EXPECT_THAT(Entries(work_dir_ + "/app"), ElementsAre(fs::path(original.Filename).filename()));
  EXPECT_EQ(SnapshotsOf(target).size(), 1u);
}

TEST_F(SanitizeTest, RefusalsTouchNothing) {
  auto src = testenv::TempDatabase::Postgres("san_src");
  auto san = testenv::TempDatabase::Postgres("san_dst");
  src.Exec("CREATE TABLE marker (x int)");
  san.Exec("CREATE TABLE marker (x int)");
  std::string file = root_->Path("q.sql");
  // Each refusal must also stop this query from running, so the marker tables survive everywhere.
  WriteFileText(file, "DROP TABLE marker");
  auto app = AddTarget(
      {.Name = "app", .SrcURL = src.Url(), .SanitizeDstURL = san.Url(), .SanitizeQueryFile = file});
  auto noquery = AddTarget({.Name = "noquery", .SrcURL = src.Url(), .SanitizeDstURL = san.Url()});
  auto badfile = AddTarget({.Name = "badfile",
                            .SrcURL = src.Url(),
                            .SanitizeDstURL = san.Url(),
                            .SanitizeQueryFile = root_->Path("missing.sql")});
  auto other = AddTarget({.Name = "other", .SrcURL = "postgres://u@h/other"});
  AddTarget({.Name = "locked", .SrcURL = src.Url(), .ReadOnly = true});
  AddTarget({.Name = "nodst", .SrcURL = src.Url()});
  // The destination points at the source database with an extra parameter; the guard still matches
  // it as the source.
  auto self = AddTarget({.Name = "self",
                         .SrcURL = src.Url(),
                         .SanitizeDstURL = src.server().Url(src.name()) + "&application_name=x",
                         .SanitizeQueryFile = file});
  // Archives that exist, and one whose file is gone.
  std::string zip = root_->Path("some.zip");
  fs::create_directories(root_->Path("some"));
  WriteFileText(root_->Path("some/toc.dat"), "x");
  ASSERT_TRUE(util::ZipDirectory(root_->Path("some"), zip));
  // app gets two records, "s" and then "gone", so index 2 is out of range (0-1), and the empty ref
  // resolves to "gone", whose file does not exist.
  for (const auto* t : {&app, &noquery, &badfile, &self}) {
    model::Snapshot s{.TargetID = t->ID, .Name = "s", .Filename = zip};
    ASSERT_TRUE(snapshots_->Create(s));
  }
  model::Snapshot gone{.TargetID = app.ID, .Name = "gone", .Filename = root_->Path("gone.zip")};
  ASSERT_TRUE(snapshots_->Create(gone));
  model::Snapshot foreign{.TargetID = other.ID, .Name = "f", .Filename = zip};
  ASSERT_TRUE(snapshots_->Create(foreign));

  struct Case {
    std::string target, ref, error;
  };
  const Case cases[] = {
      {"nope", "", "target \"nope\" not found: target not found"},
      {"locked", "", "target \"locked\" is read-only; sanitize operations are not permitted"},
      {"nodst", "", "target \"nodst\" has no sanitize destination URL configured"},
      {"app", foreign.ID, "snapshot \"" + foreign.ID + "\" does not belong to target \"app\""},
      {"app", "2", "snapshot index 2 out of range (0-1)"},
      {"app", "", "source snapshot file not found: " + gone.Filename},
      {"noquery", "",
       "target \"noquery\" has no sanitize query configured (no active DB query and no query "
       "file)"},
      {"badfile", "",
       "reading sanitize query file: open " + badfile.SanitizeQueryFile +
           ": no such file or directory"},
      {"self", "",
       "preparing sanitize destination database: write operation DropAndCreate blocked: target "
       "URL matches a protected source database URL"},
  };
  // Each case must fail with its exact message and with no tool call recorded, both marker tables
  // unchanged, and no target directory created.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.ref);
    calls_->calls.clear();
    auto snap = Service().Sanitize(Bg(), c.target, c.ref);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), c.error);
    EXPECT_THAT(calls_->calls, IsEmpty());
    EXPECT_EQ(san.Exec("SELECT count(*) FROM marker"), "0\n");
    EXPECT_EQ(src.Exec("SELECT count(*) FROM marker"), "0\n");
    EXPECT_FALSE(fs::exists(work_dir_ + "/" + c.target));
  }
  // app still has only the two records made above; no refusal added one.
  EXPECT_EQ(SnapshotsOf(app).size(), 2u);
}

}  // namespace
}  // namespace pevrax::service
