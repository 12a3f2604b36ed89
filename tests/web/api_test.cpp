// The JSON API of `pevrax serve` over real HTTP, with a real store and the real PostgreSQL
// test server behind builds and checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/database/db.h"
#include "internal/database/ephemeral_run_repo.h"
#include "internal/database/storage_profile_repo.h"
#include "tests/cli_helper.h"
#include "tests/testenv/checksums.h"
#include "tests/testenv/status_matchers.h"
#include "tests/testenv/testenv.h"
#include "tests/web/http_client.h"
#include "tests/web/serve_helper.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using namespace std::chrono_literals;

// One server for the suite, production settings (the defaults).
class API : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new CliHome();
    ASSERT_EQ(home_->Run({"config", "init"}).exit_code, 0);
    serve_ = new ServeProcess(*home_);
    ASSERT_EQ(Get(serve_->URL("/api/v1/health")).status, 200) << serve_->Err();
  }
  static void TearDownTestSuite() {
    delete serve_;
    delete home_;
  }

  static std::string URL(const std::string& path) { return serve_->URL("/api/v1" + path); }
  static json Data(const HTTPResponse& res) { return json::parse(res.body)["data"]; }
  static std::string Error(const HTTPResponse& res) {
    auto j = json::parse(res.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>()
                                                : "<" + res.body + ">";
  }
  static std::string CreateTarget(const json& body) {
    auto res = Send("POST", URL("/targets"), body.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    return res.status == 201 ? Data(res)["id"].get<std::string>() : "";
  }
  static std::shared_ptr<database::DB> Store() {
    auto db = database::Open(home_->db_file());
    EXPECT_TRUE(db);
    return *db;
  }
  static std::string SecretKey() {
    return YAML::LoadFile(home_->config_file())["secret_key"].as<std::string>();
  }

  static CliHome* home_;
  static ServeProcess* serve_;
};
CliHome* API::home_ = nullptr;
ServeProcess* API::serve_ = nullptr;

TEST_F(API, StatusCodesAndFixedTexts) {
  const std::string none = "00000000-0000-4000-8000-000000000000";
  struct Case {
    const char* method;
    std::string path;
    const char* body;  // nullptr: none
    int status;
    std::string error;  // expected error text; "" when the answer is not an error
  } cases[] = {
      {"POST", "/targets", "[]", 400, "invalid JSON body"},
      {"POST", "/targets", "", 400, "invalid JSON body"},
      {"POST", "/targets", R"({"name": 7})", 400, "invalid JSON body"},
      {"POST", "/targets", R"({"src_url":"postgres://h/db"})", 400, "name is required"},
      {"POST", "/targets", R"({"name":"  "})", 400, "name is required"},
      {"POST", "/targets", R"({"name":"x"})", 400, "src_url is required"},
      {"POST", "/targets", R"({"name":"x","src_url":"postgres://h/db","db_type":"mariadb"})", 400,
       "invalid db_type: must be postgres, postgresql, or mysql"},
      {"GET", "/targets/" + none, nullptr, 404, "target not found"},
      {"PUT", "/targets/" + none, "{}", 404, "target not found"},
      {"DELETE", "/targets/" + none, nullptr, 404, "target not found"},
      {"POST", "/targets/" + none + "/build", nullptr, 404, "target not found"},
      {"GET", "/targets/no-such-name/snapshots", nullptr, 404, "target not found"},
      {"GET", "/snapshots/nope", nullptr, 404, "snapshot not found"},
      {"DELETE", "/snapshots/nope", nullptr, 404, "snapshot not found"},
      {"GET", "/storage-profiles/nope", nullptr, 404, "storage profile not found"},
      {"PUT", "/storage-profiles/nope", R"({"name":"p"})", 404, "storage profile not found"},
      {"POST", "/storage-profiles", R"({"name":"p","provider":"gcs"})", 400,
       "invalid provider: must be s3, r2, or filesystem"},
      {"GET", "/analyses/nope", nullptr, 404, "analysis not found"},
      {"DELETE", "/sanitize-queries/nope", nullptr, 404, "query not found"},
      {"POST", "/targets/no-such-name/sanitize-queries", "{bad", 404, "target not found"},
      {"PUT", "/targets/" + none + "/sanitize-queries/activate", R"({"query_id":" "})", 400,
       "query_id is required"},
      {"GET", "/ephemeral-runs/nope", nullptr, 404, "ephemeral run not found"},
      {"GET", "/ephemeral-runs/nope/events", nullptr, 404, "ephemeral run not found"},
      {"GET", "/targets/" + none + "/snapshots", nullptr, 200, ""},
      {"GET", "/targets/" + none + "/ephemeral-runs", nullptr, 200, ""},
  };
  for (const auto& c : cases) {
    HTTPRequest req;
    req.method = c.method;
    req.url = URL(c.path);
    if (c.body) {
      req.body = c.body;
      req.send_body = true;
    }
    auto res = Do(req);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Header("content-type"), "application/json");
    if (!c.error.empty()) {
      EXPECT_EQ(res.body, json({{"error", c.error}}).dump() + "\n");
    } else {
      EXPECT_EQ(res.body, "{\"data\":[]}\n");
    }
  }

  // The router's own answers, never the page.
  auto missing = Get(URL("/nothing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_THAT(missing.Header("content-type"), HasSubstr("text/plain"));
  HTTPRequest patch;
  patch.method = "PATCH";
  patch.url = URL("/targets/" + none);
  EXPECT_EQ(Do(patch).status, 405);
  // The executable embeds the UI when it was built first; without it the server still runs and
  // pages are 404.
  const bool ui_built = std::filesystem::exists(std::string(PEVRAX_UI_DIST) + "/index.html");
  auto page = Get(serve_->URL("/"));
  EXPECT_EQ(page.status, ui_built ? 200 : 404);
  if (ui_built) {
    EXPECT_THAT(page.Header("content-type"), HasSubstr("text/html"));
  }

  auto health = Get(URL("/health"));
  EXPECT_THAT(health.body, ::testing::MatchesRegex(
                               R"(\{"data":\{"status":"ok","version":"[^"]+"\}\}
)"));
}

TEST_F(API, HostCheckAndCrossSiteRefusal) {
  const std::string port = std::to_string(serve_->port());
  struct Case {
    std::vector<std::string> headers;
    int status;
    const char* body;  // for refusals
  } cases[] = {
      {{"Host: localhost:" + port}, 200, ""},
      {{"Host: 127.0.0.1"}, 200, ""},
      {{"Host: [::1]:" + port}, 200, ""},
      {{"Host: LOCALHOST:" + port}, 403, "{\"error\":\"invalid host header\"}\n"},
      {{"Host: example.test:" + port}, 403, "{\"error\":\"invalid host header\"}\n"},
      {{"Origin: http://127.0.0.1:" + port}, 200, ""},
      {{"Origin: https://evil.test"}, 403, "{\"error\":\"cross-site request refused\"}\n"},
      {{"Origin: null"}, 403, "{\"error\":\"cross-site request refused\"}\n"},
      // Development origins are only allowed outside production.
      {{"Origin: http://localhost:5173"}, 403, "{\"error\":\"cross-site request refused\"}\n"},
      {{"Sec-Fetch-Site: cross-site"}, 403, "{\"error\":\"cross-site request refused\"}\n"},
      {{"Sec-Fetch-Site: same-origin"}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers[0]);
    // A write that a refused request must never reach.
    json body = {{"name", "xsite-" + std::to_string(&c - cases)},
                 {"src_url", "postgres://u@127.0.0.1:1/db"}};
    auto headers = c.headers;
    auto res = Send("POST", URL("/targets"), body.dump(), headers);
    EXPECT_EQ(res.status, c.status == 200 ? 201 : c.status) << res.body;
    if (c.status == 403) {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.Header("content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(res.Header("access-control-allow-origin"), "") << "production sends none";
  }
  auto all = Data(Get(URL("/targets")));
  int created = 0;
  for (const auto& t : all)
    if (t["name"].get<std::string>().rfind("xsite-", 0) == 0) ++created;
  EXPECT_EQ(created, 5);
}

TEST_F(API, DevelopmentServerAllowsLocalOriginsAndAnswersTheirPreflight) {
  CliHome home;
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  ServeProcess dev(home, {}, {{"PEVRAX_ENV", "development"}});
  auto res = Get(dev.URL("/api/v1/targets"), {"Origin: http://localhost:5173"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(Get(dev.URL("/api/v1/targets"), {"Origin: http://evil.test"}).status, 403);

  // No route takes OPTIONS: a 200 shows the filter answered it.
  HTTPRequest pre;
  pre.method = "OPTIONS";
  pre.url = dev.URL("/api/v1/targets");
  pre.headers = {"Origin: http://127.0.0.1:3000", "Access-Control-Request-Method: POST",
                 "Access-Control-Request-Headers: content-type"};
  auto ans = Do(pre);
  EXPECT_EQ(ans.status, 200);
  EXPECT_EQ(ans.Header("access-control-allow-origin"), "http://127.0.0.1:3000");
  EXPECT_EQ(ans.Header("access-control-allow-methods"), "POST");
  EXPECT_EQ(ans.Header("access-control-max-age"), "300");
  EXPECT_EQ(dev.Stop(SIGTERM, 10s), 0);
}

TEST_F(API, TargetRoundTripKeepsStoredURLsAndBuildsForReal) {
  auto src = testenv::TempDatabase::Postgres("websrc");
  src.Exec("CREATE TABLE t (id int PRIMARY KEY, v text); INSERT INTO t VALUES (1, 'a');");
  auto dst = testenv::TempDatabase::Postgres("webdst");
  std::string id = CreateTarget({{"name", "roundtrip"},
                                 {"src_url", src.Url()},
                                 {"dst_url", dst.Url()},
                                 {"table_include", {"public.t"}},
                                 {"row_limits", {{"public.t", 10}}}});
  ASSERT_FALSE(id.empty());
  auto got = Get(URL("/targets/" + id));
  ASSERT_EQ(got.status, 200);
  json t = Data(got);
  EXPECT_EQ(t["db_type"], "postgres");
  EXPECT_EQ(t["dump_jobs"], 0);
  EXPECT_THAT(t["src_url"].get<std::string>(), HasSubstr(":****@"));
  EXPECT_THAT(got.body, Not(HasSubstr(src.server().password)));

  // What a client that edits a target sends: its GET answer, with one field changed and
  // table_include left out.
  t["dump_jobs"] = 2;
  t.erase("table_include");
  auto put = Send("PUT", URL("/targets/" + id), t.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Data(put)["dump_jobs"], 2);
  EXPECT_FALSE(Data(put).contains("table_include"));
  EXPECT_EQ(Data(put)["src_url"], t["src_url"]);

  // The stored source URL still carries its password: verify and build reach the server.
  auto verify = Send("POST", URL("/targets/" + id + "/verify"), "");
  ASSERT_EQ(verify.status, 200) << verify.body;
  for (const auto& v : Data(verify)) EXPECT_NE(v["status"], "error") << v.dump();
  auto build = Send("POST", URL("/targets/" + id + "/build"), "");
  ASSERT_EQ(build.status, 201) << build.body << serve_->Err();
  json snap = Data(build);
  EXPECT_TRUE(std::filesystem::exists(snap["filename"].get<std::string>()));
  EXPECT_GT(snap["size"].get<int64_t>(), 0);

  auto by_name = Data(Get(URL("/targets/roundtrip/snapshots")));
  ASSERT_EQ(by_name.size(), 1u);
  EXPECT_EQ(by_name[0]["id"], snap["id"]);
  EXPECT_EQ(Get(URL("/targets/roundtrip")).status, 404) << "only the snapshot list takes names";
  auto stats = Data(Get(URL("/stats")));
  EXPECT_GE(stats["snapshot_count"].get<int>(), 1);
  EXPECT_EQ(stats["recent_snapshots"].size(),
            stats["snapshot_count"].get<size_t>() > 5 ? 5u : stats["snapshot_count"].get<size_t>());
  auto tools = Get(URL("/targets/" + id + "/tool-status"));
  EXPECT_EQ(tools.status, 200);
  EXPECT_TRUE(Data(tools).contains("tools"));

  auto del = Send("DELETE", URL("/snapshots/" + snap["id"].get<std::string>()), "");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(Send("DELETE", URL("/snapshots/" + snap["id"].get<std::string>()), "").status, 404);
  EXPECT_TRUE(std::filesystem::exists(snap["filename"].get<std::string>())) << "the archive stays";
  EXPECT_EQ(Send("DELETE", URL("/targets/" + id), "").status, 204);
}

TEST_F(API, FailuresKeepTheirCauseInTheLog) {
  int port = testenv::ClosedPort();
  std::string id = CreateTarget(
      {{"name", "unreachable"},
       {"src_url", "postgres://app:hunter2@127.0.0.1:" + std::to_string(port) + "/shop"}});
  auto build = Send("POST", URL("/targets/" + id + "/build"), "");
  EXPECT_EQ(build.status, 500);
  EXPECT_EQ(build.body, "{\"error\":\"build failed\"}\n");
  for (const auto& [name, value] : build.headers) EXPECT_THAT(value, Not(HasSubstr("hunter2")));
  EXPECT_THAT(serve_->Err(), HasSubstr("building snapshot"));
  EXPECT_THAT(serve_->Err(), Not(HasSubstr("hunter2")));
  // A failed ping is a result, not a failure.
  auto verify = Send("POST", URL("/targets/" + id + "/verify"), "");
  ASSERT_EQ(verify.status, 200);
  EXPECT_EQ(Data(verify)[0]["status"], "error");
  EXPECT_EQ(Get(URL("/health")).status, 200);
}

TEST_F(API, StorageProfileKeysSurviveAClientSendingBackMasks) {
  auto res = Send("POST", URL("/storage-profiles"),
                  R"({"name":"keys","access_key":"AKIAABCDEFGHIJKLWXYZ","secret_key":"s3cr3t",
                      "bucket":"b"})");
  ASSERT_EQ(res.status, 201) << res.body;
  json p = Data(res);
  EXPECT_EQ(p["provider"], "s3");
  EXPECT_EQ(p["access_key"], "AKIA****WXYZ");
  EXPECT_EQ(p["secret_key"], "****");
  std::string id = p["id"];
  database::StorageProfileRepo repo(Store(), SecretKey());

  struct Step {
    json change;
    const char* access;
    const char* secret;
  } steps[] = {
      {{}, "AKIAABCDEFGHIJKLWXYZ", "s3cr3t"},  // GET answer back
      {{{"access_key", ""}, {"secret_key", ""}}, "AKIAABCDEFGHIJKLWXYZ", "s3cr3t"},  // blanks
      {{{"access_key", ""}, {"secret_key", "n3w"}}, "AKIAABCDEFGHIJKLWXYZ", "n3w"},
  };
  for (const auto& s : steps) {
    json body = Data(Get(URL("/storage-profiles/" + id)));
    if (s.change.is_object()) body.update(s.change);
    auto put = Send("PUT", URL("/storage-profiles/" + id), body.dump());
    ASSERT_EQ(put.status, 200) << put.body;
    auto stored = repo.GetByID(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->AccessKey, s.access) << s.change.dump();
    EXPECT_EQ(stored->SecretKey, s.secret) << s.change.dump();
  }
  auto statuses = Get(URL("/storage-profiles"));
  EXPECT_THAT(statuses.body, Not(HasSubstr("n3w")));
  EXPECT_EQ(Send("DELETE", URL("/storage-profiles/" + id), "").status, 204);
}

TEST_F(API, PathValuesArePercentDecodedOnce) {
  struct Case {
    std::string name;     // the target's name
    std::string encoded;  // as it stands in the path
  } cases[] = {
      {"my shop", "my%20shop"},
      {"caf\u00e9 \u00fc", "caf%C3%A9%20%C3%BC"},
      {"a?b#c&d=e", "a%3Fb%23c%26d%3De"},
      {"plus+sign", "plus+sign"},
      {"100%", "100%25"},
      {"%41", "%2541"},  // decoded once: the name holds the escape as text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateTarget({{"name", c.name}, {"src_url", "postgres://u@127.0.0.1:1/db"}});
    auto listed = Get(URL("/targets/" + c.encoded + "/snapshots"));
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.body, "{\"data\":[]}\n");
    auto made = Send("POST", URL("/targets/" + c.encoded + "/sanitize-queries"),
                     R"({"query_sql":"SELECT 1"})");
    EXPECT_EQ(made.status, 201) << made.body;
  }
  EXPECT_EQ(Error(Get(URL("/targets/A/snapshots"))), "target not found") << "%41 is not A";

  // Sent as raw bytes: the HTTP client itself refuses to send such a URL.
  for (const std::string bad : {"%zz", "my%2", "%", "a%G1"}) {
    OpenRequest req(serve_->port(), "GET", "/api/v1/targets/" + bad + "/snapshots");
    std::string got = req.ReadUntil("invalid URL escape", 10s);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 400")) << bad;
    EXPECT_THAT(got, HasSubstr("invalid URL escape")) << bad;
  }
}

// Every integer the API reads is a whole number within its type, or the body is refused:
// nothing is stored changed (1e30 must not become INT64_MIN, nor 1.5 become 1).
TEST_F(API, IntegersOutOfRangeOrNotWholeAreRefusedAndNothingChanges) {
  const json base = {{"name", "ints"},
                     {"src_url", "postgres://u@127.0.0.1:1/db"},
                     {"dump_jobs", 2},
                     {"row_limits", {{"public.t", 7}}}};
  std::string id = CreateTarget(base);
  ASSERT_FALSE(id.empty());
  const std::string limits = R"("row_limits":{"public.t":)";
  const std::string ok = R"({"name":"ints","src_url":"postgres://u@127.0.0.1:1/db",)";
  for (const std::string value :
       {"1e30", "-1e30", "1.5", "7.0", "9223372036854775808", "-9223372036854775809", "\"5\""}) {
    for (const char* method : {"POST", "PUT"}) {
      std::string path = std::string(method) == "POST" ? "/targets" : "/targets/" + id;
      for (const std::string& body :
           {ok + limits + value + "}}", ok + R"("dump_jobs":)" + value + "}",
            ok + R"("restore_jobs":)" + value + "}"}) {
        SCOPED_TRACE(std::string(method) + " " + body);
        auto res = Send(method, URL(path), body);
        EXPECT_EQ(res.status, 400) << res.body;
        EXPECT_EQ(Error(res), "invalid JSON body");
      }
    }
  }
  for (const std::string value : {"2147483648", "-2147483649"}) {
    auto res = Send("PUT", URL("/targets/" + id), ok + R"("dump_jobs":)" + value + "}");
    EXPECT_EQ(res.status, 400) << value << res.body;
  }
  auto stored = Data(Get(URL("/targets/" + id)));
  EXPECT_EQ(stored["dump_jobs"], 2);
  EXPECT_EQ(stored["row_limits"], json({{"public.t", 7}}));
  auto all = Data(Get(URL("/targets")));
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(), [](const json& t) { return t["name"] == "ints"; }), 1);

  // The whole range itself is kept exactly.
  auto put =
      Send("PUT", URL("/targets/" + id),
           ok + limits + R"(9223372036854775807,"public.u":-9223372036854775808,"public.v":0}})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Data(put)["row_limits"],
            json({{"public.t", INT64_MAX}, {"public.u", INT64_MIN}, {"public.v", 0}}));
}

TEST_F(API, OversizedBodiesAre413AndServingGoesOn) {
  std::string big(5 << 20, 'x');
  auto res = Send("POST", URL("/targets"), "{\"name\":\"" + big + "\"}");
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(Get(URL("/health")).status, 200);
}

TEST_F(API, SanitizeQueriesEscapeAndStayWithTheirTarget) {
  std::string a = CreateTarget({{"name", "qa"}, {"src_url", "postgres://u@127.0.0.1:1/a"}});
  std::string b = CreateTarget({{"name", "qb"}, {"src_url", "postgres://u@127.0.0.1:1/b"}});
  auto made = Send("POST", URL("/targets/qa/sanitize-queries"),
                   R"({"query_sql":"UPDATE t SET v = 'x' WHERE id < 3 AND v <> '&'"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_THAT(made.body, HasSubstr("\\u003c 3 AND v \\u003c\\u003e '\\u0026'"));
  json qa = Data(made);
  EXPECT_EQ(qa["source"], "imported");
  EXPECT_EQ(qa["is_active"], false);
  auto other =
      Send("POST", URL("/targets/" + b + "/sanitize-queries"), R"({"query_sql":"SELECT 1"})");
  json qb = Data(other);

  auto act = Send("PUT", URL("/targets/" + a + "/sanitize-queries/activate"),
                  json({{"query_id", qa["id"]}}).dump());
  ASSERT_EQ(act.status, 200);
  EXPECT_EQ(Data(act)["is_active"], true);
  auto wrong = Send("PUT", URL("/targets/" + a + "/sanitize-queries/activate"),
                    json({{"query_id", qb["id"]}}).dump());
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(Error(wrong), "query not found");
  auto list = Data(Get(URL("/targets/" + a + "/sanitize-queries")));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["is_active"], true) << "the active query is unchanged";

  auto edit = Send("PUT", URL("/sanitize-queries/" + qa["id"].get<std::string>()),
                   R"({"query_sql":"SELECT 2"})");
  ASSERT_EQ(edit.status, 200);
  EXPECT_EQ(Data(edit)["query_sql"], "SELECT 2");
  EXPECT_EQ(Data(edit)["source"], "imported");
  EXPECT_EQ(Data(edit)["version"], qa["version"]);
}

TEST_F(API, EventsOfAFinishedRunAreOneCompleteFrame) {
  std::string target = CreateTarget({{"name", "runs"}, {"src_url", "postgres://u@127.0.0.1:1/a"}});
  database::EphemeralRunRepo runs(Store());
  model::EphemeralRun done;
  done.TargetID = target;
  done.Status = "completed";
  done.Steps = "not json";
  ASSERT_TRUE(runs.Create(done));

  auto res = Get(URL("/ephemeral-runs/" + done.ID + "/events"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("content-type"), "text/event-stream");
  EXPECT_EQ(res.Header("cache-control"), "no-cache");
  auto events = ParseEvents(res.body);
  ASSERT_EQ(events.size(), 1u) << res.body;
  EXPECT_EQ(events[0].first, "complete");
  json run = json::parse(events[0].second);
  EXPECT_EQ(run["status"], "completed");
  EXPECT_EQ(run["steps"], json::array()) << "an undecodable step list is sent empty";

  auto listed = Data(Get(URL("/targets/" + target + "/ephemeral-runs")));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].contains("container_id"));
  EXPECT_EQ(Send("DELETE", URL("/ephemeral-runs/" + done.ID), "").status, 204);
  EXPECT_EQ(Get(URL("/ephemeral-runs/" + done.ID)).status, 404);
}

TEST_F(API, PushSendsTheNamedSnapshotAndStatusesFollow) {
  auto src = testenv::TempDatabase::Postgres("webpush");
  src.Exec("CREATE TABLE t (id int PRIMARY KEY); INSERT INTO t VALUES (1);");
  testenv::TempDir bucket("pevrax-web-bucket");
  auto prof =
      Send("POST", URL("/storage-profiles"),
           json({{"name", "dir"}, {"provider", "filesystem"}, {"bucket", bucket.path()}}).dump());
  ASSERT_EQ(prof.status, 201) << prof.body;
  std::string profile = Data(prof)["id"];
  std::string id =
      CreateTarget({{"name", "pushed"}, {"src_url", src.Url()}, {"storage_profile_id", profile}});
  std::vector<json> snaps;
  for (int i = 0; i < 2; ++i) {
    auto b = Send("POST", URL("/targets/" + id + "/build"), "");
    ASSERT_EQ(b.status, 201) << b.body;
    snaps.push_back(Data(b));
  }
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(bucket.path()))
      if (e.is_regular_file()) names.insert(e.path().filename().string());
    return names;
  };
  auto base = [](const json& s) {
    return std::filesystem::path(s["filename"].get<std::string>()).filename().string();
  };

  // The older of the two, which is not the newest.
  std::string older = snaps[0]["id"];
  auto pushed = Send("POST", URL("/snapshots/" + older + "/push"), "");
  ASSERT_EQ(pushed.status, 200) << pushed.body << serve_->Err();
  EXPECT_EQ(pushed.body,
            "{\"data\":{\"status\":\"ok\",\"message\":\"Snapshot pushed successfully\"}}\n");
  EXPECT_EQ(files(), std::set<std::string>{base(snaps[0])});
  auto checked = Data(Get(URL("/snapshots/" + older)));
  EXPECT_EQ(checked["checksum"].get<std::string>().size(), 64u);

  auto one = Data(Get(URL("/snapshots/" + older + "/status")));
  EXPECT_EQ(one["remote_sync"], "synced");
  EXPECT_EQ(one["local_exists"], true);
  auto all = Data(Get(URL("/targets/" + id + "/snapshot-statuses")));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["remote_sync"], "not_synced") << "newest first, not pushed";
  auto profiles = Data(Get(URL("/storage-profiles/statuses")));
  ASSERT_FALSE(profiles.empty());
  auto verify = Send("POST", URL("/storage-profiles/" + profile + "/verify"), "");
  ASSERT_EQ(verify.status, 200);
  EXPECT_EQ(Data(verify)["ok"], true);

  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/snapshots/nope/push", 404, "snapshot not found"},
      {"/snapshots/nope/status", 404, "snapshot not found"},
      {"/storage-profiles/nope/verify", 404, "storage profile not found"},
  };
  for (const auto& c : cases) {
    HTTPRequest req;
    req.method = c.path.find("status") != std::string::npos ? "GET" : "POST";
    req.url = URL(c.path);
    auto res = Do(req);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(Error(res), c.error) << c.path;
  }
  // A profile a target uses cannot go.
  EXPECT_EQ(Send("DELETE", URL("/storage-profiles/" + profile), "").status, 500);

  // Without a storage profile the push fails as a whole.
  std::string bare = CreateTarget({{"name", "bare"}, {"src_url", src.Url()}});
  auto b = Send("POST", URL("/targets/" + bare + "/build"), "");
  ASSERT_EQ(b.status, 201);
  auto refused = Send("POST", URL("/snapshots/" + Data(b)["id"].get<std::string>() + "/push"), "");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Error(refused), "push failed");
}

