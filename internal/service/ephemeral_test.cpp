// Ephemeral runs against a real engine (podman's Docker-compatible service running a
// PostgreSQL 15 image built from this machine's PostgreSQL) and real source servers: the
// sixteen updates of a successful run and an archive without original values, the failure
// paths with their step statuses, refusals that create no run, Cancel and the end of the
// caller's context, a streamed run that ends with its task group, a step that cannot be
// written, and two runs at once. Every test gives its containers a password of its own and
// checks that none of them is left.
#include "internal/service/ephemeral.h"

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "internal/database/ephemeral_run_repo.h"
#include "internal/service/archive_test_util.h"
#include "internal/util/zip.h"
#include "tests/fakes/fake_llm.h"
#include "tests/testenv/docker.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::service {
namespace {

namespace fs = std::filesystem;
using archive_test::Bg;
using archive_test::Entries;
using archive_test::WorkflowTest;
using archive_test::WriteFileText;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kSanitizeSQL =
    "UPDATE users SET email = 'user' || id || '@sanitized.invalid', name = 'anon';";

// Collects a run's updates on a thread of its own, calling `on_update` for each.
class Reader {
 public:
  // The thread starts draining at once, before the run sends anything. UpdateQueueTest shows
  // TrySend refusing an update once sixteen are waiting, so a reader started later could miss
  // updates of a long run.
  explicit Reader(UpdateQueuePtr queue, std::function<void(const StepUpdate&)> on_update = {})
      : queue_(std::move(queue)), on_update_(std::move(on_update)) {
    // The thread polls 200 ms at a time for at most three minutes. It stops early only when a poll
    // comes back empty and the queue is closed, so every update sent before Close is collected
    // first.
    thread_ = std::thread([this] {
      auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
      while (std::chrono::steady_clock::now() < until) {
        auto u = queue_->ReceiveFor(std::chrono::milliseconds(200));
        if (u) {
          // The callback runs on this thread before the update is stored, in queue order, while
          // the run may still be going. That is what lets the tests cancel a run or delete its
          // record from inside it.
          if (on_update_) on_update_(*u);
          // The lock covers appends while the thread runs. The accessors below join the thread
          // first instead, after which got_ no longer changes.
          std::lock_guard lock(mu_);
          got_.push_back(*u);
        } else if (queue_->closed()) {
          // closed_ stays false if the three minutes ran out instead, and closed() then reports
          // that.
          closed_ = true;
          return;
        }
      }
    });
  }
  // Joining here keeps the thread from outliving the locals that on_update_ captured by reference.
  // It can wait up to the three-minute limit if the queue is never closed.
  ~Reader() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // "step status detail|error", one per update; the last one's run marked with "+run".
  std::vector<std::string> Lines() {
    // Each accessor joins first, so it returns only after the queue has closed or the time limit
    // has passed.
    Join();
    std::vector<std::string> out;
    for (const auto& u : got_) {
      std::string line = u.Step + " " + u.Status;
      // Detail and error are appended only when non-empty; an update with step "debug_analyze",
      // status "skipped" and detail "skipped" reads "debug_analyze skipped skipped".
      if (!u.Detail.empty()) line += " " + u.Detail;
      if (!u.Error.empty()) line += " !" + u.Error;
      // Only the final update carries the run, so "+run" marks the last line.
      if (u.Run) line += " +run";
      out.push_back(line);
    }
    return out;
  }
  const std::vector<StepUpdate>& Updates() {
    Join();
    return got_;
  }
  bool closed() {
    Join();
    return closed_;
  }

 private:
  UpdateQueuePtr queue_;
  std::function<void(const StepUpdate&)> on_update_;
  std::mutex mu_;
  std::vector<StepUpdate> got_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

// Each test gets its own engine handle, run repository, password and task group, on top of the
// workflow fixture's repositories and working directory.
class EphemeralTest : public WorkflowTest {
 protected:
  void SetUp() override {
    // docker_ gives the engine host for the client below and the two special images used by the
    // step-failure cases.
    docker_ = testenv::Docker();
    WorkflowTest::SetUp();
    runs_ = std::make_shared<const database::EphemeralRunRepo>(db_);
    // Characters that only connect when the container URL escapes them.
    password_ = "p@ss/w:rd%" + std::to_string(std::random_device{}());
    // The client reads its environment through this callback: DOCKER_HOST is answered with the
    // test engine's host, and every other name with an empty string.
    auto m = docker::NewClient(logger_, [this](const std::string& name) {
      return name == "DOCKER_HOST" ? docker_.host : std::string();
    });
    ASSERT_TRUE(m) << m.error().message();
    manager_ = *m;
  }
  void TearDown() override {
    // Streamed runs are cancelled and awaited first, so their containers are already gone when the
    // leftover check below runs.
    tasks_.CancelAndWait();
    // Any container still carrying this password is one a run did not remove.
    EXPECT_THAT(testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_), IsEmpty());
    WorkflowTest::TearDown();
  }

