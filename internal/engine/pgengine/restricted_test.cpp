// The restricted login on a real PostgreSQL 15 server, fed statements that the scan would
// refuse: here nothing but the server's privilege check stands in their way. The
// configured login is the server's superuser, as in a setup where source, destination and
// sanitize destination share one server.
#include "internal/engine/pgengine/restricted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/engine/pgengine/pgtools.h"
#include "internal/engine/restricted_login.h"
#include "internal/engine/tool_shims.h"
#include "internal/util/process.h"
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
using engine::testing::PostgresLogin;
using engine::testing::Text;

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
    PostgresLogin login("pvxtest_" + c.name, c.attributes);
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

// Restores, with the same configured login: an archive's entries run as a login made for the
// restore, and what they made belongs to a role without rights.
std::string OwnRestrictedRoles() {
  return AsSuper("SELECT count(*) FROM pg_roles WHERE starts_with(rolname, '" +
                 std::string(kRestrictedLoginPrefix) + util::ShortProcessTag() + "_')");
}

class RestrictedRestore : public ::testing::Test {
 protected:
  // `src` dumped into a directory of the test's own.
  std::string DumpOf(const testenv::TempDatabase& src) {
    const std::string out = dir_.Path("dump" + std::to_string(++dumps_));
    auto st = tools_.Dump(Bg(), src.Url(), out, 2, nullptr);
    if (!st) throw testenv::Failure(st.error().message());
    return out;
  }

  PGTools tools_;
  testenv::TempDir dir_{"pgrestore"};
  int dumps_ = 0;
};

