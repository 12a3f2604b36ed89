// Ephemeral runs started over the API of `pevrax serve` against a real engine (podman's
// Docker-compatible service), the real PostgreSQL test server and the stand-in LLM: the event
// stream of a run as it happens, the polling stream, a client that hangs up, and the
// diagnosis of a failing sanitize query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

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

}  // namespace
}  // namespace pevrax::testing
