// The main road at a terminal: add a target, verify it, build, list, load and sanitize
// snapshots, against the real servers and client programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "internal/util/strings.h"
#include "internal/util/zip.h"
#include "tests/cli_helper.h"
#include "tests/testenv/process.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using testenv::Engine;
using testenv::TempDatabase;

// One database engine's inputs for the parameterized suite. The three SQL strings are written in
// that engine's own dialect. contents prints one "id|email|name" line per row ordered by id, so
// results from two databases, or from one database at two moments, compare as plain strings.
struct SnapshotEngineCase {
  Engine engine;
  // Passed as --db-type when the target is added, and used as the name of each instantiated test.
  const char* db_type;
  const char* schema;    // creates and fills customers
  const char* sanitize;  // rewrites email and name
  const char* contents;  // one line per row, ordered
};

// The rows mix a doubled quote, a backslash, an escaped newline and non-ASCII text, so a dump and
// restore that mishandled quoting or encoding would change the contents lines. The audit schema
// and its serial column add a second schema and a sequence to the source; only customers is
// compared afterwards.
const SnapshotEngineCase kPostgresSnapshot = {
    Engine::kPostgres, "postgres",
    "CREATE TABLE customers (id int PRIMARY KEY, email text NOT NULL, name text);"
    "INSERT INTO customers VALUES (1, 'alice@corp.example', 'Alice O''Hara'),"
    " (2, 'bob@corp.example', E'Bob\\\\Back\\nslash'), (3, 'chloe@corp.example', 'Chloé 日本');"
    "CREATE SCHEMA audit; CREATE TABLE audit.log (id serial PRIMARY KEY, what text);"
    "INSERT INTO audit.log (what) VALUES ('created');",
    "UPDATE customers SET email = 'user' || id || '@example.invalid', name = 'Customer ' || id;",
    "SELECT id || '|' || email || '|' || coalesce(name, '') FROM customers ORDER BY id"};

// Plain MariaDB literals read backslash escapes under the server's default SQL mode, so this row
// needs no E prefix to hold the same value as the Postgres row. CONCAT is used because || is not
// string concatenation in MariaDB's default mode.
const SnapshotEngineCase kMariaDBSnapshot = {
    Engine::kMariaDB, "mariadb",
    "CREATE TABLE customers (id int PRIMARY KEY, email varchar(100) NOT NULL, name text);"
    "INSERT INTO customers VALUES (1, 'alice@corp.example', 'Alice O''Hara'),"
    " (2, 'bob@corp.example', 'Bob\\\\Back\\nslash'), (3, 'chloe@corp.example', 'Chloé 日本');",
    "UPDATE customers SET email = CONCAT('user', id, '@example.invalid'),"
    " name = CONCAT('Customer ', id)",
    "SELECT CONCAT(id, '|', email, '|', coalesce(name, '')) FROM customers ORDER BY id"};

// Each test gets a fresh CliHome. tmp_ lives inside it and serves as TMPDIR for the runs, so
// temporary files left by one command show up in the next emptiness check.
class SnapshotCmd : public ::testing::TestWithParam<SnapshotEngineCase> {
 protected:
  // config init has to succeed before any target or snapshot command can open the store. An ASSERT
  // here aborts the test instead of running it against a missing configuration.
  void SetUp() override {
    tmp_ = home_.home() + "/tmp";
    fs::create_directories(tmp_);
    ASSERT_EQ(Run({"config", "init"}).exit_code, 0);
  }

  // Every run gets its own TMPDIR, which must be empty again afterwards.
  RunResult Run(std::vector<std::string> args) {
    // The width flag goes after the caller's positional arguments, so every command in the suite
    // gets the same output width.
    args.insert(args.end(), {"--width", "1000"});
    RunResult r = home_.Run(args, {{"TMPDIR", tmp_}});
    // A non-fatal check: a leftover temp file is reported with the command line, but the caller
    // still receives the result.
    EXPECT_TRUE(fs::is_empty(tmp_)) << util::Join(args, " ") << " left temporary files";
    return r;
  }

  // Archives of a target are written under HOME/.pevrax/<target>. The build output regex below
  // checks the same path.
  std::string TargetDir(const std::string& name) { return home_.home() + "/.pevrax/" + name; }

