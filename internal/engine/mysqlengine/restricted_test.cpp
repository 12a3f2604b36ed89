// The restricted login on a real MariaDB 10.11 server, fed statements that the scan would
// refuse: here nothing but the server's privilege check stands in their way. The
// configured login is root, as in a setup where source and sanitize destination share one
// server.
#include "internal/engine/mysqlengine/restricted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/engine/restricted_login.h"
#include "internal/engine/tool_shims.h"
#include "internal/util/strings.h"
#include "tests/testenv/testenv.h"

namespace pevrax::engine::mysqlengine {
namespace {

namespace fs = std::filesystem;
using engine::testing::Bg;
using engine::testing::ElsewhereLogin;
using engine::testing::GoneProcessLogin;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string AsRoot(const std::string& sql) {
  auto r = testenv::Query(testenv::MariaDB(), "", sql);
  if (!r) throw testenv::Failure(r.error().message());
  return util::TrimSpace(*r);
}

bool UserExists(const std::string& user) {
  return AsRoot("SELECT count(*) FROM mysql.user WHERE User = '" + user + "'") == "1";
}

// The restricted logins this test process made that are still there.
std::string OwnRestrictedUsers() {
  return AsRoot("SELECT count(*) FROM mysql.user WHERE LEFT(User, " +
                std::to_string(kRestrictedLoginPrefix.size() + util::ShortProcessTag().size() + 1) +
                ") = '" + std::string(kRestrictedLoginPrefix) + util::ShortProcessTag() + "_'");
}

QueryOutput RunRestricted(const std::string& url, const std::string& sql) {
  auto c = parseConn(url);
  if (!c) return {"", std::unexpected(c.error())};
  return RunAsRestricted(Bg(), *c, sql);
}

class MySQLRestricted : public ::testing::Test {
 protected:
  void SetUp() override {
    src_.Exec("CREATE TABLE t (id int); INSERT INTO t VALUES (1);");
    dst_.Exec(
        "CREATE TABLE users (id int, email varchar(50)); INSERT INTO users VALUES (1, 'a@corp'),"
        " (2, 'b@corp');");
  }
  void TearDown() override { EXPECT_EQ(OwnRestrictedUsers(), "0"); }

