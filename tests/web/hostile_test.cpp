// `pevrax serve` against what any web page or local client can send it: header fields too
// large for the parser, more connections than threads can be started for, and pages of other
// sites that try to frame the UI. Nothing of it may end the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/cli_helper.h"
#include "tests/web/http_client.h"
#include "tests/web/serve_helper.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(home_.Run({"config", "init"}).exit_code, 0); }
  CliHome home_;
};

TEST_F(Hostile, HeaderFieldsTooLargeAre431AndServingGoesOn) {
  // Development settings: the cross-origin filter is in place, as for a page's preflight.
  ServeProcess serve(home_, {}, {{"PEVRAX_ENV", "development"}});
  ASSERT_EQ(Get(serve.URL("/api/v1/health")).status, 200) << serve.Err();
  const std::string big(70000, 'a');
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i)
    many.push_back("X-Part-" + std::to_string(i) + ": " + big.substr(0, 60000));
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
  } cases[] = {
      {"a field value above 64 KiB", "GET", "/api/v1/health", {"X-Big: " + big}},
      {"a field name above 64 KiB", "GET", "/", {"x-" + big + ": 1"}},
      // What Chromium sends before fetch() with a custom header of that name.
      {"a preflight asking for a header name above 64 KiB",
       "OPTIONS",
       "/api/v1/health",
       {"Origin: http://attacker.example", "Access-Control-Request-Method: GET",
        "Access-Control-Request-Headers: x-" + big}},
      {"headers above 1 MiB in all", "GET", "/", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRequest req(serve.port(), c.method, c.path, c.headers);
    std::string got = req.ReadUntil("never in an answer", 10s);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 431")) << got.substr(0, 200);
    EXPECT_THAT(got, HasSubstr("Connection: close"));
    EXPECT_TRUE(req.closed_by_server());
    EXPECT_EQ(Get(serve.URL("/api/v1/health")).status, 200) << serve.Err();
  }
  EXPECT_EQ(serve.Stop(SIGINT), 0) << serve.Err();
}

// RLIMIT_NPROC counts every thread of a user and does not bind root, so serve runs as a user
// of its own whose limit is below the connections opened.
TEST_F(Hostile, ConnectionsBeyondTheThreadLimitAreRefusedAndServingGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run serve as another user";
  const uid_t uid = 50000 + static_cast<uid_t>(::getpid() % 10000);
  const std::string id = std::to_string(uid);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_.home()))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  ASSERT_EQ(::chown(home_.home().c_str(), uid, uid), 0);
  constexpr int kThreads = 48;
  ServeProcess serve(
      home_, {}, {}, true, 0,
      {"/usr/bin/prlimit", "--nproc=" + std::to_string(kThreads), "--", "/usr/bin/setpriv",
       "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  ASSERT_EQ(Get(serve.URL("/api/v1/health")).status, 200) << serve.Err();

  // Each holds its connection's thread: the headers are in, the body never comes.
  std::vector<std::unique_ptr<OpenRequest>> held;
  for (int i = 0; i < kThreads + 16; ++i)
    held.push_back(std::make_unique<OpenRequest>(
        serve.port(), "POST", "/api/v1/targets",
        std::vector<std::string>{"Content-Type: application/json", "Content-Length: 100"}));
  // A refused connection is closed as soon as it is accepted, and serve says so.
  ASSERT_TRUE(WaitFor(
      [&] {
        return serve.Err().find("refusing a connection: cannot start its thread") !=
               std::string::npos;
      },
      60s))
      << serve.Err();
  int refused = 0;
  for (auto& r : held) {
    std::string got = r->ReadUntil("never in an answer", 100ms);
    if (r->closed_by_server()) {
      EXPECT_EQ(got, "") << "a refused connection gets no answer";
      ++refused;
    }
  }
  EXPECT_GT(refused, 0) << "some connections found no thread";
  EXPECT_THAT(serve.Err(), HasSubstr("refusing a connection: cannot start its thread"));
  held.clear();
  EXPECT_TRUE(WaitFor([&] { return Get(serve.URL("/api/v1/health")).status == 200; }, 20s))
      << serve.Err();
  EXPECT_EQ(serve.Stop(SIGINT), 0) << serve.Err();
}

TEST_F(Hostile, NoAnswerMayBeFramedAndFramedNavigationsAreRefused) {
  ServeProcess serve(home_, {}, {{"PEVRAX_ENV", "development"}});
  ASSERT_EQ(Get(serve.URL("/api/v1/health")).status, 200) << serve.Err();
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    int status;  // 0: whatever the route answers
  } cases[] = {
      {"GET", "/", {}, 0},
      {"GET", "/targets/abc", {}, 0},
      {"GET", "/missing.js", {}, 404},
      {"GET", "/api/v1/health", {}, 200},
      {"GET", "/api/v1/nothing", {}, 404},
      {"POST", "/api/v1/targets", {}, 400},
      {"OPTIONS",
       "/api/v1/health",
       {"Origin: http://localhost:5173", "Access-Control-Request-Method: GET"},
       200},
      {"GET", "/", {"Sec-Fetch-Dest: iframe", "Sec-Fetch-Site: cross-site"}, 403},
      {"GET", "/targets/abc", {"Sec-Fetch-Dest: frame", "Sec-Fetch-Site: same-site"}, 403},
      {"GET", "/api/v1/health", {"Sec-Fetch-Dest: embed", "Sec-Fetch-Site: cross-site"}, 403},
      {"GET", "/", {"Sec-Fetch-Dest: document", "Sec-Fetch-Site: none"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + ::testing::PrintToString(c.headers));
    HTTPRequest req;
    req.method = c.method;
    req.url = serve.URL(c.path);
    req.headers = c.headers;
    auto res = Do(req);
    ASSERT_NE(res.status, 0) << res.error;
    if (c.status != 0) {
      EXPECT_EQ(res.status, c.status) << res.body;
    }
    EXPECT_EQ(res.Header("x-frame-options"), "DENY");
    EXPECT_EQ(res.Header("content-security-policy"), "frame-ancestors 'none'");
  }
  EXPECT_EQ(serve.Stop(SIGINT), 0) << serve.Err();
}

}  // namespace
}  // namespace pevrax::testing
