// The LLM client against the stand-in Messages API server (tests/fakes), and the reply
// extraction rules on their own.
#include "shared/llm/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "internal/util/json.h"
#include "internal/util/strings.h"
#include "tests/fakes/fake_llm.h"

namespace pevrax::shared::llm {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKey = "sk-ant-test-key-0123456789";

const util::Context& Bg() {
  static const util::Context ctx = util::Context::Background();
  return ctx;
}

struct Fixture {
  fakes::FakeLLM server;
  std::ostringstream logs;
  std::shared_ptr<const Client> client;

  explicit Fixture(std::chrono::milliseconds timeout = kRequestTimeout) {
    ClientOptions options;
    options.baseURL = server.BaseURL() + "/";
    options.timeout = timeout;
    client = NewAnthropicClient(
        kKey, "claude-test", 1234,
        std::make_shared<util::Logger>(util::LogLevel::kDebug, false, &logs), options);
  }
};

schema::SchemaInfo SmallSchema() {
  schema::SchemaInfo s;
  s.Tables = {{"public", "users", {{"public", "users", "email", "text", true, "", 80, false}}}};
  s.Constraints = {{"public", "users", "users_pkey", "PRIMARY KEY", "id", "", "", ""}};
  return s;
}

const ColumnSensitivity kEmail{"public", "users",  "email",
                               "text",   true,     "contact",
                               "high",   "emails", "replace with fake email"};

TEST(Extract, Rules) {
  struct Case {
    std::string text, json, sql, explanation;
  };
  const Case cases[] = {
      // No fence: everything, trimmed.
      {"  [1]\n", "[1]", "[1]", "[1]"},
      // Prose, a json fence, prose.
      {"Here:\n```json\n[{\"a\":1}]\n```\nDone.", "[{\"a\":1}]", "[{\"a\":1}]", "Here:\n\nDone."},
      // A capitalised fence is no json fence: rule 2 drops the fence line.
      {"```JSON\n[2]\n```", "[2]", "[2]", ""},
      // An opener without a closing fence: the whole text.
      {"x ```json [3]", "x ```json [3]", "x ```json [3]", "x ```json [3]"},
      // A sql fence after prose, then more prose.
      {"One line.\n```sql\nUPDATE t SET a = 1;\n```\nSecond line.", "UPDATE t SET a = 1;",
       "UPDATE t SET a = 1;", "One line.\n\nSecond line."},
      // A fence with no line break after it: the body starts right after the backquotes.
      {"```[4]```", "[4]", "[4]", ""},
      // rule 1 picks the json fence even after another fence.
      {"```sql\nS\n```\n```json\n[5]\n```", "[5]", "S", "```json\n[5]\n```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extractJSON(c.text), c.json);
    EXPECT_EQ(extractSQL(c.text), c.sql);
    EXPECT_EQ(extractExplanation(c.text), c.explanation);
  }
}

TEST(Extract, TextBlocks) {
  json content = json::parse(R"j([{"type":"text","text":"first"},
    {"type":"tool_use","id":"t","name":"x","input":{}},{"type":"text","text":"second"}])j");
  EXPECT_EQ(extractText(nlohmann::ordered_json(content)), "first\nsecond");
  EXPECT_EQ(extractText(nlohmann::ordered_json::array()), "");
}

TEST(Messages, SchemaContext) {
  schema::SampleData samples;
  samples.Tables = {{"public", "users", {"z", "a"}, {{{"z", "<b>&"}, {"a", 1}}}}};
  const std::string schema_json = util::MarshalJSONIndent(nlohmann::ordered_json(SmallSchema()));
  EXPECT_EQ(buildSchemaContext(SmallSchema(), std::nullopt),
            "## Database Schema\n\n```json\n" + schema_json + "\n```\n");
  EXPECT_EQ(buildSchemaContext(SmallSchema(), schema::SampleData{}),
            buildSchemaContext(SmallSchema(), std::nullopt));
  // Row keys in byte order, "<", ">" and "&" escaped, no column list.
  EXPECT_EQ(buildSchemaContext(SmallSchema(), samples),
            "## Database Schema\n\n```json\n" + schema_json +
                "\n```\n\n## Sample Data\n\n### public.users\n\n```json\n[\n  {\n    \"a\": 1,\n"
                "    \"z\": \"\\u003cb\\u003e\\u0026\"\n  }\n]\n```\n\n");
}

TEST(Messages, QueryAndDebug) {
  QueryRequest q{SmallSchema(), {kEmail}, ""};
  std::string msg = buildQueryMessage(q);
  EXPECT_THAT(msg,
              StartsWith(buildSchemaContext(SmallSchema(), std::nullopt) +
                         "\n## Sensitive Columns Identified\n\n```json\n[\n  {\n    \"schema\": "
                         "\"public\",\n"));
  EXPECT_THAT(msg, HasSubstr("\"sanitize_hint\": \"replace with fake email\"\n  }\n]\n```\n"));
  EXPECT_TRUE(msg.ends_with("]\n```\n"));

  DebugRequest d{"ERROR: column \"x\" does not exist", "UPDATE t SET x = 1;", "", ""};
  EXPECT_EQ(buildDebugMessage(d),
            "## Error\n\n```\nERROR: column \"x\" does not exist\n```\n\n## Sanitization "
            "Query\n\n```sql\nUPDATE t SET x = 1;\n```\n\n");
  d.Schema = "table t (y int)";
  EXPECT_TRUE(buildDebugMessage(d).ends_with("```\n\n## Database Schema\n\ntable t (y int)\n"));
}

TEST(Prompts, NameTheTargetsSQL) {
  EXPECT_THAT(
      queryPrompt(""),
      StartsWith("You are a database engineer generating PostgreSQL sanitization queries."));
  EXPECT_EQ(queryPrompt("postgres"), queryPrompt(""));
  for (const char* type : {"mysql", "mariadb"}) {
    SCOPED_TRACE(type);
    EXPECT_THAT(queryPrompt(type), StartsWith("You are a database engineer generating MySQL"));
    EXPECT_THAT(queryPrompt(type), Not(HasSubstr("Use PostgreSQL")));
    EXPECT_THAT(debugPrompt(type), HasSubstr("MySQL"));
    EXPECT_THAT(debugPrompt(type), Not(HasSubstr("PostgreSQL")));
  }
  EXPECT_THAT(queryPrompt(""),
              HasSubstr("Wrap all statements in a single transaction (BEGIN/COMMIT)"));
  EXPECT_THAT(debugPrompt(""), HasSubstr("Respond with ONLY the JSON object, no other text."));
  EXPECT_THAT(analysisPrompt(), HasSubstr("Respond with ONLY the JSON array, no other text."));
}

TEST(AnthropicClient, RequestIsExactlyTheMessagesCall) {
  Fixture f;
  f.server.QueueText("[]");
  AnalysisRequest req{SmallSchema(), std::nullopt};
  auto got = f.client->Analyze(Bg(), req);
  ASSERT_TRUE(got) << got.error().message();

  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.apiKey, kKey);
  EXPECT_EQ(r.apiVersion, kAPIVersion);
  EXPECT_THAT(r.contentType, StartsWith("application/json"));
  json want = {
      {"model", "claude-test"},
      {"max_tokens", 1234},
      {"system", json::array({{{"type", "text"}, {"text", analysisPrompt()}}})},
      {"messages",
       json::array({{{"role", "user"},
                     {"content",
                      json::array({{{"type", "text"},
                                    {"text", buildSchemaContext(req.Schema, std::nullopt)}}})}}})}};
  EXPECT_EQ(r.json, want);
}

