// The PostgreSQL engine: command lines through recording stand-ins, everything else against
// a real PostgreSQL 15 server with the real client programs.
#include "internal/engine/pgengine/pgtools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "internal/engine/pgengine/version.h"
#include "internal/engine/tool_shims.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"
#include "tests/testenv/testenv.h"

namespace pevrax::engine::pgengine {
namespace {

namespace fs = std::filesystem;
using engine::testing::PostgresLogin;
using engine::testing::ReadAll;
using engine::testing::ScopedEnv;
using engine::testing::ShimCall;
using engine::testing::Shims;
using engine::testing::SplitNul;
using engine::testing::ToolDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using engine::testing::Bg;
using engine::testing::Text;

// ---- Command lines, seen by stand-ins ----

class PGCommandTest : public ::testing::Test {
 protected:
  PGCommandTest()
      : password_("PGPASSWORD", std::nullopt), shims_({"pg_dump", "pg_restore", "psql"}) {}

  // The check is non-fatal, so a wrong count still lets the test go on. With no calls it returns
  // an empty ShimCall, and with several calls it returns the first.
  ShimCall OnlyCall(const std::string& program) {
    auto calls = shims_.Calls(program);
    EXPECT_EQ(calls.size(), 1u) << program;
    return calls.empty() ? ShimCall{} : calls[0];
  }

  ScopedEnv password_;  // no inherited password muddles what the engine passes
  Shims shims_;
  PGTools tools_;
};

TEST_F(PGCommandTest, DumpArguments) {
  struct Case {
    int jobs;
    std::optional<DumpOptions> opts;
    // Schema flags come after the format flag and before the output directory.
    std::vector<std::string> middle;  // between "-Fd" and "-f"
    std::string jobs_arg;
  };
  const Case cases[] = {
      {0, std::nullopt, {}, "-j4"},
      {-3, DumpOptions{}, {}, "-j4"},
      {1, std::nullopt, {}, "-j1"},
      {8,
       DumpOptions{{"sales", "Mixed \"Case\""}, {"audit", "tmp_*"}},
       {"--schema", "\"sales\"", "--schema", "\"Mixed \"\"Case\"\"\"", "--exclude-schema",
        "\"audit\"", "--exclude-schema", "\"tmp_\"*"},
       "-j8"},
  };
  const std::string url = "postgres://app@db.example.com:5432/shop?sslmode=disable";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobs);
    // The recorded calls are cleared for each case, so OnlyCall sees only this case's pg_dump run.
    shims_.ClearCalls();
    // The options pointer is null when the case has none. The directory contains a space and must
    // still arrive as a single argv entry.
    ASSERT_TRUE(tools_.Dump(Bg(), url, "/tmp/out dir", c.jobs, c.opts ? &*c.opts : nullptr));
    // The URL has no password, so it is passed to "-d" exactly as written, sslmode included.
    std::vector<std::string> want = {"-w", "-d", url, c.jobs_arg, "-Fd"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), {"-f", "/tmp/out dir"});
    EXPECT_EQ(OnlyCall("pg_dump").argv, want);
  }
}

// Restores ask the server what the URL's login may do; a login whose rights end at its
// databases restores as itself, which leaves the command lines to the stand-ins. The login
// is made before the stand-ins take psql's place.
struct PlainLoginFirst {
  // The pid in the login name keeps concurrent test processes from sharing one login. CREATEDB is
  // its only extra right.
  PostgresLogin plain{"pvx_restore_cmd_" + std::to_string(::getpid()), "CREATEDB"};
};
class PGRestoreCommandTest : protected PlainLoginFirst, public PGCommandTest {
 protected:
  std::string Url() const { return plain.Url("postgres"); }
  // What the programs are given: the URL without its password.
  std::string Passed() const {
    std::string url = Url();
    return url.replace(url.find(":pw@"), 4, "@");
  }
};

// With jobs 0 the restore also gets "-j4". Schema names reach pg_restore unquoted, so "Mixed Case"
// stays as written. A directory that begins with "-" is kept from being read as an option by
// placing it after "--".
TEST_F(PGRestoreCommandTest, Arguments) {
  RestoreOptions opts{{"sales"}, {"audit", "Mixed Case"}};
  ASSERT_TRUE(tools_.Restore(Bg(), Url(), "-odd dir", 0, &opts));
  // pg_restore takes names, not patterns; the directory comes after "--". The listing comes
  // first: it names what the restore may have to make beforehand.
  auto restores = shims_.Calls("pg_restore");
  // The first pg_restore call is the listing and the second is the restore itself.
  ASSERT_EQ(restores.size(), 2u);
  EXPECT_EQ(restores[0].argv, (std::vector<std::string>{"-l", "-Fd", "--", "-odd dir"}));
  EXPECT_EQ(restores[1].argv,
            (std::vector<std::string>{"-w", "-d", Passed(), "-j4", "-Fd", "--clean", "--if-exists",
                                      "--no-owner", "--no-privileges", "--schema", "sales",
                                      "--exclude-schema", "audit", "--exclude-schema", "Mixed Case",
                                      "--", "-odd dir"}));
  // The included schemas are made first, since pg_restore leaves them out.
  EXPECT_EQ(OnlyCall("psql").argv,
            (std::vector<std::string>{"-X", "-w", "-d", Passed(), "--single-transaction", "-c",
                                      "CREATE SCHEMA IF NOT EXISTS \"sales\""}));
}

