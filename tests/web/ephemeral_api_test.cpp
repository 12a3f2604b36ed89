// Ephemeral runs started over the API of `pevrax serve` against a real engine (podman's
// Docker-compatible service), the real PostgreSQL test server and the stand-in LLM: the event
// stream of a run as it happens, the polling stream, a client that hangs up, the diagnosis
// of a failing sanitize query, runs cancelled or cut off at each step, and serve stopped
// while a run's stream is open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <tuple>

#include "tests/cli_helper.h"
#include "tests/fakes/fake_llm.h"
#include "tests/testenv/docker.h"
#include "tests/testenv/testenv.h"
#include "tests/web/http_client.h"
#include "tests/web/serve_helper.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;
using namespace std::chrono_literals;

class EphemeralAPI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    llm_ = new fakes::FakeLLM();
    home_ = new CliHome();
    password_ = "api-" + std::to_string(std::random_device{}());
    ASSERT_EQ(home_->Run({"config", "init"}).exit_code, 0);
    serve_ = new ServeProcess(*home_, {},
                              {{"DOCKER_HOST", testenv::Docker().host},
                               {"PEVRAX_DOCKER__PASSWORD", password_},
                               {"PEVRAX_ANALYSIS__API_KEY", "test-key"},
                               {"ANTHROPIC_BASE_URL", llm_->BaseURL()}});
    ASSERT_EQ(Get(serve_->URL("/api/v1/health")).status, 200) << serve_->Err();
    src_ = new testenv::TempDatabase(testenv::TempDatabase::Postgres("ephapi"));
    src_->Exec(
        "CREATE TABLE users (id int PRIMARY KEY, email text);"
        "INSERT INTO users SELECT g, 'user' || g || '@corp.example' FROM generate_series(1, 50) "
        "g;");
  }
  static void TearDownTestSuite() {
    delete serve_;
    delete src_;
    delete home_;
    delete llm_;
  }
  void TearDown() override {
    EXPECT_THAT(testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_), IsEmpty());
  }

  static std::string URL(const std::string& path) { return serve_->URL("/api/v1" + path); }
  static json Data(const HTTPResponse& res) { return json::parse(res.body)["data"]; }

  // A target whose query file holds `sql`, with one snapshot built over the API.
  static std::string AddTarget(const std::string& name, const std::string& sql) {
    const std::string file = home_->home() + "/" + name + ".sql";
    WriteFile(file, sql);
    auto made = Send(
        "POST", URL("/targets"),
        json({{"name", name}, {"src_url", src_->Url()}, {"sanitize_query_file", file}}).dump());
    EXPECT_EQ(made.status, 201) << made.body;
    std::string id = made.status == 201 ? Data(made)["id"].get<std::string>() : "";
    auto built = Send("POST", URL("/targets/" + id + "/build"), "");
    EXPECT_EQ(built.status, 201) << built.body;
    return id;
  }
  static json Run(const std::string& id) { return Data(Get(URL("/ephemeral-runs/" + id))); }

  static fakes::FakeLLM* llm_;
  static CliHome* home_;
  static ServeProcess* serve_;
  static testenv::TempDatabase* src_;
  static std::string password_;
};
fakes::FakeLLM* EphemeralAPI::llm_ = nullptr;
CliHome* EphemeralAPI::home_ = nullptr;
ServeProcess* EphemeralAPI::serve_ = nullptr;
testenv::TempDatabase* EphemeralAPI::src_ = nullptr;
std::string EphemeralAPI::password_;

