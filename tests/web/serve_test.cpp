// `pevrax serve` as a user starts and stops it: the banner, the port's sources, listener
// failures and the shutdown on SIGINT and SIGTERM with open requests.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/database/db.h"
#include "internal/database/ephemeral_run_repo.h"
#include "internal/database/target_repo.h"
#include "internal/util/process.h"
#include "tests/cli_helper.h"
#include "tests/testenv/testenv.h"
#include "tests/web/http_client.h"
#include "tests/web/serve_helper.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class ServeCmd : public ::testing::Test {
 protected:
  // Each test gets a fresh home with its config initialised before serve starts.
  void SetUp() override { ASSERT_EQ(home_.Run({"config", "init"}).exit_code, 0); }
  CliHome home_;
};

TEST_F(ServeCmd, PortComesFromFlagOrEnvironmentAndInterruptEndsCleanly) {
  struct Case {
    const char* name;
    bool env_port;  // the environment names the port, no --port
    bool quiet;
  } cases[] = {{"flag", false, false}, {"environment", true, false}, {"quiet", false, true}};
  for (const auto& c : cases) {
    // In the environment case the same port also goes to ServeProcess, which ignores it because
    // the variable wins.
    int port = testenv::ClosedPort();
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    if (c.quiet) args.push_back("--quiet");
    if (c.env_port) env["PEVRAX_SERVER__PORT"] = std::to_string(port);
    ServeProcess serve(home_, args, env, true, port);
    EXPECT_EQ(Get(serve.URL("/api/v1/health")).status, 200) << c.name << serve.Err();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serve.Stop(SIGINT, 10s), 0) << c.name << serve.Err();
    // Stop allows 10 s, but SIGINT with nothing open must end well within 4 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
    std::string banner = "Pevrax web UI: http://127.0.0.1:" + std::to_string(port);
    if (c.quiet) {
      // A substring test, so the leading arrow and the trailing newline don't matter here.
      EXPECT_THAT(serve.Out(), Not(HasSubstr("Pevrax web UI"))) << c.name;
    } else {
      EXPECT_THAT(serve.Out(), HasSubstr(banner)) << c.name;
    }
    EXPECT_THAT(serve.Err(), HasSubstr("shutting down web server")) << c.name;
  }
}

// An empty --host (an unset variable in a script) keeps the loopback default; port 0 lets
// the system choose, and the banner names the port bound.
TEST_F(ServeCmd, EmptyHostStaysOnLoopbackAndPortZeroShowsThePortBound) {
  {
    // The empty string is a separate argument, which tests the empty value rather than a missing
    // flag.
    ServeProcess serve(home_, {"--host", ""});
    EXPECT_EQ(Get(serve.URL("/api/v1/health")).status, 200) << serve.Err();
    EXPECT_EQ(serve.Stop(SIGINT, 10s), 0) << serve.Err();
    EXPECT_THAT(
        serve.Out(),
        HasSubstr("Pevrax web UI: http://127.0.0.1:" + std::to_string(serve.port()) + "\n"));
    EXPECT_THAT(serve.Err(), HasSubstr("addr=127.0.0.1:" + std::to_string(serve.port())));
    EXPECT_THAT(serve.Err(), Not(HasSubstr("non-loopback")));
  }
  {
    // wait is false because port_ is 0 here and a probe would go to port 0. The banner gives the
    // real port.
    ServeProcess serve(home_, {}, {{"PEVRAX_SERVER__PORT", "0"}}, false);
    std::string banner;
    ASSERT_TRUE(WaitFor(
        [&] {
          banner = serve.Out();
          // A newline means the whole banner line has been written.
          return banner.find('\n') != std::string::npos;
        },
        20s))
        << serve.Err();
    const std::string lead = "→ Pevrax web UI: http://127.0.0.1:";
    ASSERT_THAT(banner, ::testing::StartsWith(lead));
    // stoi stops at the first non-digit: "41234/..." gives 41234.
    int port = std::stoi(banner.substr(lead.size()));
    EXPECT_NE(port, 0);
    EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(port) + "/api/v1/health").status, 200);
    EXPECT_EQ(serve.Stop(SIGINT, 10s), 0) << serve.Err();
  }
}

