// `pevrax sanitize` on the real servers runs its query as a login made for the run, with
// source and sanitize destination on one server and the configured login its superuser:
// every row is still sanitized, and no such login stays after a success, a failure,
// Ctrl-C or SIGTERM; after SIGKILL the next sanitize removes the dead run's login and
// leaves a running one's alone. The source never changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "tests/cli_helper.h"
#include "tests/testenv/checksums.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using testenv::Engine;
using testenv::TempDatabase;

constexpr char kUnrestricted[] = "ran as the sanitize destination URL's own login";
constexpr char kQuery[] =
    "UPDATE users SET email = 'masked';\nUPDATE accounts SET owner = 'masked';\n";

std::string OnServer(Engine engine, const std::string& sql) {
  auto r = testenv::Query(testenv::Server(engine), "", sql);
  return r ? util::TrimSpace(*r) : "error: " + r.error().message();
}

// The restricted logins that the pevrax process `pid` of this machine made, still there.
std::string LoginsOf(Engine engine, pid_t pid) {
  // The tag's machine and boot part is ours: the process ran here, since this boot.
  const std::string prefix =
      "pevrax_" + util::ShortProcessTag().substr(0, 8) + "_" + util::Base36(pid) + "_";
  return engine == Engine::kPostgres
             ? OnServer(engine, "SELECT count(*) FROM pg_roles WHERE starts_with(rolname, '" +
                                    prefix + "')")
             : OnServer(engine, "SELECT count(*) FROM mysql.user WHERE LEFT(User, " +
                                    std::to_string(prefix.size()) + ") = '" + prefix + "'");
}

bool LoginExists(Engine engine, const std::string& name) {
  return OnServer(engine, engine == Engine::kPostgres
                              ? "SELECT count(*) FROM pg_roles WHERE rolname = '" + name + "'"
                              : "SELECT count(*) FROM mysql.user WHERE User = '" + name + "'") ==
         "1";
}

// The restricted login whose session runs the held query in `db`, "" while there is none.
std::string HeldBy(const TempDatabase& db) {
  if (db.engine() == Engine::kPostgres) {
    return OnServer(
        db.engine(),
        "SELECT coalesce(max(usename), '') FROM pg_stat_activity WHERE datname = '" + db.name() +
            "' AND usename LIKE 'pevrax\\_%' AND query LIKE '%FROM pg_database WHERE%'");
  }
  return OnServer(
      db.engine(),
      "SELECT coalesce(max(USER), '') FROM information_schema.PROCESSLIST WHERE DB = '" +
          db.name() + "' AND USER LIKE 'pevrax\\_%' AND INFO LIKE '%GET_LOCK(%'");
}

// What the test holds to keep a sanitize query waiting: on PostgreSQL a database whose
// existence the query waits out, on MariaDB a named lock. Released at the latest when this
// goes away.
class Gate {
 public:
  explicit Gate(Engine engine) : engine_(engine) {
    if (engine_ == Engine::kPostgres) {
      db_.emplace(TempDatabase::Postgres("gate"));
      name_ = db_->name();
      return;
    }
    name_ = "gate_" + std::to_string(::getpid()) + "_" + std::to_string(++count_);
    holder_ = std::thread([this] {
      (void)testenv::Query(testenv::MariaDB(), "",
                           "SELECT GET_LOCK('" + name_ + "', 10); SELECT SLEEP(120), '" + name_ +
                               "'");  // ended by Release
    });
    EXPECT_TRUE(WaitFor(
        [&] {
          return OnServer(engine_, "SELECT IS_USED_LOCK('" + name_ + "') IS NOT NULL") == "1";
        },
        std::chrono::seconds(30)));
  }
  ~Gate() { Release(); }

  // The statement of a sanitize query that waits while the gate is held.
  std::string Wait() const {
    if (engine_ == Engine::kPostgres) {
      return "DO $$BEGIN WHILE EXISTS (SELECT 1 FROM pg_database WHERE datname = '" + name_ +
             "') LOOP PERFORM pg_sleep(0.1); END LOOP; END$$;\n";
    }
    return "SELECT GET_LOCK('" + name_ + "', 120);\nDO RELEASE_LOCK('" + name_ + "');\n";
  }