TEST_F(EphemeralAPI, StreamedRunArrivesStepByStepAndThePollingStreamFollowsIt) {
  std::string target = AddTarget("streamed", "UPDATE users SET email = 'masked' || id;");
  // The callback runs on this thread, inside Do.
  std::string run_id, buffer;
  std::vector<std::pair<std::string, json>> frames;
  std::vector<std::string> statuses;  // the run's status over GET as each frame arrived
  std::thread poller;
  HTTPResponse polled;

  HTTPRequest req;
  req.method = "POST";
  req.url = URL("/targets/" + target + "/ephemeral-sanitize");
  req.headers = {"Accept: text/event-stream"};
  req.timeout = 180s;
  req.on_data = [&](const std::string& piece) {
    buffer += piece;
    for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
      auto parsed = ParseEvents(buffer.substr(0, end + 2));
      buffer.erase(0, end + 2);
      if (parsed.empty()) continue;
      json data = json::parse(parsed[0].second);
      if (parsed[0].first == "started") {
        run_id = data["run_id"];
        HTTPRequest events;
        events.url = URL("/ephemeral-runs/" + run_id + "/events");
        events.timeout = 180s;
        poller = std::thread([&polled, events] { polled = Do(events); });
      } else if (parsed[0].first == "step") {
        statuses.push_back(Run(run_id)["status"]);
      }
      frames.emplace_back(parsed[0].first, data);
    }
    return true;
  };
  auto res = Do(req);
  if (poller.joinable()) poller.join();
  ASSERT_EQ(res.status, 200) << res.error << serve_->Err();
  EXPECT_EQ(res.Header("content-type"), "text/event-stream");

  // "started", fifteen steps in the pipeline's order, "complete".
  ASSERT_EQ(frames.size(), 17u) << res.body;
  EXPECT_EQ(frames.front().first, "started");
  EXPECT_EQ(frames.back().first, "complete");
  EXPECT_EQ(frames.back().second["status"], "completed") << frames.back().second.dump();
  std::vector<std::string> steps;
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].first, "step");
    steps.push_back(frames[i].second["step"].get<std::string>() + " " +
                    frames[i].second["status"].get<std::string>());
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{
                "build_snapshot running", "build_snapshot completed", "start_container running",
                "start_container completed", "wait_ready running", "wait_ready completed",
                "load_snapshot running", "load_snapshot completed", "sanitize running",
                "sanitize completed", "debug_analyze skipped", "dump_snapshot running",
                "dump_snapshot completed", "stop_container running", "stop_container completed"}))
      << res.body;
  // Each frame came while the run was still going, not all at its end (the last step frame
  // comes just before the final update).
  ASSERT_EQ(statuses.size(), 15u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.begin() + 14, "running"), 14);

  // The polling stream: the run at once, then its end.
  ASSERT_EQ(polled.status, 200) << polled.error;
  auto polled_events = ParseEvents(polled.body);
  ASSERT_GE(polled_events.size(), 2u) << polled.body;
  EXPECT_EQ(polled_events.front().first, "step");
  EXPECT_EQ(json::parse(polled_events.front().second)["status"], "running");
  EXPECT_EQ(polled_events.back().first, "complete");
  EXPECT_EQ(json::parse(polled_events.back().second)["status"], "completed");

  auto snaps = Data(Get(URL("/targets/" + target + "/snapshots")));
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0]["snapshot_type"], "sanitized");
  EXPECT_EQ(snaps[0]["id"], Run(run_id)["sanitized_snapshot_id"]);
}

TEST_F(EphemeralAPI, AClientThatHangsUpDoesNotStopTheRun) {
  std::string target = AddTarget("hangup", "UPDATE users SET email = 'gone';");
  std::string run_id;
  HTTPRequest req;
  req.method = "POST";
  req.url = URL("/targets/" + target + "/ephemeral-sanitize");
  req.headers = {"Accept: text/event-stream"};
  req.body = R"({"fast_mode":true})";
  req.on_data = [&](const std::string& piece) {
    auto events = ParseEvents(piece);
    if (!events.empty() && events[0].first == "started") {
      run_id = json::parse(events[0].second)["run_id"];
      return false;  // hang up
    }
    return true;
  };
  (void)Do(req);  // ends with a write error: the client hung up
  ASSERT_FALSE(run_id.empty());
  json run;
  ASSERT_TRUE(WaitFor(
      [&] {
        run = Run(run_id);
        return run["status"] != "running";
      },
      std::chrono::seconds(180)));
  EXPECT_EQ(run["status"], "completed") << run.dump();
  EXPECT_TRUE(run.contains("sanitized_snapshot_id"));
  EXPECT_EQ(run["fast_mode"], true);
}

