// Database URL helpers against a real PostgreSQL server and the real psql: the reasons
// CleanPingError draws from psql's failures, and sessions made read-only by ReadOnlyURL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/util/dburl.h"
#include "internal/util/strings.h"
#include "tests/testenv/process.h"
#include "tests/testenv/testenv.h"

namespace pevrax::util {
namespace {

// psql as the engines run it: the URL as -d, the password in the environment.
testenv::Output Psql(const std::string& url, const std::string& password,
                     const std::vector<std::string>& commands) {
  testenv::Command cmd;
  cmd.argv = {"psql", "-X", "-v", "ON_ERROR_STOP=1", "-t", "-A", "-d", url};
  for (const auto& c : commands) {
    cmd.argv.push_back("-c");
    cmd.argv.push_back(c);
  }
  cmd.env = {{"PGPASSWORD", password}, {"PGCONNECT_TIMEOUT", "10"}};
  cmd.unset_env = {"PG*"};
  auto out = testenv::RunProgram(cmd);
  if (!out) throw testenv::Failure(out.error().message());
  return *out;
}

std::string PlainURL(const testenv::ServerInfo& pg, const std::string& db) {
  return "postgres://" + pg.user + "@" + pg.host + ":" + std::to_string(pg.port) + "/" + db +
         "?sslmode=disable";
}

// The text a failed Ping carries: the program's failure, then its output.
std::string PingFailure(const testenv::Output& out) {
  return "ping failed: " + out.Describe() + "\noutput: " + out.out + out.err;
}

TEST(CleanPingErrorServer, ReasonsFromRealPsqlFailures) {
  const auto& pg = testenv::Postgres();

  int port = testenv::ClosedPort();
  auto refused =
      Psql("postgres://postgres@127.0.0.1:" + std::to_string(port) + "/postgres", "", {"SELECT 1"});
  ASSERT_FALSE(refused.ok());
  std::string reason = CleanPingError(PingFailure(refused));
  EXPECT_EQ(reason, "connection to server at \"127.0.0.1\", port " + std::to_string(port) +
                        " failed: Connection refused")
      << PingFailure(refused);
  EXPECT_FALSE(IsDatabaseNotExist(Error(PingFailure(refused))));

  auto missing = Psql(PlainURL(pg, "pevrax_no_such_database"), pg.password, {"SELECT 1"});
  ASSERT_FALSE(missing.ok());
  reason = CleanPingError(PingFailure(missing));
  EXPECT_TRUE(reason.starts_with("connection to server at \"127.0.0.1\"")) << reason;
  EXPECT_TRUE(reason.ends_with("database \"pevrax_no_such_database\" does not exist")) << reason;
  EXPECT_EQ(reason.find('\n'), std::string::npos);
  EXPECT_TRUE(IsDatabaseNotExist(Error(PingFailure(missing))));

  auto bad_password = Psql(PlainURL(pg, "postgres"), "wrong-" + pg.password, {"SELECT 1"});
  ASSERT_FALSE(bad_password.ok());
  reason = CleanPingError(PingFailure(bad_password));
  EXPECT_TRUE(reason.ends_with("password authentication failed for user \"" + pg.user + "\""))
      << reason;
}

TEST(ReadOnlyURLServer, WritesThroughTheRewrittenURLFail) {
  auto db = testenv::TempDatabase::Postgres("readonly");
  db.Exec("CREATE SCHEMA app; CREATE TABLE app.t (id int); CREATE TABLE public.t (id int);");
  const auto& pg = db.server();
  std::string url = PlainURL(pg, db.name());

  auto plain = Psql(url, pg.password, {"INSERT INTO public.t VALUES (1)"});
  ASSERT_TRUE(plain.ok()) << plain.err;

  struct Case {
    std::string url, search_path;
  };
  const Case cases[] = {
      {url, "\"$user\", public"},
      {url + "&options=-c%20search_path%3Dapp", "app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ro = ReadOnlyURL(c.url);
    ASSERT_TRUE(ro) << ro.error().message();

    auto show =
        Psql(*ro, pg.password,
             {"SHOW default_transaction_read_only", "SHOW search_path", "SELECT count(*) FROM t"});
    ASSERT_TRUE(show.ok()) << show.err;
    EXPECT_EQ(show.out,
              "on\n" + c.search_path + "\n" + (c.search_path == "app" ? "0" : "1") + "\n");

    for (const std::string sql :
         {"INSERT INTO t VALUES (2)", "CREATE TABLE u (id int)", "DELETE FROM t", "DROP TABLE t"}) {
      auto write = Psql(*ro, pg.password, {sql});
      EXPECT_FALSE(write.ok()) << sql;
      EXPECT_NE(write.err.find("read-only transaction"), std::string::npos) << write.err;
    }
  }
  EXPECT_EQ(db.Exec("SELECT count(*) FROM public.t; SELECT count(*) FROM app.t;"), "1\n0\n");
}

}  // namespace
}  // namespace pevrax::util