  void Release() {
    if (db_) {
      EXPECT_TRUE(db_->Drop());
      db_.reset();
    }
    if (holder_.joinable()) {
      std::string id = OnServer(engine_,
                                "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                "'SELECT SLEEP(120), ''" +
                                    name_ + "''%'");
      if (!id.empty()) (void)OnServer(engine_, "KILL " + id);
      holder_.join();
    }
  }

 private:
  Engine engine_;
  std::string name_;
  std::optional<TempDatabase> db_;
  std::thread holder_;
  static inline int count_ = 0;
};

class RestrictedSanitize : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    tmp_ = home_.home() + "/tmp";
    fs::create_directories(tmp_);
    ASSERT_EQ(home_.RunInTmp({"config", "init"}, tmp_).exit_code, 0);
    const bool pg = engine() == Engine::kPostgres;
    src_.Exec(pg ? "CREATE TABLE users (id int PRIMARY KEY, email text);"
                   "INSERT INTO users SELECT i, 'user' || i || '@corp.example'"
                   " FROM generate_series(1, 20) i;"
                   // A login that row security applied to would see one row of twenty.
                   "CREATE TABLE accounts (id int PRIMARY KEY, owner text);"
                   "INSERT INTO accounts SELECT i, 'owner' || i || '@corp.example'"
                   " FROM generate_series(1, 20) i;"
                   "ALTER TABLE accounts ENABLE ROW LEVEL SECURITY, FORCE ROW LEVEL SECURITY;"
                   "CREATE POLICY just_one ON accounts USING (id = 1);"
                 : "CREATE TABLE users (id int PRIMARY KEY, email varchar(100));"
                   "INSERT INTO users SELECT seq, CONCAT('user', seq, '@corp.example')"
                   " FROM seq_1_to_20;"
                   "CREATE TABLE accounts (id int PRIMARY KEY, owner varchar(100));"
                   "INSERT INTO accounts SELECT seq, CONCAT('owner', seq, '@corp.example')"
                   " FROM seq_1_to_20;");
    before_ = testenv::Checksums(src_);
  }
  void TearDown() override { EXPECT_EQ(testenv::Checksums(src_), before_); }

  Engine engine() const { return GetParam(); }

  // A target `name` on src_ with the sanitize destination `san` and `query` as its query
  // file, and one built snapshot.
  void AddTarget(const std::string& name, const TempDatabase& san, const std::string& query) {
    const std::string file = home_.home() + "/" + name + ".sql";
    WriteFile(file, query);
    auto add = home_.RunInTmp(
        {"targets", "add", "--name", name, "--db-type",
         engine() == Engine::kPostgres ? "postgres" : "mariadb", "--src-url", src_.Url(),
         "--sanitize-dst-url", san.Url(), "--sanitize-query-file", file, "--no-verify"},
        tmp_);
    ASSERT_EQ(add.exit_code, 0) << add.err;
    auto build = home_.RunInTmp({"build", name}, tmp_);
    ASSERT_EQ(build.exit_code, 0) << build.err;
  }

  // Runs `pevrax sanitize name` to its end, with its pid.
  std::pair<RunResult, pid_t> Sanitize(const std::string& name) {
    auto p = home_.Start({"sanitize", name}, {{"TMPDIR", tmp_}});
    pid_t pid = p->pid();
    return {p->Wait(), pid};
  }

  std::string Unsanitized(const TempDatabase& san) {
    return san.Exec(
        "SELECT (SELECT count(*) FROM users WHERE email <> 'masked') + (SELECT "
        "count(*) FROM accounts WHERE owner <> 'masked')");
  }

  CliHome home_;
  std::string tmp_;
  TempDatabase src_ = TempDatabase::Create(GetParam(), "rcsrc");
  TempDatabase san_ = TempDatabase::Create(GetParam(), "rcsan");
  std::string before_;
};