TEST(AnthropicClient, AnalyzeReplies) {
  struct Case {
    json blocks;
    std::vector<ColumnSensitivity> want;
    std::string error;  // start of the error, when it fails
  };
  json email = nlohmann::ordered_json(kEmail);
  const Case cases[] = {
      {json::array(
           {{{"type", "text"}, {"text", "Found:\n```json\n[" + email.dump() + "]\n```\nBye"}}}),
       {kEmail},
       ""},
      // Two text blocks around another kind: joined by a line break, then decoded.
      {json::array({{{"type", "text"}, {"text", "```json\n[" + email.dump()}},
                    {{"type", "thinking"}, {"thinking", "hmm"}},
                    {{"type", "text"}, {"text", "]\n```"}}}),
       {kEmail},
       ""},
      {json::array({{{"type", "text"}, {"text", "[]"}}}), {}, ""},
      {json::array({{{"type", "text"}, {"text", "null"}}}), {}, ""},
      // Missing keys stay empty, unknown ones are ignored.
      {json::array({{{"type", "text"}, {"text", R"j([{"column":"c","extra":1}])j"}}}),
       {ColumnSensitivity{"", "", "c"}},
       ""},
      {json::array({{{"type", "text"}, {"text", "```json\n[1,"}}}),
       {},
       "parsing llm analysis response: "},
      {json::array({{{"type", "text"}, {"text", R"j({"columns":[]})j"}}}),
       {},
       "parsing llm analysis response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks.dump());
    Fixture f;
    f.server.QueueBlocks(c.blocks);
    auto got = f.client->Analyze(Bg(), {SmallSchema(), std::nullopt});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Columns, c.want);
      EXPECT_EQ(got->Usage, (Usage{10, 20}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), StartsWith(c.error));
      // The raw part is the whole reply text.
      EXPECT_TRUE(got.error().message().ends_with(
          "(raw: " + extractText(nlohmann::ordered_json(c.blocks)) + ")"))
          << got.error().message();
    }
  }
}

