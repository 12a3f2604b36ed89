// The build against real PostgreSQL and MariaDB servers: what the archive holds, what the
// record says, what is logged, every failure that leaves nothing behind, and two builds of
// one target at once.
#include "internal/service/build.h"

#include <thread>

#include "internal/service/archive_test_util.h"
#include "internal/util/strings.h"
#include "internal/util/zip.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::service {
namespace {

namespace fs = std::filesystem;
using archive_test::Bg;
using archive_test::Entries;
using archive_test::WorkflowTest;
using archive_test::ZipNames;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Adds to the shared workflow fixture a build service wired to the fixture's logger and fixed
// clock, and the directory where builds of the target named app, which every test here creates,
// put their archives.
class BuildTest : public WorkflowTest {
 protected:
  // Each call returns a fresh service from Builder() with the fixture's logger and FixedClock; the
  // snapshot names the tests expect, such as 1700000000_app, follow from that fixed clock.
  BuildService Service() {
    BuildService s = Builder();
    s.logger = logger_;
    s.clock = FixedClock();
    return s;
  }
  // The tests compare this directory's listing, so a case that leaves a file behind here shows up
  // in every later check.
  std::string AppDir() const { return work_dir_ + "/app"; }
};

// On PostgreSQL this creates 100 rows in items plus one row in extra.notes; on MariaDB only the
// 100 items rows, through the seq_1_to_100 sequence table. The restore checks rely on ids 1 to 100
// summing to 5050.
void FillSource(const testenv::TempDatabase& db) {
  if (db.engine() == testenv::Engine::kPostgres) {
    db.Exec(
        "CREATE SCHEMA extra;"
        "CREATE TABLE items (id int PRIMARY KEY, label text);"
        "INSERT INTO items SELECT g, 'label ' || g FROM generate_series(1, 100) g;"
        "CREATE TABLE extra.notes (id int, body text);"
        "INSERT INTO extra.notes VALUES (1, 'note');");
  } else {
    db.Exec(
        "CREATE TABLE items (id int PRIMARY KEY, label text);"
        "INSERT INTO items SELECT seq, CONCAT('label ', seq) FROM seq_1_to_100;");
  }
}

// Full PostgreSQL path: build with 2 dump jobs, check the returned and stored record, the
// archive's entries and the log, then load into dst with 3 restore jobs.
TEST_F(BuildTest, PostgresRoundTrip) {
  auto src = testenv::TempDatabase::Postgres("build_src");
  auto dst = testenv::TempDatabase::Postgres("build_dst");
  FillSource(src);
  auto target = AddTarget({.Name = "app",
                           .DBType = "postgres",
                           .SrcURL = src.Url(),
                           .DstURL = dst.Url(),
                           .DumpJobs = 2,
                           .RestoreJobs = 3});

  auto snap = Service().Build(Bg(), "app", 0);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_FALSE(snap->ID.empty());
  EXPECT_EQ(snap->TargetID, target.ID);
  EXPECT_EQ(snap->Name, "1700000000_app");
  EXPECT_EQ(snap->SnapshotType, "original");
  EXPECT_EQ(snap->Filename, AppDir() + "/1700000000_app.zip");
  EXPECT_EQ(snap->Size, static_cast<int64_t>(fs::file_size(snap->Filename)));
  // A build stores no checksum; the record's checksum stays empty.
  EXPECT_EQ(snap->Checksum, "");
  auto stored = snapshots_->GetByID(snap->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *snap);
  EXPECT_THAT(Entries(AppDir()), ElementsAre("1700000000_app.zip"));

  // The directory-format files themselves, no folder around them.
  auto names = ZipNames(snap->Filename);
  EXPECT_THAT(names, Contains("toc.dat"));
  // FillSource makes two tables on PostgreSQL, so the archive holds toc.dat plus two numbered data
  // files, 1 + 2 = 3 names.
  EXPECT_THAT(names, Each(MatchesRegex("toc\\.dat|[0-9]+\\.dat\\.gz")));
  EXPECT_EQ(names.size(), 3u);  // toc.dat and one data file per table

  // calls_ records each tool call the build made: exactly one Dump, with the target's DumpJobs and
  // no options, since this target names no schema lists.
  auto dumps = calls_->Of("Dump");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].jobs, 2);
  EXPECT_FALSE(dumps[0].has_opts);
  // The dump URL carries default_transaction_read_only=on, with '=' percent-encoded as %3D, so the
  // source session runs read-only.
  EXPECT_THAT(dumps[0].url, HasSubstr("default_transaction_read_only%3Don"));

  // The URL, and so the password, never reaches the log.
  std::string logged = Logged();
  EXPECT_THAT(logged, HasSubstr(R"("msg":"starting build")"));
  // The source URL appears only masked, and empty schema lists are logged as [] rather than left
  // out.
  EXPECT_THAT(logged, HasSubstr(R"("src_url":"***","jobs":2,"schema_include":[],)"));
  EXPECT_THAT(logged, HasSubstr(R"("msg":"compressing snapshot","dest":")" + snap->Filename));
  EXPECT_THAT(logged, HasSubstr(R"("msg":"build complete","snapshot":"1700000000_app","size":")"));
  EXPECT_THAT(logged, Not(HasSubstr(src.server().password)));
  EXPECT_THAT(logged, Not(HasSubstr("postgres://")));

  ASSERT_TRUE(Loader().Load(Bg(), "app", "", 0));
  // Data is checked by count and sum: 100 rows with ids 1 to 100 give 5050.
  EXPECT_EQ(dst.Exec("SELECT count(*), sum(id) FROM items"), "100\t5050\n");
  EXPECT_EQ(dst.Exec("SELECT body FROM extra.notes"), "note\n");
  auto restores = calls_->Of("Restore");
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].jobs, 3);
  // Options carry only the warnings back: no schema lists.
  EXPECT_THAT(restores[0].include, IsEmpty());
  EXPECT_THAT(restores[0].exclude, IsEmpty());
}

