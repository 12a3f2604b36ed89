// JSON nested far deeper than any real document, against `pevrax serve`: every route that
// reads a body answers 400, an answer of the stand-in LLM or hosted service nested like that
// fails only its own request, and the server goes on answering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/cli_helper.h"
#include "tests/cloudenv/cloudenv.h"
#include "tests/fakes/fake_llm.h"
#include "tests/testenv/testenv.h"
#include "tests/web/http_client.h"
#include "tests/web/serve_helper.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// `depth` arrays ("[[1]]") or objects ({"k":{"k":1}}) inside each other.
std::string Nested(bool arrays, int depth) {
  std::string out;
  // Each level adds at most six characters (`{"k":` plus `}`) and the `1` adds one, so two objects
  // give `{"k":{"k":1}}`, 13 = 2*6+1 bytes, and the string never reallocates.
  out.reserve(static_cast<size_t>(depth) * 6 + 1);
  for (int i = 0; i < depth; ++i) out += arrays ? "[" : "{\"k\":";
  out += "1";
  // All openers are written before the single `1`, then `depth` closers of the same kind are
  // appended, so the text is always well formed and only its depth is unusual.
  out.append(static_cast<size_t>(depth), arrays ? ']' : '}');
  return out;
}

// One server, fake LLM and hosted account serve every test in the suite, so a deep body that broke
// the server would also fail the tests after it.
class DeepJSON : public ::testing::Test {
 protected:
  // The LLM and account must exist before serve starts, because their URLs go into its
  // environment; `config init` must run first too.
  static void SetUpTestSuite() {
    llm_ = new fakes::FakeLLM();
    account_ = new cloudenv::Account("deepjson");
    home_ = new CliHome();
    ASSERT_EQ(home_->Run({"config", "init"}).exit_code, 0);
    serve_ = new ServeProcess(*home_, {},
                              {{"PEVRAX_CLOUD__URL", account_->url()},
                               {"PEVRAX_CLOUD__API_KEY", account_->api_key()},
                               {"PEVRAX_ANALYSIS__API_KEY", "test-key"},
                               {"ANTHROPIC_BASE_URL", llm_->BaseURL()}});
    ASSERT_EQ(Get(URL("/health")).status, 200) << serve_->Err();
  }
  // Serve is deleted first, before the fakes its environment points at.
  static void TearDownTestSuite() {
    delete serve_;
    delete home_;
    delete account_;
    delete llm_;
  }

  static std::string URL(const std::string& path) { return serve_->URL("/api/v1" + path); }
  // This uses EXPECT, not ASSERT, because gtest's ASSERT only works in functions returning void;
  // on failure the id is "", and the routes built from it still receive the deep body.
  static std::string Created(const std::string& path, const json& body) {
    auto res = Send("POST", URL(path), body.dump());
    EXPECT_EQ(res.status, 201) << path << ": " << res.body;
    return res.status == 201 ? json::parse(res.body)["data"]["id"].get<std::string>() : "";
  }

  static fakes::FakeLLM* llm_;
  static cloudenv::Account* account_;
  static CliHome* home_;
  static ServeProcess* serve_;
};
fakes::FakeLLM* DeepJSON::llm_ = nullptr;
cloudenv::Account* DeepJSON::account_ = nullptr;
CliHome* DeepJSON::home_ = nullptr;
ServeProcess* DeepJSON::serve_ = nullptr;

