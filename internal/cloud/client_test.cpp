// The REST client against a local HTTP server that answers as each case scripts it.
#include "internal/cloud/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cloud/service_test_util.h"
#include "tests/testenv/status_matchers.h"

namespace pevrax::cloud {
namespace {

using namespace std::chrono_literals;
using ::pevrax::testing::IsOk;
using ::testing::HasSubstr;

// Every call in these tests runs on a background context with no deadline.
util::Context Bg() { return util::Context::Background(); }

TEST(CloudClient, SendsCredentialsAndJoinsPathsWithOneSlash) {
  FakeService srv;
  srv.Script({{200, R"({"data":[{"id":"t1","name":"app","db_type":"postgres"}]})"}});
  // The trailing "///" must collapse: the request path below starts with a single slash and
  // BaseURL() equals the server URL with nothing appended.
  Client c(srv.url() + "///", "key-123", nullptr);
  c.SetAccessToken("tok");
  auto targets = c.ListTargets(Bg());
  ASSERT_THAT(targets, IsOk());
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].Name, "app");
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/agents/targets");
  // One request carries the API key, the bearer token set above and a JSON content type together.
  EXPECT_EQ(seen[0].api_key, "key-123");
  EXPECT_EQ(seen[0].auth, "Bearer tok");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(c.BaseURL(), srv.url());
}

// One rule covers every answer: 2xx without an error field succeeds (even 204 with an empty body),
// an error field fails even in a 200, a non-2xx without one reports its status, and a body that is
// not JSON fails to decode.
TEST(CloudClient, AnswersMapToErrorsByOneRule) {
  struct Case {
    const char* name;
    Answer answer;
    const char* want;  // "" means success
  } cases[] = {
      {"no content", {204, ""}, ""},
      {"error in a 200", {200, R"({"data":null,"error":"boom"})"}, "cloud API error: boom"},
      {"404 without error", {404, "{}"}, "cloud API error: request failed: 404"},
      {"HTML page", {502, "<html>bad gateway</html>", "text/html"}, "decoding response: "},
      {"redirect", {302, ""}, "cloud API error: request failed: 302"},
      {"control characters",
       {400, R"({"error":"bad\u001b[31m\nline"})"},
       "cloud API error: bad\\x1b[31m\\nline"},
      {"trailing text after the value", {200, R"({"data":{"id":"x"}} trailing)"}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeService srv;
    srv.Script({tc.answer});
    Client c(srv.url(), "k", nullptr);
    auto r = c.CreateTarget(Bg(), "app", "postgres", "");
    // An empty want marks the cases that must succeed.
    if (std::string(tc.want).empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      ASSERT_FALSE(r);
      // Control characters from the server reach the message escaped, so ESC shows as \x1b and a
      // newline as \n.
      EXPECT_THAT(r.error().message(), HasSubstr(tc.want));
      // Every failure of CreateTarget carries its operation prefix.
      EXPECT_THAT(r.error().message(), HasSubstr("creating cloud target: "));
    }
    // Exactly one request per case, so the 500s are not retried and the 302 is not followed.
    EXPECT_EQ(srv.seen().size(), 1u);  // never retried, never redirected
  }
}

// Status decodes its data as text values; the number 3 under "agents" makes unmarshaling fail.
TEST(CloudClient, StatusRefusesNonTextValues) {
  FakeService srv;
  srv.Script({{200, R"({"data":{"state":"ok","agents":3}})"}});
  Client c(srv.url(), "k", nullptr);
  auto r = c.Status(Bg());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("checking cloud status: unmarshaling response data: "));
}

TEST(CloudClient, AnswersLargerThanTheLimitFail) {
  FakeService srv;
  // The string alone is kMaxResponseBytes long, so the JSON around it pushes the body just past
  // the limit.
  std::string big = R"({"data":")" + std::string(kMaxResponseBytes, 'x') + R"("})";
  srv.Script({{200, big}});
  Client c(srv.url(), "k", nullptr);
  auto r = c.ListTargets(Bg());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("larger than 16 MiB"));
}

TEST(CloudClient, IdsStayOnePathSegment) {
  FakeService srv;
  srv.Script({{204, ""}});
  Client c(srv.url(), "k", nullptr);
  // Each of '/', '?', '#' and '%' in an id is percent-encoded, so the id cannot add a segment,
  // start a query or a fragment.
  ASSERT_THAT(c.DeleteTarget(Bg(), "a/b?c#d%"), IsOk());
  auto raw = srv.raw_targets();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0], "/api/v1/agents/targets/a%2Fb%3Fc%23d%25");
}

