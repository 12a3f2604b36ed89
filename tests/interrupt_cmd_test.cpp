// Ctrl-C, SIGTERM and SIGKILL in the middle of build, load and sanitize, on the real servers:
// the command ends as a failure does, nothing of ours runs on, no temporary directory,
// unrecorded archive or unsanitized copy stays, and what a killed run left is swept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "internal/util/strings.h"
#include "tests/cli_helper.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using testenv::Engine;
using testenv::TempDatabase;

std::string Count(const TempDatabase& db, const std::string& where) {
  auto r = testenv::Query(db.server(), "",
                          "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid()"
                          " AND datname = '" +
                              db.name() + "' AND " + where);
  return r ? util::TrimSpace(*r) : "error: " + r.error().message();
}

enum class Stage { kBuild, kLoad, kSanitize, kSubset };

struct SignalCase {
  const char* name;
  Stage stage;
  int sig;
  int exit_code;
};

class CommandRun : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = home_.home() + "/tmp";
    fs::create_directories(tmp_);
    ASSERT_EQ(Run({"config", "init"}).exit_code, 0);
    // Restoring into the destination is slow: each row's index entry takes a second there.
    src_.Exec(
        "CREATE TABLE customers (id int PRIMARY KEY, email text NOT NULL);"
        "INSERT INTO customers SELECT i, 'user' || i || '@corp.example'"
        " FROM generate_series(1, 30) i;"
        "CREATE FUNCTION slow(i int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$BEGIN"
        " IF current_database() = '" +
        dst_.name() +
        "' THEN PERFORM pg_sleep(1); END IF; RETURN i; END$$;"
        "CREATE INDEX customers_slow ON customers ((slow(id)));");
    const std::string query_file = home_.home() + "/sanitize.sql";
    WriteFile(query_file, "UPDATE customers SET email = 'masked';\nSELECT pg_sleep(60);\n");
    auto add =
        Run({"targets", "add", "--name", "app", "--src-url", src_.Url(), "--dst-url", dst_.Url(),
             "--sanitize-dst-url", san_.Url(), "--sanitize-query-file", query_file, "--no-verify"});
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }

  RunResult Run(const std::vector<std::string>& args) { return home_.RunInTmp(args, tmp_); }

  std::vector<std::string> Entries(const std::string& dir) { return DirEntries(dir); }

  std::string TargetDir() { return home_.home() + "/.pevrax/app"; }

  // Starts the command and returns once the given server-side work is seen running, with
  // the sessions of the client programs it had started by then.
  std::unique_ptr<CliProcess> StartAndWait(const std::vector<std::string>& args,
                                           const TempDatabase& db, const std::string& where,
                                           std::set<pid_t>& sessions) {
    auto p = home_.Start(args, {{"TMPDIR", tmp_}});
    bool seen = WaitFor(
        [&] {
          AddChildSessions(p->pid(), sessions);
          return Count(db, where) == "1";
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(seen) << "the command never reached the step to interrupt";
    AddChildSessions(p->pid(), sessions);
    return p;
  }

  // A transaction that holds an exclusive lock on the source table, so a dump waits.
  void HoldSourceLock() {
    locker_ = std::thread([this] {
      (void)testenv::Query(src_.server(), src_.name(),
                           "BEGIN; LOCK TABLE customers IN ACCESS EXCLUSIVE MODE;"
                           " SELECT pg_sleep(120); COMMIT;");  // ended by ReleaseSourceLock
    });
    ASSERT_TRUE(WaitFor([&] { return Count(src_, "query LIKE '%pg_sleep(120)%'") == "1"; },
                        std::chrono::seconds(30)));
  }

  void ReleaseSourceLock() {
    if (!locker_.joinable()) return;
    (void)testenv::Query(
        src_.server(), "",
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + src_.name() +
            "' AND query LIKE '%pg_sleep(120)%'");
    locker_.join();
  }

  void TearDown() override { ReleaseSourceLock(); }

  CliHome home_;
  std::string tmp_;
  TempDatabase src_ = TempDatabase::Postgres("intrsrc");
  TempDatabase dst_ = TempDatabase::Postgres("intrdst");
  TempDatabase san_ = TempDatabase::Postgres("intrsan");
  std::thread locker_;
};

class Interrupt : public CommandRun, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Interrupt, EndsLikeAFailureAndLeavesNothingBehind) {
  const SignalCase& c = GetParam();
  size_t archives_before = 0;
  if (c.stage != Stage::kBuild && c.stage != Stage::kSubset) {
    auto build = Run({"build", "app"});
    ASSERT_EQ(build.exit_code, 0) << build.err;
    archives_before = 1;
  }