  testenv::TempDatabase src_ = testenv::TempDatabase::MariaDB("rmsrc");
  testenv::TempDatabase dst_ = testenv::TempDatabase::MariaDB("rm_dst");
  testenv::TempDir tmp_;
};

TEST_F(MySQLRestricted, TheServerRefusesWhatReachesPastTheDatabase) {
  // A database that "_" in the destination's name would match as a GRANT wildcard.
  std::string twin = dst_.name();
  twin[twin.find('_')] = 'x';
  AsRoot("CREATE DATABASE `" + twin + "`; CREATE TABLE `" + twin + "`.t (id int);");
  // Another login's session to end.
  std::thread sleeper([] { (void)testenv::Query(testenv::MariaDB(), "", "SELECT SLEEP(20)"); });
  std::string other;
  for (int i = 0; i < 100 && other.empty(); ++i) {
    other = AsRoot(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(20)' LIMIT 1");
    if (other.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string outfile = tmp_.Path("out");
  struct Case {
    std::string sql;
    std::string refusal;  // in the error; "" when the statement runs and `output` shows it
    std::string output = "";
  };
  const std::vector<Case> cases = {
      {"USE " + src_.name(), "Access denied for user"},
      {"UPDATE " + src_.name() + ".t SET id = 2", "UPDATE command denied"},
      {"UPDATE `" + twin + "`.t SET id = 2", "UPDATE command denied"},
      {"DROP DATABASE " + src_.name(), "Access denied for user"},
      {"SELECT COALESCE(LOAD_FILE('/etc/hostname'), 'nothing read') AS f", "", "nothing read"},
      {"SELECT 1 INTO OUTFILE '" + outfile + "'", "FILE privilege"},
      {"LOAD DATA INFILE '/etc/hostname' INTO TABLE users", "Access denied for user"},
      {"SET GLOBAL max_connections = 10", "SUPER"},
      {"CREATE USER intruder IDENTIFIED BY 'x'", "CREATE USER privilege"},
      {"GRANT ALL ON *.* TO CURRENT_USER", "Access denied for user"},
      {"SET PASSWORD FOR root@'127.0.0.1' = PASSWORD('owned')", "Access denied for user"},
      {"KILL " + other, "You are not owner of thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    QueryOutput out = RunRestricted(dst_.Url(), c.sql);
    EXPECT_THAT(out.unrestricted, IsEmpty());
    EXPECT_THAT(out.warnings, IsEmpty());
    if (c.refusal.empty()) {
      EXPECT_TRUE(out.ok()) << out.status.error().message();
      EXPECT_THAT(out.output, HasSubstr(c.output));
      continue;
    }
    EXPECT_FALSE(out.ok());
    if (out.ok()) continue;
    EXPECT_THAT(out.status.error().message(), HasSubstr(c.refusal));
  }
  AsRoot("KILL " + other);
  sleeper.join();
  EXPECT_FALSE(fs::exists(outfile));
  EXPECT_EQ(src_.Exec("SELECT id FROM t"), "1\n");
  EXPECT_EQ(AsRoot("SELECT id FROM `" + twin + "`.t"), "");
  EXPECT_FALSE(UserExists("intruder"));
  AsRoot("DROP DATABASE `" + twin + "`");
}

// What the script defined goes with its login: a trigger naming a dropped definer would
// fail every later write to its table in the sanitized copy.
TEST_F(MySQLRestricted, RunsTheScriptInItsDatabaseAndDropsTheLoginWithWhatItDefined) {
  QueryOutput out = RunRestricted(dst_.Url(),
                                  "UPDATE users SET email = CONCAT('user', id, '@example.com');\n"
                                  "CREATE TABLE audit AS SELECT count(*) AS n FROM users;\n"
                                  "CREATE VIEW seen AS SELECT id FROM users;\n"
                                  "CREATE TRIGGER `watch\ted` BEFORE INSERT ON users FOR EACH ROW"
                                  " SET NEW.email = NEW.email;\n"
                                  "CREATE FUNCTION mask(s TEXT) RETURNS TEXT RETURN 'x';\n"
                                  "CREATE PROCEDURE tidy() SELECT 1;\n"
                                  "SELECT CURRENT_USER();\n");
  ASSERT_TRUE(out.ok()) << out.status.error().message();
  EXPECT_THAT(out.unrestricted, IsEmpty());
  EXPECT_THAT(out.output, HasSubstr(kRestrictedLoginPrefix));
  EXPECT_EQ(dst_.Exec("SELECT count(*) FROM users WHERE email LIKE '%@corp'"), "0\n");
  EXPECT_EQ(dst_.Exec("SELECT n FROM audit"), "2\n");
  EXPECT_EQ(AsRoot("SELECT (SELECT count(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = '" +
                   dst_.name() +
                   "') + (SELECT count(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA"
                   " = '" +
                   dst_.name() +
                   "') + (SELECT count(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA"
                   " = '" +
                   dst_.name() + "')"),
            "0");
  dst_.Exec("INSERT INTO users VALUES (3, 'c')");

  QueryOutput failed = RunRestricted(dst_.Url(), "UPDATE users SET email = 'x';\nSELECT nope;\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.status.error().message(), HasSubstr("Unknown column 'nope'"));
}

// Logins other than root: who can make the restricted login, and who runs the script when
// it cannot be made (the configured login, with the reason).
TEST_F(MySQLRestricted, LoginsThatCannotMakeItRunTheScriptThemselvesAndSaySo) {
  struct Case {
    std::string name;
    std::string grants;        // on the destination, then more
    std::string unrestricted;  // "" when the script runs restricted
  };
  const std::string db = "`" + dst_.name() + "`.*";
  const std::vector<Case> cases = {
      {"plain", "GRANT ALL ON " + db, "CREATE USER"},
      {"nogrant", "GRANT ALL ON " + db + " TO {0}; GRANT CREATE USER ON *.*", "Access denied"},
      {"granting", "GRANT ALL ON " + db + " TO {0} WITH GRANT OPTION; GRANT CREATE USER ON *.*",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "pvxtest_" + c.name;
    const std::string account = "'" + user + "'@'%'";
    AsRoot("DROP USER IF EXISTS " + account + "; CREATE USER " + account + " IDENTIFIED BY 'pw'; " +
           fmt::format(fmt::runtime(c.grants), account) + " TO " + account);
    const auto& s = testenv::MariaDB();
    QueryOutput out =
        RunRestricted(fmt::format("mysql://{}:pw@{}:{}/{}", user, s.host, s.port, dst_.name()),
                      "UPDATE users SET email = 'x';\nSELECT CURRENT_USER();\n");
    ASSERT_TRUE(out.ok()) << out.status.error().message();
    if (c.unrestricted.empty()) {
      EXPECT_THAT(out.unrestricted, IsEmpty());
      EXPECT_THAT(out.output, HasSubstr(kRestrictedLoginPrefix));
    } else {
      EXPECT_THAT(out.unrestricted, HasSubstr(c.unrestricted));
      EXPECT_THAT(out.output, HasSubstr(user));
    }
    EXPECT_EQ(dst_.Exec("SELECT count(*) FROM users WHERE email = 'x'"), "2\n");
    AsRoot("DROP USER " + account);
  }
}

TEST_F(MySQLRestricted, LeftoversOfGoneProcessesAreDropped) {
  const std::string gone = GoneProcessLogin();
  const std::string live = std::string(kRestrictedLoginPrefix) + util::ShortProcessTag() + "_999";
  const std::string elsewhere = ElsewhereLogin();
  // One statement for the gone process's user: the sweeps of tests running beside this one
  // drop it as soon as they see it.
  AsRoot("CREATE USER '" + gone + "'@'127.0.0.1'");
  for (const std::string& user : {live, elsewhere}) {
    AsRoot("CREATE USER '" + user + "'@'127.0.0.1'; GRANT ALL ON `" + src_.name() + "`.* TO '" +
           user + "'@'127.0.0.1'");
  }
  QueryOutput out = RunRestricted(dst_.Url(), "SELECT 1;\n");
  ASSERT_TRUE(out.ok()) << out.status.error().message();
  EXPECT_THAT(out.warnings, IsEmpty());
  EXPECT_FALSE(UserExists(gone));
  EXPECT_TRUE(UserExists(live));
  EXPECT_TRUE(UserExists(elsewhere));
  AsRoot("DROP USER '" + live + "'@'127.0.0.1', '" + elsewhere + "'@'127.0.0.1'");
}

}  // namespace
}  // namespace pevrax::engine::mysqlengine