  // Each call builds a separate service over the same repositories, engine client and clock. One
  // copy can therefore act on a run another copy started, as CancelStopsTheRun does.
  EphemeralService Service() {
    EphemeralService s;
    s.targetRepo = targets_;
    s.snapRepo = snapshots_;
    s.queryRepo = queries_;
    s.runRepo = runs_;
    s.workingDir = work_dir_;
    s.logger = logger_;
    s.toolsFactory = Recording();
    s.containerMgr = manager_;
    // With "postgres:latest" configured, the local pg_dump 15 picks "postgres:15".
    s.dockerConfig = {{"postgres:latest", "mysql:8.0-oracle"}, 30, password_};
    // The fixed clock is why archive names start with 1700000000, for example
    // "1700000000_app.san".
    s.clock = FixedClock();
    return s;
  }

  // The source database lives as long as the App, since the target's SrcURL points at it.
  struct App {
    testenv::TempDatabase src;
    model::Target target;
    model::Snapshot original;
  };
  // Target `name` with a source of 50 users, `sql` in its query file, one original snapshot.
  App AddApp(const std::string& sql = kSanitizeSQL, const std::string& name = "app") {
    App app{.src = testenv::TempDatabase::Postgres("eph_src")};
    // Every email ends in "@example.com" and every name starts with "Name ", which are the
    // patterns the successful test counts after the restore. The note column is not touched by
    // kSanitizeSQL.
    app.src.Exec(
        "CREATE TABLE users (id int PRIMARY KEY, email text, name text, note text);"
        "INSERT INTO users SELECT g, 'user' || g || '@example.com', 'Name ' || g, 'kept ' || g "
        "FROM generate_series(1, 50) g;");
    std::string file = root_->Path(name + "-sanitize.sql");
    WriteFileText(file, sql);
    app.target = AddTarget({.Name = name, .SrcURL = app.src.Url(), .SanitizeQueryFile = file});
    // The original snapshot exists before any run. The successful test expects build_snapshot to
    // report its name and the run's SourceSnapshotID to be its ID.
    auto snap = Builder().Build(Bg(), name, 0);
    EXPECT_TRUE(snap) << snap.error().message();
    // On a failed build app.original stays default-constructed. The EXPECT above reports the
    // failure without aborting.
    if (snap) app.original = *snap;
    return app;
  }

  // "step status" of each stored step.
  static std::vector<std::string> StepStates(const model::EphemeralRun& run) {
    std::vector<std::string> out;
    auto steps = run.GetSteps();
    EXPECT_TRUE(steps);
    // A missing step list counts as empty after the failed EXPECT, so callers see zero states
    // rather than a crash.
    for (const auto& s : steps.value_or(std::vector<model::StepStatus>{})) {
      // Stored steps keep no "skipped" detail, so the stored debug_analyze step reads
      // "debug_analyze skipped", where its update read "debug_analyze skipped skipped".
      out.push_back(s.Step + " " + s.Status + (s.Detail.empty() ? "" : " " + s.Detail) +
                    (s.Error.empty() ? "" : " !" + s.Error));
    }
    return out;
  }

  std::vector<model::EphemeralRun> RunsOf(const model::Target& t) {
    auto all = runs_->GetByTargetID(t.ID);
    EXPECT_TRUE(all) << all.error().message();
    return all.value_or(std::vector<model::EphemeralRun>{});
  }

  // What an archive holds once restored into a fresh database.
  testenv::TempDatabase Restored(const std::string& archive) {
    // The fresh database is separate from the source, so checks on it see only what the archive
    // holds.
    auto fresh = testenv::TempDatabase::Postgres("eph_restored");
    std::string dir = root_->Path("restored-" + fresh.name());
    // The archive is unpacked into a directory named after the fresh database, which keeps the
    // restores of different tests apart.
    EXPECT_TRUE(util::UnzipToDirectory(archive, dir));
    auto tools = engine::NewTools("postgres");
    EXPECT_TRUE(tools);
    auto st = (*tools)->Restore(Bg(), fresh.Url(), dir, 2, nullptr);
    EXPECT_TRUE(st) << st.error().message();
    return fresh;
  }