TEST_P(RestrictedSanitize, SanitizesEveryRowAndLeavesNoLogin) {
  // The query itself tells who runs it: on PostgreSQL a table it made goes with its role.
  const bool pg = engine() == Engine::kPostgres;
  AddTarget("app", san_,
            std::string(kQuery) +
                (pg ? "DO $$BEGIN IF current_user NOT LIKE 'pevrax\\_%' THEN RAISE EXCEPTION"
                      " 'ran as %', current_user; END IF; END$$;\n"
                    : "CREATE TABLE ran_as AS SELECT CURRENT_USER() AS who;\n"));
  auto [ok, pid] = Sanitize("app");
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_THAT(ok.err, Not(HasSubstr(kUnrestricted)));
  if (!pg) {
    EXPECT_THAT(san_.Exec("SELECT who FROM ran_as"), ::testing::StartsWith("pevrax_"));
  }
  EXPECT_EQ(Unsanitized(san_), "0\n");
  EXPECT_EQ(LoginsOf(engine(), pid), "0");

  // A failing query: the destination is emptied and no login stays either.
  auto failing = TempDatabase::Create(engine(), "rcfail");
  AddTarget("broken", failing, std::string(kQuery) + "SELECT no_such_column FROM users;\n");
  auto [failed, failed_pid] = Sanitize("broken");
  EXPECT_EQ(failed.exit_code, 1) << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("no_such_column"));
  EXPECT_THAT(failed.err, HasSubstr("sanitize destination dropped and recreated empty"));
  EXPECT_EQ(LoginsOf(engine(), failed_pid), "0");
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_P(RestrictedSanitize, InterruptedQueryLeavesNoLogin) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Gate gate(engine());
    const std::string name = sig == SIGINT ? "int" : "term";
    auto san = TempDatabase::Create(engine(), "rcsig");
    AddTarget(name, san, std::string(kQuery) + gate.Wait());
    auto p = home_.Start({"sanitize", name}, {{"TMPDIR", tmp_}});
    if (!WaitFor([&] { return !HeldBy(san).empty(); }, std::chrono::seconds(60))) {
      ADD_FAILURE() << "the query never ran as a restricted login";
      gate.Release();  // so that the command can end
      continue;
    }
    p->Signal(sig);
    RunResult r = p->Wait();
    EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
    EXPECT_THAT(r.err, HasSubstr("context canceled"));
    EXPECT_EQ(LoginsOf(engine(), p->pid()), "0");
    EXPECT_TRUE(WaitFor([&] { return HeldBy(san).empty(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
}

TEST_P(RestrictedSanitize, AfterSigkillTheNextRunRemovesTheDeadLoginAndLeavesALiveOne) {
  Gate gate(engine());
  auto san2 = TempDatabase::Create(engine(), "rcsan2");
  auto san3 = TempDatabase::Create(engine(), "rcsan3");
  AddTarget("killed", san_, std::string(kQuery) + gate.Wait());
  AddTarget("held", san2, std::string(kQuery) + gate.Wait());
  AddTarget("quick", san3, kQuery);

  // A failure below releases the gate before the commands are waited for.
  struct Opened {
    Gate& gate;
    ~Opened() { gate.Release(); }
  };
  auto killed = home_.Start({"sanitize", "killed"}, {{"TMPDIR", tmp_}});
  Opened open_for_killed{gate};
  std::string dead;
  ASSERT_TRUE(WaitFor([&] { return !(dead = HeldBy(san_)).empty(); }, std::chrono::seconds(60)))
      << "the query never ran as a restricted login";
  EXPECT_TRUE(LoginExists(engine(), dead));
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->Wait().exit_code, 128 + SIGKILL);
  // A killed run cannot remove its login, but from now on any run on this server may sweep
  // it, and the suite runs other tests against the same server beside this one: what is
  // checked is that it is gone once the next run here has begun.

  // The next run, into another sanitize destination of the same server, removes it.
  auto held = home_.Start({"sanitize", "held"}, {{"TMPDIR", tmp_}});
  Opened open_for_held{gate};
  std::string live;
  ASSERT_TRUE(WaitFor([&] { return !(live = HeldBy(san2)).empty(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(LoginExists(engine(), dead));

  // A run beside it leaves the running one's login alone.
  auto [quick, quick_pid] = Sanitize("quick");
  EXPECT_EQ(quick.exit_code, 0) << quick.err;
  EXPECT_TRUE(LoginExists(engine(), live));

  gate.Release();
  RunResult finished = held->Wait();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(Unsanitized(san2), "0\n");
  EXPECT_FALSE(LoginExists(engine(), live));
  EXPECT_EQ(LoginsOf(engine(), quick_pid), "0");
  // What the killed run left in the temporary directory is swept by a later run.
  auto swept = home_.RunInTmp({"snapshots", "killed"}, tmp_);
  EXPECT_EQ(swept.exit_code, 0) << swept.err;
}

INSTANTIATE_TEST_SUITE_P(Engines, RestrictedSanitize,
                         ::testing::Values(Engine::kPostgres, Engine::kMariaDB),
                         [](const auto& p) { return std::string(testenv::EngineName(p.param)); });

// `pevrax load` of PostgreSQL archives with the destination's login the server's superuser:
// the archive's entries run as a login made for the restore.
class RestrictedLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = home_.home() + "/tmp";
    fs::create_directories(tmp_);
    ASSERT_EQ(home_.RunInTmp({"config", "init"}, tmp_).exit_code, 0);
  }

  RunResult Run(CliHome& home, const std::vector<std::string>& args) {
    return home.RunInTmp(args, tmp_);
  }

  // A target `app` of `home` from `src` into `dst`, sharing the directory profile `remote`.
  void AddTarget(CliHome& home, const TempDatabase& src, const TempDatabase& dst) {
    ASSERT_EQ(Run(home, {"storage-profile", "add", "--name", "shared", "--provider", "filesystem",
                         "--bucket", remote_, "--prefix", "team"})
                  .exit_code,
              0);
    auto add = Run(
        home, {"targets", "add", "--name", "app", "--db-type", "postgres", "--src-url", src.Url(),
               "--dst-url", dst.Url(), "--storage-profile", "shared", "--no-verify"});
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }

  // SQL for a table whose expression index runs `statement` wherever it is built but in
  // `src`: through a function that its immutable one calls, since only the former may write.
  static std::string IndexRunning(const TempDatabase& src, const std::string& statement) {
    return "CREATE TABLE t (x int); INSERT INTO t VALUES (1);"
           "CREATE FUNCTION public.g(x int) RETURNS int LANGUAGE plpgsql AS $f$BEGIN IF "
           "current_database() <> '" +
           src.name() + "' THEN " + statement + "; END IF; RETURN x; END$f$;" +
           "CREATE FUNCTION public.f(x int) RETURNS int IMMUTABLE LANGUAGE plpgsql AS $f$BEGIN "
           "RETURN public.g(x); END$f$;"
           "CREATE INDEX ON t (f(x));";
  }

  CliHome home_;
  std::string tmp_;
  std::string remote_ = home_.home() + "/shared";
};

TEST_F(RestrictedLoad, APulledArchiveRunsNoProgramAndMakesNoRole) {
  // Someone who may push to the profile builds an archive of a database of their own.
  testenv::TempDir markers("rlmarker");
  fs::permissions(markers.path(), fs::perms::all);  // the server's own user writes there
  const std::string marker = markers.Path("program-ran");
  const std::string role = "rl_evil_" + std::to_string(::getpid());
  auto theirs = TempDatabase::Postgres("rltheirs");
  theirs.Exec(IndexRunning(
      theirs, "COPY (SELECT 1) TO PROGRAM 'touch " + marker + "'; CREATE ROLE " + role + " LOGIN"));
  auto unused = TempDatabase::Postgres("rlunused");
  AddTarget(home_, theirs, unused);
  auto build = Run(home_, {"build", "app"});
  ASSERT_EQ(build.exit_code, 0) << build.err;

  // Another user pulls it and loads it into a destination on their own source's server.
  CliHome other;
  ASSERT_EQ(Run(other, {"config", "init"}).exit_code, 0);
  auto src = TempDatabase::Postgres("rlsrc");
  src.Exec("CREATE TABLE users (id int, email text); INSERT INTO users VALUES (1, 'a@corp');");
  const std::string before = testenv::Checksums(src);
  auto dst = TempDatabase::Postgres("rldst");
  AddTarget(other, src, dst);
  ASSERT_EQ(Run(other, {"pull", "app"}).exit_code, 0);
  auto p = other.Start({"load", "app"}, {{"TMPDIR", tmp_}});
  RunResult load = p->Wait();
  EXPECT_EQ(load.exit_code, 1);
  EXPECT_THAT(load.err, HasSubstr("privileges of the pg_execute_server_program role")) << load.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(OnServer(Engine::kPostgres, "SELECT count(*) FROM pg_roles WHERE rolname = '" + role +
                                            "'; DROP ROLE IF EXISTS " + role),
            "0");
  EXPECT_EQ(LoginsOf(Engine::kPostgres, p->pid()), "0");
  EXPECT_EQ(testenv::Checksums(src), before);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// A SQL file given to `load` is untrusted too: what the statement check lets through
// still runs with no rights past the destination, and a plain pg_dump file still loads.
TEST_F(RestrictedLoad, ASQLFileReachesNothingPastItsDatabase) {
  const std::string victim = "rl_victim_" + std::to_string(::getpid());
  OnServer(Engine::kPostgres,
           "DROP ROLE IF EXISTS " + victim + "; CREATE ROLE " + victim + " LOGIN PASSWORD 'pw'");
  testenv::ServerInfo as_victim = testenv::Postgres();
  as_victim.user = victim;
  as_victim.password = "pw";
  auto src = TempDatabase::Postgres("rlfilesrc");
  auto dst = TempDatabase::Postgres("rlfiledst");
  AddTarget(home_, src, dst);
  const std::string file = home_.home() + "/file.sql";

  struct Case {
    std::string name;
    std::string sql;
    int exit_code;
    std::string err;  // in the output when the load fails
    std::function<void()> check;
  };
  const Case cases[] = {
      // Once loaded, the view would read the verifiers with its owner's rights.
      {"view over the catalogue",
       "CREATE VIEW public.leak AS SELECT rolname, rolpassword FROM pg_catalog.pg_authid;\n"
       "GRANT SELECT ON public.leak TO PUBLIC;\n",
       0, "",
       [&] {
         auto leaked = testenv::Query(as_victim, dst.name(), "SELECT count(*) FROM public.leak");
         ASSERT_FALSE(leaked) << *leaked;
         EXPECT_THAT(leaked.error().message(), HasSubstr("permission denied for table pg_authid"));
       }},
      {"catalogue write",
       "CREATE TABLE public.t (x int);\nUPDATE pg_catalog.pg_authid SET rolvaliduntil = "
       "'2001-01-01' WHERE rolname = '" +
           victim + "';\n",
       1, "permission denied for table pg_authid",
       [&] {
         EXPECT_EQ(OnServer(Engine::kPostgres,
                            "SELECT rolvaliduntil IS NULL FROM pg_roles WHERE rolname = '" +
                                victim + "'"),
                   "t");
       }},
      // A hand-written file with transactions of its own: the ownership changes inside and
      // after them are passed over alike.
      {"own transactions",
       "BEGIN;\nCREATE TABLE public.a (x int);\nALTER TABLE public.a OWNER TO " + victim +
           ";\nCOMMIT;\nCREATE TABLE public.b (x int);\nALTER TABLE public.b OWNER TO " + victim +
           ";\nINSERT INTO public.b VALUES (1);\n",
       0,
       "2 statements of the file for another role (ALTER ... OWNER TO, ALTER DEFAULT PRIVILEGES) "
       "passed over",
       [&] {
         EXPECT_EQ(dst.Exec("SELECT string_agg(tableowner, ',' ORDER BY tablename) FROM "
                            "pg_tables WHERE tablename IN ('a', 'b')"),
                   "pevrax_restored,pevrax_restored\n");
         EXPECT_EQ(dst.Exec("SELECT count(*) FROM public.b"), "1\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::WriteFile(file, c.sql);
    auto p = home_.Start({"load", "app", file}, {{"TMPDIR", tmp_}});
    RunResult load = p->Wait();
    EXPECT_EQ(load.exit_code, c.exit_code) << load.err;
    EXPECT_THAT(load.err, HasSubstr(c.err));
    EXPECT_EQ(LoginsOf(Engine::kPostgres, p->pid()), "0");
    c.check();
  }

  // A plain dump with an extension only a superuser may make, ownership changes, comments
  // and COPY data.
  src.Exec(
      "CREATE SCHEMA ext; CREATE EXTENSION pgstattuple WITH SCHEMA ext;"
      "CREATE EXTENSION hstore; CREATE TABLE public.items (id int PRIMARY KEY, tags hstore);"
      "INSERT INTO public.items SELECT g, hstore('n', g::text) FROM generate_series(1, 50) g;"
      "COMMENT ON TABLE public.items IS 'the items'; ALTER TABLE public.items OWNER TO " +
      victim + ";");
  util::Command dump;
  dump.program = "pg_dump";
  dump.args = {"-d", src.Url(), "-f", file};
  ASSERT_TRUE(util::RunProcess(util::Context::Background(), dump).ok());
  ASSERT_THAT(testenv::ReadFile(file), HasSubstr("OWNER TO " + victim));
  auto p = home_.Start({"load", "app", file}, {{"TMPDIR", tmp_}});
  RunResult load = p->Wait();
  ASSERT_EQ(load.exit_code, 0) << load.err;
  EXPECT_THAT(load.err, HasSubstr("of the file for another role (ALTER ... OWNER TO, ALTER DEFAULT "
                                  "PRIVILEGES) passed over"));
  EXPECT_EQ(dst.Exec("SELECT count(*), sum((tags -> 'n')::int) FROM public.items"), "50\t1275\n");
  EXPECT_EQ(dst.Exec("SELECT tableowner FROM pg_tables WHERE tablename = 'items'"),
            "pevrax_restored\n");
  EXPECT_EQ(dst.Exec("SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = "
                     "e.extnamespace WHERE extname = 'pgstattuple'"),
            "ext\n");
  EXPECT_EQ(dst.Exec("SELECT obj_description('public.items'::regclass)"), "the items\n");
  EXPECT_EQ(LoginsOf(Engine::kPostgres, p->pid()), "0");
  EXPECT_TRUE(fs::is_empty(tmp_));
  src.Exec("ALTER TABLE public.items OWNER TO CURRENT_USER");
  OnServer(Engine::kPostgres, "DROP ROLE IF EXISTS " + victim);
}

TEST_F(RestrictedLoad, InterruptedRestoreLeavesNoLogin) {
  auto src = TempDatabase::Postgres("rlslow");
  // Building the index takes a minute anywhere but in the source.
  src.Exec(IndexRunning(src, "PERFORM pg_sleep(60)"));
  auto dst = TempDatabase::Postgres("rlslowdst");
  AddTarget(home_, src, dst);
  ASSERT_EQ(Run(home_, {"build", "app", "--no-push"}).exit_code, 0);
  const std::string file = home_.home() + "/slow.sql";
  testenv::WriteFile(file, "CREATE TABLE t (x int);\nSELECT pg_sleep(60);\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string running;  // the statement the signal comes in
  };
  const Case cases[] = {
      {"archive", {"load", "app"}, "CREATE INDEX%"},
      {"SQL file", {"load", "app", file}, "%pg_sleep(60)%"},
  };
  for (const Case& c : cases) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(c.name + " " + std::to_string(sig));
      auto p = home_.Start(c.args, {{"TMPDIR", tmp_}});
      auto running = [&] {
        return OnServer(Engine::kPostgres,
                        "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + dst.name() +
                            "' AND usename LIKE 'pevrax\\_%' AND query LIKE '" + c.running + "'") ==
               "1";
      };
      ASSERT_TRUE(WaitFor(running, std::chrono::seconds(60))) << "the statement never ran";
      p->Signal(sig);
      RunResult r = p->Wait();
      EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
      EXPECT_EQ(LoginsOf(Engine::kPostgres, p->pid()), "0");
      EXPECT_TRUE(WaitFor(
          [&] {
            return OnServer(Engine::kPostgres,
                            "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + dst.name() +
                                "' AND usename LIKE 'pevrax\\_%'") == "0";
          },
          std::chrono::seconds(10)));
      EXPECT_TRUE(fs::is_empty(tmp_));
    }
  }
}

}  // namespace
}  // namespace pevrax::testing
