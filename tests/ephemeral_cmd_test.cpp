// ephemeral at a terminal, against a real engine (podman's Docker-compatible service) and a
// real source server: the step lines of a successful run, a failing sanitize query, an engine
// that is not running, the argument rule, and --quiet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <regex>
#include <set>

#include "tests/cli_helper.h"
#include "tests/testenv/docker.h"
#include "tests/testenv/http_peer.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// One column of the newest run, or "" when there is none.
std::string RunColumn(const std::string& db_file, const std::string& column) {
  // The column name is pasted into the SQL unquoted, so callers pass only fixed column names.
  return StoreQuery(db_file,
                    "SELECT " + column + " FROM ephemeral_runs ORDER BY created_at DESC LIMIT 1");
}

// Opens the store read-only and counts runs directly. It returns -1 when the database cannot be
// opened or the query yields no row, so a missing store never equals an expected count of zero or
// more.
int CountRuns(const std::string& db_file) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM ephemeral_runs", -1, &st, nullptr);
    if (st && sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// Each test gets its own home with config init already run, a private TMPDIR under that home, a
// per-test engine password, and a fresh source database holding 20 users.
class EphemeralCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    docker_ = testenv::Docker();
    tmp_ = home_.home() + "/tmp";
    fs::create_directories(tmp_);
    // Characters that only connect when the container URL escapes them.
    password_ = "p@ss/w:rd%" + std::to_string(std::random_device{}());
    ASSERT_EQ(Run({"config", "init"}).exit_code, 0);
    src_.Exec(
        "CREATE TABLE users (id int PRIMARY KEY, email text);"
        "INSERT INTO users SELECT g, 'user' || g || '@example.com' FROM generate_series(1, 20) g;");
  }
  void TearDown() override {
    // Whatever a test did, no container carrying this test's password may outlive it.
    EXPECT_THAT(testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_), IsEmpty());
  }

  // Every command gets the private TMPDIR, the engine address (the fixture's engine unless
  // docker_host is given), and the password through the environment. After each command the
  // temporary directory must be empty again.
  RunResult Run(std::vector<std::string> args, std::string docker_host = "") {
    RunResult r =
        home_.Run(args, {{"TMPDIR", tmp_},
                         {"DOCKER_HOST", docker_host.empty() ? docker_.host : docker_host},
                         {"PEVRAX_DOCKER__PASSWORD", password_}});
    EXPECT_TRUE(fs::is_empty(tmp_)) << args[0] << " left temporary files";
    return r;
  }
  // Writes the SQL to sanitize.sql and registers target app with that file. Unless build is false,
  // it also builds one snapshot, so most tests start with exactly one archive in the target's
  // directory.
  void AddApp(const std::string& sql, bool build = true) {
    const std::string file = home_.home() + "/sanitize.sql";
    WriteFile(file, sql);
    auto add = Run({"targets", "add", "--name", "app", "--src-url", src_.Url(),
                    "--sanitize-query-file", file, "--no-verify"});
    ASSERT_EQ(add.exit_code, 0) << add.err;
    if (!build) return;
    auto built = Run({"build", "app"});
    ASSERT_EQ(built.exit_code, 0) << built.err;
  }
  // Sorted names of the archives in the target's directory, so tests can count them or index them
  // by position.
  std::vector<std::string> Archives() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_.home() + "/.pevrax/app"))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  CliHome home_;
  std::string tmp_, password_;
  testenv::DockerInfo docker_;
  testenv::TempDatabase src_ = testenv::TempDatabase::Postgres("ephcli");
};

TEST_F(EphemeralCmd, ArgumentRule) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"ephemeral"}, {"ephemeral", "a", "b", "c"}}) {
    // Both zero arguments and three arguments are refused. The received count excludes the word
    // "ephemeral": {"ephemeral", "a", "b", "c"} yields "received 3".
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: accepts between 1 and 2 arg(s), received " +
                         std::to_string(args.size() - 1) + "\n");
  }
}

