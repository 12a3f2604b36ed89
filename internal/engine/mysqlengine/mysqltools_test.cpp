// The MySQL engine: the connection record, command lines and input through recording
// stand-ins, everything else against a real MariaDB server with the real client programs.
#include "internal/engine/mysqlengine/mysqltools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/engine/mysqlengine/dbdefaults.h"
#include "internal/engine/mysqlengine/version.h"
#include "internal/engine/tool_shims.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"
#include "tests/testenv/testenv.h"

namespace pevrax::engine::mysqlengine {
namespace {

namespace fs = std::filesystem;
using engine::testing::ReadAll;
using engine::testing::ScopedEnv;
using engine::testing::ShimCall;
using engine::testing::Shims;
using engine::testing::ToolDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using engine::testing::Bg;
using engine::testing::Text;

TEST(ParseConn, Fields) {
  struct Case {
    std::string url;
    conn want;
    std::vector<std::string> args;  // args(true)
  };
  const Case cases[] = {
      {"mysql://root@db:3307/shop",
       {"db", "3307", "root", "", "shop"},
       {"--host=db", "--port=3307", "--protocol=TCP", "--user=root", "shop"}},
      {"mysql:///shop",
       {"127.0.0.1", "3306", "", "", "shop"},
       {"--host=127.0.0.1", "--port=3306", "--protocol=TCP", "shop"}},
      {"MySQL://a%20b:p%40ss%3Aw@[::1]:3308/db?tls=true#frag",
       {"::1", "3308", "a b", "p@ss:w", "db"},
       {"--host=::1", "--port=3308", "--protocol=TCP", "--user=a b", "db"}},
      {"mysql://:secret@db/shop",
       {"db", "3306", "", "secret", "shop"},
       {"--host=db", "--port=3306", "--protocol=TCP", "shop"}},
      {"mysql://db", {"db", "3306", "", "", ""}, {"--host=db", "--port=3306", "--protocol=TCP"}},
      {"mysql://db/we%60ird%20name",
       {"db", "3306", "", "", "we`ird name"},
       {"--host=db", "--port=3306", "--protocol=TCP", "we`ird name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parseConn(c.url);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->dbName, c.want.dbName);
    EXPECT_EQ(got->args(true), c.args);
    std::vector<std::string> without_db = c.args;
    // args(true) ends with the database name when there is one, so removing it gives args(false).
    if (!c.want.dbName.empty()) without_db.pop_back();
    EXPECT_EQ(got->args(false), without_db);
    // An empty password adds no MYSQL_PWD, so the child keeps whatever it inherits.
    if (c.want.password.empty()) {
      EXPECT_THAT(got->env(), IsEmpty());
    } else {
      EXPECT_THAT(got->env(),
                  ElementsAre(std::pair<std::string, std::string>("MYSQL_PWD", c.want.password)));
    }
  }
}

// Only the start of each message is compared. Names starting with '-' are refused so they cannot
// be read as client options, and a bad port fails with the parser's message after "parsing
// connection URL: ".
TEST(ParseConn, Refusals) {
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"mariadb://db/shop", "not a mysql URL (scheme \"mariadb\")"},
      {"postgres://db/shop", "not a mysql URL (scheme \"postgres\")"},
      {"db/shop", "not a mysql URL (scheme \"\")"},
      {"mysql://db/-x", "invalid database name \"-x\" (must not start with '-')"},
      {"mysql://db/--execute=DROP",
       "invalid database name \"--execute=DROP\" (must not start with '-')"},
      {"mysql://db:port/shop", "parsing connection URL: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parseConn(c.url);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(c.error));
  }
}

// ---- Command lines and input, seen by stand-ins ----

class MySQLCommandTest : public ::testing::Test {
 protected:
  MySQLCommandTest() : inherited_("MYSQL_PWD", "inherited"), shims_({"mysqldump", "mysql"}) {}

  // Records a failure unless exactly one call was made, but still returns an empty ShimCall when
  // there was none. That way the test goes on without indexing an empty vector.
  ShimCall OnlyCall(const std::string& program) {
    auto calls = shims_.Calls(program);
    EXPECT_EQ(calls.size(), 1u) << program;
    return calls.empty() ? ShimCall{} : calls[0];
  }

  ScopedEnv inherited_;
  Shims shims_;
  MySQLTools tools_;
  testenv::TempDir dir_{"mysqlcmd"};
};

// args(false) for host db, the default port and user app.
const std::vector<std::string> kConnArgs = {"--host=db", "--port=3306", "--protocol=TCP",
                                            "--user=app"};

// The options ClientScriptArgs puts before the connection's own.
const std::vector<std::string> kScriptArgs = {"--binary-mode", "--sandbox",
                                              "--default-character-set=utf8mb4",
                                              "--loose-skip-print-query-on-error"};

// Concatenates the two lists: With({a}, {b, c}) is {a, b, c}.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(MySQLCommandTest, DumpWritesTheFileAndRestoreReadsIt) {
  // The password is percent-encoded and the query part is ignored, so MYSQL_PWD must hold the
  // decoded "s3cr@t".
  const std::string url = "mysql://app:s3cr%40t@db/shop?ignored=1";
  // The nested directory does not exist yet, so Dump has to create it.
  const std::string out = dir_.Path("nested/dump");
  shims_.Answer("mysqldump", "CREATE TABLE t (a int);\n", 0);
  shims_.Answer("mysql", "utf8mb4\tutf8mb4_unicode_ci\n", 0);
  ASSERT_TRUE(tools_.Dump(Bg(), url, out, 8, nullptr));
  ShimCall dump = OnlyCall("mysqldump");
  // Then the database's defaults are read, and recorded at the end of the file.
  ShimCall defaults = OnlyCall("mysql");
  EXPECT_EQ(defaults.argv, With(kConnArgs, {"shop", "-N", "-B", "-e", kDefaultsQuery}));
  EXPECT_THAT(defaults.EnvValues("MYSQL_PWD"), ElementsAre("s3cr@t"));
  // Clearing the calls lets each later step count only its own.
  shims_.ClearCalls();
  EXPECT_EQ(dump.argv, With({"--single-transaction", "--routines", "--triggers", "--events",
                             "--no-tablespaces", "--skip-lock-tables"},
                            With(kConnArgs, {"shop"})));
  // The password replaces the inherited one and never appears among the arguments.
  EXPECT_THAT(dump.EnvValues("MYSQL_PWD"), ElementsAre("s3cr@t"));
  for (const auto& arg : dump.argv) EXPECT_THAT(arg, ::testing::Not(HasSubstr("s3cr")));
  const std::string recorded =
      "-- pevrax database defaults: CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci\n";
  // The file is mysqldump's standard output followed by the defaults line, and
  // ArchiveDatabaseDefaults reads the same pair back from it.
  EXPECT_EQ(ReadAll(out + "/dump.sql"), "CREATE TABLE t (a int);\n" + recorded);
  EXPECT_EQ(tools_.ArchiveDatabaseDefaults(Bg(), out),
            (DatabaseDefaults{"utf8mb4", "utf8mb4_unicode_ci"}));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // No permission bits outside 0750 may be set on the created directory.
  EXPECT_EQ(st.st_mode & 0777 & ~0750, 0u);

  // A second dump truncates the file.
  shims_.Answer("mysqldump", "x\n", 0);
  ASSERT_TRUE(tools_.Dump(Bg(), url, out, 0, nullptr));
  // Only the second dump and the line remain; the first dump's text is gone.
  EXPECT_EQ(ReadAll(out + "/dump.sql"), "x\n" + recorded);
  shims_.ClearCalls();

  // The server's other databases first, for the dump's check, then the dump as a script.
  ASSERT_TRUE(tools_.Restore(Bg(), url, out, 4, nullptr));
  auto restore = shims_.Calls("mysql");
  // Two mysql calls: SHOW DATABASES for the check, then the dump fed as a script.
  ASSERT_EQ(restore.size(), 2u);
  EXPECT_EQ(restore[0].argv, With(kConnArgs, {"--default-character-set=utf8mb4", "-N", "-B", "-r",
                                              "-e", "SHOW DATABASES"}));
  EXPECT_EQ(restore[1].argv, With(kScriptArgs, With(kConnArgs, {"shop"})));
  // The client's standard input is the whole file, defaults line included.
  EXPECT_EQ(restore[1].stdin_text, "x\n" + recorded);
  EXPECT_THAT(restore[1].EnvValues("MYSQL_PWD"), ElementsAre("s3cr@t"));
  // EDITOR is set by the harmless client environment.
  EXPECT_THAT(restore[1].EnvValues("EDITOR"), ElementsAre("/bin/false"));
}

TEST_F(MySQLCommandTest, QueryDropAndCreatePingAndServerVersionInput) {
  shims_.Answer("mysql", "10.11.6-MariaDB\n", 0);
  // Without a password in the URL the inherited one applies.
  QueryOutput q = tools_.Query(Bg(), "mysql://app@db/shop", {"a", "b"});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q.output, "10.11.6-MariaDB\n");
  // A URL without a database: the script options and connection options with no trailing name.
  ASSERT_TRUE(tools_.Query(Bg(), "mysql://app@db", {"SELECT 1"}).ok());
  // %60 decodes to a backtick, which the quoted statements must double.
  ASSERT_TRUE(tools_.DropAndCreate(Bg(), "mysql://app@db/we%60ird"));
  ASSERT_TRUE(tools_.Ping(Bg(), "mysql://app@db/shop"));
  EXPECT_EQ(tools_.ServerVersion(Bg(), "mysql://app@db/shop").value(), "10.11.6");

