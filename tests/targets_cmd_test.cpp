// The targets command family, run as the built executable in a throw-away home against the
// real PostgreSQL and MariaDB servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "internal/util/dburl.h"
#include "internal/util/strings.h"
#include "tests/cli_helper.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Rows = std::vector<std::vector<std::string>>;

// The body rows of every table in `text`, cells trimmed; header rows are upper case.
Rows TableRows(const std::string& text) {
  Rows rows;
  for (const auto& line : util::Split(text, '\n')) {
    if (!line.starts_with("│")) continue;
    std::vector<std::string> cells;
    size_t pos = std::string("│").size();
    while (pos < line.size()) {
      size_t next = line.find("│", pos);
      if (next == std::string::npos) break;
      cells.push_back(util::TrimSpace(line.substr(pos, next - pos)));
      pos = next + std::string("│").size();
    }
    rows.push_back(cells);
  }
  return rows;
}

class TargetsCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = home_.Run({"config", "init"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Wide tables, so no cell is cut; every run is checked for leaked passwords.
  RunResult Run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.end(), {"--width", "1000"});
    RunResult r = home_.Run(args, env);
    for (const std::string& secret : secrets_) {
      EXPECT_THAT(r.out, Not(HasSubstr(secret))) << util::Join(args, " ");
      EXPECT_THAT(r.err, Not(HasSubstr(secret))) << util::Join(args, " ");
    }
    return r;
  }

  void MustRun(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
    auto r = Run(args, env);
    ASSERT_EQ(r.exit_code, 0) << util::Join(args, " ") << "\n" << r.out << r.err;
  }

  // Field to value of targets show.
  std::map<std::string, std::string> Show(const std::string& name) {
    auto r = Run({"targets", "show", name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> fields;
    for (const auto& row : TableRows(r.out))
      if (row.size() == 2) fields[row[0]] = row[1];
    return fields;
  }

  // Runs SQL on the store file directly, with foreign keys off (as sqlite3 has them).
  void StoreExec(const std::string& sql) {
    ASSERT_EQ(pevrax::testing::StoreExec(home_.db_file(), sql), "");
  }

  std::string PgUrl(const std::string& db) { return testenv::Postgres().Url(db); }
  std::string DownUrl() {
    return "postgres://postgres:downsecret@127.0.0.1:" + std::to_string(testenv::ClosedPort()) +
           "/gone?sslmode=disable";
  }

  CliHome home_;
  std::vector<std::string> secrets_ = {testenv::Postgres().password, "downsecret"};
};

TEST_F(TargetsCmd, AddDerivesNameAndTakesJobCountsFromConfig) {
  auto db = testenv::TempDatabase::Postgres("shop");
  auto r = Run({"targets", "add", "--src-url", db.Url()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "→ Verifying database URLs...\n  ✓ src-url: " + util::MaskURL(db.Url()) +
                       "\n✓ Target \"" + db.name() + "\" created successfully.\n");
  auto fields = Show(db.name());
  EXPECT_EQ(fields["Name"], db.name());
  EXPECT_EQ(fields["DB Type"], "postgres");
  EXPECT_EQ(fields["Src URL"], util::MaskURL(db.Url()));
  EXPECT_THAT(fields["Src URL"], HasSubstr(":****@"));
  EXPECT_EQ(fields["Dump Jobs"], "4");
  EXPECT_EQ(fields["Restore Jobs"], "4");

  // Configured defaults fill only the counts left at 0.
  MustRun({"targets", "add", "--name", "tuned", "--src-url", db.Url(), "--restore-jobs", "2"},
          {{"PEVRAX_DEFAULTS__DUMP_JOBS", "7"}, {"PEVRAX_DEFAULTS__RESTORE_JOBS", "9"}});
  fields = Show("tuned");
  EXPECT_EQ(fields["Dump Jobs"], "7");
  EXPECT_EQ(fields["Restore Jobs"], "2");
}

TEST_F(TargetsCmd, AddFailuresStoreNothing) {
  auto db = testenv::TempDatabase::Postgres("addfail");
  const auto& pg = testenv::Postgres();
  const std::string no_db =
      "postgres://postgres:" + pg.password + "@127.0.0.1:" + std::to_string(pg.port);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--src-url", no_db}, "cannot derive target name from src-url: no database name in URL"},
      {{"--src-url", no_db + "/"},
       "cannot derive target name from src-url: no database name in URL"},
      {{"--db-type", "sqlite", "--src-url", db.Url()},
       "invalid --db-type: unsupported database type: sqlite"},
      {{"--db-type", "PostgreSQL", "--src-url", db.Url()},
       "invalid --db-type: unsupported database type: PostgreSQL"},
      {{"--name", "x"}, "required flag(s) \"src-url\" not set"},
      {{"--src-url", db.Url(), "--no-verify", "--storage-profile", "nope"},
       "storage profile \"nope\" not found: storage profile not found"},
      {{"--src-url", db.Url(), "--no-verify", "--sanitized-storage-profile", "nope"},
       "sanitized storage profile \"nope\" not found: storage profile not found"},
      {{"--src-url", db.Url(), "--dump-jobs", "many"},
       "invalid argument \"many\" for \"--dump-jobs\" flag: strconv.ParseInt: parsing \"many\": "
       "invalid syntax"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"targets", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << util::Join(args, " ");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << util::Join(args, " ");
    // The type and the name are checked before any URL is tested.
    EXPECT_THAT(r.out, Not(HasSubstr("Verifying"))) << util::Join(args, " ");
  }
  EXPECT_EQ(Run({"targets"}).out, "→ No targets configured.\n");

  MustRun({"targets", "add", "--name", "dup", "--src-url", db.Url(), "--no-verify"});
  auto dup = Run({"targets", "add", "--name", "dup", "--src-url", db.Url(), "--no-verify"});
  EXPECT_EQ(dup.exit_code, 1);
  EXPECT_THAT(dup.err, StartsWith("Error: creating target: "));
  EXPECT_THAT(dup.err, HasSubstr("UNIQUE"));
}

// What would only fail at a later build or restore is refused by the command that takes it,
// before any URL is tested, and nothing is stored.
TEST_F(TargetsCmd, BadInputIsRefusedWhereItIsTyped) {
  auto db = testenv::TempDatabase::Postgres("badinput");
  MustRun({"targets", "add", "--name", "kept", "--src-url", db.Url(), "--no-verify"});
  const std::string long_name(300, 'n');
  const std::string mysql = testenv::MariaDB().Url("x");
  secrets_.push_back(testenv::MariaDB().password);
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the start of the error line
  };
  const Case cases[] = {
      {{"add", "--src-url", ""}, "--src-url cannot be empty"},
      {{"add", "--src-url", "  "}, "--src-url cannot be empty"},
      {{"add", "--name", "   ", "--src-url", db.Url()},
       "invalid target name \"   \": must not be blank"},
      {{"add", "--name", long_name, "--src-url", db.Url()},
       "invalid target name \"" + long_name + "\": longer than 200 bytes"},
      {{"add", "--src-url", db.Url(), "--dump-jobs", "-3"},
       "--dump-jobs must be 0 or more, got -3"},
      {{"add", "--src-url", db.Url(), "--restore-jobs", "-1"},
       "--restore-jobs must be 0 or more, got -1"},
      {{"add", "--name", "m", "--src-url", mysql},
       "invalid --src-url for database type postgres: not a postgres URL (scheme \"mysql\")"},
      {{"add", "--name", "p", "--src-url", "postgres://u:pw@127.0.0.1:abc/db"},
       "invalid --src-url for database type postgres: parsing connection URL: "},
      {{"add", "--name", "d", "--src-url", db.Url(), "--dst-url", "http://h/x"},
       "invalid --dst-url for database type postgres: not a postgres URL (scheme \"http\")"},
      {{"add", "--name", "k", "--db-type", "mariadb", "--src-url", db.Url()},
       "invalid --src-url for database type mariadb: not a mysql URL (scheme \"postgres\")"},
      {{"update", "kept", "--dump-jobs", "-2"}, "--dump-jobs must be 0 or more, got -2"},
      {{"update", "kept", "--name", " "}, "invalid target name \" \": must not be blank"},
      {{"update", "kept", "--src-url", mysql},
       "invalid --src-url for database type postgres: not a postgres URL (scheme \"mysql\")"},
      // A new type must fit the URLs the target keeps.
      {{"update", "kept", "--db-type", "mysql"},
       "invalid --src-url for database type mysql: not a mysql URL (scheme \"postgres\")"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"targets"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(util::Join(args, " "));
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error));
    EXPECT_THAT(r.out, Not(HasSubstr("Verifying")));
  }
  EXPECT_EQ(TableRows(Run({"targets"}).out).size(), 2u);
  auto kept = Show("kept");
  EXPECT_EQ(kept["DB Type"], "postgres");
  EXPECT_EQ(kept["Dump Jobs"], "4");
}