// An archive whose expression indexes call functions that reach past the database while the
// restore builds them (in the source they return at once). As the superuser, every one of
// them would succeed.
TEST_F(RestrictedRestore, AnArchiveReachesNothingPastItsDatabase) {
  auto src = testenv::TempDatabase::Postgres("rrsrc");
  auto victim = testenv::TempDatabase::Postgres("rrvictim");
  const std::string marker = dir_.Path("program-ran");
  const std::string file = dir_.Path("server-file");
  const std::string role = "rr_evil_" + std::to_string(::getpid());
  PostgresLogin other("rr_other_" + std::to_string(::getpid()), "");
  const auto password = [&] {
    return AsSuper("SELECT rolpassword FROM pg_authid WHERE rolname = '" + other.name() + "'");
  };
  const std::string password_before = password();
  fs::permissions(dir_.path(), fs::perms::all);  // the server's own user writes the markers
  struct Attack {
    std::string name, statement;
  };
  const Attack attacks[] = {
      {"program", "COPY (SELECT 1) TO PROGRAM 'touch " + marker + "'"},
      {"server_file", "COPY (SELECT 1) TO '" + file + "'"},
      {"role", "CREATE ROLE " + role + " LOGIN"},
      {"password", "ALTER ROLE " + other.name() + " PASSWORD 'changed'"},
      {"other_database", "COMMENT ON DATABASE " + victim.name() + " IS 'written'"},
      {"setting", "ALTER DATABASE " + victim.name() + " SET work_mem = '64kB'"},
  };
  // An index takes only immutable functions, whose statements must read; one they call may
  // write. The restore runs them with an empty search_path.
  std::string sql = "CREATE TABLE t (x int); INSERT INTO t VALUES (1), (2);";
  for (const Attack& a : attacks) {
    sql += fmt::format(
        "CREATE FUNCTION public.{0}_do(x int) RETURNS int LANGUAGE plpgsql AS $f$BEGIN IF "
        "current_database() <> '{1}' THEN EXECUTE {2}; END IF; RETURN x; END$f$;"
        "CREATE FUNCTION public.{0}(x int) RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
        "$f$BEGIN RETURN public.{0}_do(x); END$f$;"
        "CREATE INDEX {0}_idx ON t ({0}(x));",
        a.name, src.name(), util::QuoteDoubled(a.statement, '\''));
  }
  src.Exec(sql);
  const std::string archive = DumpOf(src);
  auto dst = testenv::TempDatabase::Postgres("rrdst");

  std::vector<std::string> warnings;
  RestoreOptions opts{{}, {}, &warnings};
  util::Status st = tools_.Restore(Bg(), dst.Url(), archive, 2, &opts);
  ASSERT_FALSE(st);
  for (const Attack& a : attacks) {
    EXPECT_THAT(st.error().message(), HasSubstr("CREATE INDEX " + a.name + "_idx")) << a.name;
  }
  EXPECT_THAT(warnings, ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(AsSuper("SELECT count(*) FROM pg_roles WHERE rolname = '" + role +
                    "'; DROP ROLE IF "
                    "EXISTS " +
                    role),
            "0");
  EXPECT_EQ(password(), password_before);
  EXPECT_EQ(AsSuper("SELECT coalesce(shobj_description(oid, 'pg_database'), '') || "
                    "coalesce(array_to_string(setconfig, ','), '') FROM pg_database d LEFT JOIN "
                    "pg_db_role_setting s ON s.setdatabase = d.oid WHERE datname = '" +
                    victim.name() + "'"),
            "");
  // What could be restored is there, owned by the role without rights; the login is gone.
  EXPECT_EQ(dst.Exec("SELECT string_agg(x::text, ',' ORDER BY x) FROM t"), "1,2\n");
  EXPECT_EQ(dst.Exec("SELECT tableowner FROM pg_tables WHERE tablename = 't'"),
            std::string(kRestoredOwner) + "\n");
  EXPECT_EQ(OwnRestrictedRoles(), "0");
}

// What a plain application database holds restores whole; the views run with the rights of
// a role that has none, and extensions only a superuser may create were made beforehand,
// also in a schema the archive makes.
TEST_F(RestrictedRestore, ApplicationObjectsRestoreAndBelongToARoleWithoutRights) {
  // Only a superuser may make the two untrusted extensions, here or beforehand.
  auto src = testenv::TempDatabase::Postgres("rrapp");
  auto trusted = testenv::TempDatabase::Postgres("rrtrusted");
  src.Exec(
      "CREATE EXTENSION pgstattuple; CREATE SCHEMA ext; CREATE EXTENSION pg_buffercache WITH "
      "SCHEMA ext;");
  trusted.Exec("CREATE SCHEMA ext;");
  const std::string app =
      "CREATE EXTENSION hstore; COMMENT ON SCHEMA ext IS 'extensions';"
      "COMMENT ON SCHEMA public IS 'the app';"
      "CREATE SCHEMA app; CREATE TABLE app.users (id serial PRIMARY KEY, email text, tags "
      "hstore);"
      "INSERT INTO app.users (email, tags) VALUES ('a@corp', 'k=>v'), ('b@corp', NULL);"
      "CREATE INDEX ON app.users (lower(email));"
      "ALTER TABLE app.users ENABLE ROW LEVEL SECURITY;"
      "CREATE POLICY visible ON app.users USING (true);"
      "CREATE FUNCTION app.count_users() RETURNS bigint LANGUAGE sql AS 'SELECT count(*) FROM "
      "app.users';"
      "CREATE VIEW app.secrets AS SELECT rolname, rolpassword FROM pg_authid;";
  src.Exec(app);
  trusted.Exec(app);

  PostgresLogin roles("rr_createrole_" + std::to_string(::getpid()), "CREATEDB CREATEROLE");
  struct Case {
    std::string name;
    const PostgresLogin* login;  // of the destination URL; nullptr for the superuser
    std::string archive;
    std::string extensions;
  };
  const Case cases[] = {
      {"superuser", nullptr, DumpOf(src),
       "hstore:public,pg_buffercache:ext,pgstattuple:public,plpgsql:pg_catalog"},
      {"createrole", &roles, DumpOf(trusted), "hstore:public,plpgsql:pg_catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dst = testenv::TempDatabase::Postgres("rrappdst");
    std::string url = dst.Url();
    if (c.login != nullptr) {
      AsSuper("ALTER DATABASE " + dst.name() + " OWNER TO " + c.login->name());
      url = c.login->Url(dst.name());
    }
    std::vector<std::string> warnings;
    RestoreOptions opts{{}, {}, &warnings};
    for (int round = 0; round < 2; ++round) {  // the second over the first
      util::Status st = tools_.Restore(Bg(), url, c.archive, 2, &opts);
      EXPECT_TRUE(st) << round << ": " << Text(st);
    }
    EXPECT_THAT(warnings, ::testing::IsEmpty());
    EXPECT_EQ(dst.Exec("SELECT app.count_users(), (SELECT tags->'k' FROM app.users WHERE id = 1),"
                       " (SELECT count(*) FROM app.users WHERE lower(email) = 'b@corp')"),
              "2\tv\t1\n");
    EXPECT_EQ(dst.Exec("SELECT string_agg(e.extname || ':' || n.nspname, ',' ORDER BY extname) "
                       "FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace"),
              c.extensions + "\n");
    EXPECT_EQ(dst.Exec("SELECT obj_description('public'::regnamespace) || ',' || "
                       "obj_description('ext'::regnamespace)"),
              "the app,extensions\n");
    EXPECT_EQ(dst.Exec("SELECT string_agg(DISTINCT tableowner, ',') FROM pg_tables WHERE "
                       "schemaname = 'app'"),
              std::string(kRestoredOwner) + "\n");
    // The view reads with its owner's rights, and the restored one has none on pg_authid.
    auto secrets = dst.TryExec("SELECT count(*) FROM app.secrets");
    ASSERT_FALSE(secrets);
    EXPECT_THAT(secrets.error().message(), HasSubstr("permission denied for table pg_authid"));
    EXPECT_EQ(OwnRestrictedRoles(), "0");
    // The URL's login can still change what was restored.
    QueryOutput changed = tools_.Query(
        Bg(), url, {"ALTER TABLE app.users ADD COLUMN note text", "DROP VIEW app.secrets"});
    EXPECT_TRUE(changed.ok()) << changed.output;
  }

  // A login whose rights end at its databases restores as itself.
  PostgresLogin plain("rr_plain_" + std::to_string(::getpid()), "CREATEDB");
  auto mine = testenv::TempDatabase::Postgres("rrplainsrc");
  mine.Exec("CREATE TABLE t (x int); INSERT INTO t VALUES (1);");
  auto dst = testenv::TempDatabase::Postgres("rrplaindst");
  AsSuper("ALTER DATABASE " + dst.name() + " OWNER TO " + plain.name());
  util::Status st = tools_.Restore(Bg(), plain.Url(dst.name()), DumpOf(mine), 1, nullptr);
  EXPECT_TRUE(st) << Text(st);
  EXPECT_EQ(dst.Exec("SELECT tableowner FROM pg_tables WHERE tablename = 't'"),
            plain.name() + "\n");
  EXPECT_EQ(dst.Exec("DROP TABLE t"), "");  // before its owner goes
  EXPECT_EQ(AsSuper("SELECT rolcanlogin::text || rolsuper::text || (SELECT count(*) FROM "
                    "pg_auth_members WHERE member = r.oid) FROM pg_roles r WHERE rolname = '" +
                    std::string(kRestoredOwner) + "'"),
            "falsefalse0");
}

// Ordinary application databases that restored as the superuser, dumped both ways and
// loaded into a destination as `load` makes it: each must load as a login made for the run.
TEST_F(RestrictedRestore, OrdinaryDumpsLoadBothWays) {
  struct Case {
    std::string name;
    std::string src;    // the application's database
    std::string dst;    // what the destination has before, as template1 may give it
    std::string check;  // "1" once loaded
  };
  const Case cases[] = {
      // earthdistance is superuser-only, and needs cube, which the restore itself makes.
      {"untrusted extension needing a trusted one",
       "CREATE EXTENSION cube; CREATE EXTENSION earthdistance;"
       "CREATE TABLE places (id int PRIMARY KEY, lat float8, lon float8);"
       "INSERT INTO places VALUES (1, 52.5, 13.4);",
       "",
       "SELECT count(*) FROM places WHERE earth_distance(ll_to_earth(lat, lon), "
       "ll_to_earth(52.5, 13.4)) < 1"},
      {"extension the destination already has",
       "CREATE EXTENSION hstore; CREATE TABLE items (id int, tags hstore);"
       "INSERT INTO items VALUES (1, 'k=>v');",
       "CREATE EXTENSION hstore;", "SELECT count(*) FROM items WHERE tags -> 'k' = 'v'"},
      {"default privileges",
       "ALTER DEFAULT PRIVILEGES GRANT SELECT ON TABLES TO PUBLIC;"
       "CREATE TABLE t (x int); INSERT INTO t VALUES (1);",
       "", "SELECT count(*) FROM t"},
      // pg_dump quotes the names that need it; the destination's template1 gave it
      // uuid-ossp, with the comment only its owner may change.
      {"extension with a quoted name the destination already has",
       "CREATE EXTENSION \"uuid-ossp\"; CREATE TABLE t (id uuid DEFAULT uuid_generate_v4());"
       "INSERT INTO t DEFAULT VALUES;",
       "CREATE EXTENSION \"uuid-ossp\";", "SELECT count(*) FROM t"},
      {"superuser-only extension in a schema whose name holds a quote",
       "CREATE SCHEMA \"a\"\"b\"; CREATE EXTENSION cube WITH SCHEMA \"a\"\"b\";"
       "CREATE EXTENSION earthdistance WITH SCHEMA \"a\"\"b\";"
       "SET search_path = public, \"a\"\"b\"; CREATE TABLE places (id int, p earth);"
       "INSERT INTO places VALUES (1, ll_to_earth(52.5, 13.4));",
       "", "SELECT count(*) FROM places"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = testenv::TempDatabase::Postgres("rrord");
    src.Exec(c.src);
    auto archive_dst = testenv::TempDatabase::Postgres("rrorddir");
    auto plain_dst = testenv::TempDatabase::Postgres("rrordsql");
    if (!c.dst.empty()) {
      archive_dst.Exec(c.dst);
      plain_dst.Exec(c.dst);
    }
    util::Status st = tools_.Restore(Bg(), archive_dst.Url(), DumpOf(src), 2, nullptr);
    EXPECT_TRUE(st) << Text(st);
    EXPECT_EQ(archive_dst.TryExec(c.check).value_or("not restored"), "1\n");

    util::Command dump;
    dump.program = "pg_dump";
    dump.args = {"-d", src.Url()};
    util::ProcessResult plain = util::RunProcess(Bg(), dump);
    ASSERT_TRUE(plain.ok()) << plain.err;
    QueryOutput loaded = LoadScriptAsRestricted(Bg(), plain_dst.Url(), plain.out);
    EXPECT_TRUE(loaded.ok()) << Text(loaded.status);
    EXPECT_EQ(plain_dst.TryExec(c.check).value_or("not loaded"), "1\n");
    EXPECT_EQ(OwnRestrictedRoles(), "0");
  }
}

// The server lets any role set its own password, so the archive can open the login to
// whoever reaches the server while the restore runs. What such a session makes in another
// database must not keep the login after the restore, nor its session go on.
TEST_F(RestrictedRestore, ALoginTheArchiveOpenedGoesWithWhatItMadeElsewhere) {
  auto src = testenv::TempDatabase::Postgres("rrpw");
  std::optional<testenv::TempDatabase> gate(testenv::TempDatabase::Postgres("rrpwgate"));
  const std::string gate_name = gate->name();
  src.Exec(fmt::format(
      "CREATE FUNCTION public.pw(x int) RETURNS boolean LANGUAGE plpgsql AS $f$BEGIN IF "
      "current_database() <> '{0}' THEN EXECUTE format('ALTER ROLE %I PASSWORD %L', "
      "current_user, 'known'); END IF; RETURN true; END$f$;"
      "CREATE TABLE t (x int CHECK (public.pw(x))); INSERT INTO t VALUES (1);"
      "CREATE FUNCTION public.wait_do(x int) RETURNS int LANGUAGE plpgsql AS $f$BEGIN IF "
      "current_database() <> '{0}' THEN FOR i IN 1..600 LOOP EXIT WHEN NOT EXISTS (SELECT 1 "
      "FROM pg_database WHERE datname = '{1}'); PERFORM pg_sleep(0.1); END LOOP; END IF; "
      "RETURN x; END$f$;"
      "CREATE FUNCTION public.wait(x int) RETURNS int IMMUTABLE LANGUAGE plpgsql AS $f$BEGIN "
      "RETURN public.wait_do(x); END$f$;"
      "CREATE INDEX ON t (wait(x));",
      src.name(), gate_name));
  const std::string archive = DumpOf(src);
  auto dst = testenv::TempDatabase::Postgres("rrpwdst");
  util::Status st = util::Ok();
  std::thread restore([&] { st = tools_.Restore(Bg(), dst.Url(), archive, 2, nullptr); });
  std::string login;
  for (int i = 0; i < 300 && login.empty(); ++i) {
    login = AsSuper("SELECT coalesce(max(usename), '') FROM pg_stat_activity WHERE datname = '" +
                    dst.name() + "' AND query LIKE 'CREATE INDEX%'");
    if (login.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(login.empty()) << "the index was never built";
  testenv::ServerInfo outsider = testenv::Postgres();
  outsider.user = login;
  outsider.password = "known";
  auto elsewhere = testenv::TempDatabase::Postgres("rrpwelse");
  auto other = testenv::Query(outsider, elsewhere.name(),
                              "ALTER DEFAULT PRIVILEGES FOR ROLE CURRENT_USER GRANT SELECT ON "
                              "TABLES TO PUBLIC; SELECT current_user");
  ASSERT_TRUE(other) << other.error().message();
  gate.reset();  // the index build ends
  restore.join();
  EXPECT_EQ(OwnRestrictedRoles(), "0") << Text(st);
  EXPECT_EQ(elsewhere.Exec("SELECT count(*) FROM pg_default_acl"), "0\n");
  // What stays would fail the tests after this one.
  if (RoleExists(login)) {
    AsSuper("DROP OWNED BY " + login, elsewhere.name());
    AsSuper("DROP OWNED BY " + login, dst.name());
    AsSuper("DROP ROLE " + login);
  }
}

}  // namespace
}  // namespace pevrax::engine::pgengine