  auto calls = shims_.Calls("mysql");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].argv, With(kScriptArgs, With(kConnArgs, {"shop"})));
  EXPECT_EQ(calls[0].stdin_text, "a;\nb;\n");
  EXPECT_EQ(calls[1].argv, With(kScriptArgs, kConnArgs));
  EXPECT_EQ(calls[1].stdin_text, "SELECT 1;\n");
  // Drop/create connects without the database and sends both statements on standard input.
  EXPECT_EQ(calls[2].argv, kConnArgs);
  EXPECT_EQ(calls[2].stdin_text,
            "DROP DATABASE IF EXISTS `we``ird`;\nCREATE DATABASE `we``ird`;\n");
  // Ping adds the database as --database=shop so that a missing one fails.
  EXPECT_EQ(calls[3].argv, With(kConnArgs, {"--database=shop", "-N", "-B", "-e", "SELECT 1"}));
  EXPECT_EQ(calls[4].argv, With(kConnArgs, {"-N", "-B", "-e", "SELECT VERSION()"}));
  // No URL in this test has a password, so every call keeps the inherited value.
  for (const auto& call : calls) EXPECT_THAT(call.EnvValues("MYSQL_PWD"), ElementsAre("inherited"));
}

TEST_F(MySQLCommandTest, FailuresAndRefusals) {
  struct Case {
    std::string what;
    std::function<util::Status()> call;
    std::string error;
  };
  const std::string file = dir_.Path("file");
  // A regular file, so a dump directory under it cannot be created.
  std::ofstream(file) << "not a directory";
  const Case cases[] = {
      {"drop without a name", [&] { return tools_.DropAndCreate(Bg(), "mysql://db"); },
       "no database name in URL"},
      {"dump without a name",
       [&] { return tools_.Dump(Bg(), "mysql://db/", dir_.Path("d"), 1, nullptr); },
       "no database name in URL"},
      {"restore without a name",
       [&] { return tools_.Restore(Bg(), "mysql://db", dir_.Path("d"), 1, nullptr); },
       "no database name in URL"},
      {"mariadb scheme", [&] { return tools_.Ping(Bg(), "mariadb://db/shop"); },
       "not a mysql URL (scheme \"mariadb\")"},
      {"option as a name", [&] { return tools_.Query(Bg(), "mysql://db/-e", {"SELECT 1"}).status; },
       "invalid database name \"-e\" (must not start with '-')"},
      {"no dump file",
       [&] { return tools_.Restore(Bg(), "mysql://db/shop", dir_.Path("none"), 1, nullptr); },
       "opening dump file: open " + dir_.Path("none") + "/dump.sql: no such file or directory"},
      {"dump dir under a file",
       [&] { return tools_.Dump(Bg(), "mysql://db/shop", file + "/d", 1, nullptr); },
       "creating dump dir: mkdir " + file + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Text gives the full error message, so each case compares the exact wording.
    EXPECT_EQ(Text(c.call()), c.error);
  }
  EXPECT_THAT(shims_.Calls("mysql"), IsEmpty());
  EXPECT_THAT(shims_.Calls("mysqldump"), IsEmpty());

  // mysqldump's error output is the message; its standard output went to the file.
  shims_.Answer("mysqldump", "-- partial\n", 2, "mysqldump: Got error: 1049: Unknown database\n");
  EXPECT_EQ(
      Text(tools_.Dump(Bg(), "mysql://db/shop", dir_.Path("d"), 1, nullptr)),
      "mysqldump failed: exit status 2\noutput: mysqldump: Got error: 1049: Unknown database\n");
  // No defaults line follows, because it is written only after a successful dump.
  EXPECT_EQ(ReadAll(dir_.Path("d/dump.sql")), "-- partial\n");

  // mysql exits 1 with text on both streams. Combined capture shows both in the query and
  // drop/create errors, and separate capture shows only standard error for the listing and the
  // version query.
  shims_.Answer("mysql", "out\n", 1, "ERROR 1064 (42000)\n");
  QueryOutput q = tools_.Query(Bg(), "mysql://db/shop", {"SELEC 1"});
  EXPECT_EQ(q.output, "out\nERROR 1064 (42000)\n");
  EXPECT_EQ(Text(q.status), "mysql query failed: exit status 1\noutput: out\nERROR 1064 (42000)\n");
  EXPECT_EQ(Text(tools_.DropAndCreate(Bg(), "mysql://db/shop")),
            "drop/create failed: exit status 1\noutput: out\nERROR 1064 (42000)\n");
  // Restore fails while listing databases, before the dump is checked or fed to the client.
  EXPECT_EQ(Text(tools_.Restore(Bg(), "mysql://db/shop", dir_.Path("d"), 1, nullptr)),
            "checking the snapshot's dump.sql: listing databases: exit status 1\noutput: ERROR "
            "1064 (42000)\n");
  auto sv = tools_.ServerVersion(Bg(), "mysql://db/shop");
  ASSERT_FALSE(sv);
  EXPECT_EQ(sv.error().message(),
            "querying server version: exit status 1\noutput: ERROR 1064 (42000)\n");
}

TEST(MySQLToolsPath, MissingPrograms) {
  MySQLTools tools;
  // PATH will point at a directory holding only a mysql program.
  ToolDir some({"mysql"});
  {
    ScopedEnv path("PATH", some.path());
    EXPECT_EQ(Text(tools.CheckDependencies(Bg())), "missing required MySQL tools: mysqldump");
    // ToolVersions still succeeds, with an empty version for the missing program.
    auto versions = tools.ToolVersions(Bg()).value();
    EXPECT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions.at("mysqldump"), "");
    EXPECT_NE(versions.at("mysql"), "");
  }
  ToolDir none({});
  ScopedEnv path("PATH", none.path());
  EXPECT_EQ(Text(tools.CheckDependencies(Bg())), "missing required MySQL tools: mysqldump, mysql");
  // A program that cannot start still leaves Ping an empty "output: " line, while ServerVersion's
  // message has none.
  EXPECT_EQ(Text(tools.Ping(Bg(), "mysql://db/shop")),
            "ping failed: exec: \"mysql\": executable file not found in $PATH\noutput: ");
  auto sv = tools.ServerVersion(Bg(), "mysql://db/shop");
  ASSERT_FALSE(sv);
  EXPECT_EQ(sv.error().message(),
            "querying server version: exec: \"mysql\": executable file not found in $PATH");
  EXPECT_EQ(tools.ToolVersions(Bg()).value(),
            (std::map<std::string, std::string>{{"mysqldump", ""}, {"mysql", ""}}));
}

