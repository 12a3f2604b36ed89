// Device login with a recorded wait and a fake clock, and the session file.
#include "internal/cloud/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/cloud/service_test_util.h"
#include "tests/testenv/status_matchers.h"
#include "tests/testenv/testenv.h"

namespace pevrax::cloud {
namespace {

using namespace std::chrono_literals;
using ::pevrax::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This is the answer to the final exchange step. The assertions read email, org_id and
// access_token from its "data" object.
const char* kExchange =
    R"({"data":{"access_token":"at","refresh_token":"rt","expires_at":4102444800,)"
    R"("user":{"email":"dev@example.com"},"org_id":"org1","role":"admin"}})";

// Builds the device-authorization answer with the given poll interval and code lifetime. The
// braces are doubled because fmt would otherwise treat them as format fields.
std::string Device(int interval, int expires_in) {
  return fmt::format(R"({{"device_code":"dc","user_code":"WXYZ-1234","verification_uri":"v",)"
                     R"("verification_uri_complete":"v?c","interval":{},"expires_in":{}}})",
                     interval, expires_in);
}

// Waits are recorded and advance the fake clock.
struct Seams {
  // The clock starts at a fixed instant, so every deadline in a test depends only on the recorded
  // waits.
  std::chrono::system_clock::time_point t{std::chrono::seconds(1'700'000'000)};
  // Each wait is stored in whole seconds, because d / 1s truncates: a 2.9 s wait would be recorded
  // as 2.
  std::vector<int> waits;
  // Both lambdas capture this. A copied or moved Seams would still point at the original object's
  // clock and list.
  SleepFunc sleep = [this](const util::Context&, std::chrono::nanoseconds d) {
    waits.push_back(static_cast<int>(d / 1s));
    t += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    return true;
  };
  NowFunc now = [this] { return t; };
};

// Passes the fake service's URL with a trailing slash as the cloud URL, along with the given auth
// URL and client id. The prompt callback copies the shown DeviceAuthorization only when the caller
// asked for it.
util::Result<Session> RunLogin(FakeService& srv, const std::string& auth, const std::string& id,
                               Seams& seams, DeviceAuthorization* shown = nullptr) {
  return Login(
      util::Context::Background(), srv.url() + "/", auth, id, "",
      [&](const DeviceAuthorization& d) {
        if (shown) *shown = d;
      },
      seams.sleep, seams.now, nullptr);
}

// With both an auth URL and a client id given, no /api/v1/auth/config request appears. The auth
// URL's extra slashes do not produce doubled slashes in the request paths.
TEST(Login, ConfiguredEndpointsSkipDiscovery) {
  FakeService srv;
  srv.Script({{200, Device(2, 600)},
              {400, R"({"error":"authorization_pending"})"},
              {200, R"({"launch_token":"lt"})"},
              {200, kExchange}});
  Seams seams;
  DeviceAuthorization shown;
  auto s = RunLogin(srv, srv.url() + "///", "cid", seams, &shown);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(shown.UserCode, "WXYZ-1234");
  EXPECT_EQ(s->Email, "dev@example.com");
  EXPECT_EQ(s->OrgID, "org1");
  EXPECT_EQ(s->AccessToken, "at");
  std::vector<std::string> paths;
  for (const auto& r : srv.seen()) paths.push_back(r.path);
  EXPECT_THAT(paths, ElementsAre("/api/v1/auth/device/authorize", "/api/v1/auth/device/token",
                                 "/api/v1/auth/device/token", "/auth/callback"));
  // The first poll is sent without waiting. Only the pending answer is followed by one wait of the
  // 2 s interval.
  EXPECT_THAT(seams.waits, ElementsAre(2));
}

// Two runs share one Seams, so the second starts on a clock already advanced by the first.
TEST(Login, DiscoveryFillsOnlyWhatIsMissing) {
  FakeService srv;
  std::string cfg = fmt::format(
      R"({{"data":{{"enabled":true,"client_id":"found","device_authorization_endpoint":"{0}/d/a",)"
      R"("token_endpoint":"{0}/d/t"}}}})",
      srv.url());
  // An auth URL without client id: the id is discovered, the endpoints stay the auth URL's.
  srv.Script(
      {{200, cfg}, {200, Device(1, 0)}, {200, R"({"launch_token":"lt"})"}, {200, kExchange}});
  Seams seams;
  ASSERT_THAT(RunLogin(srv, srv.url(), "", seams), IsOk());
  auto seen = srv.seen();
  EXPECT_EQ(seen[0].path, "/api/v1/auth/config");
  EXPECT_EQ(seen[1].path, "/api/v1/auth/device/authorize");
  EXPECT_EQ(seen[1].body, R"({"client_id":"found"})");

  // This is the reverse case: no auth URL but a client id of "mine". The endpoints come from
  // discovery (/d/a), while the given client id overrides the discovered "c".
  FakeService srv2;
  std::string cfg2 = fmt::format(
      R"({{"data":{{"enabled":true,"client_id":"c","device_authorization_endpoint":"{0}/d/a",)"
      R"("token_endpoint":"{0}/d/t"}}}})",
      srv2.url());
  srv2.Script(
      {{200, cfg2}, {200, Device(1, 0)}, {200, R"({"launch_token":"lt"})"}, {200, kExchange}});
  ASSERT_THAT(RunLogin(srv2, "", "mine", seams), IsOk());
  EXPECT_EQ(srv2.seen()[1].path, "/d/a");
  EXPECT_EQ(srv2.seen()[1].body, R"({"client_id":"mine"})");
}

// Each refusal happens after exactly one request, the discovery call, and before the user is
// prompted.
TEST(Login, RefusalsBeforeAnyCode) {
  struct Case {
    const char* name;
    std::string config;  // the discovery answer
    const char* want;
  } cases[] = {
      {"disabled", R"({"data":{"enabled":false}})",
       "auth-service login is not enabled on this cloud deployment"},
      {"no client id", R"({"data":{"enabled":true,"device_authorization_endpoint":"x"}})",
       "no client_id available (set cloud.client_id or enable cloud discovery)"},
      {"no endpoints", R"({"data":{"enabled":true,"client_id":"c"}})",
       "auth-service device endpoints unavailable (set cloud.auth_url or enable cloud discovery)"},
      {"insecure endpoint",
       R"({"data":{"enabled":true,"client_id":"c","device_authorization_endpoint":)"
       R"("http://pevrax-test.invalid/a","token_endpoint":"https://x/t"}})",
       "refusing to send credentials to \"http://pevrax-test.invalid/a\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeService srv;
    srv.Script({{200, tc.config}});
    Seams seams;
    bool prompted = false;
    auto s = Login(
        util::Context::Background(), srv.url(), "", "", "",
        [&](const DeviceAuthorization&) { prompted = true; }, seams.sleep, seams.now, nullptr);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(tc.want));
    EXPECT_FALSE(prompted);
    EXPECT_EQ(srv.seen().size(), 1u);
  }
  // An empty cloud URL fails before any request is made, so no fake service is needed.
  Seams seams;
  EXPECT_EQ(Login(util::Context::Background(), "", "", "", "", {}, seams.sleep, seams.now, nullptr)
                .error()
                .message(),
            "cloud URL is required to log in (set cloud.url)");
}

// The first poll happens at once, so cases that end on their first answer record no waits. The
// capped cases show that waits never exceed 60 s.
TEST(Login, PollingByTokenEndpointVerdicts) {
  const Answer pending{400, R"({"error":"authorization_pending"})"};
  const Answer slow{400, R"({"error":"slow_down"})"};
  struct Case {
    const char* name;
    int interval, expires_in;
    std::vector<Answer> polls;
    const char* want;  // "" means logged in
    std::vector<int> waits;
  } cases[] = {
      {"interval 0 means 5 s", 0, 600, {pending, {200, R"({"launch_token":"l"})"}}, "", {5}},
      {"interval 120 means 60 s", 120, 900, {pending, {200, R"({"launch_token":"l"})"}}, "", {60}},
      {"slow_down stops at 60 s", 58, 900, {slow, {200, R"({"launch_token":"l"})"}}, "", {60}},
      {"denied",
       5,
       600,
       {{400, R"({"error":"access_denied"})"}},
       "login was denied in the browser",
       {}},
      {"expired code",
       5,
       600,
       {{400, R"({"error":"expired_token"})"}},
       "the login code expired before approval; run `pevrax login` again",
       {}},
      {"unknown code",
       5,
       600,
       {{400, R"({"error":"invalid_client"})"}},
       "device authorization failed: invalid_client",
       {}},
      // 20 s of lifetime at 10 s per wait: pending at 0, 10 and 20 s, then past the deadline.
      {"pending past the deadline",
       10,
       20,
       {pending},
       "the login code expired before approval; run `pevrax login` again",
       {10, 10}},
      {"non-JSON answers retried until the deadline",
       10,
       20,
       {{502, "<html>oops</html>", "text/html"}},
       "the login code expired before approval; run `pevrax login` again",
       {10, 10}},
      {"expires_in 0 means 10 minutes",
       300,
       0,
       {pending},
       "the login code expired before approval; run `pevrax login` again",
       {60, 60, 60, 60, 60, 60, 60, 60, 60, 60}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeService srv;
    std::vector<Answer> script{{200, Device(tc.interval, tc.expires_in)}};
    script.insert(script.end(), tc.polls.begin(), tc.polls.end());
    // Success cases need the exchange answer after the launch token.
    if (std::string(tc.want).empty()) script.push_back({200, kExchange});
    srv.Script(script);
    Seams seams;
    auto s = RunLogin(srv, srv.url(), "cid", seams);
    if (std::string(tc.want).empty()) {
      EXPECT_THAT(s, IsOk());
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), tc.want);
    }
    EXPECT_EQ(seams.waits, tc.waits);
  }
}

// A 3600 s lifetime is cut to 900 s. At 60 s per wait that gives 900 / 60 = 15 waits before the
// code is declared expired.
TEST(Login, LongLifetimeIsCutTo15Minutes) {
  FakeService srv;
  srv.Script({{200, Device(60, 3600)}, {400, R"({"error":"authorization_pending"})"}});
  Seams seams;
  auto s = RunLogin(srv, srv.url(), "cid", seams);
  ASSERT_FALSE(s);
  EXPECT_EQ(seams.waits.size(), 15u);
}

// Empty sleep and clock functions are passed. The prompt cancels the context, so the wait that
// follows the pending answer ends the login with the cancellation message.
TEST(Login, CancelledContextEndsTheWait) {
  FakeService srv;
  srv.Script({{200, Device(5, 600)}, {400, R"({"error":"authorization_pending"})"}});
  auto ctx = util::Context::Background().WithCancel();
  auto s = Login(
      ctx, srv.url(), srv.url(), "cid", "", [&](const DeviceAuthorization&) { ctx.Cancel(); }, {},
      {}, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context canceled");
}

// Loading from a directory that does not exist yet succeeds with an empty result. Saving creates
// the directory with mode 0700 and the file with mode 0600.
TEST(Session, FileRoundTripAndMode) {
  testenv::TempDir dir;
  std::string cfg = dir.Path("cfg/pevrax");
  auto none = LoadSession(cfg);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);
  Session s{"at", "rt", 42, "a@b.c", "", "admin"};
  ASSERT_THAT(SaveSession(cfg, s), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(CredentialsPath(cfg).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(CredentialsPath(cfg));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The output uses a two-space indent, and the empty org id leaves no "org_id" key.
  EXPECT_EQ(text,
            "{\n  \"access_token\": \"at\",\n  \"refresh_token\": \"rt\",\n  \"expires_at\": 42,\n"
            "  \"email\": \"a@b.c\",\n  \"role\": \"admin\"\n}");
  // Only credentials.json remains in the directory, so saving leaves no second file behind.
  for (const auto& e : std::filesystem::directory_iterator(cfg)) {
    EXPECT_EQ(e.path().filename(), "credentials.json");
  }
  auto back = LoadSession(cfg);
  ASSERT_THAT(back, IsOk());
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->Role, "admin");
  // An expiry of 42 seconds after the epoch has long passed.
  EXPECT_TRUE((*back)->Expired());

  std::ofstream(CredentialsPath(cfg)) << "{not json";
  auto bad = LoadSession(cfg);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("parsing credentials: "));
  // Clearing twice succeeds both times, so a missing file is not an error.
  ASSERT_THAT(ClearSession(cfg), IsOk());
  ASSERT_THAT(ClearSession(cfg), IsOk());
}

// Expiry is inclusive: a session whose expiry equals the current second already counts as expired.
TEST(Session, ExpiredIsTrueAtTheExpirySecond) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_TRUE((Session{"a", "r", now, "", "", ""}.Expired()));
  EXPECT_FALSE((Session{"a", "r", now + 100, "", "", ""}.Expired()));
}

// The fixed clock reads 50 s. An expiry of 51 is live and triggers no request; an expiry of 50
// triggers a refresh.
TEST(Session, EnsureFreshRefreshesOnlyExpiredSessions) {
  FakeService srv;
  srv.Script({{200, R"({"data":{"access_token":"new","expires_at":99,"user":{"email":""}}})"}});
  Client c(srv.url(), "", nullptr);
  auto now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(50)); };
  Session live{"at", "rt", 51, "a@b.c", "o", "r"};
  // value_or(true) turns an error into a failed expectation, because only a successful false
  // passes.
  EXPECT_EQ(EnsureFresh(util::Context::Background(), c, live, now).value_or(true), false);
  EXPECT_TRUE(srv.seen().empty());
  Session old{"at", "rt", 50, "a@b.c", "o", "r"};
  ASSERT_EQ(EnsureFresh(util::Context::Background(), c, old, now).value_or(false), true);
  EXPECT_EQ(old.AccessToken, "new");
  EXPECT_EQ(old.ExpiresAt, 99);
  // The refresh answer supplies only a new token, expiry and an empty email. The stored refresh
  // token and email stay as they were.
  EXPECT_EQ(old.RefreshToken, "rt");
  EXPECT_EQ(old.Email, "a@b.c");
  EXPECT_EQ(srv.seen()[0].body, R"({"refresh_token":"rt"})");
  // With no refresh token, an expired session cannot be renewed and an error is reported.
  Session none{"at", "", 1, "", "", ""};
  EXPECT_EQ(EnsureFresh(util::Context::Background(), c, none, now).error().message(),
            "session expired; run `pevrax login`");
}