  std::set<pid_t> sessions;
  std::unique_ptr<CliProcess> p;
  switch (c.stage) {
    case Stage::kBuild:
      HoldSourceLock();
      p = StartAndWait({"build", "app"}, src_,
                       "application_name = 'pg_dump' AND wait_event_type = 'Lock'", sessions);
      break;
    case Stage::kLoad:
      p = StartAndWait({"load", "app"}, dst_, "state = 'active' AND query LIKE 'CREATE INDEX%'",
                       sessions);
      break;
    case Stage::kSanitize:
      p = StartAndWait({"sanitize", "app"}, san_,
                       "state = 'active' AND query LIKE '%pg_sleep(60)%'", sessions);
      break;
    case Stage::kSubset:
      // The root's rows are read in-process (no client program yet) and wait on the lock.
      HoldSourceLock();
      p = StartAndWait({"subset", "app", "--root", "public.customers"}, src_,
                       "wait_event_type = 'Lock'", sessions);
      break;
  }
  // The interrupted step of build and load is a client program. Sanitize's query and
  // subset's reads run in-process; the restore before the query may end between two looks.
  if (c.stage == Stage::kBuild || c.stage == Stage::kLoad) {
    ASSERT_THAT(sessions, ::testing::Not(IsEmpty()));
  }
  p->Signal(c.sig);
  RunResult r = p->Wait();
  // The read waiting on the lock was cancelled on the server, not left behind.
  EXPECT_TRUE(WaitFor([&] { return Count(src_, "wait_event_type = 'Lock'") == "0"; },
                      std::chrono::seconds(10)));
  ReleaseSourceLock();

  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  size_t error_line = r.err.rfind("Error: ");
  ASSERT_NE(error_line, std::string::npos) << r.err;
  EXPECT_THAT(r.err.substr(error_line), HasSubstr("context canceled"));
  EXPECT_TRUE(WaitFor([&] { return LiveMembers(sessions).empty(); }, std::chrono::seconds(5)))
      << "client programs outlived the command";
  EXPECT_THAT(Entries(tmp_), IsEmpty());
  // The client programs cancelled their server-side work: nothing of ours runs there.
  // On a loaded machine pg_restore's cancel request can lose the race with the kill that
  // follows the grace; the orphaned index build then ends after its last row (30 s at most).
  const auto server_bound =
      c.stage == Stage::kLoad ? std::chrono::seconds(40) : std::chrono::seconds(10);
  for (const TempDatabase* db : {&dst_, &san_}) {
    EXPECT_TRUE(WaitFor([&] { return Count(*db, "true") == "0"; }, server_bound)) << db->name();
  }
  if (c.stage == Stage::kSanitize) {
    EXPECT_EQ(san_.Exec("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n");
    EXPECT_THAT(r.err, HasSubstr("sanitize destination dropped and recreated empty"));
  }
  // Every file in the target directory is a listed snapshot (no subset script or partial one).
  EXPECT_EQ(Entries(TargetDir()).size(), archives_before) << util::Join(Entries(TargetDir()), " ");
  auto list = Run({"snapshots", "app"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out.find("0_app.san"), std::string::npos) << list.out;
  if (archives_before == 0) {
    EXPECT_THAT(list.out, HasSubstr("No snapshots"));
  }
  EXPECT_EQ(src_.Exec("SELECT count(*) FROM customers WHERE email = 'masked'"), "0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Interrupt,
    ::testing::Values(SignalCase{"build_sigint", Stage::kBuild, SIGINT, 130},
                      SignalCase{"build_sigterm", Stage::kBuild, SIGTERM, 143},
                      SignalCase{"load_sigint", Stage::kLoad, SIGINT, 130},
                      SignalCase{"load_sigterm", Stage::kLoad, SIGTERM, 143},
                      SignalCase{"sanitize_sigint", Stage::kSanitize, SIGINT, 130},
                      SignalCase{"sanitize_sigterm", Stage::kSanitize, SIGTERM, 143},
                      SignalCase{"sanitize_sighup", Stage::kSanitize, SIGHUP, 129},
                      SignalCase{"subset_sigint", Stage::kSubset, SIGINT, 130},
                      SignalCase{"subset_sigterm", Stage::kSubset, SIGTERM, 143}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CommandRun, KilledOutrightItsChildrenDieAndTheNextRunSweeps) {
  HoldSourceLock();
  std::set<pid_t> sessions;
  auto p = StartAndWait({"build", "app"}, src_,
                        "application_name = 'pg_dump' AND wait_event_type = 'Lock'", sessions);
  ASSERT_THAT(sessions, ::testing::Not(IsEmpty()));
  p->Signal(SIGKILL);
  RunResult r = p->Wait();
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return LiveMembers(sessions).empty(); }, std::chrono::seconds(5)))
      << "pg_dump outlived pevrax";
  ReleaseSourceLock();
  // The killed run could not clean up; its directory holds (the start of) a dump.
  auto left = Entries(tmp_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], ::testing::StartsWith("pevrax-build-"));