  testenv::DockerInfo docker_;
  std::shared_ptr<const database::EphemeralRunRepo> runs_;
  std::string password_;
  std::shared_ptr<docker::Client> manager_;
  // Where streamed runs execute, as serve's own group.
  util::TaskGroup tasks_{Bg()};
};

TEST_F(EphemeralTest, SuccessfulRunSendsSixteenUpdatesAndLeavesASanitizedArchive) {
  auto [src, target, original] = AddApp();
  auto queue = std::make_shared<UpdateQueue>();
  std::vector<std::string> volumes;  // written by the reader's thread before Lines() joins it
  // The start_container completion carries the container's short ID as its detail. Its volumes are
  // looked up at that moment, while the container still exists.
  Reader reader(queue, [&](const StepUpdate& u) {
    if (u.Step == "start_container" && u.Status == "completed") {
      volumes = testenv::VolumesOf(u.Detail);
    }
  });
  // Start blocks until the run ends; closing the queue afterwards lets the reader's thread finish.
  auto outcome = Service().Start(Bg(), "app", {}, queue);
  queue->Close();
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  ASSERT_TRUE(outcome.run);
  const model::EphemeralRun& run = *outcome.run;

  auto san = snapshots_->GetByID(run.SanitizedSnapshotID);
  ASSERT_TRUE(san) << san.error().message();
  EXPECT_EQ(san->Name, "1700000000_app.san");
  EXPECT_EQ(san->SnapshotType, "sanitized");
  EXPECT_EQ(san->Filename, work_dir_ + "/app/1700000000_app.san.zip");
  // The start_container update and its stored step give the first 12 characters of the container
  // ID as detail.
  const std::string shortID = run.ContainerID.substr(0, 12);
  const std::string query = "file (" + target.SanitizeQueryFile + ")";

  // Sixteen updates in all. Seven steps each send "running" then "completed" (14), debug_analyze
  // sends one "skipped" update because there is no LLM client, and one final update carries the
  // run.
  EXPECT_THAT(reader.Lines(), ElementsAreArray(std::vector<std::string>{
                                  "build_snapshot running",
                                  "build_snapshot completed " + original.Name,
                                  "start_container running",
                                  "start_container completed " + shortID,
                                  "wait_ready running",
                                  "wait_ready completed database ready",
                                  "load_snapshot running",
                                  "load_snapshot completed snapshot loaded",
                                  "sanitize running",
                                  "sanitize completed " + query,
                                  "debug_analyze skipped skipped",
                                  "dump_snapshot running",
                                  "dump_snapshot completed 1700000000_app.san",
                                  "stop_container running",
                                  "stop_container completed container removed",
                                  "stop_container completed +run",
                              }));
  // Only that final update has Run set, and it holds the finished run.
  EXPECT_EQ(reader.Updates().back().Run->Status, "completed");
  for (const auto& u : reader.Updates()) EXPECT_EQ(u.RunID, run.ID);
  // The image declares a data volume; it went with the container.
  ASSERT_FALSE(volumes.empty());
  // Each volume seen at start must be gone now that the run has removed its container.
  for (const auto& v : volumes) EXPECT_FALSE(testenv::VolumeExists(v)) << v;

  auto stored = runs_->GetByID(run.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, run);
  EXPECT_EQ(run.Status, "completed");
  // The image comes from "postgres:latest" configured above, as resolved by the local pg_dump 15.
  EXPECT_EQ(run.DockerImage, "postgres:15");
  EXPECT_EQ(run.SourceSnapshotID, original.ID);
  EXPECT_EQ(run.CurrentStep, "stop_container");
  EXPECT_GT(run.ContainerPort, 0);
  EXPECT_EQ(run.ErrorMessage, "");
  // Eight stored steps, one per step, each in its final state.
  EXPECT_THAT(StepStates(run), ElementsAreArray(std::vector<std::string>{
                                   "build_snapshot completed " + original.Name,
                                   "start_container completed " + shortID,
                                   "wait_ready completed database ready",
                                   "load_snapshot completed snapshot loaded",
                                   "sanitize completed " + query,
                                   "debug_analyze skipped",
                                   "dump_snapshot completed 1700000000_app.san",
                                   "stop_container completed container removed",
                               }));
  auto steps = run.GetSteps();
  ASSERT_TRUE(steps);
  // Index 0 is build_snapshot, which ran and so has both timestamps; index 5 is debug_analyze,
  // which was skipped and never started.
  EXPECT_TRUE((*steps)[0].StartedAt && (*steps)[0].EndedAt);
  EXPECT_FALSE((*steps)[5].StartedAt);

  // The archive restores and holds no original value of the sanitized columns.
  auto restored = Restored(san->Filename);
  // Exec returns the result as text ending in a newline, hence "0\n".
  EXPECT_EQ(restored.Exec("SELECT count(*) FROM users WHERE email LIKE '%@example.com' OR name "
                          "LIKE 'Name %'"),
            "0\n");
  EXPECT_EQ(restored.Exec("SELECT count(*) FROM users WHERE note LIKE 'kept %'"), "50\n");
  // The source was never written, and the restore reached only the container.
  EXPECT_EQ(src.Exec("SELECT count(*) FROM users WHERE email LIKE '%@example.com'"), "50\n");
  // Each Restore the run made went to an address containing "@localhost:", the container, never to
  // the source.
  for (const auto& c : calls_->Of("Restore")) EXPECT_THAT(c.url, HasSubstr("@localhost:"));
  EXPECT_THAT(Logged(), HasSubstr(R"("msg":"ephemeral sanitize complete","run_id":")" + run.ID));
  // The password must not appear anywhere in the log, including inside URLs.
  EXPECT_THAT(Logged(), Not(HasSubstr(password_)));
}

TEST_F(EphemeralTest, FailingQueryMarksTheStepsAndRemovesTheContainer) {
  auto app = AddApp("UPDATE users SET name = 'anon'; UPDATE no_such_table SET x = 1;");
  fakes::FakeLLM llm;
  // The client points at the fake server, which answers from the queue filled per case below.
  auto client = shared::llm::NewAnthropicClient("test-key", "test-model", 1024, logger_,
                                                {llm.BaseURL(), std::chrono::seconds(30)});
  const std::string diagnosis =
      R"({"explanation":"no_such_table does not exist","suggestions":["drop it"],)"
      R"("fixed_query":"UPDATE users SET name = 'anon';"})";
  enum class LLM { kNone, kAnswers, kFails };
  struct Case {
    std::string name;
    bool fast;
    LLM llm;
    std::string step;         // named by the error
    std::string debug_state;  // the stored debug_analyze step
    std::string debug_update;
  };
  // The error's step is debug_analyze only when a diagnosis was attempted; the run's message stays
  // the query failure in every case.
  const Case cases[] = {
      {"fast", true, LLM::kAnswers, "sanitize", "debug_analyze skipped",
       "debug_analyze skipped skipped (fast mode)"},
      {"no LLM client", false, LLM::kNone, "sanitize", "debug_analyze skipped",
       "debug_analyze skipped skipped (no LLM client)"},
      {"diagnosis", false, LLM::kAnswers, "debug_analyze",
       "debug_analyze completed analysis complete", "debug_analyze completed analysis complete"},
      {"LLM fails", false, LLM::kFails, "debug_analyze",
       "debug_analyze failed !calling Anthropic API for debug analysis: ",
       "debug_analyze failed !calling Anthropic API for debug analysis: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reply is queued only for the one case that asks and gets an answer; fast mode would leave
    // an unused reply behind.
    if (c.llm == LLM::kAnswers && !c.fast) llm.QueueText(diagnosis);
    // The error reply makes the diagnosis request fail, which the "LLM fails" case expects as a
    // failed debug_analyze step.
    if (c.llm == LLM::kFails) llm.QueueError(529, "overloaded_error", "busy");
    EphemeralService svc = Service();
    // kNone leaves llmClient unset, which is what yields "skipped (no LLM client)".
    if (c.llm != LLM::kNone) svc.llmClient = client;
    auto queue = std::make_shared<UpdateQueue>();
    Reader reader(queue);
    auto outcome = svc.Start(Bg(), "app", {.FastMode = c.fast}, queue);
    queue->Close();
    // A failed run is still returned, along with the error.
    ASSERT_TRUE(outcome.run);
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(outcome.status.error().message(),
              "ephemeral sanitize failed at step " + c.step + ": sanitize query execution failed");
    const auto& run = *outcome.run;
    EXPECT_EQ(run.Status, "failed");
    EXPECT_EQ(run.ErrorMessage, "sanitize query execution failed");
    EXPECT_EQ(run.FastMode, c.fast);
    EXPECT_EQ(run.SanitizedSnapshotID, "");
    auto states = StepStates(run);
    // Steps after the failure stay "pending" in the record, stop_container included, even though
    // the container is removed (checked below).
    ASSERT_EQ(states.size(), 8u);
    EXPECT_THAT(states[4], StartsWith("sanitize failed !line 1: ERROR: "));
    EXPECT_THAT(states[4], HasSubstr("no_such_table"));
    EXPECT_THAT(states[5], StartsWith(c.debug_state));
    EXPECT_EQ(states[6], "dump_snapshot pending");
    EXPECT_EQ(states[7], "stop_container pending");
    auto lines = reader.Lines();
    // The query's failure, the diagnosis ("running" first when it is asked for), the end.
    const bool asked = c.step == "debug_analyze";
    ASSERT_GE(lines.size(), asked ? 4u : 3u);
    EXPECT_THAT(lines[lines.size() - (asked ? 4 : 3)],
                StartsWith("sanitize failed !line 1: ERROR: "));
    if (asked) {
      EXPECT_EQ(lines[lines.size() - 3], "debug_analyze running");
    }
    EXPECT_THAT(lines[lines.size() - 2], StartsWith(c.debug_update));
    EXPECT_EQ(lines.back(), "sanitize failed !sanitize query execution failed +run");
    if (c.name == "diagnosis") {
      // Parsing both sides compares the JSON by value, whatever the key order or spacing.
      EXPECT_EQ(nlohmann::json::parse(run.DebugSuggestion), nlohmann::json::parse(diagnosis));
      // The diagnosis was asked about the query and its error, without a schema.
      auto requests = llm.Requests();
      ASSERT_FALSE(requests.empty());
      EXPECT_THAT(requests.back().UserMessage(), HasSubstr("UPDATE no_such_table SET x = 1;"));
      EXPECT_THAT(requests.back().UserMessage(), HasSubstr("does not exist"));
    } else {
      EXPECT_EQ(run.DebugSuggestion, "");
    }
    // Asking for readiness of the run's container gets kNotFound, which is how the test checks
    // that the container was removed.
    EXPECT_EQ(manager_->WaitForReady(Bg(), {run.ContainerID, 0, ""}, std::chrono::seconds(5))
                  .error()
                  .kind(),
              util::ErrorKind::kNotFound);
  }
  // Fast mode, with a client present, never asked.
  EXPECT_EQ(llm.Requests().size(), 2u);
  // Only the original snapshot is there.
  EXPECT_THAT(Entries(work_dir_ + "/app"), ElementsAre(fs::path(app.original.Filename).filename()));
}

TEST_F(EphemeralTest, RefusalsCreateNoRun) {
  auto app = AddApp();
  // None of these targets' URLs is ever connected to; each case is refused before any source is
  // reached.
  AddTarget({.Name = "ro", .SrcURL = "postgres://u@h/ro", .ReadOnly = true});
  AddTarget({.Name = "noquery", .SrcURL = "postgres://u@h/nq"});
  AddTarget({.Name = "maria",
             .DBType = "mariadb",
             .SrcURL = "mysql://u@h/m",
             .SanitizeQueryFile = app.target.SanitizeQueryFile});
  auto other = AddTarget({.Name = "other", .SrcURL = "postgres://u@h/other"});
  // The query belongs to "other", so naming it for "app" must be refused.
  model::SanitizeQuery foreign{.TargetID = other.ID, .QuerySQL = "UPDATE x", .Source = "imported"};
  ASSERT_TRUE(queries_->Create(foreign));

  testenv::TempDir nowhere("pevrax-nodocker");
  // The client points at a socket path in an empty temporary directory. Creating it succeeds, and
  // the failure shows only when the engine is reached.
  auto dead = docker::NewClient(nullptr, [&](const std::string& n) {
    return n == "DOCKER_HOST" ? "unix://" + nowhere.Path("docker.sock") : std::string();
  });
  ASSERT_TRUE(dead);

  struct Case {
    std::string name, target;
    EphemeralOptions opts;
    docker::ManagerPtr manager;
    std::string want;  // prefix of the error
  };
  // The read-only case passes a null manager yet expects the read-only message, so that check
  // comes before any engine check.
  const Case cases[] = {
      {"missing target", "nope", {}, manager_, "target \"nope\" not found: target not found"},
      {"read-only",
       "ro",
       {},
       nullptr,
       "target \"ro\" is read-only; ephemeral sanitize operations are not permitted"},
      {"engine not running",
       "app",
       {},
       *dead,
       "docker not available: docker daemon not available: cannot connect to the docker daemon "
       "at unix://" +
           nowhere.Path("docker.sock") + ": "},
      {"no engine client",
       "app",
       {},
       nullptr,
       "docker not available: no Docker client could be created"},
      {"no query",
       "noquery",
       {},
       manager_,
       "no sanitize query available: target \"noquery\" has no sanitize query configured"},
      {"another target's query",
       "app",
       {.QueryID = foreign.ID},
       manager_,
       "no sanitize query available: query \"" + foreign.ID +
           "\" does not belong to target \"app\""},
      {"not PostgreSQL",
       "maria",
       {},
       manager_,
       "ephemeral runs support only PostgreSQL targets (target \"maria\" is mariadb)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EphemeralService s = Service();
    s.containerMgr = c.manager;
    // Start with no queue; outcome.run stays empty because no run record is created.
    auto outcome = s.Start(Bg(), c.target, c.opts);
    EXPECT_FALSE(outcome.run);
    ASSERT_FALSE(outcome.status);
    EXPECT_THAT(outcome.status.error().message(), StartsWith(c.want));
    // The asynchronous start must refuse in the same way before handing back an ID and queue.
    auto async = s.StartAsync(Bg(), c.target, c.opts, tasks_);
    ASSERT_FALSE(async);
    // The same refusal; the transport's part of it says how long the connect took.
    EXPECT_THAT(async.error().message(), StartsWith(c.want));
  }
  // The real check of the test: no target has a run, so no refusal created a record.
  for (const char* name : {"app", "ro", "noquery", "maria", "other"}) {
    auto t = targets_->GetByName(name);
    ASSERT_TRUE(t);
    EXPECT_THAT(RunsOf(*t), IsEmpty()) << name;
  }
}

TEST_F(EphemeralTest, StepFailuresEndTheRunAndRemoveTheContainer) {
  auto app = AddApp();
  auto other = AddApp(kSanitizeSQL, "other");
  // The record exists but its file was never written, which gives "source snapshot file not
  // found".
  model::Snapshot lost{
      .TargetID = app.target.ID, .Name = "lost", .Filename = work_dir_ + "/app/lost.zip"};
  ASSERT_TRUE(snapshots_->Create(lost));

  struct Case {
    std::string name;
    EphemeralOptions opts;
    int ready_timeout;
    std::string step;   // the failed step
    std::string error;  // prefix of the run's error
  };
  const Case cases[] = {
      {"another target's snapshot",
       {.SnapshotRef = other.original.ID},
       30,
       "build_snapshot",
       "snapshot \"" + other.original.ID + "\" does not belong to target \"app\""},
      {"file gone",
       {.SnapshotRef = lost.ID},
       30,
       "build_snapshot",
       "source snapshot file not found: " + lost.Filename},
      {"image that cannot be pulled",
       {.SnapshotRef = app.original.ID, .DockerImage = "pevrax-test/absent:1"},
       30,
       "start_container",
       "pulling image: pull image pevrax-test/absent:1: "},
      {"container that exits",
       {.SnapshotRef = app.original.ID, .DockerImage = docker_.exits_image},
       3,
       "",
       ""},
      {"database that never listens",
       {.SnapshotRef = app.original.ID, .DockerImage = docker_.silent_image},
       2,
       "wait_ready",
       "database not ready after 2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EphemeralService s = Service();
    // The ready timeout in seconds; 2 for the silent image yields "database not ready after 2s".
    s.dockerConfig.ReadyTimeout = c.ready_timeout;
    auto outcome = s.Start(Bg(), "app", c.opts);
    ASSERT_TRUE(outcome.run);
    ASSERT_FALSE(outcome.status);
    const auto& run = *outcome.run;
    EXPECT_EQ(run.Status, "failed");
    // An empty step marks the exiting-container case, whose failing step depends on timing.
    if (c.step.empty()) {
      // Depending on when the engine sees it exit: at the start, at the check, or never
      // answering within the time-out.
      EXPECT_THAT(run.CurrentStep, ::testing::AnyOf("start_container", "wait_ready"));
      EXPECT_THAT(run.ErrorMessage,
                  ::testing::AnyOf(StartsWith("starting container: no port binding found"),
                                   StartsWith("container not ready: container stopped "
                                              "unexpectedly (status: "),
                                   "database not ready after 3s"));
    } else {
      EXPECT_EQ(run.CurrentStep, c.step);
      EXPECT_THAT(run.ErrorMessage, StartsWith(c.error));
    }
    // The returned error is composed from the stored step and message: "ephemeral sanitize failed
    // at step <step>: <error>".
    EXPECT_EQ(outcome.status.error().message(),
              "ephemeral sanitize failed at step " + run.CurrentStep + ": " + run.ErrorMessage);
    for (const auto& st : StepStates(run)) {
      // Only the stored step matching the run's current step is checked; it must record the same
      // error as the run.
      if (st.starts_with(run.CurrentStep + " ")) {
        EXPECT_EQ(st, run.CurrentStep + " failed !" + run.ErrorMessage);
      }
    }
    if (c.step == "build_snapshot") {
      // A build failure comes before any container exists, so none is recorded.
      EXPECT_EQ(run.ContainerID, "");
    }
    auto stored = runs_->GetByID(run.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Status, "failed");
  }
}

TEST_F(EphemeralTest, CancelStopsTheRunAndNothingTurnsItBack) {
  AddApp();
  // Cancel from another copy of the service, as a second web request would, once the
  // database is ready.
  auto started = Service().StartAsync(Bg(), "app", {}, tasks_);
  ASSERT_TRUE(started) << started.error().message();
  auto [id, queue] = *started;
  EphemeralService svc = Service();
  std::atomic<bool> cancelled{false};
  Reader reader(queue, [&](const StepUpdate& u) {
    // exchange makes Cancel happen at most once, even if a second matching update arrived. Cancel
    // runs on the reader's thread while the run continues.
    if (u.Step == "wait_ready" && u.Status == "completed" && !cancelled.exchange(true)) {
      auto st = svc.Cancel(Bg(), u.RunID);
      EXPECT_TRUE(st) << st.error().message();
    }
  });
  // A closed queue shows the run finished after the cancel.
  EXPECT_TRUE(reader.closed());
  ASSERT_TRUE(cancelled);
  auto run = runs_->GetByID(id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "cancelled");
  EXPECT_EQ(run->ErrorMessage, "cancelled by user");
  EXPECT_EQ(run->SanitizedSnapshotID, "");
  auto lines = reader.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("+run"));
  EXPECT_EQ(reader.Updates().back().Run->Status, "cancelled");

  // A finished run cannot be cancelled.
  auto again = Service().Cancel(Bg(), id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "run " + id + " is not cancellable (status: cancelled)");
  EXPECT_TRUE(again.error().Is(util::ErrorKind::kFailedPrecondition));
  auto missing = Service().Cancel(Bg(), "no-such-run");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "getting ephemeral run: ephemeral run not found");
}

// A streamed run is a task of the group it was started on: the end of the group cancels it,
// and CancelAndWait returns only once the run is over (its record final, its container gone,
// its queue closed), so it cannot outlive the server that owns the group. A group that takes
// no more tasks refuses the run, and no record stays "running" for it.
TEST_F(EphemeralTest, AStreamedRunEndsWithItsTaskGroup) {
  // The query sleeps ten minutes, longer than the reader's three-minute limit, so only the end of
  // the task group can end this run in time.
  auto app = AddApp("SELECT pg_sleep(600);");
  auto started = Service().StartAsync(Bg(), "app", {}, tasks_);
  ASSERT_TRUE(started) << started.error().message();
  auto [id, queue] = *started;
  std::promise<void> sanitizing;
  Reader reader(queue, [&](const StepUpdate& u) {
    if (u.Step == "sanitize" && u.Status == "running") sanitizing.set_value();
  });
  // The sanitize step is running, so the container must exist at this point.
  ASSERT_EQ(sanitizing.get_future().wait_for(std::chrono::minutes(3)), std::future_status::ready);
  ASSERT_THAT(testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_), Not(IsEmpty()));

  // CancelAndWait returns only after the run has closed its queue and removed its container, which
  // the next lines check without waiting.
  tasks_.CancelAndWait();
  EXPECT_TRUE(queue->closed());
  EXPECT_THAT(testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_), IsEmpty());
  // No token entry remains for the finished run.
  EXPECT_EQ(Service().tokens->Find(id), nullptr);
  auto run = runs_->GetByID(id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "cancelled");
  EXPECT_EQ(run->CurrentStep, "sanitize");
  EXPECT_TRUE(reader.closed());
  EXPECT_EQ(reader.Updates().back().Run->Status, "cancelled");

  // A group cancelled before use takes no more tasks, so StartAsync on it must refuse.
  util::TaskGroup stopped(Bg());
  stopped.CancelAndWait();
  auto refused = Service().StartAsync(Bg(), "app", {}, stopped);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(util::ErrorKind::kUnavailable));
  EXPECT_EQ(refused.error().message(), "starting the run: its task could not be started");
  // The refused start still wrote a record, so there are two runs; it is marked failed with the
  // refusal as its message and never got a container.
  auto runs = RunsOf(app.target);
  ASSERT_EQ(runs.size(), 2u);
  // The record with the streamed run's ID is the cancelled one; the other is the refused start.
  const auto& never = runs[0].ID == id ? runs[1] : runs[0];
  EXPECT_EQ(never.Status, "failed");
  EXPECT_EQ(never.ErrorMessage, refused.error().message());
  EXPECT_EQ(never.ContainerID, "");
  EXPECT_EQ(Service().tokens->Find(never.ID), nullptr);
}