// The guard accepts https for any host and plain http only for loopback names and addresses; it
// refuses other schemes, a missing scheme, an empty host, private addresses and look-alike host
// names.
TEST(CloudClient, CredentialGuard) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://cloud.example.com", true},
      {"HTTPS://cloud.example.com/x", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1:9", true},
      {"http://127.10.0.1", true},
      {"http://[::1]:8080", true},
      {"http://[::ffff:127.0.0.1]:80", true},
      {"http://pevrax-test.invalid:80", false},
      {"http://192.168.1.10", false},
      {"http://localhost.evil.com", false},
      {"ftp://localhost", false},
      {"localhost:8080", false},
      {"http://localhost\\@evil.com", false},
      {"https://", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    EXPECT_EQ(static_cast<bool>(ValidateSecureURL(tc.url)), tc.ok);
  }
  // The message keeps scheme, host and path but drops the query, so a token in it never reaches
  // the error text.
  auto st = ValidateSecureURL("http://pevrax-test.invalid:80/x?token=secret");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "refusing to send credentials to \"http://pevrax-test.invalid:80/x\" over \"http\"; "
            "https is required for non-loopback hosts");
}

TEST(CloudClient, InsecureBaseURLSendsNothing) {
  // The name never resolves: a lookup would fail differently, and slowly.
  Client c("http://pevrax-test.invalid:8080", "k", nullptr);
  // The refusal comes from the guard before any connection, for every request the client makes.
  auto r = c.ListSnapshots(Bg());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("refusing to send credentials"));
  EXPECT_THAT(c.Heartbeat(Bg(), "1"), ::testing::Not(IsOk()));
}

TEST(CloudClient, APIKeyPrefixAndConfiguration) {
  EXPECT_EQ(Client("u", "", nullptr).APIKeyPrefix(), "");
  // A 23-character key is masked fully; the 24-character key below shows its first 12 characters.
  EXPECT_EQ(Client("u", std::string(23, 'a'), nullptr).APIKeyPrefix(), "****");
  EXPECT_EQ(Client("u", "abcdefghijkl" + std::string(12, 'z'), nullptr).APIKeyPrefix(),
            "abcdefghijkl...");
  // IsConfigured needs a client, a base URL and an API key.
  EXPECT_FALSE(IsConfigured(nullptr));
  EXPECT_FALSE(Client("", "k", nullptr).IsConfigured());
  EXPECT_FALSE(Client("u", "", nullptr).IsConfigured());
  EXPECT_TRUE(Client("u", "k", nullptr).IsConfigured());
}

TEST(CloudClient, RegisterKeepsTheAgentIdAndHeartbeatUsesIt) {
  FakeService srv;
  srv.Script({{200, R"({"data":{"id":"ag/1","org_id":"o1","name":"box"}})"}, {204, ""}});
  Client c(srv.url(), "k", nullptr);
  // Before Register there is no agent id, so Heartbeat fails without sending; the first recorded
  // request below is the registration.
  EXPECT_EQ(c.Heartbeat(Bg(), "1.0").error().message(), "agent not registered");
  auto r = c.Register(Bg(), "box", "1.0", "");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(c.AgentID(), "ag/1");
  EXPECT_EQ(srv.seen()[0].body, R"({"name":"box","version":"1.0"})");
  ASSERT_THAT(c.Heartbeat(Bg(), "1.0"), IsOk());
  // The stored id "ag/1" is encoded as one segment of the heartbeat path.
  EXPECT_EQ(srv.raw_targets()[1], "/api/v1/agents/ag%2F1/heartbeat");
  EXPECT_EQ(srv.seen()[1].body, R"({"version":"1.0"})");
}

TEST(CloudClient, ResolveTargetIDFoldsCase) {
  FakeService srv;
  srv.Script({{200, R"({"data":[{"id":"1","name":"Web"},{"id":"2","name":"web"},)"
                    R"({"id":"3","name":"ΣΊΣΥΦΟΣ"}]})"}});
  Client c(srv.url(), "k", nullptr);
  // Matching folds case and returns the first match: "WEB" finds "Web" (id 1) before "web" (id 2).
  EXPECT_EQ(c.ResolveTargetID(Bg(), "WEB").value_or(""), "1");
  // Folding also covers non-ASCII names such as the Greek one here.
  EXPECT_EQ(c.ResolveTargetID(Bg(), "σίσυφος").value_or(""), "3");
  auto none = c.ResolveTargetID(Bg(), "api");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no cloud target named \"api\"");
}

// Polling with the waits recorded instead of slept.
struct PollCase {
  const char* name;
  std::vector<Answer> answers;
  const char* want_error;  // "" means completed
  std::vector<int> waits_ms;
};