// In every case the credentials file is removed and the first logout reports true. The service is
// contacted only for a live session at a secure URL, and a second logout reports false.
TEST(Session, LogoutTellsTheServiceOnlyWhenItCan) {
  struct Case {
    const char* name;
    int64_t expires_in;  // from now
    bool insecure;
    size_t calls;
  } cases[] = {
      {"live", 3600, false, 1},
      {"expired", -10, false, 0},
      {"insecure URL", 3600, true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeService srv;
    srv.Script({{204, ""}});
    testenv::TempDir dir;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    ASSERT_THAT(SaveSession(dir.path(), {"at", "rt", now + tc.expires_in, "", "", ""}), IsOk());
    std::string url = tc.insecure ? "http://pevrax-test.invalid:1" : srv.url();
    auto out = PerformLogout(util::Context::Background(), dir.path(), url, nullptr);
    ASSERT_THAT(out, IsOk());
    EXPECT_TRUE(*out);
    EXPECT_EQ(srv.seen().size(), tc.calls);
    if (tc.calls) {
      EXPECT_EQ(srv.seen()[0].auth, "Bearer at");
    }
    EXPECT_FALSE(std::filesystem::exists(CredentialsPath(dir.path())));
    auto again = PerformLogout(util::Context::Background(), dir.path(), url, nullptr);
    ASSERT_THAT(again, IsOk());
    EXPECT_FALSE(*again);
  }
}

}  // namespace
}  // namespace pevrax::cloud
