// Analyze against real PostgreSQL and MariaDB sources, a real store and the stand-in LLM
// server: the records it leaves on every way out, and which query ends up active.
#include "internal/service/analyze.h"

#include <thread>

#include "internal/database/sanitize_analysis_repo.h"
#include "internal/service/archive_test_util.h"
#include "internal/util/json.h"
#include "tests/fakes/fake_llm.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::service {
namespace {

using archive_test::Bg;
using archive_test::WorkflowTest;
using nlohmann::json;
using shared::llm::ColumnSensitivity;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The analysis answer: three columns inside a json code fence, two sensitive and one not. The
// tests expect all three back, so nothing filters out the non-sensitive one.
constexpr const char* kColumns = R"j(```json
[{"schema":"S","table":"users","column":"email","data_type":"varchar","sensitive":true,
  "category":"contact","confidence":"high","reason":"emails","sanitize_hint":"fake email"},
 {"schema":"S","table":"users","column":"name","data_type":"varchar","sensitive":true,
  "category":"pii","confidence":"medium","reason":"names","sanitize_hint":"mask"},
 {"schema":"S","table":"users","column":"note","data_type":"varchar","sensitive":false,
  "category":"other","confidence":"low","reason":"free text","sanitize_hint":""}]
```)j";
// The tests expect only the fenced statement, "UPDATE users SET email = 'x';", to become the
// query; the surrounding prose and the fence are dropped.
constexpr const char* kSQL = "Here it is.\n```sql\nUPDATE users SET email = 'x';\n```\nDone.";

// Recorded calls and set answers of server-side analysis, which cannot run here.
struct FakeCloud final : CloudAnalyzer {
  // Returned by ResolveTargetID and AnalyzeMetadata. Tests replace them between runs to change the
  // answer or to make the lookup fail.
  util::Result<std::string> id = std::string("cloud-1");
  util::Result<AnalyzeMetadataResponse> answer = AnalyzeMetadataResponse{};
  // Call counts; the local-only run checks that resolves does not grow.
  int resolves = 0, analyses = 0;
  // The last request received, so tests can see whether samples were sent and how many rows.
  std::optional<AnalyzeMetadataRequest> sent;

  util::Result<AnalyzeMetadataResponse> AnalyzeMetadata(const util::Context&,
                                                        const std::string& cloudTargetID,
                                                        const AnalyzeMetadataRequest& r) override {
    ++analyses;
    // Holds only because Analyze passes the id from ResolveTargetID on to AnalyzeMetadata.
    EXPECT_EQ(cloudTargetID, "cloud-1");
    sent = r;
    return answer;
  }
  util::Result<std::string> ResolveTargetID(const util::Context&, const std::string&) override {
    ++resolves;
    return id;
  }
};

class AnalyzeTest : public WorkflowTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WorkflowTest::SetUp());
    analyses_ = std::make_shared<const database::SanitizeAnalysisRepo>(db_);
    shared::llm::ClientOptions options;
    options.baseURL = llm_.BaseURL();
    // Twenty seconds, shorter than the thirty-second delay the interrupt test gives its second
    // answer.
    options.timeout = std::chrono::seconds(20);
    // The client talks to llm_ through its base URL, so each queued answer is what the next
    // request receives.
    client_ = shared::llm::NewAnthropicClient("sk-test", "m", 100, logger_, options);
  }

  // Target "app" of `engine` over a fresh database with 50 users.
  model::Target AddApp(testenv::Engine engine) {
    // Replaces any database from an earlier call, so each test works on one fresh source.
    src_.emplace(testenv::TempDatabase::Create(engine, "analyze_src"));
    const bool pg = engine == testenv::Engine::kPostgres;
    src_->Exec(
        "CREATE TABLE users (id int PRIMARY KEY, email varchar(100), name varchar(100), "
        "note varchar(100));");
    src_->Exec(pg ? "INSERT INTO users SELECT g, 'u' || g || '@example.com', 'N' || g, 'n' "
                    "FROM generate_series(1, 50) g"
                  : "INSERT INTO users SELECT seq, CONCAT('u', seq, '@example.com'), "
                    "CONCAT('N', seq), 'n' FROM seq_1_to_50");
    model::Target t;
    t.Name = "app";
    // "mariadb" sends the run down the MySQL path, so the same test also covers database-name
    // stripping.
    t.DBType = pg ? "postgresql" : "mariadb";
    t.SrcURL = src_->Url();
    return AddTarget(t);
  }

  AnalyzeService Service(bool with_llm = true) {
    // Without the client, llmClient is null and only the cloud path can answer.
    return NewAnalyzeService(targets_, analyses_, queries_, with_llm ? client_ : nullptr, logger_);
  }

  // An imported query that is active before the run.
  model::SanitizeQuery ActiveBefore(const model::Target& t) {
    model::SanitizeQuery q;
    q.TargetID = t.ID;
    q.QuerySQL = "SELECT 1;";
    q.Source = model::kQuerySourceImported;
    q.IsActive = true;
    EXPECT_TRUE(queries_->Create(q));
    return q;
  }

  // Tests take front() as the newest run, so they rely on the repo returning records newest first.
  std::vector<model::SanitizeAnalysis> Analyses(const model::Target& t) {
    auto all = analyses_->GetByTargetID(t.ID);
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : std::vector<model::SanitizeAnalysis>{};
  }

  // The ids of the target's active queries.
  std::vector<std::string> Active(const model::Target& t) {
    std::vector<std::string> ids;
    auto all = queries_->GetByTargetID(t.ID);
    EXPECT_TRUE(all) << all.error().message();
    for (const auto& q : all ? *all : std::vector<model::SanitizeQuery>{}) {
      if (q.IsActive) ids.push_back(q.ID);
    }
    return ids;
  }

  fakes::FakeLLM llm_;
  std::shared_ptr<const shared::llm::Client> client_;
  std::shared_ptr<const database::SanitizeAnalysisRepo> analyses_;
  std::optional<testenv::TempDatabase> src_;
};

class AnalyzeEngines : public AnalyzeTest, public ::testing::WithParamInterface<testenv::Engine> {};

TEST_P(AnalyzeEngines, LocalRunStoresAnalysisAndActivatesTheQuery) {
  const bool pg = GetParam() == testenv::Engine::kPostgres;
  model::Target t = AddApp(GetParam());
  model::SanitizeQuery old = ActiveBefore(t);
  llm_.QueueText(kColumns);
  llm_.QueueText(kSQL);

  // sampleRows 0 and an empty model: three sample rows are read and kDefaultAnalysisModel is
  // recorded.
  auto got = Service().Analyze(Bg(), "app", true, 0, "", false);
  ASSERT_TRUE(got) << got.error().message();

  EXPECT_EQ(got->SensitiveColumns.size(), 3u) << "the list is not filtered";
  // This is the target's first analysis, so its version is 1.
  EXPECT_EQ(got->Analysis.Version, 1);
  EXPECT_EQ(got->Analysis.Model, kDefaultAnalysisModel);
  EXPECT_EQ(got->Analysis.Status, model::kAnalysisStatusCompleted);
  auto stored = Analyses(t);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], got->Analysis);
  EXPECT_TRUE(stored[0].IncludeSamples);
  auto schema = util::UnmarshalJSON<shared::schema::SchemaInfo>(stored[0].SchemaMetadata);
  ASSERT_TRUE(schema) << schema.error().message();
  ASSERT_EQ(schema->Tables.size(), 1u);
  EXPECT_EQ(schema->Tables[0].Name, "users");
  auto cols = util::ParseJSON(stored[0].ColumnAnalysis);
  ASSERT_TRUE(cols);
  // Stored unfiltered, with the non-sensitive column included.
  EXPECT_EQ(cols->size(), 3u);

  ASSERT_TRUE(got->Query);
  EXPECT_EQ(got->Query->QuerySQL, "UPDATE users SET email = 'x';");
  EXPECT_EQ(got->Query->Source, model::kQuerySourceGenerated);
  EXPECT_EQ(got->Query->AnalysisID, got->Analysis.ID);
  // Query versions count per target and include the imported query, so the generated one is one
  // above it.
  EXPECT_EQ(got->Query->Version, old.Version + 1);
  EXPECT_TRUE(got->Query->IsActive);
  EXPECT_EQ(Active(t), std::vector<std::string>{got->Query->ID});

  // The LLM saw three sample rows of the table, and was asked for SQL of the target's kind.
  auto reqs = llm_.Requests();
  // One request classifies the columns and one generates the SQL.
  ASSERT_EQ(reqs.size(), 2u);
  std::string user = reqs[0].UserMessage();
  EXPECT_THAT(user, HasSubstr("## Sample Data"));
  // A MySQL source's tables are named without the source database's name.
  EXPECT_THAT(user, HasSubstr(pg ? "### public.users\n\n```json\n" : "### users\n\n```json\n"));
  // Three rows were read: the third email is present and the fourth is absent.
  EXPECT_THAT(user, HasSubstr("u3@example.com"));
  EXPECT_THAT(user, ::testing::Not(HasSubstr("u4@example.com")));
  // The prompt names the dialect: "postgresql" is asked as "postgres", and "mariadb" as itself.
  EXPECT_EQ(reqs[1].System(), shared::llm::queryPrompt(pg ? "postgres" : "mariadb"));
  // The non-sensitive note column appears in the generation request, so every returned column is
  // passed on.
  EXPECT_THAT(reqs[1].UserMessage(), HasSubstr("\"column\": \"note\""));