// mysqldump's last line says when it ran; everything else of two dumps of one database
// is the same.
std::string WithoutDumpDate(std::string dump) {
  // rfind takes the last occurrence, and the erase stops before the line feed, so the line is
  // emptied rather than removed; if no line feed follows, erase runs to the end of the string, and
  // a dump without the line comes back unchanged.
  size_t at = dump.rfind("-- Dump completed on ");
  if (at != std::string::npos) dump.erase(at, dump.find('\n', at) - at);
  return dump;
}

// MariaDB builds stream the dump into the archive through DumpTo: nothing is staged in tmp_dir_,
// the streamed bytes match a dump written to a file apart from the date line, and a restore
// reproduces the blob data.
TEST_F(BuildTest, MariaDBRoundTripStreamsTheDumpIntoTheArchive) {
  auto src = testenv::TempDatabase::MariaDB("build_src");
  auto dst = testenv::TempDatabase::MariaDB("build_dst");
  FillSource(src);
  // Several MiB with a secondary index, text and binary values: the stream spans chunks.
  src.Exec(
      "CREATE TABLE blobs (id int PRIMARY KEY, tag varchar(20), body longblob, note text,"
      " KEY by_tag (tag));"
      "INSERT INTO blobs SELECT seq, CONCAT('t', seq % 7), RANDOM_BYTES(1024),"
      " REPEAT(CONCAT(MD5(seq), ' \xc3\xa9\t'), 20) FROM seq_1_to_4000;");
  AddTarget({.Name = "app", .DBType = "mariadb", .SrcURL = src.Url(), .DstURL = dst.Url()});

  auto snap = Service().Build(Bg(), "app", 5);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_THAT(ZipNames(snap->Filename), ElementsAre("dump.sql"));
  auto dumps = calls_->Of("DumpTo");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].url, src.Url());  // as stored: MySQL has no read-only URL form
  EXPECT_EQ(dumps[0].jobs, 5);
  EXPECT_THAT(calls_->Of("Dump"), IsEmpty());
  // Streaming leaves no staging directory behind in tmp_dir_.
  EXPECT_THAT(Entries(tmp_dir_), IsEmpty());

  // The same bytes as the dump written to a file first.
  const std::string two_step = root_->Path("two-step");
  // The reference dump comes from the same engine's Dump with jobs 0 and no options, written as
  // dump.sql into the two-step directory.
  ASSERT_TRUE(engine::NewTools("mariadb").value()->Dump(Bg(), src.Url(), two_step, 0, nullptr));
  ASSERT_TRUE(util::UnzipToDirectory(snap->Filename, root_->Path("streamed")));
  auto streamed = ReadWholeFile(root_->Path("streamed/dump.sql"));
  auto expected = ReadWholeFile(two_step + "/dump.sql");
  ASSERT_TRUE(streamed && expected);
  // 4 MiB is 4,194,304 bytes; the blobs alone are 4000 × 1024 = 4,096,000, so the notes (20 × 36 =
  // 720 bytes per row, é being two bytes) are needed to pass it.
  EXPECT_GT(expected->size(), 4u << 20);
  EXPECT_TRUE(WithoutDumpDate(*streamed) == WithoutDumpDate(*expected))
      << streamed->size() << " bytes streamed, " << expected->size() << " written";

  ASSERT_TRUE(Loader().Load(Bg(), "app", "0", 0));
  EXPECT_EQ(dst.Exec("SELECT count(*), sum(id) FROM items"), "100\t5050\n");
  // Row count, total length and CRC32 sum of the blobs must match between source and destination.
  EXPECT_EQ(dst.Exec("SELECT count(*), sum(length(body)), sum(crc32(body)) FROM blobs"),
            src.Exec("SELECT count(*), sum(length(body)), sum(crc32(body)) FROM blobs"));
}