TEST_F(PGCommandTest, QueryPingAndServerVersionArguments) {
  const std::string url = "postgresql://app@db.example.com:5432/shop";
  shims_.Answer("psql", "INSERT 0 1\nUPDATE 2\n", 0);
  QueryOutput q = tools_.Query(Bg(), url, {"INSERT INTO t VALUES (1)", "UPDATE t SET a = 2"});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q.output, "INSERT 0 1\nUPDATE 2\n");
  ASSERT_TRUE(tools_.Ping(Bg(), url));
  shims_.Answer("psql", " 15.4 (Debian 15.4-1)\n", 0);
  EXPECT_EQ(tools_.ServerVersion(Bg(), url).value(), "15.4");
  auto calls = shims_.Calls("psql");
  // Three psql calls are expected: the query, the ping and the version check, in that order.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"-X", "-w", "-d", url, "--single-transaction", "-c",
                                      "INSERT INTO t VALUES (1)", "-c", "UPDATE t SET a = 2"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"-X", "-w", "-d", url, "-c", "SELECT 1"}));
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"-X", "-w", "-d", url, "-t", "-A", "-c",
                                                     "SHOW server_version"}));
}

// Each case gives a URL, the "-d" value it must turn into and the PGPASSWORD expected, if any. The
// password is percent-decoded: p%40ss%3Aw%2F becomes p@ss:w/. An empty user with a password drops
// the whole userinfo. A missing port is spelled out as 5432.
TEST_F(PGCommandTest, PasswordTravelsInTheEnvironmentOnly) {
  struct Case {
    std::string url;
    std::string passed;                   // the "-d" value
    std::optional<std::string> password;  // PGPASSWORD
  };
  // In the query-password case, only the password pair is removed. Its value q%26x+y decodes to
  // q&x+y, so "+" stays literal. The sslmode and options pairs stay in their original encoding.
  const Case cases[] = {
      {"postgres://app:s3cret@db:5432/shop?sslmode=disable",
       "postgres://app@db:5432/shop?sslmode=disable", "s3cret"},
      {"postgresql://app:p%40ss%3Aw%2F@db/shop", "postgresql://app@db:5432/shop", "p@ss:w/"},
      {"postgres://:only@db/shop", "postgres://db:5432/shop", "only"},
      // libpq reads a query password too; the other pairs stay exactly as written.
      {"postgres://app@db/shop?sslmode=disable&password=q%26x+y&options=-c%20search_path%3Dx",
       "postgres://app@db:5432/shop?sslmode=disable&options=-c%20search_path%3Dx", "q&x+y"},
      {"postgres://app@db/shop?options=-c%20a%3Db",
       "postgres://app@db:5432/shop?options=-c%20a%3Db", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    shims_.ClearCalls();
    ASSERT_TRUE(tools_.Ping(Bg(), c.url));
    ShimCall call = OnlyCall("psql");
    EXPECT_EQ(call.argv, (std::vector<std::string>{"-X", "-w", "-d", c.passed, "-c", "SELECT 1"}));
    // No argv entry may contain the password, not even as part of a longer argument.
    for (const auto& arg : call.argv) {
      if (c.password) {
        EXPECT_THAT(arg, ::testing::Not(HasSubstr(*c.password)));
      }
    }
    // EnvValues returns every PGPASSWORD entry, so a duplicate would show as a second element.
    // With no password there must be no entry at all, which works because the fixture cleared any
    // inherited value.
    if (c.password) {
      EXPECT_THAT(call.EnvValues("PGPASSWORD"), ElementsAre(*c.password));
    } else {
      EXPECT_THAT(call.EnvValues("PGPASSWORD"), IsEmpty());
    }
  }

  // An inherited password is replaced, not followed by a second entry.
  ScopedEnv inherited("PGPASSWORD", "old");
  shims_.ClearCalls();
  // PGPASSWORD is now set to "old" in the test's environment. The child must see exactly one
  // entry, holding the URL's password "new".
  ASSERT_TRUE(tools_.Dump(Bg(), "postgres://app:new@db/shop", "/tmp/d", 1, nullptr));
  EXPECT_THAT(OnlyCall("pg_dump").EnvValues("PGPASSWORD"), ElementsAre("new"));
}

// The path we%22ird%20Name decodes to we"ird Name, which is quoted as an identifier with the inner
// quote doubled. Both statements run on the "postgres" database of the same host and port, and
// keep sslmode. Neither call carries "--single-transaction", which matches PostgreSQL refusing
// DROP DATABASE and CREATE DATABASE inside a transaction block.
TEST_F(PGCommandTest, DropAndCreateQuotesTheNameOnTheMaintenanceDatabase) {
  ASSERT_TRUE(
      tools_.DropAndCreate(Bg(), "postgres://app:pw@db:5433/we%22ird%20Name?sslmode=require"));
  auto calls = shims_.Calls("psql");
  ASSERT_EQ(calls.size(), 2u);
  const std::string maintenance = "postgres://app@db:5433/postgres?sslmode=require";
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"-X", "-w", "-d", maintenance, "-c",
                                      "DROP DATABASE IF EXISTS \"we\"\"ird Name\""}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"-X", "-w", "-d", maintenance, "-c",
                                                     "CREATE DATABASE \"we\"\"ird Name\""}));
  // The password leaves the URL but still reaches the create call through the environment.
  EXPECT_THAT(calls[1].EnvValues("PGPASSWORD"), ElementsAre("pw"));

  // A failed drop ends it: the create is never tried.
  shims_.ClearCalls();
  shims_.Answer("psql", "ERROR:  database is being accessed by other users\n", 1);
  auto st = tools_.DropAndCreate(Bg(), "postgres://db/shop");
  EXPECT_EQ(Text(st),
            "executing \"DROP DATABASE IF EXISTS \\\"shop\\\"\": exit status 1\noutput: ERROR:  "
            "database is being accessed by other users\n");
  // One call only, the drop: the create was never attempted.
  EXPECT_EQ(shims_.Calls("psql").size(), 1u);
}