  // A second run is version 2 and takes over.
  llm_.QueueText("[]");
  llm_.QueueText("UPDATE users SET name = 'y';");
  auto again = Service().Analyze(Bg(), "app", false, 5, "my-model", false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Analysis.Version, 2);
  EXPECT_EQ(again->Analysis.Model, "my-model");
  EXPECT_EQ(Active(t), std::vector<std::string>{again->Query->ID});
  // The third request overall comes from the second run, which has samples off.
  EXPECT_THAT(llm_.Requests()[2].UserMessage(), ::testing::Not(HasSubstr("## Sample Data")));
}

// Each engine runs as its own case, named by EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, AnalyzeEngines,
                         ::testing::Values(testenv::Engine::kPostgres, testenv::Engine::kMariaDB),
                         [](const auto& p) { return testenv::EngineName(p.param); });

// Each case fails before an analysis record is created, so nothing is stored and the LLM is never
// asked.
TEST_F(AnalyzeTest, RefusalsBeforeAnyRecord) {
  model::Target other;
  other.Name = "odd";
  other.DBType = "oracle";
  other.SrcURL = "mysql://u:p@127.0.0.1:1/x";
  other = AddTarget(other);
  model::Target down;
  down.Name = "down";
  // DBType is left unset, so this target takes the PostgreSQL path and fails when connecting to a
  // closed port.
  down.SrcURL = fmt::format("postgres://u:p@127.0.0.1:{}/x", testenv::ClosedPort());
  down = AddTarget(down);
  const std::pair<std::string, std::string> cases[] = {
      {"nope", "target \"nope\" not found: "},
      {"odd", "creating read-only URL: "},
      {"down", "connecting to source database: connecting to database: "},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto got = Service().Analyze(Bg(), name, true, 3, "", false);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(want));
  }
  EXPECT_TRUE(Analyses(other).empty());
  EXPECT_TRUE(Analyses(down).empty());
  EXPECT_EQ(llm_.Requests().size(), 0u);
}