  // A temporary directory in use by a live run is not swept.
  std::set<pid_t> live_sessions;
  HoldSourceLock();
  auto live =
      StartAndWait({"build", "app"}, src_,
                   "application_name = 'pg_dump' AND wait_event_type = 'Lock'", live_sessions);
  auto list = home_.Run({"snapshots", "app"}, {{"TMPDIR", tmp_}});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  auto during = Entries(tmp_);
  ASSERT_EQ(during.size(), 1u) << util::Join(during, " ");
  EXPECT_NE(during[0], left[0]);
  ReleaseSourceLock();
  RunResult finished = live->Wait();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_THAT(Entries(tmp_), IsEmpty());
  EXPECT_EQ(Entries(TargetDir()).size(), 1u);
}

// The statements running in `db` on its MariaDB server whose text is like `info`.
std::string MariaDBRunning(const TempDatabase& db, const std::string& info) {
  auto r = testenv::Query(db.server(), "",
                          "SELECT count(*) FROM information_schema.processlist WHERE "
                          "id <> CONNECTION_ID() AND db = '" +
                              db.name() + "' AND info LIKE '" + info + "'");
  return r ? util::TrimSpace(*r) : "error";
}

// Starts pevrax with `args`, sends it SIGINT once `busy` holds, and returns how it ended, once
// the client programs it had started have ended too.
RunResult InterruptWhen(CliHome& home, const std::vector<std::string>& args, const std::string& tmp,
                        const std::function<bool()>& busy) {
  std::set<pid_t> sessions;
  auto p = home.Start(args, {{"TMPDIR", tmp}});
  EXPECT_TRUE(WaitFor(
      [&] {
        AddChildSessions(p->pid(), sessions);
        return busy();
      },
      std::chrono::seconds(60)))
      << "the command never got busy";
  p->Signal(SIGINT);
  RunResult r = p->Wait();
  EXPECT_TRUE(WaitFor([&] { return LiveMembers(sessions).empty(); }, std::chrono::seconds(5)));
  return r;
}

TEST(InterruptMariaDB, SanitizeEndsItsQueryAndEmptiesTheDestination) {
  CliHome home;
  const std::string tmp = home.home() + "/tmp";
  fs::create_directories(tmp);
  ASSERT_EQ(home.RunInTmp({"config", "init"}, tmp).exit_code, 0);
  auto src = TempDatabase::MariaDB("intrmsrc");
  auto san = TempDatabase::MariaDB("intrmsan");
  src.Exec(
      "CREATE TABLE customers (id int PRIMARY KEY, email varchar(100));"
      "INSERT INTO customers VALUES (1, 'alice@corp.example');");
  const std::string query_file = home.home() + "/sanitize.sql";
  WriteFile(query_file, "UPDATE customers SET email = 'masked';\nSELECT SLEEP(60);\n");
  ASSERT_EQ(home.RunInTmp({"targets", "add", "--name", "app", "--db-type", "mariadb", "--src-url",
                           src.Url(), "--sanitize-dst-url", san.Url(), "--sanitize-query-file",
                           query_file, "--no-verify"},
                          tmp)
                .exit_code,
            0);
  ASSERT_EQ(home.RunInTmp({"build", "app"}, tmp).exit_code, 0);

  auto sleeping = [&] { return MariaDBRunning(san, "SELECT SLEEP(60)%"); };
  RunResult r = InterruptWhen(home, {"sanitize", "app"}, tmp, [&] { return sleeping() == "1"; });
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_THAT(r.err, HasSubstr("sanitize destination dropped and recreated empty"));
  EXPECT_THAT(fs::is_empty(tmp), true);
  EXPECT_EQ(sleeping(), "0");
  EXPECT_EQ(san.Exec("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" +
                     san.name() + "'"),
            "0\n");
  EXPECT_EQ(src.Exec("SELECT email FROM customers"), "alice@corp.example\n");
}