TEST(AnthropicClient, GenerateQuery) {
  Fixture f;
  f.server.QueueText(
      "Plan first.\n```sql\nBEGIN;\nUPDATE t SET e = 'x';\nCOMMIT;\n```\nThat is all.");
  f.server.QueueText("UPDATE t SET e = NULL;");
  f.server.QueueText("  \n ");
  f.server.QueueText("```sql\n  \n```");
  QueryRequest req{SmallSchema(), {kEmail}, "mariadb"};

  auto fenced = f.client->GenerateQuery(Bg(), req);
  ASSERT_TRUE(fenced) << fenced.error().message();
  EXPECT_EQ(fenced->SQL, "BEGIN;\nUPDATE t SET e = 'x';\nCOMMIT;");
  EXPECT_EQ(fenced->Explanation, "Plan first.\n\nThat is all.");
  auto bare = f.client->GenerateQuery(Bg(), req);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->SQL, "UPDATE t SET e = NULL;");
  EXPECT_EQ(bare->Explanation, "UPDATE t SET e = NULL;");
  for (const char* raw : {"  \n ", "```sql\n  \n```"}) {
    auto empty = f.client->GenerateQuery(Bg(), req);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), std::string("llm returned no SQL query (raw: ") + raw + ")");
  }
  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].System(), queryPrompt("mariadb"));
  EXPECT_EQ(reqs[0].UserMessage(), buildQueryMessage(req));
}