  // Returns an empty list when the directory was never created, for example after a failed first
  // build. Sorting keeps the order independent of how the directory is listed.
  std::vector<std::string> Archives(const std::string& name) {
    std::vector<std::string> out;
    if (!fs::exists(TargetDir(name))) return out;
    for (const auto& e : fs::directory_iterator(TargetDir(name)))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  CliHome home_;
  std::string tmp_;
};

// Each step depends on the one before. load and sanitize need a built snapshot, and the listing
// indexes exist only after both the original and the sanitized snapshot are made.
TEST_P(SnapshotCmd, RoundTripOfANewUser) {
  const SnapshotEngineCase& c = GetParam();
  auto src = TempDatabase::Create(c.engine, "snapsrc");
  auto dst = TempDatabase::Create(c.engine, "snapdst");
  auto san = TempDatabase::Create(c.engine, "snapsan");
  src.Exec(c.schema);
  // Captured before any command runs. Later comparisons against it show that load copied every row
  // and that sanitize never wrote to the source.
  const std::string original = src.Exec(c.contents);
  const std::string query_file = home_.home() + "/sanitize.sql";
  WriteFile(query_file, c.sanitize);

  // Source, destination and sanitize destination are three separate databases, so each command's
  // writes can be checked in isolation.
  auto add = Run({"targets", "add", "--name", "shop", "--db-type", c.db_type, "--src-url",
                  src.Url(), "--dst-url", dst.Url(), "--sanitize-dst-url", san.Url(),
                  "--sanitize-query-file", query_file});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  auto verify = Run({"targets", "verify", "shop"});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;

  auto build = Run({"build", "shop"});
  ASSERT_EQ(build.exit_code, 0) << build.err;
  // The snapshot name is a run of digits followed by "_shop". The archive is that name plus
  // ".zip", placed in the target's directory.
  EXPECT_THAT(build.out, MatchesRegex("✓ Snapshot created: [0-9]+_shop \\(" + TargetDir("shop") +
                                      "/[0-9]+_shop\\.zip\\)\n"));
  auto archives = Archives("shop");
  // Exactly one archive at this point; the sanitized archive is added later, by the sanitize step.
  ASSERT_EQ(archives.size(), 1u);
  // The archive holds the dump's own files at the top level.
  testenv::Command unzip;
  unzip.argv = {"unzip", "-Z1", TargetDir("shop") + "/" + archives[0]};
  auto listing = testenv::RunProgram(unzip);
  ASSERT_TRUE(listing && listing->ok());
  // For Postgres, toc.dat at the top level and no "/" anywhere means the dump's files were zipped
  // without any enclosing directory.
  if (c.engine == Engine::kPostgres) {
    EXPECT_THAT(listing->out, HasSubstr("toc.dat\n"));
    EXPECT_THAT(listing->out, Not(HasSubstr("/")));
  } else {
    // A MariaDB archive holds only the single SQL dump.
    EXPECT_EQ(listing->out, "dump.sql\n");
  }

  auto load = Run({"load", "shop"});
  ASSERT_EQ(load.exit_code, 0) << load.err;
  EXPECT_EQ(load.out, "✓ Load complete.\n");
  // Equal output here means the quote, backslash, newline and non-ASCII values all survived the
  // dump and restore.
  EXPECT_EQ(dst.Exec(c.contents), original);

  auto sanitize = Run({"sanitize", "shop"});
  ASSERT_EQ(sanitize.exit_code, 0) << sanitize.err;
  // The sanitized snapshot takes the original's name with ".san" appended, in the same target
  // directory.
  EXPECT_THAT(sanitize.out, MatchesRegex("✓ Sanitized snapshot created: [0-9]+_shop\\.san \\(" +
                                         TargetDir("shop") + "/[0-9]+_shop\\.san\\.zip\\)\n"));

  auto list = Run({"snapshots", "shop"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // The listing puts the sanitized snapshot, which was made later, at index 0 and the original at
  // index 1.
  EXPECT_THAT(list.out, MatchesRegex("(.|\n)*│ 0 +│ [0-9]+_shop\\.san +│ sanitized +│(.|\n)*"
                                     "│ 1 +│ [0-9]+_shop +│ original +│(.|\n)*"));
  EXPECT_THAT(list.out, HasSubstr("✓ OK"));

  // Index 0 is the sanitized snapshot: restored anew, no original value survives.
  auto fresh = Run({"load", "shop", "0"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  const std::string sanitized = dst.Exec(c.contents);
  EXPECT_THAT(sanitized, HasSubstr("1|user1@example.invalid|Customer 1"));
  // None of the source's address parts, domain or name fragments may remain after the sanitized
  // snapshot is restored.
  for (const char* secret : {"alice", "bob", "chloe", "corp.example", "Hara", "Chloé"})
    EXPECT_THAT(sanitized, Not(HasSubstr(secret)));
  // The sanitize query ran only against the sanitize destination; the source still matches what
  // was captured at the start.
  EXPECT_EQ(src.Exec(c.contents), original);

  // Index 1 is the original again.
  ASSERT_EQ(Run({"load", "shop", "1"}).exit_code, 0);
  // Loading index 1 restores the unsanitized rows over the sanitized ones.
  EXPECT_EQ(dst.Exec(c.contents), original);
}

// The two builds call home_.Run directly instead of Run. Run checks after each process that TMPDIR
// is empty, and that check would race with the other build's temporary files. The shared directory
// is checked once, after both threads have joined.
TEST_P(SnapshotCmd, ConcurrentBuildsOfOneTargetKeepTwoArchives) {
  const SnapshotEngineCase& c = GetParam();
  auto src = TempDatabase::Create(c.engine, "snapcc");
  src.Exec(c.schema);
  ASSERT_EQ(Run({"targets", "add", "--name", "cc", "--db-type", c.db_type, "--src-url", src.Url(),
                 "--no-verify"})
                .exit_code,
            0);
  // Written by the threads and read only after both joins.
  RunResult a, b;
  std::thread ta([&] { a = home_.Run({"build", "cc"}, {{"TMPDIR", tmp_}}); });
  std::thread tb([&] { b = home_.Run({"build", "cc"}, {{"TMPDIR", tmp_}}); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  // Different output lines mean the two builds reported different snapshot names. Two archives
  // mean neither build overwrote the other.
  EXPECT_NE(a.out, b.out);
  EXPECT_EQ(Archives("cc").size(), 2u);
  EXPECT_TRUE(fs::is_empty(tmp_));
  auto list = Run({"snapshots", "cc"});
  // Indices 0 and 1 appear and 2 does not, so the store recorded exactly the two snapshots.
  EXPECT_THAT(list.out, HasSubstr("│ 1 "));
  EXPECT_THAT(list.out, Not(HasSubstr("│ 2 ")));

  // Which automatic-push rule applied shows in the debug log only.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string log;
  };
  // Auto-push is skipped three ways: the --no-push flag, PEVRAX_DEFAULTS__AUTO_PUSH=false in the
  // environment, and a target with no storage profile. In every case the snapshot is still
  // created.
  for (const Case& k : std::vector<Case>{
           {{"build", "cc", "--debug", "--no-push"}, {}, "disabled by flag or config"},
           {{"build", "cc", "--debug"},
            {{"PEVRAX_DEFAULTS__AUTO_PUSH", "false"}},
            "disabled by flag or config"},
           {{"build", "cc", "--debug"}, {}, "no storage profile configured\" target=cc"},
       }) {
    // Copied so TMPDIR can be added without changing the table entry.
    auto env = k.env;
    env["TMPDIR"] = tmp_;
    auto r = home_.Run(k.args, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The reason appears in the key=value log on standard error, quoted inside msg.
    EXPECT_THAT(r.err, HasSubstr("msg=\"auto-push skipped: " + k.log));
    EXPECT_THAT(r.out, StartsWith("✓ Snapshot created: "));
  }
}

TEST_P(SnapshotCmd, FailuresLeaveNothingBehind) {
  const SnapshotEngineCase& c = GetParam();
  auto src = TempDatabase::Create(c.engine, "snapfail");
  src.Exec(c.schema);
  // The source database is dropped after the target was added: the dump must fail.
  std::string url = src.Url();
  ASSERT_EQ(Run({"targets", "add", "--name", "gone", "--db-type", c.db_type, "--src-url", url,
                 "--dst-url", url, "--sanitize-dst-url", url, "--no-verify"})
                .exit_code,
            0);
  // Dropped after the target was added, so the target is still stored while the dump has nothing
  // to read.
  ASSERT_TRUE(src.Drop());
  auto build = Run({"build", "gone"});
  EXPECT_EQ(build.exit_code, 1);
  // The workflow logs on standard error before the final line.
  EXPECT_THAT(build.err, HasSubstr("\nError: dump failed: "));
  // A failed dump leaves no archive, not even a partial one.
  EXPECT_TRUE(Archives("gone").empty());
  auto list = Run({"snapshots", "gone"});
  EXPECT_EQ(list.out, "→ No snapshots for target \"gone\".\n");

  // The destination is the source: both writers refuse before touching it.
  auto load = Run({"load", "gone", "0"});
  // With zero snapshots the valid range is printed as 0 to count minus one, which is 0 to -1 and
  // appears as "0--1".
  EXPECT_EQ(load.err, "Error: snapshot index 0 out of range (0--1)\n");
  auto sanitize = Run({"sanitize", "gone"});
  EXPECT_EQ(sanitize.err, "Error: no snapshots found for target \"gone\"\n");
  // A second argument that is not an index is treated as a path to an SQL file. A missing file
  // fails when it is read.
  auto sql = Run({"load", "gone", home_.home() + "/missing.sql"});
  EXPECT_THAT(sql.err, HasSubstr("\nError: reading SQL file: "));
}

// Paths mean the same from any directory: they are stored absolute, "~" is the home. A
// removed target's archives stay, and the command says where.
TEST_P(SnapshotCmd, PathsAreAbsoluteAndRemovalSaysWhereArchivesStay) {
  // Every build below resolves its archive directory from PEVRAX_WORKING_DIRECTORY, while the
  // sanitize query path is resolved once when the target is added.
  const SnapshotEngineCase& c = GetParam();
  auto src = TempDatabase::Create(c.engine, "snappaths");
  src.Exec(c.schema);
  const std::string& home = home_.home();
  fs::create_directories(home + "/q");
  // The query file sits under HOME/q; the target refers to it through a path containing "..".
  WriteFile(home + "/q/sanitize.sql", c.sanitize);
  // Runs in HOME: "./q/sanitize.sql" is typed relative to it.
  ASSERT_EQ(Run({"targets", "add", "--name", "shop", "--db-type", c.db_type, "--src-url", src.Url(),
                 "--sanitize-query-file", "./q/../q/sanitize.sql", "--no-verify"})
                .exit_code,
            0);
  // "./q/../q/sanitize.sql" is stored normalized and absolute, as HOME/q/sanitize.sql.
  auto show = Run({"targets", "show", "shop"});
  EXPECT_THAT(show.out, HasSubstr("│ " + home + "/q/sanitize.sql "));

  struct Case {
    std::string working_directory, dir;
  };
  // Each working directory and where its archives should land. "~" expands to HOME. "~/w1" becomes
  // HOME/w1. "rel/../w2", read relative to HOME where the runs start, becomes HOME/w2.
  const Case cases[] = {{"~", home}, {"~/w1", home + "/w1"}, {"rel/../w2", home + "/w2"}};
  for (const Case& w : cases) {
    SCOPED_TRACE(w.working_directory);
    auto build = home_.Run({"build", "shop"}, {{"PEVRAX_WORKING_DIRECTORY", w.working_directory}});
    ASSERT_EQ(build.exit_code, 0) << build.err;
    // Each build writes under its own working directory, in a "shop" subdirectory.
    EXPECT_THAT(build.out, HasSubstr(" (" + w.dir + "/shop/"));
  }
  // No literal "~" or "rel" directory exists in HOME, so the tilde was expanded and the "..".
  // resolved before any directory was created.
  EXPECT_FALSE(fs::exists(home + "/~"));
  EXPECT_FALSE(fs::exists(home + "/rel"));

  auto removed = Run({"targets", "remove", "shop"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  for (const Case& w : cases) {
    // Each of the three directories received exactly one build, so the removal reports one archive
    // for each and leaves each directory on disk.
    EXPECT_THAT(removed.out, HasSubstr("→ 1 snapshot archive(s) of it stay on disk in " + w.dir +
                                       "/shop; delete them there when no longer needed\n"));
    EXPECT_EQ(fs::exists(w.dir + "/shop"), true);
  }
}

// Each test runs once per engine, named after db_type.
INSTANTIATE_TEST_SUITE_P(Engines, SnapshotCmd,
                         ::testing::Values(kPostgresSnapshot, kMariaDBSnapshot),
                         [](const auto& p) { return std::string(p.param.db_type); });

// One character-set scenario for a MariaDB source: its database defaults, a value for the masking
// function, and how the dump's final defaults line is edited before load.
struct DefaultsCase {
  const char* name;
  const char* charset;    // the source database's
  const char* collation;  // the source database's
  const char* customer;   // a name the masking function must take
  const char* masked;     // what it makes of it
  const char* last_line;  // nullptr: the archive as built; "": the line removed (as older
                          // archives are); else the dump's last line replaced by this
  bool refused;           // the archive is refused before the destination is touched
};

// The first case needs utf8mb4 for its customer value; LEFT(s, 1) keeps one whole character, so
// the mask keeps that character and appends "***". latin1 turns "Zoë" into "Z***". older_archive
// deletes the defaults line. forged_line appends extra text after the collation name and must be
// refused.
const DefaultsCase kDefaultsCases[] = {
    {"utf8mb4_unicode", "utf8mb4", "utf8mb4_unicode_ci", "\U0001F600 Zoë", "\U0001F600***", nullptr,
     false},
    {"latin1", "latin1", "latin1_german1_ci", "Zoë", "Z***", nullptr, false},
    {"older_archive", "utf8mb4", "utf8mb4_unicode_ci", "Zoë", "Z***", "", false},
    {"forged_line", "utf8mb4", "utf8mb4_unicode_ci", "Zoë", "",
     "-- pevrax database defaults: CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;DROP\n", true},
};

// A plain subclass, so TEST_F runs the loop once with the same fixture instead of once per engine
// parameter.
class SnapshotCmdMariaDB : public SnapshotCmd {};

// MariaDB: the destinations of load and sanitize are created with the source database's
// character set and collation, which the archive carries, so routines record the same ones
// and a masking function behaves in the copy as in the source.
TEST_F(SnapshotCmdMariaDB, DestinationsKeepTheSourcesCharacterSetAndCollation) {
  // Every case creates its own three databases and its own target, df_<case name>, so cases do not
  // share archives or data.
  for (const DefaultsCase& c : kDefaultsCases) {
    SCOPED_TRACE(c.name);
    auto src = TempDatabase::MariaDB("dfsrc");
    auto dst = TempDatabase::MariaDB("dfdst");
    auto san = TempDatabase::MariaDB("dfsan");
    // Set before the table and the function are created, so both inherit this character set and
    // collation.
    src.Exec("ALTER DATABASE `" + src.name() + "` CHARACTER SET " + c.charset + " COLLATE " +
             c.collation);
    src.Exec(
        "CREATE TABLE customers (id int PRIMARY KEY, name varchar(50));"
        "CREATE FUNCTION mask(s varchar(50)) RETURNS varchar(50) DETERMINISTIC"
        " RETURN CONCAT(LEFT(s, 1), '***');"
        "INSERT INTO customers VALUES (1, '" +
        std::string(c.customer) + "')");
    // An extra table in the destination. If a refused load leaves it, the load never prepared the
    // destination.
    dst.Exec("CREATE TABLE untouched (id int)");
    const std::string query_file = home_.home() + "/sanitize.sql";
    WriteFile(query_file, "UPDATE customers SET name = mask(name);");
    const std::string target = std::string("df_") + c.name;
    auto add = Run({"targets", "add", "--name", target, "--db-type", "mariadb", "--src-url",
                    src.Url(), "--dst-url", dst.Url(), "--sanitize-dst-url", san.Url(),
                    "--sanitize-query-file", query_file, "--no-verify"});
    ASSERT_EQ(add.exit_code, 0) << add.err;
    auto build = Run({"build", target});
    ASSERT_EQ(build.exit_code, 0) << build.err;

    // Destinations should normally match the source's collation.
    std::string want = std::string(c.collation);
    // Only cases that edit the archive unpack it, change the dump's last line, and zip it again
    // under the same name.
    if (c.last_line != nullptr) {
      auto archives = Archives(target);
      ASSERT_EQ(archives.size(), 1u);
      const std::string archive = TargetDir(target) + "/" + archives[0];
      const std::string unpacked = home_.home() + "/unpacked-" + c.name;
      ASSERT_TRUE(util::UnzipToDirectory(archive, unpacked));
      std::string dump = ReadFile(unpacked + "/dump.sql");
      // Searching from size minus 2 skips the dump's trailing newline, so last is where the final
      // line starts. For "a\nb\n" (size 4), rfind('\n', 2) returns 1, and last is 2, which gives
      // "b\n".
      const size_t last = dump.rfind('\n', dump.size() - 2) + 1;
      ASSERT_THAT(dump.substr(last), StartsWith("-- pevrax database defaults: CHARACTER SET "));
      // An empty replacement deletes the line; otherwise the line is swapped for the case's text.
      dump = dump.substr(0, last) + c.last_line;
      WriteFile(unpacked + "/dump.sql", dump);
      // The old archive is deleted first so the rezipped one replaces it instead of being merged
      // into it.
      fs::remove(archive);
      ASSERT_TRUE(util::ZipDirectory(unpacked, archive));
      // Without the line the server's default applies, as it always did.
      want = util::TrimSpace(dst.Exec("SELECT @@collation_server"));
    }

    auto load = Run({"load", target});
    // The refused case stops at load. Its error names the invalid value, and the destination still
    // holds only its original table.
    if (c.refused) {
      EXPECT_EQ(load.exit_code, 1);
      EXPECT_THAT(load.err, HasSubstr("Error: preparing destination database: reading the "
                                      "snapshot's database defaults: dump.sql: invalid character "
                                      "set or collation name \"utf8mb4_bin;DROP\""));
      EXPECT_EQ(dst.Exec("SHOW TABLES"), "untouched\n") << "the destination is not touched";
      continue;
    }
    ASSERT_EQ(load.exit_code, 0) << load.err;
    auto sanitize = Run({"sanitize", target});
    ASSERT_EQ(sanitize.exit_code, 0) << sanitize.err;
    // The mask ran in the sanitize destination and produced the expected value.
    EXPECT_EQ(san.Exec("SELECT name FROM customers"), std::string(c.masked) + "\n");
    // The destination's default collation and the collation recorded for the mask routine both
    // match what the case expects, in the load destination and in the sanitize destination alike.
    for (const TempDatabase* db : {&dst, &san}) {
      EXPECT_EQ(db->Exec("SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA"
                         " WHERE SCHEMA_NAME = DATABASE()"),
                want + "\n");
      EXPECT_EQ(db->Exec("SELECT DATABASE_COLLATION FROM information_schema.ROUTINES"
                         " WHERE ROUTINE_SCHEMA = DATABASE() AND ROUTINE_NAME = 'mask'"),
                want + "\n");
    }
    // The load destination keeps the unmasked value; sanitize wrote only to its own database.
    EXPECT_EQ(dst.Exec("SELECT name FROM customers"), std::string(c.customer) + "\n");
  }
}

// Argument-count errors are reported before any configuration or store is touched, so the
// configuration directory never comes into existence.
TEST(SnapshotCmdArgs, ArgumentRulesComeBeforeTheStore) {
  CliHome home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"build"}, "Error: accepts 1 arg(s), received 0\n"},
           {{"snapshots", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
           {{"load", "a", "b", "c"}, "Error: accepts between 1 and 2 arg(s), received 3\n"},
           {{"sanitize"}, "Error: accepts between 1 and 2 arg(s), received 0\n"},
       }) {
    // No config init has run, so a successful argument check would lead to a store error instead
    // of these messages.
    auto r = home.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(Exists(home.config_dir()));
  }
  // With a store, a missing target is the workflow's error.
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  auto r = home.Run({"load", "nope"});
  // After init, the same kind of command reaches the workflow and reports the missing target.
  EXPECT_EQ(r.err, "Error: target \"nope\" not found: target not found\n");
  auto q = home.Run({"build", "nope", "--quiet"});
  // --quiet silences standard output but not the error line.
  EXPECT_EQ(q.out, "");
  EXPECT_EQ(q.err, "Error: target \"nope\" not found: target not found\n");
}

}  // namespace
}  // namespace pevrax::testing