TEST_F(EphemeralAPI, AFailingQueryIsDiagnosedByTheLLM) {
  std::string target = AddTarget("failing", "UPDATE no_such_table SET x = 1;");
  const std::string diagnosis =
      R"({"explanation":"no_such_table does not exist","suggestions":["use users"],)"
      R"("fixed_query":"UPDATE users SET email = 'x';"})";
  llm_->QueueText(diagnosis);
  HTTPRequest req;
  req.method = "POST";
  req.url = URL("/targets/" + target + "/ephemeral-sanitize");
  req.timeout = 180s;
  auto res = Do(req);
  ASSERT_EQ(res.status, 200) << res.body << serve_->Err();
  json run = Data(res);
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["error_message"], "sanitize query execution failed");
  EXPECT_EQ(run["current_step"], "debug_analyze");
  EXPECT_EQ(run["debug_suggestion"], json::parse(diagnosis));
  std::map<std::string, json> steps;
  for (const auto& s : run["steps"]) steps[s["step"]] = s;
  EXPECT_EQ(steps["sanitize"]["status"], "failed");
  EXPECT_THAT(steps["sanitize"]["error"].get<std::string>(), HasSubstr("no_such_table"));
  EXPECT_EQ(steps["debug_analyze"]["status"], "completed");
  EXPECT_EQ(steps["debug_analyze"]["detail"], "analysis complete");
  EXPECT_EQ(steps["dump_snapshot"]["status"], "pending");
  ASSERT_EQ(llm_->Requests().size(), 1u);
  EXPECT_THAT(llm_->Requests()[0].UserMessage(), HasSubstr("UPDATE no_such_table SET x = 1;"));
  EXPECT_THAT(llm_->Requests()[0].UserMessage(), HasSubstr("no_such_table"));
}

// A server whose engine is reached through a relay, so that a run can be held at any step.
class EphemeralAPICancel : public ::testing::TestWithParam<std::tuple<const char*, bool>> {
 protected:
  static void SetUpTestSuite() {
    relay_ = new testenv::EngineRelay();
    home_ = new CliHome();
    password_ = "cancel-" + std::to_string(std::random_device{}());
    ASSERT_EQ(home_->Run({"config", "init"}).exit_code, 0);
    serve_ = new ServeProcess(*home_, {}, Env(relay_->host()));
    ASSERT_EQ(Get(serve_->URL("/api/v1/health")).status, 200) << serve_->Err();
  }
  static void TearDownTestSuite() {
    delete serve_;
    delete home_;
    delete relay_;
  }
  static std::map<std::string, std::string> Env(const std::string& docker_host) {
    return {{"DOCKER_HOST", docker_host},
            {"PEVRAX_DOCKER__PASSWORD", password_},
            {"PEVRAX_DOCKER__READY_TIMEOUT", "120"}};
  }
  static std::vector<std::string> Containers() {
    return testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password_);
  }
  static json Data(const HTTPResponse& res) { return json::parse(res.body)["data"]; }

  // A target over a source of its own (a stall may change the source), with one snapshot.
  static std::string AddTarget(const ServeProcess& serve, const std::string& name,
                               const testenv::StepStall& stall, testenv::TempDatabase& src) {
    src.Exec(
        "CREATE TABLE users (id int PRIMARY KEY, email text);"
        "INSERT INTO users SELECT g, 'u' || g || '@corp.example' FROM generate_series(1, 5) g;");
    if (*stall.source_sql) src.Exec(stall.source_sql);
    const std::string file = home_->home() + "/" + name + ".sql";
    WriteFile(file, stall.sanitize_sql);
    auto made =
        Send("POST", serve.URL("/api/v1/targets"),
             json({{"name", name}, {"src_url", src.Url()}, {"sanitize_query_file", file}}).dump());
    EXPECT_EQ(made.status, 201) << made.body;
    std::string id = made.status == 201 ? Data(made)["id"].get<std::string>() : "";
    auto built = Send("POST", serve.URL("/api/v1/targets/" + id + "/build"), "");
    EXPECT_EQ(built.status, 201) << built.body;
    return id;
  }

  static testenv::EngineRelay* relay_;
  static CliHome* home_;
  static ServeProcess* serve_;
  static std::string password_;
};
testenv::EngineRelay* EphemeralAPICancel::relay_ = nullptr;
CliHome* EphemeralAPICancel::home_ = nullptr;
ServeProcess* EphemeralAPICancel::serve_ = nullptr;
std::string EphemeralAPICancel::password_;