TEST_F(EphemeralTest, TheEndOfTheCallersContextCancelsTheRun) {
  auto app = AddApp();
  util::Context ctx = Bg().WithCancel();
  auto queue = std::make_shared<UpdateQueue>();
  // As Ctrl-C would: the command's context ends while the snapshot is restored.
  Reader reader(queue, [&](const StepUpdate& u) {
    // Cancelling here, on the reader's thread, ends the caller's context while the snapshot load
    // is under way.
    if (u.Step == "load_snapshot" && u.Status == "running") ctx.Cancel();
  });
  auto outcome = Service().Start(ctx, "app", {}, queue);
  queue->Close();
  ASSERT_TRUE(outcome.run);
  ASSERT_FALSE(outcome.status);
  // The caller's cancellation gives kCanceled and "cancelled at step", not "failed at step".
  EXPECT_TRUE(outcome.status.error().Is(util::ErrorKind::kCanceled));
  EXPECT_THAT(outcome.status.error().message(),
              StartsWith("ephemeral sanitize cancelled at step "));
  auto run = runs_->GetByID(outcome.run->ID);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "cancelled");
  EXPECT_EQ(run->SanitizedSnapshotID, "");
  // No sanitized archive, no temporary directory (the fixture checks $TMPDIR).
  EXPECT_THAT(Entries(work_dir_ + "/app"), ElementsAre(fs::path(app.original.Filename).filename()));
}