TEST_F(ServeCmd, ListenerFailuresAreReportedAfterTheBanner) {
  // A port that something else holds.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);

  struct Case {
    std::vector<std::string> args;
    int port;
    std::string error;
    std::string banner;
  } cases[] = {
      {{},
       taken,
       "Error: server error: listen tcp 127.0.0.1:" + std::to_string(taken) +
           ": bind: address already in use",
       "http://127.0.0.1:" + std::to_string(taken)},
      {{"--host", "::1"},
       8484,
       "Error: server error: listen tcp ::1:8484: address ::1:8484: "
       "too many colons in address",
       "http://::1:8484"},
  };
  for (const auto& c : cases) {
    // wait is false because serve is expected to exit. Wait gives its exit status, which must be
    // 1.
    ServeProcess serve(home_, c.args, {}, false, c.port);
    EXPECT_EQ(serve.Wait(10s), 1);
    EXPECT_THAT(serve.Err(), HasSubstr(c.error));
    // The banner is printed before the listen fails, so stdout still names the address.
    EXPECT_THAT(serve.Out(), HasSubstr("Pevrax web UI: " + c.banner));
  }
  ::close(holder);
}

TEST_F(ServeCmd, TermWithAnOpenStreamRefusesAtOnceThenEndsAfterTheGrace) {
  // A run that stays "running", owned by a process that lives on (this test), keeps its
  // polling stream open.
  auto db = database::Open(home_.db_file());
  ASSERT_TRUE(db);
  // Opened directly so the test can insert a run row the server then streams.
  ServeProcess serve(home_);
  ASSERT_TRUE(CanConnect(serve.port())) << serve.Err();
  database::EphemeralRunRepo runs(*db);
  auto targets = Send("POST", serve.URL("/api/v1/targets"),
                      R"({"name":"streamed","src_url":"postgres://u@127.0.0.1:1/db"})");
  ASSERT_EQ(targets.status, 201) << targets.body;
  auto target = nlohmann::json::parse(targets.body)["data"]["id"].get<std::string>();
  model::EphemeralRun run;
  run.TargetID = target;
  run.Status = "running";
  run.CurrentStep = "sanitize";
  run.Owner = util::ProcessIdentity();
  ASSERT_TRUE(runs.Create(run));

  // Set on the first body piece, so SIGTERM goes out only once the stream is delivering. told
  // keeps set_value from running twice, which would throw.
  std::promise<void> opened;
  // Do's 30 s time-out bounds this task. stream.get() below joins it.
  auto stream = std::async(std::launch::async, [&] {
    HTTPRequest req;
    req.url = serve.URL("/api/v1/ephemeral-runs/" + run.ID + "/events");
    bool told = false;
    req.on_data = [&](const std::string&) {
      if (!told) opened.set_value();
      told = true;
      return true;
    };
    return Do(req);
  });
  ASSERT_EQ(opened.get_future().wait_for(10s), std::future_status::ready);

  serve.Signal(SIGTERM);
  auto start = std::chrono::steady_clock::now();
  bool refused = false;
  // Up to 200 probes 5 ms apart, about 1 s, for the listener to close.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !CanConnect(serve.port());
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused) << "new connections are refused at once";
  // A stop that outlasts the grace fails: status 1, as for any failure of serve (its stop
  // signal is its normal end, not a cancellation).
  EXPECT_EQ(serve.Wait(15s), 1) << serve.Err();
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows serve waited out its grace for the open stream. The upper bound shows it
  // didn't wait for the stream's own end.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 12s);
  EXPECT_THAT(serve.Err(), HasSubstr("Error: context deadline exceeded"));
  auto res = stream.get();
  // The body keeps what came before the server cut the stream, so the first event is checked.
  auto events = ParseEvents(res.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "step");
}

}  // namespace
}  // namespace pevrax::testing