// ---- A real server ----

const testenv::ServerInfo& Server() { return testenv::MariaDB(); }

// Builds a URL for the test server with a chosen database, password and port, so each case can
// vary one part. The database goes in as given, so callers escape it.
std::string UrlFor(std::string_view database, std::string_view password, int port) {
  const auto& s = Server();
  return fmt::format("mysql://{}:{}@{}:{}/{}", s.user, password, s.host, port, database);
}

// Rows cover quotes, backslashes, line breaks, tabs, multibyte text, binary bytes with NUL and a
// quote, NULLs, empty values and SQL-like text in a string. A trigger, a procedure and a view are
// added so the round trip covers stored code too.
constexpr const char* kSource = R"sql(
CREATE TABLE items (
  id INT PRIMARY KEY,
  v TEXT CHARACTER SET utf8mb4,
  b VARBINARY(64)
) DEFAULT CHARSET = utf8mb4;
INSERT INTO items VALUES
  (1, 'it''s "quoted"', NULL),
  (2, 'back\\slash \\n not a newline', X'00FF0A0D5C27'),
  (3, 'line one\nline two\r\nthree\ttabbed', ''),
  (4, 'ünïcödé — 日本語 — 🎉', X'F09F8E89'),
  (5, NULL, NULL),
  (6, '', X'00'),
  (7, '; DROP TABLE items; --', NULL);