// A type word the command line stores and create refuses ("mariadb") is kept by an update
// that sends it back; changing a target to it is still refused.
TEST_F(API, UpdateKeepsTheStoredDatabaseType) {
  auto add = home_->Run({"targets", "add", "--name", "maria", "--db-type", "mariadb", "--src-url",
                         "mysql://u@127.0.0.1:1/a", "--no-verify"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  std::string maria, pg = CreateTarget({{"name", "pgtype"}, {"src_url", "postgres://u@h:1/a"}});
  for (const auto& t : Data(Get(URL("/targets"))))
    if (t["name"] == "maria") maria = t["id"];
  struct Case {
    std::string id, name, db_type;
    int status;
    std::string stored;  // db_type afterwards
  } cases[] = {
      {maria, "maria", "mariadb", 200, "mariadb"},
      {maria, "maria", "mysql", 200, "mysql"},
      {maria, "maria", "mariadb", 400, "mysql"},
      {pg, "pgtype", "mariadb", 400, "postgres"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.db_type);
    auto put = Send("PUT", URL("/targets/" + c.id),
                    json({{"name", c.name}, {"db_type", c.db_type}}).dump());
    EXPECT_EQ(put.status, c.status) << put.body;
    if (c.status == 400) {
      EXPECT_EQ(Error(put), "invalid db_type: must be postgres, postgresql, or mysql");
    }
    EXPECT_EQ(Data(Get(URL("/targets/" + c.id)))["db_type"], c.stored);
  }
}

// The list is kept between requests; every write, of serve or of another process, shows.
TEST_F(API, TargetListFollowsWritesOfThisAndOtherProcesses) {
  auto names = [] {
    std::set<std::string> out;
    auto res = Get(URL("/targets"));
    EXPECT_EQ(res.status, 200);
    EXPECT_THAT(res.body, Not(HasSubstr("listpw"))) << "URLs are masked";
    for (const auto& t : Data(res)) out.insert(t["name"].get<std::string>());
    return out;
  };
  auto before = names();
  EXPECT_EQ(names(), before);
  auto add = home_->Run({"targets", "add", "--name", "fromcli", "--src-url",
                         "postgres://u:listpw@127.0.0.1:1/a", "--no-verify"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  auto after_cli = names();
  EXPECT_EQ(after_cli.count("fromcli"), 1u);

  std::string id;
  for (const auto& t : Data(Get(URL("/targets"))))
    if (t["name"] == "fromcli") id = t["id"];
  auto put = Send("PUT", URL("/targets/" + id), json({{"name", "renamed"}}).dump());
  ASSERT_EQ(put.status, 200) << put.body;
  auto after_put = names();
  EXPECT_EQ(after_put.count("renamed"), 1u);
  EXPECT_EQ(after_put.count("fromcli"), 0u);

  auto removed = home_->Run({"targets", "remove", "renamed"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(names(), before);
}

TEST_F(API, EphemeralRefusalsAndFinishedRuns) {
  std::string ro = CreateTarget(
      {{"name", "ro"}, {"src_url", "postgres://u@127.0.0.1:1/a"}, {"read_only", true}});
  HTTPRequest stream;
  stream.method = "POST";
  stream.url = URL("/targets/" + ro + "/ephemeral-sanitize");
  stream.headers = {"Accept: text/event-stream"};
  auto streamed = Do(stream);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.Header("content-type"), "text/event-stream");
  auto events = ParseEvents(streamed.body);
  ASSERT_EQ(events.size(), 1u) << streamed.body;
  EXPECT_EQ(events[0].first, "error");
  EXPECT_THAT(events[0].second, HasSubstr("read-only"));
  std::string my =
      CreateTarget({{"name", "my"}, {"db_type", "mysql"}, {"src_url", "mysql://u@127.0.0.1:1/a"}});

  database::EphemeralRunRepo runs(Store());
  model::EphemeralRun done;
  done.TargetID = ro;
  done.Status = "completed";
  ASSERT_THAT(runs.Create(done), IsOk());
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      // Refusals say why, without a stream too.
      {"/targets/" + ro + "/ephemeral-sanitize", 400,
       "target \"ro\" is read-only; ephemeral sanitize operations are not permitted"},
      {"/targets/" + my + "/ephemeral-sanitize", 400,
       "ephemeral runs support only PostgreSQL targets (target \"my\" is mysql)"},
      {"/ephemeral-runs/" + done.ID + "/retry", 400, "only failed runs can be retried"},
      {"/ephemeral-runs/" + done.ID + "/cancel", 400,
       "run " + done.ID + " is not cancellable (status: completed)"},
      {"/ephemeral-runs/nope/cancel", 404, "ephemeral run not found"},
      {"/ephemeral-runs/nope/retry", 404, "ephemeral run not found"},
      {"/targets/nope/ephemeral-sanitize", 404, "target not found"},
  };
  for (const auto& c : cases) {
    auto res = Send("POST", URL(c.path), "");
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(Error(res), c.error) << c.path;
  }
}

// Row filters stored through the API reach statements on the source only when `subset`
// runs; one that is not a single condition is refused there and the source stays as it was.
TEST_F(API, RowFiltersSentHereNeverWriteTheSource) {
  for (testenv::Engine engine : {testenv::Engine::kPostgres, testenv::Engine::kMariaDB}) {
    const bool pg = engine == testenv::Engine::kPostgres;
    auto src = testenv::TempDatabase::Create(engine, "webfilter");
    src.Exec(
        "CREATE TABLE regions (code varchar(10) PRIMARY KEY);"
        "CREATE TABLE victim (id int PRIMARY KEY);"
        "INSERT INTO regions VALUES ('eu'); INSERT INTO victim VALUES (1);");
    const std::string before = testenv::Checksums(src);
    const std::string regions = (pg ? std::string("public") : src.name()) + ".regions";
    const std::string name = pg ? "filter_pg" : "filter_my";
    CreateTarget({{"name", name},
                  {"db_type", pg ? "postgres" : "mysql"},
                  {"src_url", src.Url()},
                  {"row_filters",
                   {{regions,
                     "1=1) t; DROP TABLE victim; SELECT code FROM (SELECT code FROM "
                     "regions WHERE 1=1"}}}});
    auto r = home_->Run(
        {"subset", name, "--root", "regions", "--output", home_->home() + "/" + name + ".sql"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("Error: row filter for table \"" + regions +
                                 "\" is not a single condition: a \")\" closes a parenthesis "
                                 "the condition did not open"));
    EXPECT_EQ(testenv::Checksums(src), before);
  }
}

}  // namespace
}  // namespace pevrax::testing