TEST_F(AnalyzeTest, FailuresLeaveAFailedAnalysisAndTheOldQueryActive) {
  model::Target t = AddApp(testenv::Engine::kPostgres);
  model::SanitizeQuery old = ActiveBefore(t);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool with_llm;
    std::string error;  // the start of the error; the analysis keeps the text after "prefix: "
    std::string status;
  };
  // All cases run against one target, and Analyses(t).front() picks each run's own record.
  const Case cases[] = {
      {"no llm", [] {}, false,
       "no local analysis API key configured and cloud analysis unavailable",
       model::kAnalysisStatusFailed},
      {"llm error", [&] { llm_.QueueError(529, "overloaded_error", "busy"); }, true,
       "llm analysis: llm analyze request: anthropic API error (status 529): overloaded_error: "
       "busy",
       model::kAnalysisStatusFailed},
      {"bad columns", [&] { llm_.QueueText("not json"); }, true,
       "llm analysis: parsing llm analysis response: ", model::kAnalysisStatusFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Samples are off and sampleRows is 0 for every case.
    auto got = Service(c.with_llm).Analyze(Bg(), "app", false, 0, "", false);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(c.error));
    auto latest = Analyses(t).front();
    EXPECT_EQ(latest.Status, c.status);
    std::string recorded = got.error().message();
    // Strips the 14-character "llm analysis: " prefix, because the record keeps the unwrapped
    // error. The no-LLM error has no prefix and is stored whole.
    if (c.error.starts_with("llm analysis: ")) recorded = recorded.substr(14);
    EXPECT_EQ(latest.ErrorMessage, recorded);
    // The old query stays the only active one after each failure.
    EXPECT_EQ(Active(t), std::vector<std::string>{old.ID});
  }

  // Query generation failing is only a warning: a completed analysis without a query.
  llm_.QueueText(kColumns);
  // A blank answer makes generation fail without any interrupt, so only a warning is logged.
  llm_.QueueText("   ");
  auto no_sql = Service().Analyze(Bg(), "app", false, 0, "", false);
  ASSERT_TRUE(no_sql) << no_sql.error().message();
  EXPECT_EQ(no_sql->Analysis.Status, model::kAnalysisStatusCompleted);
  EXPECT_FALSE(no_sql->Query);
  EXPECT_EQ(Active(t), std::vector<std::string>{old.ID});
  EXPECT_THAT(Logged(), HasSubstr("query generation failed"));
}

