// The analysis route of `pevrax serve` against the real PostgreSQL test server and the
// stand-in LLM service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/cli_helper.h"
#include "tests/fakes/fake_llm.h"
#include "tests/testenv/testenv.h"
#include "tests/web/http_client.h"
#include "tests/web/serve_helper.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(AnalyzeAPI, RunsTheWorkflowAndAnswersItsFailureText) {
  fakes::FakeLLM llm;
  CliHome home;
  ASSERT_EQ(home.Run({"config", "init"}).exit_code, 0);
  ServeProcess serve(
      home, {}, {{"PEVRAX_ANALYSIS__API_KEY", "test-key"}, {"ANTHROPIC_BASE_URL", llm.BaseURL()}});
  auto src = testenv::TempDatabase::Postgres("webanalyze");
  src.Exec(
      "CREATE TABLE users (id int PRIMARY KEY, email text); INSERT INTO users VALUES (1, "
      "'a@b.c');");
  auto api = [&](const std::string& p) { return serve.URL("/api/v1" + p); };
  auto made = Send("POST", api("/targets"), json({{"name", "an"}, {"src_url", src.Url()}}).dump());
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = json::parse(made.body)["data"]["id"];

  llm.QueueText(R"([{"schema":"public","table":"users","column":"email","data_type":"text",)"
                R"("sensitive":true,"category":"contact","confidence":"high","reason":"emails",)"
                R"("sanitize_hint":"fake email"}])");
  llm.QueueText("```sql\nUPDATE users SET email = 'user' || id || '@example.invalid';\n```");
  // No body: no sample rows.
  auto res = Send("POST", api("/targets/" + id + "/analyze"), "");
  ASSERT_EQ(res.status, 200) << res.body << serve.Err();
  json data = json::parse(res.body)["data"];
  EXPECT_EQ(data["analysis"]["status"], "completed");
  EXPECT_EQ(data["analysis"]["include_samples"], false);
  EXPECT_TRUE(data["analysis"]["column_analysis"].is_array());
  EXPECT_EQ(data["sensitive_columns"][0]["column"], "email");
  EXPECT_THAT(data["query"]["query_sql"].get<std::string>(), HasSubstr("UPDATE users"));
  EXPECT_EQ(data["query"]["is_active"], true);
  EXPECT_THAT(llm.Requests()[0].UserMessage(), ::testing::Not(HasSubstr("a@b.c")));

  auto listed = json::parse(Get(api("/targets/" + id + "/analyses")).body)["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], data["analysis"]["id"]);

  // The LLM service's failure is the one cause this route sends back.
  llm.QueueError(529, "overloaded_error", "busy");
  auto failed = Send("POST", api("/targets/" + id + "/analyze"), R"({"include_samples":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(json::parse(failed.body)["error"].get<std::string>(), HasSubstr("llm analysis"));
  EXPECT_THAT(llm.Requests().back().UserMessage(), HasSubstr("a@b.c")) << "samples were read";

  // Without a key the route refuses before anything else, even for no target.
  CliHome plain;
  ASSERT_EQ(plain.Run({"config", "init"}).exit_code, 0);
  ServeProcess keyless(plain);
  auto refused = Send("POST", keyless.URL("/api/v1/targets/nope/analyze"), "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"analysis API key not configured\"}\n");
}

}  // namespace
}  // namespace pevrax::testing