// Streamed (the web UI's start) and ended by POST /cancel, or plain and ended by the client
// hanging up: either way the run ends "cancelled" and its container, volumes included, goes.
TEST_P(EphemeralAPICancel, EndsTheRunAndRemovesItsContainer) {
  const auto [stall_name, streamed] = GetParam();
  const testenv::StepStall& stall = testenv::StepStallNamed(stall_name);
  const std::string name = std::string(stall_name) + (streamed ? "-cancel" : "-cut");
  testenv::TempDatabase src = testenv::TempDatabase::Postgres("ephcancel");
  const std::string target = AddTarget(*serve_, name, stall, src);
  ASSERT_THAT(Containers(), IsEmpty());

  relay_->Hold(stall.hold);
  testenv::StallLock lock(stall, password_);
  json body = json::object();
  if (stall.silent_image) body["docker_image"] = testenv::Docker().silent_image;
  std::vector<std::string> headers;
  if (streamed) headers.push_back("Accept: text/event-stream");
  OpenRequest start(serve_->port(), "POST", "/api/v1/targets/" + target + "/ephemeral-sanitize",
                    headers, body.dump());
  std::string run_id;
  std::vector<std::string> before, volumes;
  json seen;  // the run as last read, for the message of a run that ended instead
  ASSERT_TRUE(WaitFor(
      [&] {
        if (run_id.empty()) {
          auto runs = Data(Get(serve_->URL("/api/v1/targets/" + target + "/ephemeral-runs")));
          if (runs.empty()) return false;
          run_id = runs[0]["id"];
        }
        seen = Data(Get(serve_->URL("/api/v1/ephemeral-runs/" + run_id)));
        const std::string step =
            seen["current_step"].is_string() ? seen["current_step"].get<std::string>() : "";
        if (!lock.Advance(step) || step != stall.step) return false;
        if (*stall.hold && !relay_->WaitHeld(0ms)) return false;
        before = Containers();
        if (before.size() != 1) return false;
        volumes = testenv::VolumesOf(before[0]);
        return true;
      },
      90s))
      << "the run never reached " << stall_name << ": " << seen.dump() << "\n"
      << serve_->Err();
  // Let the step's client program start.
  if (stall.child_program) std::this_thread::sleep_for(1s);

  if (streamed) {
    EXPECT_THAT(start.ReadUntil("event: started", 5s), HasSubstr(run_id));
    auto cancel = Send("POST", serve_->URL("/api/v1/ephemeral-runs/" + run_id + "/cancel"), "");
    EXPECT_EQ(cancel.status, 200) << cancel.body;
    EXPECT_EQ(Data(cancel)["status"], "cancelled");
  } else {
    start.Close();
  }
  json run;
  ASSERT_TRUE(WaitFor(
      [&] {
        run = Data(Get(serve_->URL("/api/v1/ephemeral-runs/" + run_id)));
        return run["status"] != "running";
      },
      60s));
  EXPECT_EQ(run["status"], "cancelled") << run.dump();
  // A hang-up is noticed when serve next looks at the connection, which on a loaded machine
  // can be a step later; a cancel ends the step it finds.
  if (streamed) {
    EXPECT_EQ(run["current_step"], stall.step) << run.dump();
  }
  // The removal runs under a limit of its own, at the run's end.
  EXPECT_TRUE(WaitFor([&] { return Containers().empty(); }, 35s)) << serve_->Err();
  for (const auto& v : volumes) EXPECT_FALSE(testenv::VolumeExists(v)) << v;
  relay_->Hold("");
}