TEST_F(AnalyzeTest, IntrospectionFailureIsRecorded) {
  model::Target t = AddApp(testenv::Engine::kPostgres);
  AnalyzeService s = Service();
  std::string url_seen;
  bool closed = false;
  // Replaces the PostgreSQL opener: every query fails, and the close callback records that it ran.
  s.queryFuncFactory = [&](const std::string& url) -> util::Result<introspect::QueryConn> {
    url_seen = url;
    return introspect::QueryConn{
        [](const util::Context&, const std::string&) -> util::Result<std::string> {
          return util::Fail("executing query: permission denied for table users");
        },
        [&] { closed = true; }};
  };
  auto got = s.Analyze(Bg(), "app", true, 0, "", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "introspecting schema: querying columns: executing query: permission denied for table "
            "users");
  // The factory receives the read-only URL, with the session option percent-encoded.
  EXPECT_THAT(url_seen, HasSubstr("default_transaction_read_only%3Don"));
  // The session is closed even though Analyze returned an error.
  EXPECT_TRUE(closed);
  // The failed record keeps the error without the "introspecting schema: " prefix.
  auto latest = Analyses(t).front();
  EXPECT_EQ(latest.Status, model::kAnalysisStatusFailed);
  EXPECT_EQ(latest.ErrorMessage,
            "querying columns: executing query: permission denied for table users");
}

