#include "tests/testenv/testenv.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/util/context.h"
#include "internal/util/strings.h"
#include "tests/testenv/process.h"

namespace pevrax::testenv {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// SQL that differs between the two servers.
struct Dialect {
  std::string version_sql;
  std::string version_regex;
  std::string database_count_sql;  // {} is the database name
  std::string current_schema;
  std::string hold_sql;        // keeps a session busy in the database, holding a lock
  std::string busy_count_sql;  // sessions running hold_sql in database {}
  std::string bad_password_message;
  std::string no_password_message;
};

const Dialect& DialectOf(Engine engine) {
  static const Dialect postgres{
      "SELECT version()",
      "^PostgreSQL 15\\.[0-9]+ ",
      "SELECT count(*) FROM pg_database WHERE datname = '{}'",
      "current_schema()",
      "BEGIN; LOCK TABLE held IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600);",
      "SELECT count(*) FROM pg_stat_activity WHERE datname = '{}' AND state = 'active' "
      "AND query LIKE '%pg_sleep%'",
      "password authentication failed for user \"postgres\"",
      "no password supplied",
  };
  static const Dialect mariadb{
      "SELECT VERSION()",
      "^10\\.11\\.[0-9]+-MariaDB",
      "SELECT count(*) FROM information_schema.schemata WHERE schema_name = '{}'",
      "DATABASE()",
      "LOCK TABLES held WRITE; SELECT SLEEP(600);",
      "SELECT count(*) FROM information_schema.processlist WHERE db = '{}' "
      "AND info LIKE 'SELECT SLEEP%'",
      "Access denied for user 'root'@'127.0.0.1' (using password: YES)",
      "Access denied for user 'root'@'127.0.0.1' (using password: NO)",
  };
  return engine == Engine::kPostgres ? postgres : mariadb;
}

std::string DatabaseCount(Engine engine, const std::string& name) {
  auto out = Query(Server(engine), "",
                   fmt::format(fmt::runtime(DialectOf(engine).database_count_sql), name));
  if (!out) return "error: " + out.error().message();
  return util::TrimSpace(*out);
}

class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  Engine engine() const { return GetParam(); }
  const Dialect& dialect() const { return DialectOf(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Servers, EngineTest,
                         ::testing::Values(Engine::kPostgres, Engine::kMariaDB),
                         [](const auto& p) { return std::string(EngineName(p.param)); });

TEST_P(EngineTest, AnswersWithTheExpectedMajorVersion) {
  auto version = Query(Server(engine()), "", dialect().version_sql);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_THAT(*version, ContainsRegex(dialect().version_regex));
}

TEST_P(EngineTest, TempDatabaseIsCreatedUsedAndDropped) {
  std::string name;
  {
    TempDatabase db = TempDatabase::Create(engine(), "Use Me!");
    name = db.name();
    EXPECT_THAT(name, StartsWith("use_me__"));
    EXPECT_LE(name.size(), 63u);
    EXPECT_EQ(DatabaseCount(engine(), name), "1");

    db.Exec(
        "CREATE TABLE items (id int PRIMARY KEY, label varchar(20));"
        "INSERT INTO items VALUES (2, 'two'), (1, 'one words');");
    EXPECT_EQ(db.Exec("SELECT id, label FROM items ORDER BY id"), "1\tone words\n2\ttwo\n");
  }
  EXPECT_EQ(DatabaseCount(engine(), name), "0");
}

TEST_P(EngineTest, DropEndsSessionsStillUsingTheDatabase) {
  TempDatabase db = TempDatabase::Create(engine(), "held");
  db.Exec("CREATE TABLE held (id int)");
  const std::string name = db.name();

  util::Result<std::string> held = util::Fail("not run");
  std::jthread holder([&] { held = Query(db.server(), name, dialect().hold_sql); });

  const std::string busy_sql = fmt::format(fmt::runtime(dialect().busy_count_sql), name);
  util::Context waiting = util::Context::Background().WithTimeout(std::chrono::seconds(60));
  std::string busy;
  while (!waiting.Done()) {
    auto out = Query(db.server(), "", busy_sql);
    ASSERT_TRUE(out) << out.error().message();
    busy = util::TrimSpace(*out);
    if (busy == "1") break;
    waiting.SleepFor(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(busy, "1") << "the holding session never showed up";

  auto dropped = db.Drop();
  ASSERT_TRUE(dropped) << dropped.error().message();
  holder.join();
  EXPECT_FALSE(held) << "the holding session was not ended";
  EXPECT_EQ(DatabaseCount(engine(), name), "0");
  EXPECT_TRUE(db.Drop()) << "a second drop is a no-op";
}

TEST_P(EngineTest, RefusesABadPasswordOverTcp) {
  const ServerInfo& server = Server(engine());
  struct Case {
    std::string label;
    std::string password;
  };
  for (const Case& c : {Case{"wrong", "not-" + server.password}, Case{"empty", ""},
                        Case{"prefix", server.password.substr(0, server.password.size() - 1)}}) {
    SCOPED_TRACE(c.label);
    ServerInfo bad = server;
    bad.password = c.password;
    auto out = Query(bad, "", "SELECT 1");
    ASSERT_FALSE(out) << "logged in with the " << c.label << " password";
    EXPECT_THAT(out.error().message(),
                HasSubstr(c.password.empty() ? dialect().no_password_message
                                             : dialect().bad_password_message));
  }
  auto good = Query(server, "", "SELECT 1");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, "1\n");
}

TEST_P(EngineTest, TwoTempDatabasesAreDistinct) {
  TempDatabase a = TempDatabase::Create(engine(), "twin");
  TempDatabase b = TempDatabase::Create(engine(), "twin");
  EXPECT_NE(a.name(), b.name());
  EXPECT_EQ(DatabaseCount(engine(), a.name()), "1");
  EXPECT_EQ(DatabaseCount(engine(), b.name()), "1");

  a.Exec("CREATE TABLE only_in_a (id int)");
  EXPECT_FALSE(b.TryExec("SELECT * FROM only_in_a"));
  EXPECT_EQ(a.Exec("SELECT count(*) FROM only_in_a"), "0\n");
}

TEST_P(EngineTest, ExecStopsAtTheFirstFailingStatement) {
  TempDatabase db = TempDatabase::Create(engine(), "errors");
  auto out = db.TryExec(
      "CREATE TABLE before_error (id int);"
      "SELECT * FROM no_such_table;"
      "CREATE TABLE after_error (id int);");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(), HasSubstr("no_such_table"));
  EXPECT_THAT(out.error().message(), HasSubstr("\noutput: "));

  EXPECT_EQ(db.Exec(fmt::format("SELECT table_name FROM information_schema.tables "
                                "WHERE table_schema = {} ORDER BY 1",
                                dialect().current_schema)),
            "before_error\n");
  EXPECT_THROW(db.Exec("SELECT * FROM no_such_table"), Failure);
}

TEST(ServerInfoTest, UrlEscapesCredentials) {
  struct Case {
    ServerInfo server;
    std::string database;
    std::string url;
  };
  const Case cases[] = {
      {{Engine::kPostgres, "127.0.0.1", 5432, "postgres", "p@ss:w/rd", ""},
       "",
       "postgres://postgres:p%40ss%3Aw%2Frd@127.0.0.1:5432/postgres?sslmode=disable"},
      {{Engine::kPostgres, "127.0.0.1", 6000, "postgres", "abc", ""},
       "shop_1",
       "postgres://postgres:abc@127.0.0.1:6000/shop_1?sslmode=disable"},
      {{Engine::kMariaDB, "127.0.0.1", 3306, "root", "a b?#", ""},
       "",
       "mysql://root:a%20b%3F%23@127.0.0.1:3306/"},
      {{Engine::kMariaDB, "127.0.0.1", 3307, "root", "abc", ""},
       "shop_1",
       "mysql://root:abc@127.0.0.1:3307/shop_1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.server.Url(c.database), c.url);
}

TEST(ServerInfoTest, PostgresUrlReachesItsDatabase) {
  TempDatabase db = TempDatabase::Postgres("by_url");
  Command psql;
  psql.argv = {
      "psql",  "-X", "-w", "-A", "-t", "-c", "SELECT current_database() || ' ' || current_user",
      db.Url()};
  psql.unset_env = {"PG*"};
  auto out = RunProgram(psql);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->ok()) << out->err;
  EXPECT_EQ(out->out, db.name() + " postgres\n");
}

TEST(TempDirTest, RemovesItsWholeTreeOnce) {
  std::filesystem::path path;
  {
    TempDir dir("pevrax-testenv-test");
    path = dir.path();
    std::filesystem::create_directories(dir.Path("a/b"));
    std::ofstream(dir.Path("a/b/file.txt")) << "x";
    TempDir moved = std::move(dir);
    EXPECT_TRUE(dir.path().empty());  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(moved.path(), path);
    EXPECT_TRUE(std::filesystem::exists(path / "a/b/file.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// scripts/testenv itself, as the test driver uses it.
class ScriptTest : public ::testing::Test {
 protected:
  Output Script(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), {"bash", PEVRAX_TESTENV_SCRIPT});
    env.emplace_back("PEVRAX_TESTENV_WATCH_PID", std::to_string(::getpid()));
    Command command;
    command.argv = std::move(args);
    command.env = std::move(env);
    auto out = RunProgram(command);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : Output{};
  }

  // True when a MariaDB server answers on the socket in dir_.
  bool MariaDBAnswers() {
    Command ping;
    ping.argv = {
        "mariadb-admin", "--no-defaults",       "--socket=" + dir_.Path("mysql/mysql.sock"),
        "-uroot",        "--connect-timeout=5", "ping"};
    ping.unset_env = {"MYSQL*"};
    auto out = RunProgram(ping);
    // ping succeeds even when the password is refused: it only asks whether a server is there.
    return out && out->ok();
  }

  TempDir dir_{"pevrax-testenv-script"};
};

TEST_F(ScriptTest, StartsOneServerWritesItsVariablesAndStopsTwice) {
  Output started = Script({"start", dir_.path().string(), "mysql"});
  ASSERT_TRUE(started.ok()) << started.err;

  std::map<std::string, std::string> vars;
  std::ifstream env(dir_.Path("env"));
  for (std::string line; std::getline(env, line);) {
    ASSERT_THAT(line, StartsWith("export ")) << line;
    size_t eq = line.find('=');
    vars[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : vars) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("PEVRAX_TEST_MYSQL_HOST", "PEVRAX_TEST_MYSQL_PASSWORD",
                                 "PEVRAX_TEST_MYSQL_PORT", "PEVRAX_TEST_MYSQL_SOCKET",
                                 "PEVRAX_TEST_MYSQL_URL", "PEVRAX_TEST_MYSQL_USER"));
  EXPECT_EQ(vars["PEVRAX_TEST_MYSQL_URL"],
            fmt::format("mysql://root:{}@127.0.0.1:{}/", vars["PEVRAX_TEST_MYSQL_PASSWORD"],
                        vars["PEVRAX_TEST_MYSQL_PORT"]));
  EXPECT_THAT(vars["PEVRAX_TEST_MYSQL_PASSWORD"], ContainsRegex("^[0-9a-f]{32}$"));

  ServerInfo server{Engine::kMariaDB,
                    vars["PEVRAX_TEST_MYSQL_HOST"],
                    std::stoi(vars["PEVRAX_TEST_MYSQL_PORT"]),
                    vars["PEVRAX_TEST_MYSQL_USER"],
                    vars["PEVRAX_TEST_MYSQL_PASSWORD"],
                    vars["PEVRAX_TEST_MYSQL_SOCKET"]};
  auto answer = Query(server, "", "SELECT @@port, @@character_set_server");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, vars["PEVRAX_TEST_MYSQL_PORT"] + "\tutf8mb4\n");
  EXPECT_TRUE(MariaDBAnswers());

  for (int i = 0; i < 2; ++i) {
    Output stopped = Script({"stop", dir_.path().string()});
    EXPECT_TRUE(stopped.ok()) << "stop #" << i + 1 << ": " << stopped.err;
  }
  EXPECT_FALSE(MariaDBAnswers());
  EXPECT_FALSE(Query(server, "", "SELECT 1"));
}

TEST_F(ScriptTest, AFailedStartLeavesNothingRunning) {
  Output started = Script({"start", dir_.path().string(), "all"},
                          {{"PEVRAX_TESTENV_PG_BIN", dir_.Path("no-postgres-here")}});
  EXPECT_FALSE(started.ok());
  EXPECT_THAT(started.err, HasSubstr("PostgreSQL 15 not found"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("env")));
  EXPECT_FALSE(MariaDBAnswers());

  Output stopped = Script({"stop", dir_.path().string()});
  EXPECT_TRUE(stopped.ok()) << stopped.err;
}

TEST_F(ScriptTest, RejectsBadArguments) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"start"}, {"start", dir_.path().string(), "oracle"}, {"restart", "x"}}) {
    Output out = Script(args);
    EXPECT_EQ(out.exit_code, 2) << util::Join(args, " ");
    EXPECT_THAT(out.err, HasSubstr("usage: testenv")) << util::Join(args, " ");
  }
  Output spaced = Script({"start", dir_.Path("a b")});
  EXPECT_FALSE(spaced.ok());
  EXPECT_THAT(spaced.err, HasSubstr("DIR may hold only"));
  EXPECT_THAT(spaced.err, Not(HasSubstr("usage")));
}

}  // namespace
}  // namespace pevrax::testenv