TEST_F(DeepJSON, EveryRouteThatReadsABodyAnswers400) {
  // Real ids let the PUT and nested routes name resources that exist, so a 400 reflects the body
  // rather than a missing id.
  const std::string target =
      Created("/targets", {{"name", "deep"}, {"src_url", "postgres://u@127.0.0.1:1/db"}});
  const std::string profile = Created(
      "/storage-profiles", {{"name", "deep"}, {"provider", "filesystem"}, {"bucket", "/tmp/x"}});
  const std::string query =
      Created("/targets/" + target + "/sanitize-queries", {{"query_sql", "SELECT 1"}});
  const std::pair<const char*, std::string> routes[] = {
      {"POST", "/targets"},
      {"PUT", "/targets/" + target},
      {"POST", "/storage-profiles"},
      {"PUT", "/storage-profiles/" + profile},
      {"POST", "/targets/" + target + "/analyze"},
      {"POST", "/targets/" + target + "/sanitize-queries"},
      {"PUT", "/targets/" + target + "/sanitize-queries/activate"},
      {"PUT", "/sanitize-queries/" + query},
      {"POST", "/targets/" + target + "/ephemeral-sanitize"},
      {"PUT", "/config/cloud"},
      {"POST", "/cloud/targets"},
      {"PUT", "/cloud/targets/x"},
      {"POST", "/cloud/register"},
      {"POST", "/cloud/storage-profiles"},
      {"POST", "/cloud/api-keys"},
  };
  for (bool arrays : {true, false}) {
    // At 500,000 levels, objects take 3,000,001 bytes and arrays 1,000,001, both under the
    // 4,194,304-byte bound checked below.
    for (int depth : {10'000, 70'000, 500'000}) {
      const std::string body = Nested(arrays, depth);
      // Staying under the limit means the 400 must come from parsing the depth, not from the
      // body's size.
      ASSERT_LT(body.size(), 4u << 20) << "under the body limit";
      for (const auto& [method, path] : routes) {
        auto res = Send(method, URL(path), body);
        SCOPED_TRACE(
            fmt::format("{} {} {} {}", method, path, arrays ? "arrays" : "objects", depth));
        // Status 0 means no HTTP answer came; ASSERT stops the loop so a dead server reports once
        // instead of once per route.
        ASSERT_NE(res.status, 0) << "no answer: " << res.error << serve_->Err();
        EXPECT_EQ(res.status, 400) << res.body;
        EXPECT_EQ(res.body, "{\"error\":\"invalid JSON body\"}\n");
      }
    }
  }
  EXPECT_EQ(Get(URL("/health")).status, 200) << serve_->Err();
  // Even `/analyze` rejected the body before calling the LLM.
  EXPECT_EQ(llm_->Requests().size(), 0u);
}

TEST_F(DeepJSON, AnAnswerNestedTooDeeplyFailsOnlyItsRequest) {
  testenv::TempDatabase src = testenv::TempDatabase::Postgres("deepjson");
  src.Exec("CREATE TABLE users (id int PRIMARY KEY, email text)");
  const std::string target = Created("/targets", {{"name", "deep-llm"}, {"src_url", src.Url()}});
  const std::string deep = Nested(true, 500'000);

  // The LLM's whole answer, then the analysis it writes as text.
  llm_->Queue({200, deep, {}});
  llm_->QueueText(deep);
  for (int i = 0; i < 2; ++i) {
    auto res = Send("POST", URL("/targets/" + target + "/analyze"), "");
    EXPECT_EQ(res.status, 500) << res.body << serve_->Err();
    // Both paths fail the request with a 500 whose body names the 256-level limit.
    EXPECT_THAT(res.body, HasSubstr("nested deeper than 256 levels")) << i;
  }
  EXPECT_EQ(llm_->Pending(), 0u);

  // The hosted service's answer to a proxied list.
  cloudenv::Fault fault;
  fault.path = "/api/v1/agents/targets";
  fault.method = "GET";
  fault.status = 200;
  fault.body = deep;
  fault.content_type = "application/json";
  account_->AddFault(fault);
  auto listed = Get(URL("/cloud/targets"));
  // The client sees only a generic 502, while the depth error reaches serve's stderr.
  EXPECT_EQ(listed.status, 502) << listed.body << serve_->Err();
  EXPECT_EQ(listed.body, "{\"error\":\"failed to list cloud targets\"}\n");
  EXPECT_THAT(serve_->Err(), HasSubstr("nested deeper than 256 levels"));

  EXPECT_EQ(Get(URL("/health")).status, 200) << serve_->Err();
  // A second list must succeed, showing the failed read left the proxy usable.
  EXPECT_EQ(Get(URL("/cloud/targets")).status, 200) << "the next answer is read again";
}

}  // namespace
}  // namespace pevrax::testing