// Ctrl-C during a MariaDB subset ends on the source the statements it started, the planner's
// and mysqldump's: a client that dies leaves its statement running until it would answer.
TEST(InterruptMariaDB, SubsetEndsItsStatementsOnTheSource) {
  struct Case {
    const char* step;
    std::string filter;  // on a root without a key, whose rows mysqldump writes by it
  };
  for (const Case& c : std::vector<Case>{
           // Work that sends nothing for a long time (a sleep would end with its client).
           {"planning", "BENCHMARK(1000000000, MD5(note)) = 0"},
           // The planner reads in read-only transactions, mysqldump does not.
           {"writing", "BENCHMARK(IF(@@tx_read_only, 0, 1000000000), MD5(note)) = 0"},
       }) {
    SCOPED_TRACE(c.step);
    CliHome home;
    const std::string tmp = home.home() + "/tmp";
    fs::create_directories(tmp);
    ASSERT_EQ(home.RunInTmp({"config", "init"}, tmp).exit_code, 0);
    auto src = TempDatabase::MariaDB("intrsubset");
    src.Exec("CREATE TABLE events (at int, note varchar(10)); INSERT INTO events VALUES (1, 'a');");
    ASSERT_EQ(home.RunInTmp({"targets", "add", "--name", "app", "--db-type", "mariadb", "--src-url",
                             src.Url(), "--no-verify"},
                            tmp)
                  .exit_code,
              0);
    auto busy = [&] { return MariaDBRunning(src, "%BENCHMARK(%"); };
    const std::string out = home.home() + "/events.sql";
    RunResult r = InterruptWhen(
        home, {"subset", "app", "--root", "events", "--filter", c.filter, "--output", out}, tmp,
        [&] { return busy() == "1"; });
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_TRUE(WaitFor([&] { return busy() == "0"; }, std::chrono::seconds(10)))
        << "a statement of the subset runs on";
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".partial"));
  }
}

// The live runs of `program` whose command line names `word` (a test database's name).
std::vector<pid_t> ProgramsNaming(const std::string& program, const std::string& word) {
  std::vector<pid_t> out;
  for (const ProcEntry& p : Processes()) {
    if (p.state == 'Z' || p.pid == ::getpid()) continue;
    std::string cmdline = ReadProcFile("/proc/" + std::to_string(p.pid) + "/cmdline");
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (fs::path(argv0).filename() == program && cmdline.find(word) != std::string::npos) {
      out.push_back(p.pid);
    }
  }
  return out;
}