TEST(AnthropicClient, DebugSanitizeError) {
  Fixture f;
  f.server.QueueText(R"j({"explanation":"typo","suggestions":["rename x to y"]})j");
  f.server.QueueText(R"j(```json
{"explanation":"e","suggestions":[],"fixed_query":"UPDATE t SET y = 1;"}
```)j");
  f.server.QueueText("[1]");
  DebugRequest req{"ERROR: column x", "UPDATE t SET x = 1;", "", ""};

  auto plain = f.client->DebugSanitizeError(Bg(), req);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, (DebugResponse{"typo", {"rename x to y"}, ""}));
  EXPECT_EQ(util::MarshalJSON(nlohmann::ordered_json(*plain)),
            R"j({"explanation":"typo","suggestions":["rename x to y"]})j");
  auto fixed = f.client->DebugSanitizeError(Bg(), req);
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(fixed->FixedQuery, "UPDATE t SET y = 1;");
  auto bad = f.client->DebugSanitizeError(Bg(), req);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("parsing debug response JSON: "));
  EXPECT_TRUE(bad.error().message().ends_with("(raw: [1])"));
  EXPECT_EQ(f.server.Requests()[0].System(), debugPrompt(""));
  EXPECT_EQ(f.server.Requests()[0].UserMessage(), buildDebugMessage(req));
}

TEST(AnthropicClient, FailuresAreOneRequestAndNeverShowTheKey) {
  Fixture f;
  // The service echoing the key must not bring it into the error either.
  f.server.QueueError(429, "rate_limit_error", std::string("slow down, ") + kKey);
  f.server.Queue({500, "<html>oops</html>", {}});
  f.server.QueueError(400, "invalid_request_error", "bad model");

  auto limited = f.client->Analyze(Bg(), {SmallSchema(), std::nullopt});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(),
            "llm analyze request: anthropic API error (status 429): rate_limit_error: slow down, "
            "****");
  auto html = f.client->GenerateQuery(Bg(), {SmallSchema(), {kEmail}, ""});
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message(),
            "llm query generation request: anthropic API error (status 500): <html>oops</html>");
  auto bad = f.client->DebugSanitizeError(Bg(), {"e", "q", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "calling Anthropic API for debug analysis: anthropic API error (status 400): "
            "invalid_request_error: bad model");
  EXPECT_EQ(f.server.Requests().size(), 3u) << "nothing is retried";
  EXPECT_THAT(f.logs.str(), Not(HasSubstr(kKey)));
  EXPECT_THAT(f.logs.str(), HasSubstr("analyzing schema for sensitive columns"));
}

TEST(AnthropicClient, TimeOutAndCancel) {
  Fixture f(std::chrono::milliseconds(300));
  f.server.Queue({200, fakes::MessageBody(json::array()), std::chrono::seconds(20)});
  auto start = std::chrono::steady_clock::now();
  auto slow = f.client->Analyze(Bg(), {SmallSchema(), std::nullopt});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "llm analyze request: context deadline exceeded");
  EXPECT_TRUE(slow.error().Is(util::ErrorKind::kDeadlineExceeded));

  f.server.Queue({200, fakes::MessageBody(json::array()), std::chrono::seconds(20)});
  util::Context ctx = Bg().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto cancelled = f.client->GenerateQuery(ctx, {SmallSchema(), {}, ""});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "llm query generation request: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(AnthropicClient, RedirectsAndOversizedRepliesAreRefused) {
  // The rules of the program's one HTTP client hold for the service too: a redirect is an
  // answer, never followed (the key would go along), and a reply past the cap is refused
  // rather than read whole into memory.
  Fixture f;
  fakes::FakeLLM elsewhere;
  elsewhere.QueueText("[]");
  f.server.QueueRedirect(307, elsewhere.BaseURL() + "/v1/messages");
  auto moved = f.client->Analyze(Bg(), {SmallSchema(), std::nullopt});
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().message(),
              StartsWith("llm analyze request: anthropic API error (status 307)"));
  EXPECT_TRUE(elsewhere.Requests().empty());

  // A reply whose text is fine but which carries 5 MiB besides.
  json blocks = json::array({{{"type", "text"}, {"text", "[]"}},
                             {{"type", "padding"}, {"data", std::string(5 << 20, 'x')}}});
  f.server.Queue({200, fakes::MessageBody(blocks), {}});
  auto big = f.client->Analyze(Bg(), {SmallSchema(), std::nullopt});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "llm analyze request: POST " +
                                       util::Quote(f.server.BaseURL() + "/v1/messages") +
                                       ": answer larger than 4 MiB");
  EXPECT_EQ(f.server.Requests().size(), 2u);
}

TEST(AnthropicClient, KeyGoesOnlyToHttpsOrLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.anthropic.com", true},
      {"https://proxy.internal:8443/base", true},
      {"http://127.0.0.1:9", true},
      {"http://127.8.9.10", true},
      {"http://localhost:80", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:9", true},
      {"http://api.anthropic.com", false},
      {"http://10.0.0.1", false},
      {"http://127.0.0.1.example.com", false},
      {"http://0x7f.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"api.anthropic.com", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(CredentialsAllowed(url), ok);
  }
  fakes::FakeLLM server;
  server.QueueText("[]");
  ClientOptions options;
  options.baseURL = "http://localhost.example:1";
  auto client = NewAnthropicClient(kKey, "m", 1, nullptr, options);
  auto got = client->Analyze(Bg(), {SmallSchema(), std::nullopt});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(),
              StartsWith("llm analyze request: refusing to send the API key"));
  EXPECT_THAT(got.error().message(), Not(HasSubstr(kKey)));
}

TEST(AnthropicClient, BaseURLFromTheEnvironment) {
  fakes::FakeLLM server;
  server.QueueText("[]");
  const char* old = std::getenv("ANTHROPIC_BASE_URL");
  std::string saved = old ? old : "";
  ::setenv("ANTHROPIC_BASE_URL", server.BaseURL().c_str(), 1);
  auto client = NewAnthropicClient(kKey, "m", 5, nullptr);
  if (old) {
    ::setenv("ANTHROPIC_BASE_URL", saved.c_str(), 1);
  } else {
    ::unsetenv("ANTHROPIC_BASE_URL");
  }
  auto got = client->Analyze(Bg(), {SmallSchema(), std::nullopt});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace pevrax::shared::llm