TEST_F(EphemeralTest, AStepThatCannotBeWrittenFailsTheRun) {
  AddApp();
  auto queue = std::make_shared<UpdateQueue>();
  // The record disappears under the run: its next step write fails.
  Reader reader(queue, [&](const StepUpdate& u) {
    // Deleting the record right after build_snapshot makes the run's next step write fail.
    if (u.Step == "build_snapshot" && u.Status == "completed") {
      ASSERT_TRUE(runs_->Delete(u.RunID));
    }
  });
  auto outcome = Service().Start(Bg(), "app", {}, queue);
  queue->Close();
  ASSERT_TRUE(outcome.run);
  ASSERT_FALSE(outcome.status);
  EXPECT_THAT(outcome.status.error().message(), StartsWith("ephemeral sanitize failed at step "));
  EXPECT_THAT(outcome.status.error().message(), HasSubstr(": recording step "));
  // The write or the read-back after it finds the record gone, whichever the delete beats.
  EXPECT_THAT(outcome.status.error().message(), HasSubstr("ephemeral run not found"));
  EXPECT_EQ(outcome.run->Status, "failed");
  // Even with its record gone, the run still sends its final update with the run attached.
  EXPECT_THAT(reader.Lines().back(), HasSubstr("+run"));
}

TEST_F(EphemeralTest, TwoRunsOfOneTargetAtOnce) {
  auto app = AddApp();
  EphemeralOutcome a, b;
  // Both runs start at once on separate threads against the same target and the same fixed clock.
  std::thread ta([&] { a = Service().Start(Bg(), "app", {}); });
  std::thread tb([&] { b = Service().Start(Bg(), "app", {}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.status) << a.status.error().message();
  ASSERT_TRUE(b.status) << b.status.error().message();
  EXPECT_NE(a.run->ID, b.run->ID);
  EXPECT_NE(a.run->ContainerID, b.run->ContainerID);
  EXPECT_NE(a.run->ContainerPort, b.run->ContainerPort);
  EXPECT_NE(a.run->SanitizedSnapshotID, b.run->SanitizedSnapshotID);
  EXPECT_EQ(RunsOf(app.target).size(), 2u);
  // Both runs get the same timestamped name from the fixed clock, so one archive receives the "-2"
  // suffix. Either run may get either file, hence the unordered match.
  EXPECT_THAT(
      Entries(work_dir_ + "/app"),
      ::testing::UnorderedElementsAre(fs::path(app.original.Filename).filename(),
                                      "1700000000_app-2.san.zip", "1700000000_app.san.zip"));
}

TEST(UpdateQueueTest, SendsNeverBlockAndCloseEndsTheReader) {
  UpdateQueue q;
  for (int i = 0; i < 20; ++i) {
    // Capacity is sixteen. Sends 0 to 15 succeed and 16 to 19 return false at once, with no
    // blocking.
    EXPECT_EQ(q.TrySend({.RunID = std::to_string(i)}), i < 16) << i;
  }
  q.Close();
  // After Close, TrySend refuses, but the updates already queued can still be received.
  EXPECT_FALSE(q.TrySend({}));
  int n = 0;
  while (auto u = q.Receive()) EXPECT_EQ(u->RunID, std::to_string(n++));
  EXPECT_EQ(n, 16);

  StepUpdate u{"r", "sanitize", "failed", "", "boom", std::nullopt};
  // The empty detail and the missing run are left out of the JSON, not written as empty values.
  EXPECT_EQ(u.ToJSON().dump(),
            R"({"run_id":"r","step":"sanitize","status":"failed","error":"boom"})");
}

}  // namespace
}  // namespace pevrax::service