CREATE TABLE audit (id INT AUTO_INCREMENT PRIMARY KEY, item INT);
CREATE TRIGGER items_ai AFTER INSERT ON items FOR EACH ROW INSERT INTO audit (item) VALUES (NEW.id);
CREATE PROCEDURE count_items() SELECT COUNT(*) FROM items;
CREATE VIEW named AS SELECT id, v FROM items WHERE v IS NOT NULL;
)sql";

// HEX and the IS NULL flags compare bytes exactly and tell NULL apart from an empty value.
constexpr const char* kContents =
    "SELECT id, HEX(v), HEX(b), v IS NULL, b IS NULL FROM items ORDER BY id";

// A dump of one temporary database, restored into another, must give identical contents and
// working stored code.
TEST(MySQLToolsServer, DumpAndRestoreRoundTrip) {
  MySQLTools tools;
  auto src = testenv::TempDatabase::MariaDB("mysrc");
  src.Exec(kSource);
  const std::string want = src.Exec(kContents);
  // The source has seven rows, so an empty result on both sides cannot pass.
  ASSERT_EQ(util::Split(util::TrimSpace(want), '\n').size(), 7u);

  testenv::TempDir dir("mydump");
  auto st = tools.Dump(Bg(), src.Url(), dir.Path("out"), 4, nullptr);
  ASSERT_TRUE(st) << Text(st);
  auto dst = testenv::TempDatabase::MariaDB("mydst");
  st = tools.Restore(Bg(), dst.Url(), dir.Path("out"), 4, nullptr);
  ASSERT_TRUE(st) << Text(st);
  EXPECT_EQ(dst.Exec(kContents), want);
  // The view leaves out row 5, whose v is NULL: 6 of 7 rows.
  EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT COUNT(*) FROM named")), "6");
  // Routines and triggers came along.
  EXPECT_EQ(util::TrimSpace(dst.Exec("CALL count_items()")), "7");
  dst.Exec("INSERT INTO items VALUES (8, 'new', NULL)");
  // audit holds only 8: the new row fired the trigger, and the restored rows added none.
  EXPECT_EQ(util::TrimSpace(dst.Exec("SELECT item FROM audit")), "8");
}