// DBType is left empty and the PostgreSQL tools still run, as the failure cases also show; with an
// include list and DumpJobs 0, options are passed and only extra.notes reaches dst.
TEST_F(BuildTest, SchemaListsAndJobCounts) {
  auto src = testenv::TempDatabase::Postgres("build_src");
  auto dst = testenv::TempDatabase::Postgres("build_dst");
  FillSource(src);
  AddTarget({.Name = "app",
             .SrcURL = src.Url(),
             .DstURL = dst.Url(),
             .DumpJobs = 0,
             .SrcSchemaInclude = {"extra"}});

  auto first = Service().Build(Bg(), "app", 0);
  ASSERT_TRUE(first) << first.error().message();
  auto dumps = calls_->Of("Dump");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].jobs, 0);  // the engine's own default then applies
  EXPECT_TRUE(dumps[0].has_opts);
  EXPECT_THAT(dumps[0].include, ElementsAre("extra"));
  EXPECT_THAT(dumps[0].exclude, IsEmpty());
  EXPECT_THAT(Logged(), HasSubstr(R"("jobs":0,"schema_include":["extra"],"schema_exclude":[])"));

  ASSERT_TRUE(Loader().Load(Bg(), "app", "", 0));
  // items was left out of the dump, so only extra.notes exists after the load.
  EXPECT_EQ(dst.Exec("SELECT string_agg(schemaname || '.' || tablename, ',') FROM pg_tables "
                     "WHERE schemaname NOT IN ('pg_catalog', 'information_schema')"),
            "extra.notes\n");
}