TEST_F(TargetsCmd, VerificationOnAddWarnsOrIsSkipped) {
  auto db = testenv::TempDatabase::Postgres("addverify");
  // A destination that cannot be reached only warns; the target is stored.
  auto r =
      Run({"targets", "add", "--name", "warned", "--src-url", db.Url(), "--dst-url", DownUrl()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "→ Verifying database URLs...\n  ✓ src-url: " + util::MaskURL(db.Url()) +
                       "\n✓ Target \"warned\" created successfully.\n");
  EXPECT_THAT(r.err, StartsWith("! dst-url: verification failed ("));
  EXPECT_THAT(r.err, HasSubstr("refused"));
  // Nothing said the database is missing: no advice that it will be created.
  EXPECT_THAT(r.err, Not(HasSubstr("may not exist yet")));

  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"off-by-config", {}, {{"PEVRAX_DEFAULTS__VERIFY_URLS", "false"}}},
      {"off-by-flag", {"--no-verify"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"targets",   "add",     "--name",    c.name,
                                     "--src-url", DownUrl(), "--dst-url", DownUrl()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto skipped = Run(args, c.env);
    ASSERT_EQ(skipped.exit_code, 0) << skipped.err;
    EXPECT_EQ(skipped.out, std::string("✓ Target \"") + c.name + "\" created successfully.\n");
    EXPECT_EQ(skipped.err, "");
  }
}

TEST_F(TargetsCmd, UpdatePaths) {
  auto src = testenv::TempDatabase::Postgres("updsrc");
  auto dst = testenv::TempDatabase::Postgres("upddst");
  MustRun({"targets", "add", "--name", "t", "--src-url", src.Url(), "--dst-url", dst.Url(),
           "--dump-jobs", "3", "--no-verify"});
  MustRun({"targets", "add", "--name", "other", "--src-url", src.Url(), "--no-verify"});

  // Refused updates change nothing, even when other flags were valid.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case refused[] = {
      {{"t"}, "nothing to update; provide at least one flag"},
      {{"t", "--no-verify"}, "nothing to update; provide at least one flag"},
      {{"t", "--dump-jobs", "9", "--name", ""}, "--name cannot be empty"},
      {{"t", "--dump-jobs", "9", "--db-type", ""}, "--db-type cannot be empty"},
      {{"t", "--dump-jobs", "9", "--db-type", "sqlite"},
       "invalid --db-type: unsupported database type: sqlite"},
      {{"t", "--dump-jobs", "9", "--src-url", ""}, "--src-url cannot be empty"},
      {{"t", "--dump-jobs", "9", "--name", "other"}, "target \"other\" already exists"},
      {{"t", "--dump-jobs", "9", "--storage-profile", "nope"},
       "storage profile \"nope\" not found: storage profile not found"},
      {{"nope", "--dump-jobs", "9"}, "target \"nope\" not found: target not found"},
      {{}, "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : refused) {
    std::vector<std::string> args = {"targets", "update"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << util::Join(args, " ");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n") << util::Join(args, " ");
  }
  EXPECT_EQ(Show("t")["Dump Jobs"], "3");

  // An empty destination clears it and tests nothing.
  auto cleared = Run({"targets", "update", "t", "--dst-url", ""});
  ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "✓ Target \"t\" updated successfully.\n");
  EXPECT_EQ(Show("t")["Dst URL"], "");

  // A new URL is tested under its label.
  auto moved = Run({"targets", "update", "t", "--dst-url", dst.Url()});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.out, "→ Verifying database URLs...\n  ✓ dst-url: " + util::MaskURL(dst.Url()) +
                           "\n✓ Target \"t\" updated successfully.\n");

  // The same name is an update, not a rename; zero job counts are stored as given.
  auto same =
      Run({"targets", "update", "t", "--name", "t", "--dump-jobs", "0", "--restore-jobs", "0"});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "✓ Target \"t\" updated successfully.\n");
  auto fields = Show("t");
  EXPECT_EQ(fields["Dump Jobs"], "0");
  EXPECT_EQ(fields["Restore Jobs"], "0");

  // List flags add up over repetitions; an empty value empties the list.
  MustRun({"targets", "update", "t", "--src-schema-include", "a,b", "--src-schema-include", "c",
           "--dst-schema-exclude", "x"});
  fields = Show("t");
  EXPECT_EQ(fields["Src Schema Include"], "a, b, c");
  EXPECT_EQ(fields["Dst Schema Exclude"], "x");
  MustRun({"targets", "update", "t", "--src-schema-include", ""});
  fields = Show("t");
  EXPECT_EQ(fields.count("Src Schema Include"), 0u);
  EXPECT_EQ(fields["Dst Schema Exclude"], "x");
  EXPECT_EQ(fields["Dst URL"], util::MaskURL(dst.Url()));

  auto renamed = Run({"targets", "update", "t", "--name", "t2"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.err;
  EXPECT_EQ(renamed.out, "✓ Target \"t\" renamed to \"t2\".\n");
  EXPECT_EQ(Run({"targets", "show", "t"}).err, "Error: target \"t\" not found: target not found\n");
  EXPECT_EQ(Show("t2")["Dst Schema Exclude"], "x");
}

TEST_F(TargetsCmd, ShowRowsAndStaleStorageProfile) {
  auto db = testenv::TempDatabase::Postgres("show");
  StoreExec(
      "INSERT INTO storage_profiles (id, name, provider, bucket) VALUES "
      "('p-1', 'backups', 'filesystem', '/tmp/pevrax-none')");
  MustRun({"targets", "add", "--name", "s", "--src-url", db.Url(), "--sanitize-dst-url",
           PgUrl("show_san"), "--sanitize-query-file", "/q.sql", "--storage-profile", "backups",
           "--sanitized-storage-profile", "backups", "--dst-schema-include", "public",
           "--no-verify"});
  auto r = Run({"targets", "show", "s"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> fields;
  for (const auto& row : TableRows(r.out)) fields.push_back(row.at(0));
  EXPECT_THAT(fields, ElementsAre("FIELD", "Name", "DB Type", "Src URL", "Dst URL",
                                  "Sanitize Dst URL", "Sanitize Query File", "Storage Profile",
                                  "Sanitized Storage Profile", "Dump Jobs", "Restore Jobs",
                                  "Dst Schema Include", "Created At", "Updated At"));
  auto values = Show("s");
  EXPECT_EQ(values["Sanitize Dst URL"], util::MaskURL(PgUrl("show_san")));
  EXPECT_EQ(values["Sanitize Query File"], "/q.sql");
  EXPECT_EQ(values["Storage Profile"], "backups");
  EXPECT_EQ(values["Sanitized Storage Profile"], "backups");
  EXPECT_THAT(values["Created At"],
              ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$"));
  EXPECT_THAT(values["Updated At"],
              ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$"));

  // A profile id that no longer resolves is shown, not fatal.
  StoreExec("PRAGMA foreign_keys = OFF; UPDATE targets SET storage_profile_id = 'gone-id'");
  values = Show("s");
  EXPECT_EQ(values["Storage Profile"], "<error: gone-id>");
  EXPECT_EQ(values["Sanitized Storage Profile"], "backups");

  MustRun({"targets", "update", "s", "--storage-profile", "", "--sanitized-storage-profile", ""});
  values = Show("s");
  EXPECT_EQ(values["Storage Profile"], "");
  EXPECT_EQ(values["Sanitized Storage Profile"], "");
}

TEST_F(TargetsCmd, ListAndRemove) {
  auto db = testenv::TempDatabase::Postgres("list");
  EXPECT_EQ(Run({"targets"}).out, "→ No targets configured.\n");
  MustRun({"targets", "add", "--name", "b", "--src-url", db.Url(), "--no-verify"});
  MustRun({"targets", "add", "--name", "a", "--src-url", db.Url(), "--dst-url", PgUrl("list_dst"),
           "--src-schema-include", "s1,s2", "--dst-schema-exclude", "d1", "--read-only",
           "--db-type", "postgresql", "--no-verify"});

  // A word that names no subcommand is ignored.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"targets"}, std::vector<std::string>{"targets", "whatever"}}) {
    auto r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(TableRows(r.out),
                ElementsAre(ElementsAre("NAME", "DB TYPE", "SRC URL", "DST URL", "SCHEMA FILTERS",
                                        "READ ONLY"),
                            ElementsAre("a", "postgresql", util::MaskURL(db.Url()),
                                        util::MaskURL(PgUrl("list_dst")), "src+2, dst-1", "Yes"),
                            ElementsAre("b", "postgres", util::MaskURL(db.Url()), "", "-", "No")));
  }

  auto removed = Run({"targets", "remove", "a"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "✓ Target \"a\" removed.\n");
  auto again = Run({"targets", "remove", "a"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Error: target \"a\" not found: target not found\n");
  EXPECT_EQ(Run({"targets", "remove"}).err, "Error: accepts 1 arg(s), received 0\n");
  EXPECT_EQ(TableRows(Run({"targets"}).out).size(), 2u);
}

// The URL table, then the tools line, then the compatibility table.
struct VerifyReport {
  Rows urls;
  std::string tools;
  Rows compat;
};

VerifyReport ParseVerify(const std::string& out) {
  VerifyReport report;
  auto tools_at = out.find("→ Tools: ");
  if (tools_at == std::string::npos) return report;
  report.urls = TableRows(out.substr(0, tools_at));
  auto end = out.find('\n', tools_at);
  report.tools = out.substr(tools_at, end - tools_at);
  report.compat = TableRows(out.substr(end));
  return report;
}

TEST_F(TargetsCmd, VerifyWithDestinationDownFailsAfterTheWholeReport) {
  auto db = testenv::TempDatabase::Postgres("verify");
  const std::string down = DownUrl();
  MustRun(
      {"targets", "add", "--name", "v", "--src-url", db.Url(), "--dst-url", down, "--no-verify"});
  auto r = Run({"targets", "verify", "v"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: one or more connections failed\n");
  auto report = ParseVerify(r.out);
  ASSERT_EQ(report.urls.size(), 3u) << r.out;
  EXPECT_THAT(report.urls[0], ElementsAre("URL", "CONNECTION", "STATUS"));
  EXPECT_EQ(report.urls[1][0], "dst-url");
  EXPECT_EQ(report.urls[1][1], util::MaskURL(down));
  EXPECT_THAT(report.urls[1][2], StartsWith("✗ FAILED "));
  EXPECT_THAT(report.urls[1][2], HasSubstr("refused"));
  EXPECT_THAT(report.urls[2], ElementsAre("src-url", util::MaskURL(db.Url()), "✓ OK"));

  EXPECT_THAT(report.tools,
              ContainsRegex("^→ Tools: pg_dump v[0-9]+\\.[0-9]+, pg_restore v[0-9]+\\.[0-9]+, "
                            "psql v[0-9]+\\.[0-9]+$"));
  // An empty line stands before the tools line and before the table.
  EXPECT_THAT(r.out, HasSubstr("┘\n\n→ Tools: "));
  EXPECT_THAT(r.out, HasSubstr("\n\n┌"));
  ASSERT_EQ(report.compat.size(), 4u) << r.out;
  EXPECT_THAT(report.compat[0], ElementsAre("URL", "SERVER", "STATUS", "DETAIL"));
  EXPECT_EQ(report.compat[1][0], "src_url");
  EXPECT_THAT(report.compat[1][1], StartsWith("v"));
  EXPECT_EQ(report.compat[1][2], "✓ compatible");
  EXPECT_THAT(report.compat[1][3], ContainsRegex("^pg_dump [0-9]+ >= server [0-9]+$"));
  EXPECT_THAT(report.compat[2],
              ElementsAre("dst_url", "✗ FAILED", "? unknown", "version information unavailable"));
  EXPECT_THAT(report.compat[3],
              ElementsAre("sanitize_dst_url", "-", "- n/a", "URL not configured"));
}

TEST_F(TargetsCmd, VerifyWithDestinationNotCreatedYetFails) {
  auto db = testenv::TempDatabase::Postgres("verify");
  const std::string later = PgUrl("verify_created_by_restore");
  MustRun({"targets", "add", "--name", "v", "--src-url", db.Url(), "--dst-url", later,
           "--sanitize-dst-url", later, "--no-verify"});
  auto r = Run({"targets", "verify", "v"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: one or more connections failed\n");
  auto report = ParseVerify(r.out);
  ASSERT_EQ(report.urls.size(), 4u) << r.out;
  for (int i : {1, 2}) {
    EXPECT_EQ(report.urls[i][1], util::MaskURL(later));
    EXPECT_THAT(report.urls[i][2], StartsWith("✗ FAILED "));
    EXPECT_THAT(report.urls[i][2], HasSubstr("does not exist"));
  }
  EXPECT_THAT(report.urls[3], ElementsAre("src-url", util::MaskURL(db.Url()), "✓ OK"));
  // The server itself answers, through its maintenance database.
  ASSERT_EQ(report.compat.size(), 4u) << r.out;
  EXPECT_EQ(report.compat[2][2], "✓ compatible");
  EXPECT_EQ(report.compat[3][2], "✓ compatible");
}

// A database that is not there reads the same on both engines: a destination only warns
// when added and fails verify, and so does a source.
TEST_F(TargetsCmd, MissingDatabasesOnBothEngines) {
  secrets_.push_back(testenv::MariaDB().password);
  struct Case {
    const char* db_type;
    testenv::TempDatabase db;
    std::string missing;
  };
  Case cases[] = {
      {"postgres", testenv::TempDatabase::Postgres("verify"), PgUrl("verify_missing_dst")},
      {"mariadb", testenv::TempDatabase::MariaDB("verify"),
       testenv::MariaDB().Url("verify_missing_dst")},
  };
  // Adds a target whose `label` URL names a missing database, then verifies it: the add
  // warns and stores it, verify fails the row; the rows of verify are returned. Only a
  // destination is made by a restore, so only there does the add say it will be created.
  auto add_and_verify = [&](const std::string& name, const std::string& label,
                            const std::vector<std::string>& urls) {
    std::vector<std::string> args = {"targets", "add", "--name", name};
    args.insert(args.end(), urls.begin(), urls.end());
    auto add = Run(args);
    EXPECT_EQ(add.exit_code, 0) << add.err;
    const std::string failed =
        "^! " + label + ": verification failed \\([^\n]*does not exist[^\n]*\\)\n";
    if (label == "src-url") {
      EXPECT_THAT(add.err, ContainsRegex(failed + "$"));
    } else {
      EXPECT_THAT(add.err, ContainsRegex(failed + "! The database may not exist yet"));
    }
    auto verify = Run({"targets", "verify", name});
    EXPECT_EQ(verify.exit_code, 1);
    auto rows = ParseVerify(verify.out).urls;
    for (const auto& row : rows) {
      if (row.at(0) != label) continue;
      EXPECT_THAT(row.at(2), StartsWith("✗ FAILED "));
      EXPECT_THAT(row.at(2), HasSubstr("does not exist"));
    }
    return rows;
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.db_type);
    auto dst =
        add_and_verify(std::string("dst_") + c.db_type, "dst-url",
                       {"--db-type", c.db_type, "--src-url", c.db.Url(), "--dst-url", c.missing});
    ASSERT_EQ(dst.size(), 3u);
    EXPECT_EQ(dst[1][0], "dst-url");
    EXPECT_THAT(dst[2], ElementsAre("src-url", util::MaskURL(c.db.Url()), "✓ OK"));
    auto src = add_and_verify(std::string("src_") + c.db_type, "src-url",
                              {"--db-type", c.db_type, "--src-url", c.missing});
    EXPECT_EQ(src.size(), 2u);
  }
}

TEST_F(TargetsCmd, VerifyWithAnOlderPgDumpOnThePath) {
  auto db = testenv::TempDatabase::Postgres("verify");
  auto major = testenv::Query(testenv::Postgres(), "", "SHOW server_version_num");
  ASSERT_TRUE(major) << major.error().message();
  const int server_major = std::stoi(*major) / 10000;
  const std::string older = std::to_string(server_major - 1);
  testenv::TempDir shims("pevrax-shim");
  WriteFile(shims.Path("pg_dump"), "#!/bin/sh\necho 'pg_dump (PostgreSQL) " + older + ".9'\n");
  ::chmod(shims.Path("pg_dump").c_str(), 0755);
  const std::map<std::string, std::string> env = {
      {"PATH", shims.path().string() + ":" + std::getenv("PATH")}};

  MustRun({"targets", "add", "--name", "v", "--src-url", db.Url(), "--no-verify"});
  auto r = Run({"targets", "verify", "v"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto report = ParseVerify(r.out);
  EXPECT_THAT(report.tools, StartsWith("→ Tools: pg_dump v" + older + ".9, pg_restore v"));
  ASSERT_EQ(report.compat.size(), 4u) << r.out;
  EXPECT_EQ(report.compat[1][2], "✗ incompatible (pg_dump)");
  EXPECT_EQ(report.compat[1][3], "pg_dump " + older + " < server " + std::to_string(server_major));
}

// The tools line names the programs of the target's own engine, found or not.
TEST_F(TargetsCmd, VerifyMariaDBTargetAndUnknownTarget) {
  auto db = testenv::TempDatabase::MariaDB("verify");
  secrets_.push_back(testenv::MariaDB().password);
  MustRun({"targets", "add", "--db-type", "mariadb", "--src-url", db.Url()});
  auto server = testenv::Query(db.server(), "", "SELECT VERSION()");
  ASSERT_TRUE(server) << server.error().message();
  // The clients of the server's own package carry its number ("10.11.19-MariaDB-...").
  const std::string v = util::TrimSpace(server->substr(0, server->find('-')));
  testenv::TempDir shims("pevrax-shim");
  WriteFile(shims.Path("mysqldump"), "#!/bin/sh\nexit 127\n");
  ::chmod(shims.Path("mysqldump").c_str(), 0755);
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string tools;
    std::string detail;
  };
  const Case cases[] = {
      {"installed",
       {},
       "→ Tools: mysqldump v" + v + ", mysql v" + v,
       "no version rule for MySQL client programs"},
      {"mysqldump missing",
       {{"PATH", shims.path().string() + ":" + std::getenv("PATH")}},
       "→ Tools: mysqldump ✗ not found, mysql v" + v,
       "version information unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Run({"targets", "verify", db.name()}, c.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto report = ParseVerify(r.out);
    EXPECT_THAT(report.urls.at(1), ElementsAre("src-url", util::MaskURL(db.Url()), "✓ OK"));
    EXPECT_EQ(report.tools, c.tools);
    ASSERT_EQ(report.compat.size(), 4u) << r.out;
    EXPECT_EQ(report.compat[1][1], "v" + v);
    EXPECT_EQ(report.compat[1][2], "? unknown");
    EXPECT_EQ(report.compat[1][3], c.detail);
  }

  auto missing = Run({"targets", "verify", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: target \"nope\" not found: target not found\n");
}

}  // namespace
}  // namespace pevrax::testing