// Each case must be refused before any program starts, which the two checks after the loop
// confirm. A URL with no path, and one whose path is only "/", both lack a database name. A
// non-numeric port fails parsing. A keyword/value string is refused with an empty scheme, and a
// mysql URL with its scheme named.
TEST_F(PGCommandTest, RefusalsRunNothing) {
  struct Case {
    std::string what;
    std::function<util::Status()> call;
    std::string error;
  };
  const Case cases[] = {
      {"no path", [&] { return tools_.DropAndCreate(Bg(), "postgres://db"); },
       "no database name in URL"},
      {"root path", [&] { return tools_.DropAndCreate(Bg(), "postgres://db/?sslmode=disable"); },
       "no database name in URL"},
      {"bad URL", [&] { return tools_.DropAndCreate(Bg(), "postgres://db:port/x"); },
       "parsing connection URL: "},
      // A keyword/value string could hold a password that would land on the command line.
      {"not a URL", [&] { return tools_.Dump(Bg(), "host=db password=x", "/tmp/d", 1, nullptr); },
       "pg_dump failed: not a postgres URL (scheme \"\")"},
      {"other scheme", [&] { return tools_.Ping(Bg(), "mysql://db/shop"); },
       "ping failed: not a postgres URL (scheme \"mysql\")"},
      {"psql command",
       [&] {
         // Statements are numbered from 1, so the backslash in the second statement is reported as
         // "query 2".
         return tools_.Query(Bg(), "postgres://db/shop", {"SELECT 1", "\\! touch /tmp/x"}).status;
       },
       "psql failed: query 2 begins with a backslash (a psql command)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(Text(c.call()), StartsWith(c.error));
  }
  EXPECT_THAT(shims_.Calls("psql"), IsEmpty());
  EXPECT_THAT(shims_.Calls("pg_dump"), IsEmpty());
}

// Exit 0 succeeds even when the output holds "error:". Exit 1 succeeds in the shown case only when
// the output is a single "pg_restore: WARNING:" line. Exit 1 fails for the "errors ignored"
// summary, for an error line after a warning, for "error" inside the word "terrors" and for
// unrelated text. Exit 2 fails even with no output.
TEST_F(PGRestoreCommandTest, ExitStatusRule) {
  struct Case {
    int code;
    std::string output;
    bool ok;
  };
  const Case cases[] = {
      {0, "", true},
      {0, "pg_restore: error: whatever\n", true},
      {1, "pg_restore: WARNING: could not set owner\n", true},
      {1, "Warning: errors ignored on restore: 1\n", false},
      {1, "pg_restore: warning: x\npg_restore: error: y\n", false},
      {1, "warning: the terrors of restore\n", false},  // "error" inside a longer word
      {1, "something else\n", false},
      {2, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    shims_.ClearCalls();
    // This answers only the first pg_restore call, the listing, with empty output and status 0.
    // The restore call after it gets the case's answer.
    shims_.AnswerCall("pg_restore", 0, "", 0);  // the listing
    shims_.Answer("pg_restore", c.output, c.code);
    auto st = tools_.Restore(Bg(), Url(), "/tmp/d", 1, nullptr);
    if (c.ok) {
      EXPECT_TRUE(st) << Text(st);
    } else {
      // On failure the message repeats the restore's exit code and its full output.
      EXPECT_EQ(Text(st),
                fmt::format("pg_restore failed: exit status {}\noutput: {}", c.code, c.output));
    }
  }
  // An archive that cannot be listed is not restored at all.
  shims_.ClearCalls();
  // This time the listing itself exits 1.
  shims_.AnswerCall("pg_restore", 0, "", 1);
  EXPECT_THAT(Text(tools_.Restore(Bg(), Url(), "/tmp/d", 1, nullptr)),
              StartsWith("pg_restore failed: listing the archive: exit status 1"));
  // Only the failed listing ran, and the restore command never started.
  EXPECT_EQ(shims_.Calls("pg_restore").size(), 1u);
}

// What the programs connect to is spelled in full from the resolved address, so the
// environment cannot move a connection away from what the guard checked.
TEST_F(PGCommandTest, ConnectionsNameExactlyTheResolvedDatabase) {
  // PGPORT and PGHOST hold values that no URL below names. Wherever they show up in the "-d"
  // value, the engine has spelled them in from the environment.
  ScopedEnv port("PGPORT", "6543");
  ScopedEnv host("PGHOST", "pg.internal");
  const std::string long_name(63, 'n');
  struct Case {
    std::string url, passed;
  };
  // Each case traces a rewrite. A missing port takes 6543 from PGPORT. A missing host takes
  // pg.internal from PGHOST. A dbname pair replaces the path, and its a+b&c is re-encoded as
  // a%2Bb%26c. An IPv6 host keeps its brackets. A socket host stays in the query, escaped, with
  // the port added after it. A 68-character name (63 n's plus "_copy") is cut to 63 characters,
  // PostgreSQL's identifier length limit.
  const Case cases[] = {
      {"postgres://db/shop", "postgres://db:6543/shop"},
      {"postgres:///shop?sslmode=disable", "postgres://pg.internal:6543/shop?sslmode=disable"},
      {"postgres://db/?dbname=a+b%26c", "postgres://db:6543/a%2Bb%26c"},
      {"postgres://[::1]:5433/shop", "postgres://[::1]:5433/shop"},
      {"postgres:///shop?host=/run/pg", "postgres:///shop?host=%2Frun%2Fpg&port=6543"},
      {"postgres://db/" + long_name + "_copy", "postgres://db:6543/" + long_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    shims_.ClearCalls();
    ASSERT_TRUE(tools_.Ping(Bg(), c.url));
    // argv[3] is the "-d" value, which follows "-X", "-w" and "-d".
    EXPECT_EQ(OnlyCall("psql").argv[3], c.passed);
  }
  // The drop names the database the restore then connects to.
  shims_.ClearCalls();
  ASSERT_TRUE(tools_.DropAndCreate(Bg(), "postgres://db/" + long_name + "_copy"));
  // argv[5] is the "-c" statement. The drop names the truncated 63-character database, not the
  // 68-character one the URL wrote.
  EXPECT_EQ(shims_.Calls("psql")[0].argv[5], "DROP DATABASE IF EXISTS \"" + long_name + "\"");

  // Secret query values other than the password go through a private service file.
  shims_.ClearCalls();
  // sslpassword leaves both the URL and the argv entirely. The URL gains service=pevrax, and
  // PGSERVICEFILE points the child at a file. That file no longer exists once Ping returns.
  ASSERT_TRUE(tools_.Ping(Bg(), "postgres://db/shop?sslpassword=S3CR3T&sslmode=require"));
  ShimCall call = OnlyCall("psql");
  for (const auto& arg : call.argv) EXPECT_THAT(arg, ::testing::Not(HasSubstr("S3CR3T")));
  EXPECT_EQ(call.argv[3], "postgres://db:6543/shop?sslmode=require&service=pevrax");
  auto file = call.EnvValues("PGSERVICEFILE");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file[0])) << "left behind";
}

TEST_F(PGCommandTest, ServerVersionRetriesThroughPostgresOnce) {
  const std::string missing = "psql: error: FATAL:  database \"nosuch\" does not exist\n";
  shims_.Answer("psql", "", 2, missing);
  auto v = tools_.ServerVersion(Bg(), "postgres://app:pw@db/nosuch?sslmode=disable");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "querying server version: exit status 2\noutput: " + missing);
  auto calls = shims_.Calls("psql");
  ASSERT_EQ(calls.size(), 2u);
  // The first call keeps the requested database and the second swaps in "postgres". Both keep
  // sslmode, drop the password and spell out port 5432.
  EXPECT_EQ(calls[0].argv[3], "postgres://app@db:5432/nosuch?sslmode=disable");
  EXPECT_EQ(calls[1].argv[3], "postgres://app@db:5432/postgres?sslmode=disable");

  shims_.ClearCalls();
  // A URL that already names "postgres" is tried only once.
  EXPECT_FALSE(tools_.ServerVersion(Bg(), "postgres://db/postgres"));
  EXPECT_EQ(shims_.Calls("psql").size(), 1u);

  // Any other failure is not retried.
  shims_.ClearCalls();
  // A connection refusal is not a missing database, so no retry follows.
  shims_.Answer("psql", "", 2, "psql: error: connection refused\n");
  EXPECT_FALSE(tools_.ServerVersion(Bg(), "postgres://db/shop"));
  EXPECT_EQ(shims_.Calls("psql").size(), 1u);
}