INSTANTIATE_TEST_SUITE_P(Steps, EphemeralAPICancel,
                         ::testing::Combine(::testing::Values("create", "start", "wait_ready",
                                                              "restore", "sanitize", "dump"),
                                            ::testing::Bool()),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param)) +
                                  (std::get<1>(p.param) ? "_cancel" : "_cut");
                         });

// SIGTERM during a streamed run, its event stream open or its client gone: serve ends the run
// and waits for it, so once serve has exited the run is recorded "cancelled" and neither its
// container nor a temporary file of it is left. With the stream open, serve cuts it after the
// grace, removes the container by force and exits 1 with "context deadline exceeded";
// without one it exits 0. The grace and the removal are each bounded; the limits here only
// guard against a hang.
TEST_F(EphemeralAPICancel, StopDuringAStreamedRunEndsItAndLeavesNothing) {
  struct Case {
    const char* name;
    const char* stall;
    bool stream_open;
  };
  const Case cases[] = {
      // Its image's main process ignores the polite stop signal, so only a forced removal is
      // quick.
      {"stream open, waiting for the database", "wait_ready", true},
      {"client gone, dumping into a temporary directory", "dump", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testenv::StepStall& stall = testenv::StepStallNamed(c.stall);
    CliHome home;
    ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
    const std::string tmp = home.home() + "/tmp";
    std::filesystem::create_directories(tmp);
    auto env = Env(testenv::Docker().host);
    env["TMPDIR"] = tmp;
    ServeProcess serve(home, {}, env);
    testenv::TempDatabase src = testenv::TempDatabase::Postgres("ephstop");
    const std::string target = AddTarget(serve, "stopped", stall, src);
    testenv::StallLock lock(stall, password_);
    json body = json::object();
    if (stall.silent_image) body["docker_image"] = testenv::Docker().silent_image;
    OpenRequest start(serve.port(), "POST", "/api/v1/targets/" + target + "/ephemeral-sanitize",
                      {"Accept: text/event-stream"}, body.dump());
    std::string step;
    ASSERT_TRUE(WaitFor(
        [&] {
          step = StoreQuery(home.db_file(), "SELECT current_step FROM ephemeral_runs");
          return lock.Advance(step) && step == stall.step && Containers().size() == 1;
        },
        120s))
        << step << "\n"
        << serve.Err();
    if (!c.stream_open) start.Close();

    serve.Signal(SIGTERM);
    const int status = serve.Wait(120s);
    if (c.stream_open) {
      EXPECT_EQ(status, 1) << serve.Err();
      EXPECT_THAT(serve.Err(), HasSubstr("Error: context deadline exceeded\n"));
    } else {
      EXPECT_EQ(status, 0) << serve.Err();
    }
    EXPECT_THAT(Containers(), IsEmpty());
    EXPECT_EQ(StoreQuery(home.db_file(), "SELECT status FROM ephemeral_runs"), "cancelled");
    EXPECT_THAT(DirEntries(tmp), IsEmpty());
  }
}

// Runs that another pevrax process executes over the same store, as serve sees them: a
// cancel through the API ends such a run "cancelled"; a run whose process was killed outright
// (an ephemeral, or serve itself) is ended as interrupted and its container and volumes
// removed, by the event stream that follows it or by the next serve.
TEST(EphemeralAPIOtherProcess, CancelledOrKilledRunsEndAndLeaveNoContainer) {
  enum class Action { kCancel, kKillCommand, kKillServe };
  struct Case {
    const char* name;
    Action action;
    const char* status;
  };
  const Case cases[] = {
      {"cancel through the API", Action::kCancel, "cancelled"},
      {"ephemeral killed, its stream open", Action::kKillCommand, "failed"},
      {"serve killed, then started again", Action::kKillServe, "failed"},
  };
  CliHome home;
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  const std::string password = "other-" + std::to_string(std::random_device{}());
  const std::map<std::string, std::string> env = {{"DOCKER_HOST", testenv::Docker().host},
                                                  {"PEVRAX_DOCKER__PASSWORD", password}};
  auto containers = [&] { return testenv::ContainersWithEnv("POSTGRES_PASSWORD=" + password); };
  testenv::TempDatabase src = testenv::TempDatabase::Postgres("ephother");
  src.Exec(
      "CREATE TABLE users (id int PRIMARY KEY, email text); INSERT INTO users VALUES (1, 'a');");
  const std::string file = home.home() + "/stall.sql";
  WriteFile(file, "SELECT pg_sleep(600);");
  ASSERT_EQ(home.Run({"targets", "add", "--name", "app", "--src-url", src.Url(),
                      "--sanitize-query-file", file, "--no-verify"})
                .exit_code,
            0);
  ASSERT_EQ(home.Run({"build", "app"}).exit_code, 0);
  auto newest = [&](const std::string& column) {
    return StoreQuery(home.db_file(),
                      "SELECT " + column + " FROM ephemeral_runs ORDER BY created_at DESC LIMIT 1");
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto serve = std::make_unique<ServeProcess>(home, std::vector<std::string>{}, env);
    std::unique_ptr<CliProcess> command;
    std::unique_ptr<OpenRequest> started;
    if (c.action == Action::kKillServe) {
      const std::string target =
          json::parse(Get(serve->URL("/api/v1/targets")).body)["data"][0]["id"];
      started = std::make_unique<OpenRequest>(
          serve->port(), "POST", "/api/v1/targets/" + target + "/ephemeral-sanitize",
          std::vector<std::string>{"Accept: text/event-stream"}, "");
    } else {
      command = home.Start({"ephemeral", "app"}, env);
    }
    std::vector<std::string> volumes;
    ASSERT_TRUE(WaitFor(
        [&] {
          if (newest("current_step") != "sanitize" || newest("status") != "running") return false;
          auto now = containers();
          if (now.size() != 1) return false;
          volumes = testenv::VolumesOf(now[0]);
          return !volumes.empty();
        },
        120s))
        << serve->Err();
    const std::string id = newest("id");

    HTTPResponse events;
    if (c.action == Action::kCancel) {
      auto cancel = Send("POST", serve->URL("/api/v1/ephemeral-runs/" + id + "/cancel"), "");
      EXPECT_EQ(cancel.status, 200) << cancel.body;
      RunResult r = command->Wait();
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr("Error: ephemeral sanitize cancelled at step sanitize"));
    } else if (c.action == Action::kKillCommand) {
      HTTPRequest follow;
      follow.url = serve->URL("/api/v1/ephemeral-runs/" + id + "/events");
      follow.timeout = 120s;
      std::thread killer([&] {
        std::this_thread::sleep_for(1s);
        command->Signal(SIGKILL);
      });
      events = Do(follow);
      killer.join();
      EXPECT_EQ(command->Wait().exit_code, 128 + SIGKILL);
      auto frames = ParseEvents(events.body);
      ASSERT_FALSE(frames.empty()) << events.body << events.error;
      EXPECT_EQ(frames.back().first, "complete");
      EXPECT_EQ(json::parse(frames.back().second)["status"], "failed");
    } else {
      serve->Signal(SIGKILL);
      (void)serve->Wait(30s);  // gone: the helper gives no status for a signal
      started.reset();
      serve = std::make_unique<ServeProcess>(home, std::vector<std::string>{}, env);
    }
    json run;
    EXPECT_TRUE(WaitFor(
        [&] {
          auto got = Get(serve->URL("/api/v1/ephemeral-runs/" + id));
          if (got.status != 200) return false;
          run = json::parse(got.body)["data"];
          return run["status"] != "running";
        },
        60s))
        << serve->Err();
    EXPECT_EQ(run["status"], c.status) << run.dump();
    if (c.action != Action::kCancel) {
      EXPECT_THAT(run["error_message"].get<std::string>(), HasSubstr("interrupted"));
    }
    EXPECT_TRUE(WaitFor([&] { return containers().empty(); }, 60s)) << serve->Err();
    for (const auto& v : volumes) EXPECT_FALSE(testenv::VolumeExists(v)) << v;
    EXPECT_EQ(serve->Stop(SIGTERM), 0) << serve->Err();
  }
}

}  // namespace
}  // namespace pevrax::testing