TEST(CloudClient, AnalysisPolling) {
  const std::string pending = R"({"data":{"analysis_id":"a 1","status":"pending"}})";
  const std::string done =
      R"({"data":{"analysis_id":"a 1","status":"completed","columns":[{"column":"email",)"
      R"("sensitive":true}],"sanitize_query":"UPDATE t SET email = 'x';"}})";
  // Waits start at 250ms and double up to 2000ms, for example 250, 500, 1000, 2000, 2000 across
  // five polls; a 500, 404 or 429 poll is not fatal and still costs a wait.
  PollCase cases[] = {
      {"completed after polls",
       {{200, pending}, {200, pending}, {500, "{}"}, {200, pending}, {200, pending}, {200, done}},
       "",
       {250, 500, 1000, 2000, 2000}},
      {"failed",
       {{200, pending}, {200, R"({"data":{"status":"failed","error_message":"no"}})"}},
       "cloud analysis failed: no",
       {250}},
      {"a 404 poll goes on",
       {{200, pending}, {404, R"({"error":"gone"})"}, {200, pending}, {200, done}},
       "",
       {250, 500, 1000}},
      {"a 429 poll goes on", {{200, pending}, {429, "{}"}, {200, done}}, "", {250, 500}},
      {"completed at once", {{200, done}}, "", {}},
      {"no id",
       {{200, R"({"data":{"status":"pending"}})"}},
       "cloud analyze: server returned no analysis id",
       {}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeService srv;
    srv.Script(tc.answers);
    Client c(srv.url(), "k", nullptr);
    std::vector<int> waits;
    AnalysisPolling p;
    // The fake sleep records each wait in milliseconds and reports the context as live, so the
    // polling runs without delay.
    p.sleep = [&](const util::Context&, std::chrono::nanoseconds d) {
      waits.push_back(static_cast<int>(d / 1ms));
      return true;
    };
    c.SetAnalysisPolling(p);
    auto r = c.AnalyzeMetadata(Bg(), "t/1", {});
    if (std::string(tc.want_error).empty()) {
      ASSERT_THAT(r, IsOk());
      ASSERT_EQ(r->Columns.size(), 1u);
      EXPECT_EQ(r->SanitizeQuery, "UPDATE t SET email = 'x';");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.want_error);
    }
    EXPECT_EQ(waits, tc.waits_ms);
    auto seen = srv.seen();
    ASSERT_FALSE(seen.empty());
    // An empty schema is still sent with both arrays present.
    EXPECT_EQ(seen[0].body, R"({"schema":{"tables":[],"constraints":[]}})");
    if (seen.size() > 1) {
      // The target id keeps one segment (t%2F1) and the analysis id "a 1" is form-encoded in the
      // query as a+1.
      EXPECT_EQ(srv.raw_targets()[1], "/api/v1/agents/targets/t%2F1/analysis?analysis_id=a+1");
    }
  }
}

TEST(CloudClient, StuckAnalysisEndsAtTheDeadline) {
  FakeService srv;
  srv.Script({{200, R"({"data":{"analysis_id":"a","status":"pending"}})"}});
  Client c(srv.url(), "k", nullptr);
  AnalysisPolling p;
  // With 1ms first and 5ms longest waits, a pending analysis is polled many times until the 200ms
  // deadline ends it.
  p.first = 1ms;
  p.longest = 5ms;
  p.deadline = 200ms;
  c.SetAnalysisPolling(p);
  auto r = c.AnalyzeMetadata(Bg(), "t", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cloud analysis timed out: context deadline exceeded");
}

TEST(CloudClient, DeviceFlowRequests) {
  FakeService srv;
  srv.Script({
      {200, R"({"device_code":"dc","user_code":"AB-12","verification_uri":"u","interval":1})"},
      {400, R"({"error":"authorization_pending"})"},
      {200, R"({"launch_token":"lt"})"},
      {200, R"({"data":{"access_token":"at","refresh_token":"rt","expires_at":5,)"
            R"("user":{"email":"a@b.c"},"org_id":"o","role":"admin"}})"},
  });
  // An empty API key: the device-flow requests below must carry no API key header.
  Client c(srv.url(), "", nullptr);
  auto d = c.DeviceAuthorize(Bg(), srv.url() + "/authorize", "cid", "");
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->UserCode, "AB-12");
  std::string code;
  auto t = c.DeviceToken(Bg(), srv.url() + "/token", "cid", "dc", &code);
  // A 400 with an OAuth error code fails, and the code is handed back through the out-parameter.
  ASSERT_FALSE(t);
  EXPECT_EQ(code, "authorization_pending");
  EXPECT_EQ(t.error().message(), "device token: authorization_pending");
  // The out-parameter is optional; the launch token comes back on success.
  EXPECT_EQ(c.DeviceToken(Bg(), srv.url() + "/token", "cid", "dc").value_or(""), "lt");
  auto login = c.ExchangeLaunchToken(Bg(), "l t&x");
  ASSERT_THAT(login, IsOk());
  EXPECT_EQ(login->User.Email, "a@b.c");
  auto seen = srv.seen();
  EXPECT_EQ(seen[0].body, R"({"client_id":"cid"})");
  EXPECT_EQ(seen[1].body, R"({"client_id":"cid","device_code":"dc"})");
  // The launch token exchange goes to the callback path with the token in the query.
  EXPECT_EQ(seen[3].path, "/auth/callback");
  EXPECT_EQ(seen[3].query, "auth_token=l t&x;");
  for (const auto& s : seen) EXPECT_EQ(s.api_key, "");

  // Device endpoints pass through the same guard as the base URL.
  auto refused = c.DeviceAuthorize(Bg(), "http://pevrax-test.invalid/a", "cid", "");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("device authorize: refusing to send"));
}

}  // namespace
}  // namespace pevrax::cloud