// ---- Programs missing from $PATH ----

TEST(PGToolsPath, MissingPrograms) {
  // PATH is pointed first at a directory holding only pg_dump and psql, then at an empty one.
  // CheckDependencies lists the missing programs sorted and comma-separated. ToolVersions still
  // succeeds and lists all three, with an empty string for each program not found.
  PGTools tools;
  ToolDir some({"pg_dump", "psql"});
  {
    // The inner block restores PATH at its end, before the empty directory is used.
    ScopedEnv path("PATH", some.path());
    EXPECT_EQ(Text(tools.CheckDependencies(Bg())), "missing required PostgreSQL tools: pg_restore");
    auto versions = tools.ToolVersions(Bg());
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->size(), 3u);
    EXPECT_EQ(versions->at("pg_restore"), "");
    EXPECT_TRUE(MajorVersion(versions->at("pg_dump"))) << versions->at("pg_dump");
    EXPECT_TRUE(MajorVersion(versions->at("psql"))) << versions->at("psql");
  }
  ToolDir none({});
  ScopedEnv path("PATH", none.path());
  EXPECT_EQ(Text(tools.CheckDependencies(Bg())),
            "missing required PostgreSQL tools: pg_dump, pg_restore, psql");
  // A program that cannot be started fails with an empty "output:" section.
  EXPECT_EQ(Text(tools.Dump(Bg(), "postgres://db/shop", "/tmp/d", 1, nullptr)),
            "pg_dump failed: exec: \"pg_dump\": executable file not found in $PATH\noutput: ");
  auto sv = tools.ServerVersion(Bg(), "postgres://db/shop");
  ASSERT_FALSE(sv);
  // ServerVersion's exec error carries no "output:" section.
  EXPECT_EQ(sv.error().message(),
            "querying server version: exec: \"psql\": executable file not found in $PATH");
  auto versions = tools.ToolVersions(Bg());
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, (std::map<std::string, std::string>{
                           {"pg_dump", ""}, {"pg_restore", ""}, {"psql", ""}}));
}