TEST_F(EphemeralCmd, SuccessPrintsTheStepsAndQuietPrintsNothing) {
  AddApp("UPDATE users SET email = 'user' || id || '@sanitized.invalid';");
  auto r = Run({"ephemeral", "app"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string file = home_.home() + "/sanitize.sql";
  // MatchesRegex must match the whole output. Each leading ".*" lets other output come before a
  // step line, but the step lines must appear in exactly this order with these values.
  EXPECT_THAT(r.out,
              MatchesRegex(".*Starting ephemeral sanitization for target \"app\"\n"
                           ".*  build_snapshot: [0-9]+_app\n"
                           ".*  start_container: [0-9a-f]{12}\n"
                           ".*  wait_ready: database ready\n"
                           ".*  load_snapshot: snapshot loaded\n"
                           ".*  sanitize: file \\(" +
                           file +
                           "\\)\n"
                           ".*  debug_analyze: skipped\n"
                           ".*  dump_snapshot: [0-9]+_app\\.san\n"
                           ".*  stop_container: container removed\n"
                           ".*Ephemeral sanitization complete \\(run ID: [0-9a-f-]{36}\\)\n"));
  EXPECT_EQ(CountRuns(home_.db_file()), 1);

  // A second run on snapshot index 0 with --quiet prints nothing on standard output but is still
  // recorded.
  auto quiet = Run({"ephemeral", "app", "0", "--quiet", "--fast"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(CountRuns(home_.db_file()), 2);
  auto archives = Archives();
  // After two runs there is the built source snapshot plus one .san.zip per run: 1 + 2 = 3.
  EXPECT_EQ(std::count_if(archives.begin(), archives.end(),
                          [](const std::string& a) { return a.ends_with(".san.zip"); }),
            2);
  EXPECT_EQ(archives.size(), 3u);
}

// --query-id takes the id as `analyze queries` shows it (its first characters) when no
// other query of the target begins the same way; an ambiguous one is refused, naming both.
TEST_F(EphemeralCmd, QueryIdAsListed) {
  AddApp("UPDATE users SET email = 'file';");
  for (const char* sql : {"UPDATE users SET email = 'one';", "UPDATE users SET email = 'two';"}) {
    const std::string file = home_.home() + "/import.sql";
    WriteFile(file, sql);
    // Each import adds a stored query for the target. The list below shows them as versions 1 and
    // 2.
    ASSERT_EQ(Run({"analyze", "import", "app", file}).exit_code, 0);
  }
  // The wide width keeps each table row on one line for the regexes below.
  auto list = Run({"analyze", "queries", "app", "--width", "300"});
  std::smatch one, two;
  // Captures the eight hex characters shown for the query of version 1; the next line does the
  // same for version 2.
  ASSERT_TRUE(std::regex_search(list.out, one, std::regex("│ ([0-9a-f]{8}) +│ 1 +│"))) << list.out;
  ASSERT_TRUE(std::regex_search(list.out, two, std::regex("│ ([0-9a-f]{8}) +│ 2 +│"))) << list.out;
  // The full id of version 2 is needed because the ambiguity message names both full ids.
  const std::string full_two =
      StoreQuery(home_.db_file(), "SELECT id FROM sanitize_queries WHERE version = 2");
  // A third query whose id begins as the second's does.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(home_.db_file().c_str(), &db), SQLITE_OK);
  // Inserts a third, inactive row whose id is version 2's listed prefix followed by "-twin",
  // copying version 2's other fields. Version 2's prefix then matches two ids, while version 1's
  // prefix stays unique.
  ASSERT_EQ(sqlite3_exec(db,
                         ("INSERT INTO sanitize_queries (id, target_id, analysis_id, version,"
                          " query_sql, is_active, source, created_at) SELECT '" +
                          two[1].str() +
                          "-twin', target_id, NULL, 3, query_sql, 0, source, created_at FROM"
                          " sanitize_queries WHERE version = 2")
                             .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  // The unique prefix is accepted, and the sanitize step reports the stored query it resolved to.
  auto r = Run({"ephemeral", "app", "--query-id", one[1].str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  sanitize: db (version 1, source: imported)\n"));

  const std::pair<std::string, std::string> refused[] = {
      {two[1].str(), "Error: no sanitize query available: query id prefix \"" + two[1].str() +
                         "\" is ambiguous: matches " + two[1].str() + "-twin, " + full_two + "\n"},
      {"nope",
       "Error: no sanitize query available: query \"nope\" not found: sanitize query "
       "not found\n"},
  };
  // Both the ambiguous prefix and the unknown id exit 1 with the full reason.
  for (const auto& [ref, err] : refused) {
    auto bad = Run({"ephemeral", "app", "--query-id", ref});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_THAT(bad.err, HasSubstr(err));
  }
  // The refused ids started no run; the single run is the one started with version 1's prefix.
  EXPECT_EQ(CountRuns(home_.db_file()), 1);
}

TEST_F(EphemeralCmd, BuildFlagBuildsTheSnapshotTheRunUses) {
  // No snapshot is built here, so the only snapshot the run can use is the one --build makes.
  AddApp("UPDATE users SET email = 'user' || id || '@sanitized.invalid';", false);
  // A snapshot index together with --build is refused.
  auto both = Run({"ephemeral", "app", "0", "--build"});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_EQ(both.err,
            "Error: --build makes a new snapshot to run on; give no snapshot index with it\n");

  auto r = Run({"ephemeral", "app", "--build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch built;
  // The name in the "Snapshot created:" line must be the same one the build_snapshot step line
  // reports.
  ASSERT_TRUE(std::regex_search(r.out, built, std::regex("Snapshot created: ([0-9]+_app) ")))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("  build_snapshot: " + built[1].str() + "\n"));
  // The new original and the run's sanitized snapshot, made from it.
  auto archives = Archives();
  // Exactly the new original and one sanitized archive; the run made no other snapshot.
  ASSERT_EQ(archives.size(), 2u);
  EXPECT_EQ(archives[0], built[1].str() + ".zip");
  EXPECT_THAT(archives[1], MatchesRegex("[0-9]+_app\\.san\\.zip"));
}

TEST_F(EphemeralCmd, FailingQueryAndStoppedEngine) {
  AddApp("UPDATE no_such_table SET x = 1;");
  // Under --quiet, standard output stays empty even when the run fails.
  auto r = Run({"ephemeral", "app", "--quiet"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: ephemeral sanitize failed at step sanitize: sanitize query "
                               "execution failed\n"));
  // The database's own reason is shown too, under --quiet as well.
  EXPECT_THAT(r.err, HasSubstr("! sanitize failed: line 1: ERROR: relation \"no_such_table\" "
                               "does not exist\n"));
  // The failed run is still recorded, and no sanitized archive joins the source snapshot.
  EXPECT_EQ(CountRuns(home_.db_file()), 1);
  EXPECT_EQ(Archives().size(), 1u);

  // A socket path inside the home, where nothing listens, stands for an engine that is not
  // running.
  const std::string nowhere = "unix://" + home_.home() + "/docker.sock";
  auto stopped = Run({"ephemeral", "app"}, nowhere);
  EXPECT_EQ(stopped.exit_code, 1);
  // The start line is printed before the engine is contacted.
  EXPECT_THAT(stopped.out, HasSubstr("Starting ephemeral sanitization for target \"app\"\n"));
  EXPECT_THAT(stopped.err,
              StartsWith("Error: docker not available: docker daemon not available: cannot "
                         "connect to the docker daemon at " +
                         nowhere + ": "));
  // A run against an unreachable engine is not recorded, so the count stays 1.
  EXPECT_EQ(CountRuns(home_.db_file()), 1);

  // An ssh engine address is refused while the client is created; the whole of standard error is
  // checked.
  auto bad_host = Run({"ephemeral", "app"}, "ssh://me@engine");
  EXPECT_EQ(bad_host.exit_code, 1);
  EXPECT_EQ(bad_host.err,
            "Error: initializing docker: create docker client: unsupported docker host protocol "
            "\"ssh\"\n");
}

// exit_code is 128 plus the signal number: 130 for SIGINT and 143 for SIGTERM.
struct InterruptCase {
  const char* name;
  const char* stall;  // testenv::StepStallNamed: where the run is when the signal comes
  int sig;
  int exit_code;
};

class EphemeralInterrupt : public EphemeralCmd,
                           public ::testing::WithParamInterface<InterruptCase> {};

// The run ends "cancelled" and leaves nothing: no client program, container, volume,
// temporary directory or partial archive; also when the engine made the container but its
// answer never arrived.
TEST_P(EphemeralInterrupt, EndsCancelledAndRemovesTheContainer) {
  const InterruptCase& c = GetParam();
  const testenv::StepStall& stall = testenv::StepStallNamed(c.stall);
  // The first character is tested, so the source SQL runs only when the string is non-empty.
  if (*stall.source_sql) src_.Exec(stall.source_sql);
  AddApp(stall.sanitize_sql);
  // The relay stands between the command and the engine. Its host is given as DOCKER_HOST, so a
  // request matching stall.hold gets its answer held.
  testenv::EngineRelay relay;
  relay.Hold(stall.hold);
  std::vector<std::string> args = {"ephemeral", "app"};
  if (stall.silent_image) args.insert(args.end(), {"--image", docker_.silent_image});
  testenv::StallLock lock(stall, password_);
  auto p = home_.Start(args, {{"TMPDIR", tmp_},
                              {"DOCKER_HOST", relay.host()},
                              {"PEVRAX_DOCKER__PASSWORD", password_},
                              {"PEVRAX_DOCKER__READY_TIMEOUT", "120"}});
  // Collects the command's child sessions across polls, so they can still be checked after the
  // command has exited.
  std::set<pid_t> sessions;
  std::vector<std::string> containers, volumes;
  // Polls for up to 90 seconds until the run's recorded step equals stall.step and the lock lets
  // it advance. It also needs a child program when the stall needs one, the relay holding when a
  // hold is set, and exactly one container with this password that has volumes, unless a hold is
  // set.
  ASSERT_TRUE(WaitFor(
      [&] {
        AddChildSessions(p->pid(), sessions);
        const std::string step = RunColumn(home_.db_file(), "current_step");
        if (!lock.Advance(step) || step != stall.step) return false;
        if (stall.child_program && sessions.empty()) return false;
        if (*stall.hold && !relay.WaitHeld(std::chrono::milliseconds(0))) return false;
        containers = testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_);
        if (containers.size() != 1) return false;
        volumes = testenv::VolumesOf(containers[0]);
        return !volumes.empty() || *stall.hold;  // a container never started may have none yet
      },
      std::chrono::seconds(90)))
      << "the run never reached " << c.stall;
  // The signal is sent only after every condition held, so it lands inside the named step.
  p->Signal(c.sig);
  RunResult r = p->Wait();

  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("Error: ephemeral sanitize cancelled at step " + std::string(stall.step)));
  EXPECT_EQ(RunColumn(home_.db_file(), "status"), "cancelled");
  // Child programs must be gone within 5 seconds of the command ending.
  EXPECT_TRUE(WaitFor([&] { return LiveMembers(sessions).empty(); }, std::chrono::seconds(5)))
      << "client programs outlived the command";
  EXPECT_THAT(testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_), IsEmpty());
  // Every volume seen before the signal must have been removed.
  for (const auto& v : volumes) EXPECT_FALSE(testenv::VolumeExists(v)) << v;
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_EQ(Archives().size(), 1u) << "only the source snapshot";
  // The source's rows must be untouched by the interrupted run.
  EXPECT_EQ(src_.Exec("SELECT count(*) FROM users WHERE email = 'masked'"), "0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, EphemeralInterrupt,
    ::testing::Values(InterruptCase{"create_sigint", "create", SIGINT, 130},
                      InterruptCase{"start_sigint", "start", SIGINT, 130},
                      InterruptCase{"wait_sigint", "wait_ready", SIGINT, 130},
                      InterruptCase{"restore_sigterm", "restore", SIGTERM, 143},
                      InterruptCase{"sanitize_sigint", "sanitize", SIGINT, 130},
                      InterruptCase{"dump_sigterm", "dump", SIGTERM, 143}),
    [](const auto& p) { return std::string(p.param.name); });

// A closed output (`pevrax ... 2>&1 | head`) ends the work as an interrupt does, never by
// killing the process: nothing half-made stays, no run says "running", no container runs.
TEST_F(EphemeralCmd, AClosedOutputEndsTheWorkCleanly) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* marker;  // the reader leaves once it has read this, mid-run
    size_t archives;     // in the target's directory afterwards
  };
  // Both cases expect only the snapshot AddApp built: a cut build adds no archive, and a cut
  // ephemeral run adds no sanitized archive.
  const Case cases[] = {
      {"build", {"build", "app"}, "msg=\"starting build\"", 1},
      {"ephemeral", {"ephemeral", "app"}, "msg=\"container started\"", 1},
  };
  AddApp("UPDATE users SET email = 'masked';");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = home_.StartClosingOutput(
        c.args,
        {{"TMPDIR", tmp_}, {"DOCKER_HOST", docker_.host}, {"PEVRAX_DOCKER__PASSWORD", password_}},
        c.marker);
    RunResult r = p->Wait();
    // The expected status is 128 plus SIGPIPE's number, and the output up to the marker must have
    // been written.
    EXPECT_EQ(r.exit_code, 128 + SIGPIPE) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.marker));
    EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary files left";
    EXPECT_EQ(Archives().size(), c.archives) << "a partial or unrecorded archive";
    EXPECT_EQ(StoreQuery(home_.db_file(), "SELECT count(*) FROM snapshots"), "1");
    EXPECT_THAT(testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_), IsEmpty());
  }
  // The newest run, from the ephemeral case, must be recorded as cancelled, not left running.
  EXPECT_EQ(RunColumn(home_.db_file(), "status"), "cancelled");
}

// A run whose process was killed outright is ended by the next ephemeral, which removes
// its container and volumes, and then runs its own.
TEST_F(EphemeralCmd, AKilledRunIsEndedByTheNextOne) {
  const std::string file = home_.home() + "/sanitize.sql";
  // pg_sleep(600) keeps the run inside the sanitize step long enough for it to be killed there.
  AddApp("SELECT pg_sleep(600);");
  auto p = home_.Start(
      {"ephemeral", "app"},
      {{"TMPDIR", tmp_}, {"DOCKER_HOST", docker_.host}, {"PEVRAX_DOCKER__PASSWORD", password_}});
  std::vector<std::string> containers, volumes;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (RunColumn(home_.db_file(), "current_step") != "sanitize") return false;
        containers = testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_);
        if (containers.size() != 1) return false;
        volumes = testenv::VolumesOf(containers[0]);
        return !volumes.empty();
      },
      std::chrono::seconds(120)));
  // The killed run's id is read before the next run adds a newer row.
  const std::string killed = RunColumn(home_.db_file(), "id");
  p->Signal(SIGKILL);
  EXPECT_EQ(p->Wait().exit_code, 128 + SIGKILL);
  fs::remove_all(tmp_);  // a killed process cleans nothing; the next sweep is not under test
  fs::create_directories(tmp_);
  // SIGKILL gives the process no chance to update its record, so the run still says running.
  ASSERT_EQ(RunColumn(home_.db_file(), "status"), "running");

  // The target names this file, so the next run uses a quick query and completes.
  WriteFile(file, "UPDATE users SET email = 'masked';");
  auto next = Run({"ephemeral", "app", "--fast"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  const std::string where = " FROM ephemeral_runs WHERE id = '" + killed + "'";
  // The next run marks the killed run failed with an interrupted reason, and clears container_left
  // once its container is removed.
  EXPECT_EQ(StoreQuery(home_.db_file(), "SELECT status" + where), "failed");
  EXPECT_THAT(StoreQuery(home_.db_file(), "SELECT error_message" + where),
              HasSubstr("interrupted"));
  EXPECT_EQ(StoreQuery(home_.db_file(), "SELECT container_left" + where), "");
  EXPECT_EQ(StoreQuery(home_.db_file(),
                       "SELECT count(*) FROM ephemeral_runs WHERE status = "
                       "'running'"),
            "0");
  EXPECT_THAT(testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_), IsEmpty());
  for (const auto& v : volumes) EXPECT_FALSE(testenv::VolumeExists(v)) << v;
}

