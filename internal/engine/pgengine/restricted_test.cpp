// The restricted login on a real PostgreSQL 15 server, fed statements that the scan would
// refuse: here nothing but the server's privilege check stands in their way. The
// configured login is the server's superuser, as in a setup where source, destination and
// sanitize destination share one server.
#include "internal/engine/pgengine/restricted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/engine/restricted_login.h"
#include "internal/engine/tool_shims.h"
#include "internal/util/strings.h"
#include "tests/testenv/testenv.h"

namespace pevrax::engine::pgengine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using engine::testing::Bg;
using engine::testing::ElsewhereLogin;
using engine::testing::GoneProcessLogin;

// What the superuser sees of the server.
std::string AsSuper(const std::string& sql, const std::string& db = "") {
  auto r = testenv::Query(testenv::Postgres(), db, sql);
  if (!r) throw testenv::Failure(r.error().message());
  return util::TrimSpace(*r);
}

bool RoleExists(const std::string& role) {
  return AsSuper("SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'") == "1";
}

// The restricted logins this test process made that are still there (tests of other
// processes make their own at the same time).
std::string RestrictedRoles() {
  return AsSuper("SELECT string_agg(rolname, ',') FROM pg_roles WHERE starts_with(rolname, '" +
                 std::string(kRestrictedLoginPrefix) + util::ShortProcessTag() + "_')");
}

// One statement, past the scan.
QueryOutput RunRestricted(const std::string& url, const std::string& sql) {
  return RunAsRestricted(Bg(), url, {ScriptPiece{ScriptPiece::Kind::kSQL, sql, 1, false}});
}
// A script as a sanitize query runs: through the scan, then restricted.
QueryOutput RunScriptText(const std::string& url, const std::string& script) {
  return RunScriptRestricted(Bg(), url, script);
}