// A PATH holding none of the client programs, for one scope.
class NoClientPrograms {
 public:
  // Saves PATH and points it at an empty directory so that no client program can be found; the
  // destructor sets it back. When PATH was unset, it is set back as an empty string.
  explicit NoClientPrograms(const std::string& empty_dir) {
    if (const char* p = getenv("PATH")) old_ = p;
    setenv("PATH", empty_dir.c_str(), 1);
  }
  ~NoClientPrograms() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Each case fails the build at a different step; afterwards the target directory exists only if
// the build got that far, it holds no file, no snapshot record exists and tmp_dir_ is empty.
TEST_F(BuildTest, FailuresLeaveNoTempDirNoArchiveNoRecord) {
  auto src = testenv::TempDatabase::Postgres("build_src");
  FillSource(src);
  // target_dir_made tells whether the failure comes after the target directory was made;
  // after_dump runs on the dump directory; refuse_record installs a trigger that aborts the
  // insert; no_programs empties PATH for the build.
  struct Case {
    std::string name;
    model::Target target;
    std::string error_start;
    bool target_dir_made;
    std::function<void(const std::string&)> after_dump = {};
    bool refuse_record = false;
    bool no_programs = false;
  };
  // Same server, a database that does not exist, so pg_dump exits with status 1.
  const std::string missing_db = src.server().Url("no_such_database_here");
  // The fifo case puts a named pipe in the dump directory, and the zip step then reports an error;
  // the unsupported type and the missing programs fail before the target directory is made.
  const Case cases[] = {
      {"unsupported",
       {.DBType = "oracle", .SrcURL = src.Url()},
       "unsupported database type: oracle",
       false},
      {"no programs",
       {.SrcURL = src.Url()},
       "missing required PostgreSQL tools: pg_dump, pg_restore, psql",
       false,
       {},
       false,
       true},
      {"not a postgres URL",
       {.DBType = "postgres", .SrcURL = "mysql://u:pw@127.0.0.1/app"},
       "creating read-only URL: ",
       true},
      {"dump fails",
       {.SrcURL = missing_db},
       "dump failed: pg_dump failed: exit status 1\noutput: ",
       true},
      {"zip fails",
       {.SrcURL = src.Url()},
       "zipping snapshot: zipping directory: ",
       true,
       [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0644), 0); }},
      {"record fails", {.SrcURL = src.Url()}, "recording snapshot: ", true, {}, true},
  };
  fs::create_directories(root_->Path("empty-bin"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no target directory and a freshly added target, so an earlier case's
    // directory or record cannot mask the checks.
    fs::remove_all(AppDir());
    model::Target t = c.target;
    t.Name = "app";
    auto existing = targets_->GetByName("app");
    if (existing) {
      ASSERT_TRUE(targets_->Delete(existing->ID));
    }
    t = AddTarget(t);
    if (c.refuse_record) {
      // SQLite trigger that aborts every insert into snapshots; it is dropped right after the
      // build so later cases can record.
      ASSERT_TRUE(
          db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON snapshots "
                    "BEGIN SELECT RAISE(ABORT, 'store refuses'); END"));
    }
    BuildService service = Service();
    service.toolsFactory = Recording(c.after_dump);
    // The lambda keeps NoClientPrograms alive only for that build, so PATH is back before the
    // checks run.
    util::Result<model::Snapshot> snap = [&] {
      if (!c.no_programs) return service.Build(Bg(), "app", 0);
      NoClientPrograms no_path(root_->Path("empty-bin"));
      return service.Build(Bg(), "app", 0);
    }();
    if (c.refuse_record) {
      ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse"));
    }

    ASSERT_FALSE(snap);
    EXPECT_THAT(snap.error().message(), StartsWith(c.error_start));
    // Error text, which can quote pg_dump's output, must not hold the password either.
    EXPECT_THAT(snap.error().message(), Not(HasSubstr(src.server().password)));
    EXPECT_EQ(fs::exists(AppDir()), c.target_dir_made);
    EXPECT_THAT(Entries(AppDir()), IsEmpty());
    EXPECT_THAT(SnapshotsOf(t), IsEmpty());
    EXPECT_THAT(Entries(tmp_dir_), IsEmpty());
  }

  // An unknown target fails before any other step, wrapping the repository's not-found error.
  auto missing = Service().Build(Bg(), "nope", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "target \"nope\" not found: target not found");
}

// Two threads build one target at once through one service and the same fixed clock; both must
// succeed with distinct names, the second suffixed -2, and each archive must pass unzip -t.
TEST_F(BuildTest, TwoBuildsOfOneTargetInOneSecond) {
  auto src = testenv::TempDatabase::Postgres("build_src");
  FillSource(src);
  // Read-only targets refuse loads, not builds.
  auto target = AddTarget({.Name = "app", .SrcURL = src.Url(), .ReadOnly = true});

  BuildService service = Service();  // one value, shared by both threads
  // Both start as failures, so a thread that never assigns its slot shows up in the checks.
  util::Result<model::Snapshot> results[2] = {util::Fail("not run"), util::Fail("not run")};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] { results[i] = service.Build(Bg(), "app", 1); });
  }
  for (auto& t : threads) t.join();

  std::vector<std::string> names, files;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    names.push_back(r->Name);
    files.push_back(r->Filename);
    testenv::Command test;
    // unzip -tq tests every entry's integrity and prints little unless an entry fails.
    test.argv = {"unzip", "-tq", r->Filename};
    auto out = testenv::RunProgram(test);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->ok()) << out->out << out->err;
  }
  // Which thread got which name is not fixed, so the names are sorted before the check.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("1700000000_app", "1700000000_app-2"));
  EXPECT_NE(files[0], files[1]);
  // The listing is expected in byte order: '-' (0x2D) comes before '.' (0x2E), so the -2 archive
  // comes first.
  EXPECT_THAT(Entries(AppDir()), ElementsAre("1700000000_app-2.zip", "1700000000_app.zip"));
  EXPECT_EQ(SnapshotsOf(target).size(), 2u);
}

}  // namespace
}  // namespace pevrax::service