TEST_F(AnalyzeTest, CloudAnalysis) {
  model::Target t = AddApp(testenv::Engine::kPostgres);
  model::SanitizeQuery old = ActiveBefore(t);
  const ColumnSensitivity email{"public", "users", "email", "varchar", true, "contact"};

  // Columns and no SQL: completed, the old query stays active, the LLM is never asked.
  auto cloud = std::make_shared<FakeCloud>();
  // Columns only, with no SanitizeQuery.
  cloud->answer = AnalyzeMetadataResponse{.Columns = {email}};
  AnalyzeService s = Service();
  s.SetCloudAnalyzer(cloud);
  // Two sample rows are asked for, and the request to the cloud must carry exactly that many.
  auto columns_only = s.Analyze(Bg(), "app", true, 2, "", false);
  ASSERT_TRUE(columns_only) << columns_only.error().message();
  EXPECT_EQ(columns_only->SensitiveColumns, std::vector<ColumnSensitivity>{email});
  EXPECT_FALSE(columns_only->Query);
  ASSERT_TRUE(cloud->sent && cloud->sent->Samples);
  EXPECT_EQ(cloud->sent->Samples->Tables.at(0).Rows.size(), 2u);
  EXPECT_EQ(Active(t), std::vector<std::string>{old.ID});
  // The LLM client is set but unused, because the cloud answered.
  EXPECT_EQ(llm_.Requests().size(), 0u);

  // With SQL: source "cloud", active.
  cloud->answer =
      AnalyzeMetadataResponse{.Columns = {email}, .SanitizeQuery = "UPDATE users SET email = 'x';"};
  // Samples are off here, so the request sent to the cloud carries none.
  auto with_sql = s.Analyze(Bg(), "app", false, 0, "", false);
  ASSERT_TRUE(with_sql) << with_sql.error().message();
  ASSERT_TRUE(with_sql->Query);
  EXPECT_EQ(with_sql->Query->Source, model::kQuerySourceCloud);
  EXPECT_FALSE(cloud->sent->Samples) << "no samples were asked for";
  EXPECT_EQ(Active(t), std::vector<std::string>{with_sql->Query->ID});

  // --local: the hosted service is not asked.
  llm_.QueueText("[]");
  llm_.QueueText("UPDATE users SET email = 'y';");
  int before = cloud->resolves;
  // With forceLocal the cloud is skipped, so resolves does not change and the LLM answers instead.
  auto local = s.Analyze(Bg(), "app", false, 0, "", true);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(cloud->resolves, before);
  EXPECT_EQ(local->Query->Source, model::kQuerySourceGenerated);

  // A failing lookup falls back to the LLM; without one the analysis fails.
  cloud->id = util::Fail("cloud target \"app\" not found");
  AnalyzeService no_llm = Service(false);
  no_llm.SetCloudAnalyzer(cloud);
  auto failed = no_llm.Analyze(Bg(), "app", false, 0, "", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "no local analysis API key configured and cloud analysis unavailable");
  EXPECT_EQ(Analyses(t).front().Status, model::kAnalysisStatusFailed);
  EXPECT_THAT(Logged(), HasSubstr("cloud analysis unavailable; falling back to local"));
  EXPECT_THAT(Logged(), HasSubstr("resolving cloud target: cloud target"));
}

TEST_F(AnalyzeTest, InterruptDuringQueryGenerationIsAFailure) {
  model::Target t = AddApp(testenv::Engine::kPostgres);
  model::SanitizeQuery old = ActiveBefore(t);
  llm_.QueueText(kColumns);
  // The second answer is held back thirty seconds, so generation is still waiting when the context
  // is cancelled.
  llm_.Queue({200, fakes::MessageBody(json::array({{{"type", "text"}, {"text", "UPDATE z;"}}})),
              std::chrono::seconds(30)});
  util::Context ctx = Bg().WithCancel();
  std::thread interrupt([&] {
    // Polls every 10 ms, up to 1000 times, until the generation request has arrived. It cancels
    // afterwards in either case.
    for (int i = 0; i < 1000 && llm_.Requests().size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx.Cancel();
  });
  auto got = Service().Analyze(ctx, "app", false, 0, "", false);
  interrupt.join();
  ASSERT_FALSE(got);
  // The cancel arrives during generation, so the error comes from the generation branch rather
  // than from the later interrupt checks.
  EXPECT_EQ(got.error().message(), "generating query: context canceled");
  EXPECT_EQ(Analyses(t).front().Status, model::kAnalysisStatusFailed);
  EXPECT_EQ(Active(t), std::vector<std::string>{old.ID});
}

}  // namespace
}  // namespace pevrax::service
