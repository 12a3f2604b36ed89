// ephemeral at a terminal, against a real engine (podman's Docker-compatible service) and a
// real source server: the step lines of a successful run, a failing sanitize query, an engine
// that is not running, the argument rule, and --quiet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>

#include "tests/cli_helper.h"
#include "tests/testenv/docker.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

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
    EXPECT_THAT(testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_), IsEmpty());
  }

  RunResult Run(std::vector<std::string> args, std::string docker_host = "") {
    RunResult r =
        home_.Run(args, {{"TMPDIR", tmp_},
                         {"DOCKER_HOST", docker_host.empty() ? docker_.host : docker_host},
                         {"PEVRAX_DOCKER__PASSWORD", password_}});
    EXPECT_TRUE(fs::is_empty(tmp_)) << args[0] << " left temporary files";
    return r;
  }
  void AddApp(const std::string& sql) {
    const std::string file = home_.home() + "/sanitize.sql";
    WriteFile(file, sql);
    auto add = Run({"targets", "add", "--name", "app", "--src-url", src_.Url(),
                    "--sanitize-query-file", file, "--no-verify"});
    ASSERT_EQ(add.exit_code, 0) << add.err;
    auto build = Run({"build", "app"});
    ASSERT_EQ(build.exit_code, 0) << build.err;
  }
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

  auto quiet = Run({"ephemeral", "app", "0", "--quiet", "--fast"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(CountRuns(home_.db_file()), 2);
  auto archives = Archives();
  EXPECT_EQ(std::count_if(archives.begin(), archives.end(),
                          [](const std::string& a) { return a.ends_with(".san.zip"); }),
            2);
  EXPECT_EQ(archives.size(), 3u);
}

TEST_F(EphemeralCmd, FailingQueryAndStoppedEngine) {
  AddApp("UPDATE no_such_table SET x = 1;");
  auto r = Run({"ephemeral", "app", "--quiet"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: ephemeral sanitize failed at step sanitize: sanitize query "
                               "execution failed\n"));
  EXPECT_EQ(CountRuns(home_.db_file()), 1);
  EXPECT_EQ(Archives().size(), 1u);

  const std::string nowhere = "unix://" + home_.home() + "/docker.sock";
  auto stopped = Run({"ephemeral", "app"}, nowhere);
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_THAT(stopped.out, HasSubstr("Starting ephemeral sanitization for target \"app\"\n"));
  EXPECT_THAT(stopped.err,
              StartsWith("Error: docker not available: docker daemon not available: cannot "
                         "connect to the docker daemon at " +
                         nowhere + ": "));
  EXPECT_EQ(CountRuns(home_.db_file()), 1);

  auto bad_host = Run({"ephemeral", "app"}, "ssh://me@engine");
  EXPECT_EQ(bad_host.exit_code, 1);
  EXPECT_EQ(bad_host.err,
            "Error: initializing docker: create docker client: unsupported docker host protocol "
            "\"ssh\"\n");
}

}  // namespace
}  // namespace pevrax::testing