// The last steps answer an interrupt at once, like the others: while the sanitized archive
// is packed, and while the container is being stopped.
TEST_F(EphemeralCmd, AnInterruptInTheLastStepsEndsTheRun) {
  struct Case {
    const char* name;
    const char* log_line;  // the signal is sent once standard error shows it
    const char* hold;      // or once the engine relay holds this request's answer
    int sig;
  };
  // The zip case waits for a log line; the stop case waits until the relay holds the stop request.
  const Case cases[] = {
      {"zip", "msg=\"compressing sanitized snapshot\"", "", SIGINT},
      {"stop", "", "/stop?t=10", SIGTERM},
  };
  AddApp("UPDATE users SET email = 'masked';");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::EngineRelay relay;
    relay.Hold(c.hold);
    auto p = home_.Start(
        {"ephemeral", "app"},
        {{"TMPDIR", tmp_}, {"DOCKER_HOST", relay.host()}, {"PEVRAX_DOCKER__PASSWORD", password_}});
    ASSERT_TRUE(WaitFor(
        [&] {
          // A non-empty hold selects the relay condition; otherwise the log line is searched for
          // in standard error so far.
          if (*c.hold) return relay.WaitHeld(std::chrono::milliseconds(0));
          return p->ErrSoFar().find(c.log_line) != std::string::npos;
        },
        std::chrono::seconds(120)))
        << p->ErrSoFar();
    p->Signal(c.sig);
    RunResult r = p->Wait();
    EXPECT_EQ(r.exit_code, 128 + c.sig) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: ephemeral sanitize cancelled at step "));
    EXPECT_EQ(RunColumn(home_.db_file(), "status"), "cancelled");
    EXPECT_THAT(testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_), IsEmpty());
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
}