TEST(MySQLToolsServer, DropAndCreateNamesThatNeedQuoting) {
  MySQLTools tools;
  const std::string suffix = std::to_string(::getpid());
  // A backtick and space, upper case, and a hyphen, each followed by the process id so that
  // parallel runs do not meet.
  for (const std::string& name : {"we`ird " + suffix, "UPPER_" + suffix, "mixed-Case_" + suffix}) {
    SCOPED_TRACE(name);
    // PathEscape makes the URL decode back to exactly this name.
    std::string url = UrlFor(util::PathEscape(name), Server().password, Server().port);
    ASSERT_TRUE(tools.DropAndCreate(Bg(), url));
    QueryOutput q = tools.Query(Bg(), url, {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (7)"});
    ASSERT_TRUE(q.ok()) << q.output;
    // A second drop/create must leave the database empty, which the table count below confirms.
    auto st = tools.DropAndCreate(Bg(), url);
    ASSERT_TRUE(st) << Text(st);
    q = tools.Query(
        Bg(), url,
        {"SELECT COUNT(*) AS n FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"});
    ASSERT_TRUE(q.ok()) << q.output;
    EXPECT_EQ(q.output, "n\n0\n");
    // Quotes the name the way QuoteIdent does, so the test helper can drop it.
    std::string quoted = "`" + util::Join(util::Split(name, '`'), "``") + "`";
    testenv::Query(Server(), "", "DROP DATABASE " + quoted).value();
  }
}

// Several statements go to one client run. The output keeps its column header because Query passes
// no -N.
TEST(MySQLToolsServer, QueryRunsSeveralStatements) {
  MySQLTools tools;
  auto db = testenv::TempDatabase::MariaDB("myquery");
  QueryOutput q = tools.Query(
      Bg(), db.Url(),
      {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1), (2)", "SELECT SUM(a) AS total FROM t"});
  ASSERT_TRUE(q.ok()) << q.output;
  EXPECT_EQ(q.output, "total\n3\n");
  q = tools.Query(Bg(), db.Url(), {"INSERT INTO t VALUES (10)", "SELECT * FROM no_such_table"});
  ASSERT_FALSE(q.ok());
  EXPECT_THAT(q.output, HasSubstr("ERROR 1146 (42S02) at line 2"));
  EXPECT_EQ(Text(q.status), "mysql query failed: exit status 1\noutput: " + q.output);
}

// The client's shell command must be refused, and the marker file must not appear.
TEST(MySQLToolsServer, QueryCannotRunClientShellCommands) {
  MySQLTools tools;
  auto db = testenv::TempDatabase::MariaDB("mysandbox");
  testenv::TempDir dir("mysandbox");
  const std::string marker = dir.Path("ran");
  QueryOutput q = tools.Query(Bg(), db.Url(), {"SELECT 1", "\\! touch " + marker});
  EXPECT_FALSE(q.ok());
  // In binary mode the client takes no command of its own.
  EXPECT_THAT(q.output, HasSubstr("Unknown command '\\!'"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(MySQLToolsServer, PingServerVersionAndPasswords) {
  MySQLTools tools;
  // No inherited password, so the URL's password alone must get every call in.
  ScopedEnv no_inherited("MYSQL_PWD", std::nullopt);
  std::string want =
      ParseServerVersion(testenv::Query(Server(), "", "SELECT VERSION()").value()).value();
  // The version names no database, so a missing one does not matter to it; the ping names
  // it and reports it missing in the words the verification looks for.
  const std::string missing = UrlFor("no_such_db", Server().password, Server().port);
  auto ping = tools.Ping(Bg(), missing);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(util::ErrorKind::kNotFound));
  EXPECT_THAT(ping.error().message(),
              StartsWith("ping failed: database \"no_such_db\" does not exist\noutput: "));
  EXPECT_THAT(ping.error().message(), HasSubstr("Unknown database 'no_such_db'"));
  // The version query selects no database, so it succeeds even though the database is missing.
  EXPECT_EQ(tools.ServerVersion(Bg(), missing).value(), want);
  const std::string present = UrlFor("mysql", Server().password, Server().port);
  ASSERT_TRUE(tools.Ping(Bg(), present));
  auto versions = tools.ToolVersions(Bg()).value();
  EXPECT_NE(versions.at("mysql"), "");
  EXPECT_NE(versions.at("mysqldump"), "");
  {
    // The URL's password replaces a wrong inherited one (a duplicate would lose to it).
    ScopedEnv wrong("MYSQL_PWD", "wrong");
    EXPECT_TRUE(tools.Ping(Bg(), present));
  }
  {
    // A URL without a password uses the inherited one.
    ScopedEnv right("MYSQL_PWD", Server().password);
    EXPECT_TRUE(tools.Ping(
        Bg(), fmt::format("mysql://{}@{}:{}/", Server().user, Server().host, Server().port)));
  }
}

// A wrong password and a closed port fail every operation. A missing database fails only what
// selects it, so Ping and the rest are checked only for the unreachable cases.
TEST(MySQLToolsServer, ConnectionErrors) {
  MySQLTools tools;
  ScopedEnv no_inherited("MYSQL_PWD", std::nullopt);
  struct Case {
    std::string name, url, says;
    bool server_unreachable;
  };
  const Case cases[] = {
      {"missing database", UrlFor("no_such_db", Server().password, Server().port),
       "Unknown database 'no_such_db'", false},
      {"wrong password", UrlFor("no_such_db", "wrong", Server().port), "Access denied", true},
      {"closed port", UrlFor("no_such_db", Server().password, testenv::ClosedPort()),
       "Can't connect", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir("mydump");
    std::string dump = Text(tools.Dump(Bg(), c.url, dir.Path("d"), 1, nullptr));
    // mysqldump exits 2 in all three cases, and its message carries the server's or client's own
    // words.
    EXPECT_THAT(dump, StartsWith("mysqldump failed: exit status 2\noutput: "));
    EXPECT_THAT(dump, HasSubstr(c.says));
    EXPECT_THAT(Text(tools.Query(Bg(), c.url, {"SELECT 1"}).status),
                StartsWith("mysql query failed: exit status 1\noutput: "));
    EXPECT_THAT(Text(tools.Query(Bg(), c.url, {"SELECT 1"}).status), HasSubstr(c.says));
    if (c.server_unreachable) {
      EXPECT_THAT(Text(tools.Ping(Bg(), c.url)),
                  StartsWith("ping failed: exit status 1\noutput: "));
      EXPECT_THAT(Text(tools.Ping(Bg(), c.url)), HasSubstr(c.says));
      EXPECT_THAT(Text(tools.DropAndCreate(Bg(), c.url)), HasSubstr(c.says));
      auto sv = tools.ServerVersion(Bg(), c.url);
      ASSERT_FALSE(sv);
      EXPECT_THAT(sv.error().message(),
                  StartsWith("querying server version: exit status 1\noutput: "));
      EXPECT_THAT(sv.error().message(), HasSubstr(c.says));
    }
  }
}

}  // namespace
}  // namespace pevrax::engine::mysqlengine