// A MariaDB build streams mysqldump's output into the archive: a dump that fails, is cut
// off or interrupted midway, and an archive that cannot be written, leave no archive, no
// record, no temporary file and no mysqldump behind.
class StreamedBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = home_.home() + "/tmp";
    fs::create_directories(tmp_);
    ASSERT_EQ(home_.RunInTmp({"config", "init"}, tmp_).exit_code, 0);
    // Tables are dumped in name order: a few MiB of a_rows stream before b_rows is read.
    src_.Exec(
        "CREATE TABLE a_rows (id int PRIMARY KEY, tag varchar(10), body blob, KEY by_tag (tag));"
        "INSERT INTO a_rows SELECT seq, CONCAT('t', seq % 5), RANDOM_BYTES(1000)"
        " FROM seq_1_to_4000;"
        "CREATE TABLE b_rows (id int PRIMARY KEY); INSERT INTO b_rows VALUES (1);");
    auto add = home_.RunInTmp({"targets", "add", "--name", "app", "--db-type", "mariadb",
                               "--src-url", src_.Url(), "--no-verify"},
                              tmp_);
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }
  void TearDown() override { ReleaseLock(); }

  std::string TargetDir() const { return home_.home() + "/.pevrax/app"; }

  std::string Processlist(const std::string& where) {
    auto r =
        testenv::Query(src_.server(), "",
                       "SELECT IFNULL(GROUP_CONCAT(id), '') FROM information_schema.processlist"
                       " WHERE db = '" +
                           src_.name() + "' AND " + where);
    return r ? util::TrimSpace(*r) : "error: " + r.error().message();
  }

  // Holds b_rows locked, so that the dump stops there with a_rows already streamed.
  void HoldLock() {
    locker_ = std::thread([this] {
      (void)src_.TryExec("LOCK TABLES b_rows WRITE; SELECT SLEEP(120);");  // ended by ReleaseLock
    });
    ASSERT_TRUE(WaitFor([&] { return !Processlist("info LIKE 'SELECT SLEEP(120)%'").empty(); },
                        std::chrono::seconds(30)));
  }
  void ReleaseLock() {
    if (!locker_.joinable()) return;
    std::string id = Processlist("info LIKE 'SELECT SLEEP(120)%'");
    if (!id.empty()) (void)testenv::Query(src_.server(), "", "KILL " + id);
    locker_.join();
  }

  // Starts the build and returns once mysqldump waits on the lock, its data so far in the
  // partial archive; `dump_id` gets the dump's connection.
  std::unique_ptr<CliProcess> StartBlocked(std::string& dump_id) {
    HoldLock();
    auto p = home_.Start({"build", "app"}, {{"TMPDIR", tmp_}});
    EXPECT_TRUE(WaitFor(
        [&] {
          dump_id = Processlist("state LIKE 'Waiting for table metadata lock%'");
          return !dump_id.empty() && dump_id.find(',') == std::string::npos;
        },
        std::chrono::seconds(60)))
        << "the dump never reached the locked table";
    uintmax_t partial = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          for (const auto& e : fs::directory_iterator(TargetDir())) partial = e.file_size();
          return partial > (1u << 20);
        },
        std::chrono::seconds(10)))
        << "only " << partial << " bytes streamed before the lock";
    return p;
  }

  void ExpectNothingLeft(const RunResult& r, int exit_code, const std::string& error) {
    EXPECT_EQ(r.exit_code, exit_code) << r.err;
    size_t error_line = r.err.rfind("Error: ");
    ASSERT_NE(error_line, std::string::npos) << r.err;
    EXPECT_THAT(r.err.substr(error_line), HasSubstr(error));
    EXPECT_TRUE(WaitFor([&] { return ProgramsNaming("mysqldump", src_.name()).empty(); },
                        std::chrono::seconds(5)))
        << "mysqldump outlived the command";
    std::vector<std::string> left;
    if (fs::exists(TargetDir())) {
      for (const auto& e : fs::directory_iterator(TargetDir())) {
        left.push_back(e.path().filename().string());
      }
    }
    EXPECT_THAT(left, IsEmpty());
    EXPECT_TRUE(fs::is_empty(tmp_));
    auto list = home_.RunInTmp({"snapshots", "app"}, tmp_);
    EXPECT_THAT(list.out, HasSubstr("No snapshots")) << list.out;
  }

  CliHome home_;
  std::string tmp_;
  TempDatabase src_ = TempDatabase::MariaDB("streamsrc");
  std::thread locker_;
};

TEST_F(StreamedBuild, DumpFailingMidwayLeavesNothing) {
  // A view over a dropped table fails mysqldump after a_rows and b_rows are out.
  src_.Exec(
      "CREATE TABLE gone (id int); CREATE VIEW zz_broken AS SELECT id FROM gone;"
      " DROP TABLE gone;");
  ExpectNothingLeft(home_.RunInTmp({"build", "app"}, tmp_), 1,
                    "dump failed: mysqldump failed: exit status ");
  src_.Exec("DROP VIEW zz_broken");

  // The dump's connection cut while it streams, as when the server goes away.
  std::string dump_id;
  auto p = StartBlocked(dump_id);
  ASSERT_TRUE(testenv::Query(src_.server(), "", "KILL " + dump_id));
  ExpectNothingLeft(p->Wait(), 1, "dump failed: mysqldump failed: exit status ");
}

TEST_F(StreamedBuild, InterruptedMidwayLeavesNothing) {
  std::string dump_id;
  auto p = StartBlocked(dump_id);
  p->Signal(SIGINT);
  ExpectNothingLeft(p->Wait(), 130, "context canceled");
  // mysqldump cannot cancel its statement as it dies; the server ends the connection once
  // the statement gets past the lock.
  ReleaseLock();
  EXPECT_TRUE(
      WaitFor([&] { return Processlist("id = " + dump_id).empty(); }, std::chrono::seconds(10)))
      << "the dump's connection stays";
}

// Mounting needs root; elsewhere the write failures are covered by the zip's own tests.
TEST_F(StreamedBuild, FullDiskLeavesNothing) {
  fs::create_directories(TargetDir());
  if (::geteuid() != 0 ||
      std::system(("mount -t tmpfs -o size=1m tmpfs " + TargetDir() + " 2>/dev/null").c_str()) !=
          0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  RunResult r = home_.RunInTmp({"build", "app"}, tmp_);
  ExpectNothingLeft(r, 1, "zipping snapshot: finalizing zip: write ");
  EXPECT_THAT(r.err, HasSubstr("no space left on device"));
  EXPECT_EQ(std::system(("umount " + TargetDir()).c_str()), 0);
}

}  // namespace
}  // namespace pevrax::testing