// ---- A real server ----

const testenv::ServerInfo& Server() { return testenv::Postgres(); }

// The database is inserted as given, so callers must escape it. The password and port are
// parameters so tests can ask for wrong ones.
std::string UrlFor(std::string_view database, std::string_view password, int port) {
  const auto& s = Server();
  return fmt::format("postgres://{}:{}@{}:{}/{}?sslmode=disable", s.user, password, s.host, port,
                     database);
}

// Empty lines are dropped, so a trailing newline adds no element.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : util::Split(text, '\n')) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Every user table with its row count and a digest of its rows, in one query.
std::map<std::string, std::string> Contents(const testenv::TempDatabase& db) {
  std::map<std::string, std::string> out;
  for (const auto& row : Lines(db.Exec(R"sql(
SELECT format('%I.%I', schemaname, tablename), (xpath('/row/d/text()', query_to_xml(format(
  'SELECT count(*) || '':'' || coalesce(md5(string_agg(t::text, ''|'' ORDER BY t::text)), '''')'
  ' AS d FROM %I.%I t', schemaname, tablename), false, true, '')))[1]::text
FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema') ORDER BY 1
)sql"))) {
    // Each output row is split at its first tab into the table name and its digest.
    auto tab = row.find('\t');
    out[row.substr(0, tab)] = row.substr(tab + 1);
  }
  return out;
}

std::map<std::string, std::string> OnlySchemas(const std::map<std::string, std::string>& all,
                                               const std::vector<std::string>& schemas) {
  std::map<std::string, std::string> out;
  for (const auto& [table, digest] : all) {
    for (const auto& s : schemas) {
      if (util::StartsWith(table, s + ".")) out[table] = digest;
    }
  }
  return out;
}

// Five tables spread over four schemas, one of them needing quotes. The rows include embedded
// quotes and newlines, NULL notes, non-ASCII text, a tab, and a foreign key from sales.orders to
// sales.customers.
constexpr const char* kSourceSchema = R"sql(
CREATE SCHEMA sales;
CREATE SCHEMA audit;
CREATE SCHEMA "Mixed Case";
CREATE TABLE public.items (id int PRIMARY KEY, name text NOT NULL);
INSERT INTO public.items SELECT g, 'item ' || g FROM generate_series(1, 200) g;
CREATE TABLE sales.customers (id int PRIMARY KEY, name text);
CREATE TABLE sales.orders (id int PRIMARY KEY, customer_id int REFERENCES sales.customers(id),
                           note text, at timestamptz);
INSERT INTO sales.customers SELECT g, 'customer ''' || g || E'''\n' FROM generate_series(1, 50) g;
INSERT INTO sales.orders SELECT g, 1 + g % 50, CASE WHEN g % 7 = 0 THEN NULL ELSE 'n' || g END,
                                '2024-01-01 00:00:00+00'::timestamptz + g * interval '1 hour'
                         FROM generate_series(1, 500) g;
CREATE TABLE audit.log (id serial PRIMARY KEY, msg text);
INSERT INTO audit.log (msg) SELECT 'entry ' || g FROM generate_series(1, 30) g;
CREATE TABLE "Mixed Case"."Odd Table" (id int, "Val" text);
INSERT INTO "Mixed Case"."Odd Table" VALUES (1, 'ünïcödé'), (2, 'tab	and "quotes"');
)sql";

TEST(PGToolsServer, DumpAndRestoreRoundTrips) {
  PGTools tools;
  auto src = testenv::TempDatabase::Postgres("pgsrc");
  src.Exec(kSourceSchema);
  const auto all = Contents(src);
  // All five source tables must be seen before any dump is compared.
  ASSERT_EQ(all.size(), 5u);
  const std::vector<std::string> every = {"public", "sales", "audit", "\"Mixed Case\""};

  struct Case {
    std::string name;
    int dump_jobs, restore_jobs;
    std::optional<DumpOptions> dump;
    std::optional<RestoreOptions> restore;
    std::vector<std::string> schemas;  // expected in the destination, quoted as in Contents
  };
  // Dump options take plain names such as Mixed Case unquoted, while entries with * or ? act as
  // patterns. "restore includes" relies on the engine creating sales and "Mixed Case" beforehand,
  // since the destination is fresh.
  const Case cases[] = {
      {"everything, default jobs", 0, 0, std::nullopt, std::nullopt, every},
      {"one job each", 1, 1, DumpOptions{}, RestoreOptions{}, every},
      {"dump includes",
       3,
       2,
       DumpOptions{{"sales", "Mixed Case"}, {}},
       std::nullopt,
       {"sales", "\"Mixed Case\""}},
      {"dump excludes",
       2,
       3,
       DumpOptions{{}, {"audit", "Mixed Case"}},
       std::nullopt,
       {"public", "sales"}},
      // Entries with wildcards are the user's own patterns.
      {"dump include pattern",
       2,
       2,
       DumpOptions{{"sal*", "aud?t"}, {}},
       std::nullopt,
       {"sales", "audit"}},
      {"restore excludes",
       2,
       2,
       std::nullopt,
       RestoreOptions{{}, {"audit", "sales"}},
       {"public", "\"Mixed Case\""}},
      // The included schemas do not exist in the fresh destination.
      {"restore includes",
       4,
       1,
       std::nullopt,
       RestoreOptions{{"sales", "Mixed Case"}, {}},
       {"sales", "\"Mixed Case\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir("pgdump");
    std::string out = dir.Path("dump");
    auto st = tools.Dump(Bg(), src.Url(), out, c.dump_jobs, c.dump ? &*c.dump : nullptr);
    ASSERT_TRUE(st) << Text(st);
    // toc.dat is the table-of-contents file of pg_dump's directory format, so its presence shows a
    // directory archive was written.
    EXPECT_TRUE(fs::exists(fs::path(out) / "toc.dat"));
    // Each case restores into its own new database, so results never carry over between cases.
    auto dst = testenv::TempDatabase::Postgres("pgdst");
    st = tools.Restore(Bg(), dst.Url(), out, c.restore_jobs, c.restore ? &*c.restore : nullptr);
    ASSERT_TRUE(st) << Text(st);
    EXPECT_EQ(Contents(dst), OnlySchemas(all, c.schemas));
    // --clean makes a second restore over the first one work as well.
    if (c.name != "everything, default jobs" && c.name != "restore includes") continue;
    st = tools.Restore(Bg(), dst.Url(), out, c.restore_jobs, c.restore ? &*c.restore : nullptr);
    ASSERT_TRUE(st) << Text(st);
    EXPECT_EQ(Contents(dst), OnlySchemas(all, c.schemas));
  }
}

TEST(PGToolsServer, DropAndCreateNamesThatNeedQuoting) {
  PGTools tools;
  const std::string suffix = std::to_string(::getpid());
  // The pid suffix keeps names unique across concurrent runs. The three names need quoting for a
  // double quote with a space, for upper case, and for a dash and a dot.
  for (const std::string& name : {"We\"ird " + suffix, "UPPER_" + suffix, "with-dash." + suffix}) {
    SCOPED_TRACE(name);
    // The name is path-escaped, so the engine must decode it back to the exact name.
    std::string url = UrlFor(util::PathEscape(name), Server().password, Server().port);
    ASSERT_TRUE(tools.DropAndCreate(Bg(), url)) << name;
    QueryOutput q = tools.Query(Bg(), url, {"CREATE TABLE t (a int)", "INSERT INTO t VALUES (7)"});
    ASSERT_TRUE(q.ok()) << q.output;
    // Again: the existing database is dropped, and with it the table.
    auto st = tools.DropAndCreate(Bg(), url);
    ASSERT_TRUE(st) << Text(st);
    q = tools.Query(Bg(), url, {"SELECT count(*) FROM pg_tables WHERE tablename = 't'"});
    ASSERT_TRUE(q.ok()) << q.output;
    // Aligned psql output right-aligns the count under its header, so a zero shows as five spaces
    // then 0.
    EXPECT_THAT(q.output, HasSubstr("     0\n"));
    std::string exists = util::TrimSpace(
        testenv::Query(Server(), "",
                       fmt::format("SELECT count(*) FROM pg_database WHERE datname = '{}'", name))
            .value());
    EXPECT_EQ(exists, "1");
    // Cleanup quotes the name by hand, doubling each double quote it contains.
    testenv::Query(Server(), "",
                   "DROP DATABASE \"" + util::Join(util::Split(name, '"'), "\"\"") + "\"")
        .value();
  }
}

// Three statements are sent in one call, and the output holds each command tag followed by the
// query's aligned table.
TEST(PGToolsServer, QueryRunsStatementsInOneTransaction) {
  PGTools tools;
  auto db = testenv::TempDatabase::Postgres("pgquery");
  QueryOutput q = tools.Query(
      Bg(), db.Url(),
      {"CREATE TABLE t (a int)", "INSERT INTO t VALUES (1), (2)", "SELECT sum(a) AS total FROM t"});
  ASSERT_TRUE(q.ok()) << q.output;
  EXPECT_THAT(q.output, HasSubstr("CREATE TABLE\nINSERT 0 2\n"));
  EXPECT_THAT(q.output, HasSubstr(" total \n-------\n     3\n(1 row)"));

  // A failing statement undoes the ones before it; the output is kept.
  q = tools.Query(Bg(), db.Url(), {"INSERT INTO t VALUES (10)", "SELECT * FROM no_such_table"});
  // The failing SELECT rolls back the INSERT before it, so the sum stays 3. The full output is
  // kept in both the result and the error text.
  ASSERT_FALSE(q.ok());
  EXPECT_THAT(q.output, HasSubstr("relation \"no_such_table\" does not exist"));
  EXPECT_EQ(Text(q.status), "psql failed: exit status 1\noutput: " + q.output);
  EXPECT_EQ(util::TrimSpace(db.Exec("SELECT sum(a) FROM t")), "3");
}

TEST(PGToolsServer, PingAndServerVersion) {
  PGTools tools;
  auto db = testenv::TempDatabase::Postgres("pgping");
  ASSERT_TRUE(tools.Ping(Bg(), db.Url()));
  // The expected version is the first word of the server's own SHOW server_version answer.
  std::string want = util::Fields(testenv::Query(Server(), "", "SHOW server_version").value())[0];
  EXPECT_EQ(tools.ServerVersion(Bg(), db.Url()).value(), want);
  // A missing database is read through "postgres".
  EXPECT_EQ(
      tools.ServerVersion(Bg(), UrlFor("no_such_db", Server().password, Server().port)).value(),
      want);
  // Every one of the three client programs must be compatible with this server.
  auto versions = tools.ToolVersions(Bg()).value();
  EXPECT_TRUE(IsCompatible(versions.at("pg_dump"), want).value());
  EXPECT_TRUE(IsCompatible(versions.at("pg_restore"), want).value());
  EXPECT_TRUE(IsCompatible(versions.at("psql"), want).value());
}

// Server identities tell one server from another whatever host spelling reached it; the
// secret values' service file is one psql reads.
TEST(PGToolsServer, IdentifyServerAndSecretValues) {
  PGTools tools;
  auto db = testenv::TempDatabase::Postgres("pgident");
  // The port comes back as a string, and the first fact starts with "sysid:".
  auto by_address = tools.IdentifyServer(Bg(), db.Url());
  ASSERT_TRUE(by_address) << by_address.error().message();
  EXPECT_EQ(by_address->port, std::to_string(Server().port));
  ASSERT_FALSE(by_address->facts.empty());
  EXPECT_THAT(by_address->facts[0], ::testing::StartsWith("sysid:"));
  // Through the socket, and for a database that does not exist yet (a first load).
  std::string socket_url = fmt::format("postgres://{}@/no_such_db?host={}&port={}", Server().user,
                                       Server().socket, Server().port);
  // The socket URL names no host in its authority and a database that does not exist. Its first
  // fact must still match the one reached by address.
  auto by_socket = tools.IdentifyServer(Bg(), socket_url);
  ASSERT_TRUE(by_socket) << by_socket.error().message();
  EXPECT_EQ(by_socket->facts[0], by_address->facts[0]);
  EXPECT_FALSE(tools.IdentifyServer(Bg(), UrlFor("x", "pw", testenv::ClosedPort())));

  EXPECT_TRUE(tools.Ping(Bg(), db.Url() + "&sslpassword=S3CR3T"));
  // %0A puts a newline into the secret, and the failure message must not echo any part of it.
  auto broken = tools.Ping(Bg(), db.Url() + "&sslpassword=S3%0ACR3T");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::Not(HasSubstr("CR3T")));
}

// Ping reports psql's exit status 2 and pg_dump its exit status 1, and each message contains the
// server's own wording. server_unreachable is false for the missing database because DropAndCreate
// connects to "postgres", where that failure cannot happen.
TEST(PGToolsServer, ConnectionErrors) {
  PGTools tools;
  struct Case {
    std::string name;
    std::string url;
    std::string says;
    bool server_unreachable;  // so DropAndCreate fails too
  };
  const Case cases[] = {
      {"missing database", UrlFor("no_such_db", Server().password, Server().port),
       "database \"no_such_db\" does not exist", false},
      {"wrong password", UrlFor("scratch_db", "wrong", Server().port),
       "password authentication failed", true},
      {"closed port", UrlFor("scratch_db", Server().password, testenv::ClosedPort()),
       "Connection refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ping = Text(tools.Ping(Bg(), c.url));
    EXPECT_THAT(ping, StartsWith("ping failed: exit status 2\noutput: "));
    EXPECT_THAT(ping, HasSubstr(c.says));
    testenv::TempDir dir("pgdump");
    std::string dump = Text(tools.Dump(Bg(), c.url, dir.Path("d"), 2, nullptr));
    EXPECT_THAT(dump, StartsWith("pg_dump failed: exit status 1\noutput: "));
    EXPECT_THAT(dump, HasSubstr(c.says));
    EXPECT_THAT(Text(tools.Query(Bg(), c.url, {"SELECT 1"}).status), HasSubstr(c.says));
    if (c.server_unreachable) {
      std::string drop = Text(tools.DropAndCreate(Bg(), c.url));
      EXPECT_THAT(drop, StartsWith("executing \"DROP DATABASE IF EXISTS \\\"scratch_db\\\"\": "));
      EXPECT_THAT(drop, HasSubstr(c.says));
    }
  }
  // Wrong credentials on "postgres" give a single version attempt that fails with exit status 2.
  auto sv = tools.ServerVersion(Bg(), UrlFor("postgres", "wrong", Server().port));
  ASSERT_FALSE(sv);
  EXPECT_THAT(sv.error().message(), StartsWith("querying server version: exit status 2\noutput: "));
  EXPECT_THAT(sv.error().message(), HasSubstr("password authentication failed"));
}

// Processes (not yet ended) whose command line holds `needle` as one argument.
std::vector<std::pair<int, std::vector<std::string>>> ProcessesWithArg(const std::string& needle) {
  std::vector<std::pair<int, std::vector<std::string>>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Non-numeric entries under /proc are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadAll(entry.path() / "stat");
    // The state letter follows the last ")" after one space. rfind is used because the command
    // name inside the parentheses may itself contain ")".
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
    // The command line is stored with NUL bytes between arguments.
    auto argv = SplitNul(ReadAll(entry.path() / "cmdline"));
    if (std::find(argv.begin(), argv.end(), needle) != argv.end()) {
      // stoi cannot fail here, because the name has already been checked to be all digits.
      found.emplace_back(std::stoi(name), argv);
    }
  }
  return found;
}

// Waits, bounded, for `done`; a condition that never holds fails the test, not hangs it.
bool Eventually(const std::function<bool()>& done) {
  // 1000 tries 20 ms apart bound the wait at about 20 seconds.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// One session holds an ACCESS EXCLUSIVE lock on t, which conflicts with the ACCESS SHARE lock
// pg_dump takes. The dump therefore waits until it is cancelled. Meanwhile the running programs'
// argv and environment are read from /proc.
TEST(PGToolsServer, CancelledDumpEndsItsProgramsAndThePasswordStaysOffTheCommandLine) {
  PGTools tools;
  auto db = testenv::TempDatabase::Postgres("pgcancel");
  db.Exec("CREATE TABLE t (a int); INSERT INTO t VALUES (1);");

  // A session holding an exclusive lock keeps pg_dump waiting until it is cancelled.
  util::Context lock_ctx = util::Context::Background().WithCancel();
  QueryOutput locker;
  // The lock holder runs on its own thread with its own context. It is cancelled only at the end,
  // after the dump has been checked.
  std::thread lock_thread([&] {
    locker = tools.Query(lock_ctx, db.Url(),
                         {"LOCK TABLE t IN ACCESS EXCLUSIVE MODE", "SELECT pg_sleep(120)"});
  });
  const std::string locked = fmt::format(
      "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
      "WHERE d.datname = '{}' AND l.mode = 'AccessExclusiveLock' AND l.granted",
      db.name());
  // The dump must not start until the lock has been granted.
  ASSERT_TRUE(Eventually(
      [&] { return util::TrimSpace(testenv::Query(Server(), "", locked).value()) == "1"; }));

  testenv::TempDir dir("pgcancel");
  const std::string out = dir.Path("dump");
  util::Context dump_ctx = util::Context::Background().WithCancel();
  util::Status dumped;
  std::thread dump_thread([&] { dumped = tools.Dump(dump_ctx, db.Url(), out, 2, nullptr); });
  const std::string waiting = fmt::format(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = '{}' AND wait_event_type = 'Lock'",
      db.name());
  // blocked is checked only after the dump thread has been joined.
  bool blocked = Eventually(
      [&] { return util::TrimSpace(testenv::Query(Server(), "", waiting).value()) != "0"; });

  // Any process with the output directory as an argument belongs to this dump.
  auto running = ProcessesWithArg(out);
  ASSERT_FALSE(running.empty());
  for (const auto& [pid, argv] : running) {
    for (const auto& arg : argv) EXPECT_THAT(arg, ::testing::Not(HasSubstr(Server().password)));
    auto env = SplitNul(ReadAll("/proc/" + std::to_string(pid) + "/environ"));
    // Each process environment holds exactly one PGPASSWORD entry, and it carries the server's
    // password.
    EXPECT_EQ(std::count(env.begin(), env.end(), "PGPASSWORD=" + Server().password), 1);
  }

  dump_ctx.Cancel();
  dump_thread.join();
  EXPECT_TRUE(blocked);
  ASSERT_FALSE(dumped);
  // Cancellation gives an error of kind kCanceled, whose message starts with "context canceled".
  EXPECT_TRUE(dumped.error().Is(util::ErrorKind::kCanceled));
  EXPECT_THAT(dumped.error().message(), StartsWith("pg_dump failed: context canceled\noutput: "));
  // After cancellation, no process holding the output directory may remain.
  EXPECT_TRUE(Eventually([&] { return ProcessesWithArg(out).empty(); }));

  lock_ctx.Cancel();
  lock_thread.join();
  // Cancelling the lock holder's context ends its pg_sleep, and its status is a cancellation too.
  EXPECT_TRUE(locker.status.error().Is(util::ErrorKind::kCanceled));
}

}  // namespace
}  // namespace pevrax::engine::pgengine