// The engine unreachable when the container is to be removed: the run fails and says the
// container may remain, with its name, and the next ephemeral removes it.
TEST_F(EphemeralCmd, AContainerThatCouldNotBeRemovedIsReportedAndRemovedLater) {
  AddApp("UPDATE users SET email = 'masked';");
  // The relay lives on the heap so it can be destroyed while the run is still waiting on it.
  auto relay = std::make_unique<testenv::EngineRelay>();
  relay->Hold("/stop?t=10");
  auto p = home_.Start(
      {"ephemeral", "app"},
      {{"TMPDIR", tmp_}, {"DOCKER_HOST", relay->host()}, {"PEVRAX_DOCKER__PASSWORD", password_}});
  ASSERT_TRUE(relay->WaitHeld(std::chrono::seconds(120))) << p->ErrSoFar();
  // Destroying the relay drops the held stop request, and any removal after it, on the way to the
  // engine.
  relay.reset();  // the engine is gone from the run's view
  RunResult r = p->Wait();
  const std::string id = RunColumn(home_.db_file(), "id");
  // The container's name is "pevrax-ephemeral-" followed by the run id.
  const std::string name = "pevrax-ephemeral-" + id;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error: ephemeral sanitize failed at step stop_container: "));
  EXPECT_THAT(r.err, HasSubstr("container " + name + " may remain"));
  EXPECT_EQ(RunColumn(home_.db_file(), "status"), "failed");
  EXPECT_EQ(RunColumn(home_.db_file(), "container_left"), name);
  // The real engine still holds that one container.
  EXPECT_THAT(testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_), ::testing::SizeIs(1));

  // The next run goes to the real engine, removes the leftover container, and clears the old run's
  // container_left.
  auto next = Run({"ephemeral", "app"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(StoreQuery(home_.db_file(),
                       "SELECT container_left FROM ephemeral_runs WHERE id = '" + id + "'"),
            "");
}

// A scripted engine whose answers carry members of unexpected types, and image names that
// are no image references: the step fails, what was made is removed, the run is recorded
// failed, and the process ends normally.
TEST_F(EphemeralCmd, UnexpectedEngineAnswersAndImageNamesFailTheRun) {
  // A well-formed port binding with HostPort as a string, used where only another member is
  // malformed.
  const std::string ok_port = R"({"5432/tcp":[{"HostIp":"127.0.0.1","HostPort":"5432"}]})";
  struct Case {
    const char* name;
    std::string image;    // --image, "" for none
    std::string pull;     // the progress stream of a pull ("" means the image is present)
    std::string inspect;  // the inspection of the container
    std::string error;    // in the final line
    bool run_recorded;
    bool removal;  // a DELETE of the container was asked
  };
  // The first three cases break the container inspection and the fourth breaks a pull error. These
  // are recorded as failed runs, and only the inspection cases ask for removal. The fifth is
  // refused before any run is recorded or any container made.
  const Case cases[] = {
      {"host port as a number", "", "",
       R"({"State":{"Running":true,"Status":"running"},"NetworkSettings":{"Ports":{"5432/tcp":)"
       R"([{"HostIp":"127.0.0.1","HostPort":5432}]}}})",
       "failed at step start_container: starting container: inspect container: ", true, true},
      {"running not a boolean", "", "",
       R"({"State":{"Running":"yes","Status":"running"},"NetworkSettings":{"Ports":)" + ok_port +
           "}}",
       "failed at step start_container: starting container: inspect container: ", true, true},
      {"binding not an object", "", "",
       R"({"State":{"Running":true},"NetworkSettings":{"Ports":{"5432/tcp":["x"]}}})",
       "failed at step start_container: starting container: inspect container: ", true, true},
      {"error detail without a text", "",
       "{\"status\":\"Pulling\"}\n{\"errorDetail\":{\"message\":5}}\n", "",
       "failed at step start_container: pulling image: pull image ", true, false},
      {"image name reaching another endpoint", "../../containers/json?all=1#", "", "",
       "invalid image reference \"../../containers/json?all=1#\"", false, false},
  };
  AddApp("UPDATE users SET email = 'masked';");
  // The store persists across cases, so the expected run count grows by one for each case that
  // records a run.
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir("pevrax-engine");
    const std::string socket = dir.Path("engine.sock");
    // Scripted engine on a private socket. The ping advertises API 1.41, and every later answer is
    // matched on a /v1.41 target.
    testenv::HttpPeer engine(
        [&](const testenv::PeerRequest& req) {
          const std::string& t = req.target;
          auto json = [](int status, const std::string& body) {
            return testenv::RawAnswer(status, body, {"Content-Type: application/json"});
          };
          if (t == "/_ping") return testenv::RawAnswer(200, "OK", {"Api-Version: 1.41"});
          if (t.starts_with("/v1.41/images/create")) return json(200, c.pull);
          if (t.starts_with("/v1.41/images/")) {
            // An image is reported present when no pull stream is scripted, and missing (404)
            // otherwise, which forces a pull.
            return c.pull.empty() ? json(200, "{}") : json(404, R"({"message":"no such image"})");
          }
          // Every container created gets id "abc", which the inspection and removal checks below
          // match.
          if (t.starts_with("/v1.41/containers/create")) return json(201, R"({"Id":"abc"})");
          if (t.ends_with("/start")) return testenv::RawAnswer(204, "");
          if (t == "/v1.41/containers/abc/json") return json(200, c.inspect);
          if (req.method == "DELETE") return testenv::RawAnswer(204, "");
          // Anything unscripted gets 404, so an unexpected request fails rather than succeeds.
          return json(404, R"({"message":"not scripted"})");
        },
        socket);
    std::vector<std::string> args = {"ephemeral", "app"};
    if (!c.image.empty()) args.insert(args.end(), {"--image", c.image});
    auto r = Run(args, "unix://" + socket);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    if (c.run_recorded) ++runs;
    EXPECT_EQ(CountRuns(home_.db_file()), runs);
    if (c.run_recorded) {
      EXPECT_EQ(RunColumn(home_.db_file(), "status"), "failed");
    }
    bool removal = false;
    // Removal counts only as a DELETE of container abc carrying a query string.
    for (const auto& req : engine.Requests()) {
      if (req.method == "DELETE" && req.target.starts_with("/v1.41/containers/abc?"))
        removal = true;
      // Only the engine's own endpoints of images and containers are ever asked.
      EXPECT_THAT(req.target, Not(HasSubstr(".."))) << req.target;
    }
    EXPECT_EQ(removal, c.removal);
  }
}

}  // namespace
}  // namespace pevrax::testing