// A login of the test's own with the attributes given, dropped at the end.
class OwnLogin {
 public:
  OwnLogin(const std::string& name, const std::string& attributes) : name_(name) {
    AsSuper("DROP ROLE IF EXISTS " + name_ + "; CREATE ROLE " + name_ + " LOGIN PASSWORD 'pw' " +
            attributes);
  }
  ~OwnLogin() { (void)testenv::Query(testenv::Postgres(), "", "DROP ROLE IF EXISTS " + name_); }
  std::string Url(const std::string& db) const {
    const auto& s = testenv::Postgres();
    return fmt::format("postgres://{}:pw@{}:{}/{}?sslmode=disable", name_, s.host, s.port, db);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class Restricted : public ::testing::Test {
 protected:
  void SetUp() override {
    src_.Exec("CREATE TABLE t (id int); INSERT INTO t VALUES (1);");
    dst_.Exec(
        "CREATE TABLE users (id int, email text); INSERT INTO users VALUES (1, 'a@corp'),"
        " (2, 'b@corp'), (3, 'c@corp');"
        // Policies hide every row but one from a login that row security applies to.
        "ALTER TABLE users ENABLE ROW LEVEL SECURITY, FORCE ROW LEVEL SECURITY;"
        "CREATE POLICY only_one ON users USING (id = 1);"
        "CREATE SCHEMA billing; CREATE TABLE billing.cards (n text); INSERT INTO billing.cards"
        " VALUES ('4111');");
  }
  void TearDown() override { EXPECT_EQ(RestrictedRoles(), ""); }

  testenv::TempDatabase src_ = testenv::TempDatabase::Postgres("rsrc");
  testenv::TempDatabase dst_ = testenv::TempDatabase::Postgres("rdst");
  testenv::TempDir tmp_;
};

TEST_F(Restricted, TheServerRefusesWhatReachesPastTheDatabase) {
  const std::string super = testenv::Postgres().user;
  const std::string marker = tmp_.Path("marker");
  struct Case {
    std::string sql;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"ALTER DATABASE " + src_.name() + " RENAME TO stolen", "must be owner of database"},
      {"ALTER ROLE " + super + " PASSWORD 'owned'", "must be superuser to alter superuser roles"},
      {"CREATE ROLE intruder LOGIN", "permission denied to create role"},
      {"COPY (SELECT 1) TO PROGRAM 'touch " + marker + "'", "pg_execute_server_program"},
      {"DO $$BEGIN EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch " + marker + "'''; END$$",
       "pg_execute_server_program"},
      {"COPY (SELECT 1) TO '" + marker + "'", "pg_write_server_files"},
      {"SELECT pg_read_file('/etc/hostname')", "permission denied for function pg_read_file"},
      {"SELECT lo_import('/etc/hostname')", "permission denied for function lo_import"},
      // Never runs inside the script's transaction, whoever sends it.
      {"ALTER SYSTEM SET work_mem = '1MB'", "cannot run inside a transaction block"},
      {"SET log_statement = 'none'", "permission denied to set parameter"},
      {"SELECT set_config('session_authorization', '" + super + "', false)",
       "permission denied to set session authorization"},
      {"SET ROLE " + super, "permission denied to set role"},
      {"SET SESSION AUTHORIZATION " + super, "permission denied to set session authorization"},
      {"CREATE EXTENSION dblink", "permission denied to create extension"},
      {"ALTER ROLE CURRENT_USER VALID UNTIL 'infinity' CONNECTION LIMIT -1", "permission denied"},
      {"UPDATE " + src_.name() + ".public.t SET id = 2",
       "cross-database references are not implemented"},
      {"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + super + "'",
       "must be a superuser to terminate superuser process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    QueryOutput out = RunRestricted(dst_.Url(), c.sql);
    EXPECT_THAT(out.unrestricted, IsEmpty());
    EXPECT_FALSE(out.ok());
    if (out.ok()) continue;
    EXPECT_THAT(out.status.error().message(), HasSubstr(c.refusal));
    EXPECT_THAT(out.warnings, IsEmpty());
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(AsSuper("SELECT count(*) FROM pg_database WHERE datname = '" + src_.name() + "'"), "1");
  EXPECT_EQ(src_.Exec("SELECT id FROM t"), "1\n");
  EXPECT_EQ(AsSuper("SELECT count(*) FROM pg_roles WHERE rolname = 'intruder'"), "0");
}

// The rows the script changed stay; nothing it made does. Given to the superuser, each of
// these would run the script's text with the superuser's rights later: the view reads
// pg_authid for any login, the SECURITY DEFINER routine runs as its owner, the trigger
// fires for every later writer of a restored table.
TEST_F(Restricted, RunsEveryRowAndLeavesNothingItMade) {
  QueryOutput out = RunScriptText(
      dst_.Url(),
      "UPDATE users SET email = 'user' || id || '@example.com';"
      "UPDATE billing.cards SET n = 'x';"
      "CREATE TABLE billing.audit AS SELECT count(*) AS n FROM users;"
      "CREATE FUNCTION mask(text) RETURNS text LANGUAGE sql AS $$SELECT 'x'$$;"
      "CREATE SCHEMA scratch;"
      "CREATE VIEW public.leak AS SELECT rolname, rolpassword FROM pg_authid;"
      "GRANT SELECT ON public.leak TO PUBLIC;"
      "CREATE FUNCTION later() RETURNS void LANGUAGE sql SECURITY DEFINER AS $$SELECT 1$$;"
      "CREATE FUNCTION keep() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;"
      "CREATE TRIGGER watch BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION keep()");
  ASSERT_TRUE(out.ok()) << out.status.error().message();
  EXPECT_THAT(out.unrestricted, IsEmpty());
  // Row security hid no row from the UPDATE.
  EXPECT_EQ(dst_.Exec("SELECT count(*) FROM users WHERE email LIKE '%@corp'"), "0\n");
  EXPECT_EQ(dst_.Exec("SELECT n FROM billing.cards"), "x\n");
  EXPECT_EQ(dst_.Exec("SELECT count(*) FROM pg_class WHERE relname IN ('audit', 'leak')"), "0\n");
  EXPECT_EQ(dst_.Exec("SELECT count(*) FROM pg_proc WHERE proname IN ('mask', 'later', 'keep')"),
            "0\n");
  EXPECT_EQ(dst_.Exec("SELECT count(*) FROM pg_namespace WHERE nspname = 'scratch'"), "0\n");
  EXPECT_EQ(dst_.Exec("SELECT count(*) FROM pg_trigger WHERE tgname = 'watch'"), "0\n");
  // No privilege of the role is left for a dump to carry.
  EXPECT_EQ(dst_.Exec("SELECT count(*) FROM pg_class WHERE relacl::text LIKE '%pevrax%'"), "0\n");
  EXPECT_EQ(AsSuper("SELECT count(*) FROM pg_database WHERE datname = '" + dst_.name() +
                    "' AND datacl::text LIKE '%pevrax%'"),
            "0");
}

TEST_F(Restricted, FailuresAndCancelsLeaveNoRoleAndNothingOfTheScript) {
  QueryOutput failed = RunScriptText(dst_.Url(), "CREATE TABLE made (x int); SELECT 1/0");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.status.error().message(), HasSubstr("division by zero"));
  EXPECT_EQ(dst_.Exec("SELECT count(*) FROM pg_class WHERE relname = 'made'"), "0\n");

  // Cancelled before the login is made: nothing runs and nothing is made.
  util::Context cancelled = Bg().WithCancel();
  cancelled.Cancel();
  QueryOutput stopped = RunAsRestricted(
      cancelled, dst_.Url(),
      {ScriptPiece{ScriptPiece::Kind::kSQL, "CREATE TABLE late (x int)", 1, false}});
  ASSERT_FALSE(stopped.ok());
  EXPECT_THAT(stopped.status.error().message(), HasSubstr("context canceled"));
  EXPECT_EQ(dst_.Exec("SELECT count(*) FROM pg_class WHERE relname = 'late'"), "0\n");
}

// Logins other than a superuser: who can make the restricted login, and who runs the
// script when it cannot be made (the configured login, with the reason).
TEST_F(Restricted, LoginsThatCannotMakeItRunTheScriptThemselvesAndSaySo) {
  struct Case {
    std::string name;
    std::string attributes;
    bool row_security;
    std::string unrestricted;  // "" when the script runs restricted
  };
  const std::vector<Case> cases = {
      {"plain", "", false, "neither SUPERUSER nor CREATEROLE"},
      {"creator", "CREATEROLE", false, ""},
      {"creator_rls", "CREATEROLE", true, "row-level security (public.users)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnLogin login("pvxtest_" + c.name, c.attributes);
    auto db = testenv::TempDatabase::Postgres("rown");
    AsSuper("ALTER DATABASE " + db.name() + " OWNER TO " + login.name());
    db.Exec(
        "CREATE TABLE users (id int, email text); INSERT INTO users VALUES (1, 'a'), (2, 'b');"
        "ALTER TABLE users OWNER TO " +
        login.name() + ";" +
        (c.row_security ? "ALTER TABLE users ENABLE ROW LEVEL SECURITY;"
                          "CREATE POLICY one ON users USING (id = 1);"
                        : ""));
    QueryOutput out = RunScriptText(login.Url(db.name()),
                                    "UPDATE users SET email = 'x'; CREATE TABLE made (x int);"
                                    "SELECT current_user");
    ASSERT_TRUE(out.ok()) << out.status.error().message();
    EXPECT_EQ(db.Exec("SELECT count(*) FROM users WHERE email = 'x'"), "2\n");
    // Restricted, what the script made goes with its role; else it stays the login's.
    const std::string made =
        db.Exec("SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 'made'");
    if (c.unrestricted.empty()) {
      EXPECT_THAT(out.unrestricted, IsEmpty());
      EXPECT_EQ(made, "");
    } else {
      EXPECT_THAT(out.unrestricted, HasSubstr(c.unrestricted));
      EXPECT_EQ(made, login.name() + "\n");
    }
    EXPECT_EQ(RestrictedRoles(), "");
  }
}

TEST_F(Restricted, LeftoversOfGoneProcessesAreRemovedWhereverTheyHoldSomething) {
  auto other = testenv::TempDatabase::Postgres("rother");
  other.Exec("CREATE TABLE kept (x int)");
  const std::string gone = GoneProcessLogin();
  const std::string live = std::string(kRestrictedLoginPrefix) + util::ShortProcessTag() + "_999";
  const std::string elsewhere = ElsewhereLogin();
  // In one transaction each: the sweeps of tests running beside this one remove the gone
  // process's role as soon as they see it.
  for (const std::string& role : {gone, live, elsewhere}) {
    other.Exec("BEGIN; CREATE ROLE " + role + " LOGIN; GRANT ALL ON DATABASE " + other.name() +
               " TO " + role + "; GRANT ALL ON kept TO " + role + ";" +
               (role == gone
                    ? "CREATE TABLE gone_made (x int); ALTER TABLE gone_made OWNER TO " + role + ";"
                    : "") +
               "COMMIT;");
  }

  QueryOutput out = RunRestricted(dst_.Url(), "SELECT 1");
  ASSERT_TRUE(out.ok()) << out.status.error().message();
  EXPECT_THAT(out.warnings, IsEmpty());
  EXPECT_FALSE(RoleExists(gone));
  EXPECT_TRUE(RoleExists(live));
  EXPECT_TRUE(RoleExists(elsewhere));
  EXPECT_EQ(other.Exec("SELECT count(*) FROM pg_class WHERE relname = 'gone_made'"), "0\n");
  EXPECT_EQ(other.Exec("SELECT count(*) FROM pg_class WHERE relname = 'kept'"), "1\n");
  for (const std::string& role : {live, elsewhere}) {
    other.Exec("REVOKE ALL ON kept FROM " + role);
    AsSuper("REVOKE ALL ON DATABASE " + other.name() + " FROM " + role + "; DROP ROLE " + role);
  }
}

}  // namespace
}  // namespace pevrax::engine::pgengine
