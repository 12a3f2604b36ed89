/*
 * Reads a target's source database through a read-only session and has its columns classified by
 * the hosted service or, failing that, by the LLM client. It then records the run and any SQL it
 * yields. Analyze runs every step in order: target lookup, connection, a "running" analysis
 * record, introspection, cloud then local analysis, interrupt checks, the completed record, then
 * the query record. The analysis record is the state these steps share: the fail lambda marks it
 * failed on early exits, and Closer ends the source session on every return after connecting.
 * MySQL and MariaDB sources have their database name stripped before analysis.
 */
#include "internal/service/analyze.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/service/query_check.h"
#include "internal/util/dburl.h"
#include "internal/util/json.h"
#include "internal/util/strings.h"

namespace pevrax::service {
namespace {

using shared::llm::ColumnSensitivity;

// Returned as the error, and stored as the failure text, when there is no LLM client and no cloud
// answer was obtained. That covers no CloudAnalyzer set, forceLocal asked, or a failed cloud call.
constexpr const char* kNoAnalysisPath =
    "no local analysis API key configured and cloud analysis unavailable";

// Both names select the MySQL dialect, the source URL as given, database-name stripping and the
// unqualified table lookup. Every other value, empty included, takes the PostgreSQL path.
bool isMySQL(const std::string& dbType) { return dbType == "mysql" || dbType == "mariadb"; }

// Runs the close function on every way out.
struct Closer {
  // May be empty, in which case the destructor does nothing.
  introspect::CloseFunc close;
  ~Closer() {
    if (close) close();
  }
};

// What an analysis path produced.
struct AnalysisOutcome {
  std::vector<ColumnSensitivity> columns;
  std::string sql;
  std::string source;
};

// Forwards both calls unchanged to the hosted-service client; the shared pointer keeps that client
// alive as long as the analyzer.
class ClientAnalyzer : public CloudAnalyzer {
 public:
  explicit ClientAnalyzer(std::shared_ptr<const cloud::Client> c) : client_(std::move(c)) {}
  util::Result<AnalyzeMetadataResponse> AnalyzeMetadata(
      const util::Context& ctx, const std::string& cloudTargetID,
      const AnalyzeMetadataRequest& request) override {
    return client_->AnalyzeMetadata(ctx, cloudTargetID, request);
  }
  util::Result<std::string> ResolveTargetID(const util::Context& ctx,
                                            const std::string& targetName) override {
    return client_->ResolveTargetID(ctx, targetName);
  }

 private:
  std::shared_ptr<const cloud::Client> client_;
};

// What the analysis is told of a MySQL source: table names without the source database's
// name. A MySQL session reaches any database of its server by a qualified name, so a query
// written as "UPDATE source.t" would change the source from the sanitize destination.
void DropDatabaseName(shared::schema::SchemaInfo& schema,
                      std::optional<shared::schema::SampleData>& samples) {
  for (auto& t : schema.Tables) {
    t.Schema.clear();
    for (auto& c : t.Columns) c.Schema.clear();
  }
  for (auto& c : schema.Constraints) {
    // Compared before c.Schema is cleared on the next line. A foreign key into the same database
    // loses the name, while one into another database keeps it, so a cross-database reference
    // stays qualified.
    if (c.ForeignSchema == c.Schema) c.ForeignSchema.clear();
    c.Schema.clear();
  }
  // Table statistics and sample tables are stripped as well, so no part of the analysis request
  // names the source database.
  for (auto& s : schema.TableStats) s.Schema.clear();
  if (samples) {
    for (auto& t : samples->Tables) t.Schema.clear();
  }
}

// The analysis's columns whose table the schema does not hold, as "table.column".
std::vector<std::string> UnknownColumns(const std::vector<ColumnSensitivity>& columns,
                                        const shared::schema::SchemaInfo& schema, bool mysql) {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    // Only sensitive columns are checked. For MySQL the schema was already stripped, so the lookup
    // passes an empty schema. For PostgreSQL the column's own schema is passed.
    if (!c.Sensitive || SchemaHasTable(schema, mysql ? "" : c.Schema, c.Table, mysql)) continue;
    std::string name = (c.Schema.empty() ? "" : c.Schema + ".") + c.Table;
    // Example: sensitive columns public.orders.email and public.orders.phone, with no orders table
    // in the schema, give the single entry "public.orders". A MySQL finding with an empty schema
    // gives just "orders".
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::shared_ptr<CloudAnalyzer> NewCloudAnalyzer(std::shared_ptr<const cloud::Client> client) {
  return std::make_shared<ClientAnalyzer>(std::move(client));
}

AnalyzeService NewAnalyzeService(std::shared_ptr<const database::TargetRepo> targetRepo,
                                 std::shared_ptr<const database::SanitizeAnalysisRepo> analysisRepo,
                                 std::shared_ptr<const database::SanitizeQueryRepo> queryRepo,
                                 std::shared_ptr<const shared::llm::Client> llmClient,
                                 std::shared_ptr<const util::Logger> logger) {
  AnalyzeService s;
  s.targetRepo = std::move(targetRepo);
  s.analysisRepo = std::move(analysisRepo);
  s.queryRepo = std::move(queryRepo);
  s.llmClient = std::move(llmClient);
  s.logger = std::move(logger);
  // Set explicitly, so a service made here always has a factory; Analyze still falls back to
  // NewPGQueryFunc if a caller empties it.
  s.queryFuncFactory = introspect::NewPGQueryFunc;
  return s;
}

util::Result<AnalyzeResult> AnalyzeService::Analyze(const util::Context& ctx,
                                                    const std::string& targetName,
                                                    bool includeSamples, int sampleRows,
                                                    const std::string& model,
                                                    bool forceLocal) const {
  // A null logger is replaced by a discarding one, so later logging needs no null checks.
  const util::Logger& log = logger ? *logger : util::DiscardLogger();

  // 1. The target.
  auto target = targetRepo->GetByName(targetName);
  // This return and the URL and connection failures below come before any record exists, so they
  // leave nothing stored.
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(targetName));
  if (target->SrcURL.empty()) {
    return util::Failf("target {} has no source URL configured", util::Quote(target->Name));
  }

  // 2-3. The engine and a read-only connection to the source.
  introspect::Dialect dialect;
  // Starts as a failure so it holds a value before the branches; each branch replaces it.
  util::Result<introspect::QueryConn> conn = util::Fail("no connection");
  if (isMySQL(target->DBType)) {
    dialect = introspect::MySQLDialect();
    // MySQL sessions open on SrcURL as given and never go through queryFuncFactory.
    conn = introspect::NewMySQLQueryFunc(target->SrcURL);
  } else {
    dialect = introspect::PostgresDialect();
    auto ro = util::ReadOnlyURL(target->SrcURL);
    if (!ro) return util::Wrap(ro.error(), "creating read-only URL");
    conn = queryFuncFactory ? queryFuncFactory(*ro) : introspect::NewPGQueryFunc(*ro);
  }
  if (!conn) return util::Wrap(conn.error(), "connecting to source database");
  // Declared after conn, so it is destroyed first and closes the session on every later return,
  // success or failure.
  Closer closer{conn->close};
  const introspect::QueryFunc& query = conn->query;

  // 4. The analysis record.
  model::SanitizeAnalysis analysis;
  analysis.TargetID = target->ID;
  analysis.Model = model.empty() ? kDefaultAnalysisModel : model;
  analysis.IncludeSamples = includeSamples;
  analysis.Status = model::kAnalysisStatusRunning;
  // Create gives the record the ID and Version that fail, the log, Update and the query record
  // read later, so it must come before all of them.
  PEVRAX_TRY_WRAP(analysisRepo->Create(analysis), "creating analysis record");
  log.Info("starting analysis", {{"target", target->Name},
                                 {"model", analysis.Model},
                                 {"include_samples", includeSamples},
                                 {"version", analysis.Version}});
  // Stores the raw error text while the caller gets it wrapped. A failure "querying columns: ..."
  // is stored as that and returned as "introspecting schema: querying columns: ...". The status
  // write's own result is discarded.
  auto fail = [&](const util::Error& err) {
    analysis.Status = model::kAnalysisStatusFailed;
    analysis.ErrorMessage = err.message();
    (void)analysisRepo->UpdateStatus(analysis.ID, analysis.Status,
                                     analysis.ErrorMessage);  // best effort
  };

  // 5-6. Schema and samples.
  introspect::Introspector introspector = introspect::NewIntrospector(logger);
  auto schema = introspector.GetSchemaWithDialect(ctx, query, dialect);
  if (!schema) {
    fail(schema.error());
    return util::Wrap(schema.error(), "introspecting schema");
  }
  // Serialized before DropDatabaseName, so the stored schema keeps the MySQL database names that
  // the analysis is not shown.
  analysis.SchemaMetadata = util::MarshalJSON(nlohmann::ordered_json(*schema));
  std::optional<shared::schema::SampleData> samples;
  if (includeSamples) {
    // Filled only when asked; otherwise samples stays empty and every request below passes it as
    // it is.
    samples = introspector.GetSampleDataWithDialect(ctx, query, *schema, sampleRows, dialect);
  }
  const bool mysql = isMySQL(target->DBType);
  if (mysql) DropDatabaseName(*schema, samples);

  // 7. Server-side analysis.
  std::optional<AnalysisOutcome> outcome;
  if (cloudAnalyzer && !forceLocal) {
    // Invoked at once, so a failed lookup and a failed analysis reach the same single check below.
    // The target's local name is what gets resolved.
    auto cloud = [&]() -> util::Result<AnalyzeMetadataResponse> {
      auto id = cloudAnalyzer->ResolveTargetID(ctx, target->Name);
      if (!id) return util::Wrap(id.error(), "resolving cloud target");
      return cloudAnalyzer->AnalyzeMetadata(ctx, *id, {*schema, samples});
    }();
    // Any cloud failure is only logged, and the run continues as if no CloudAnalyzer were set.
    if (!cloud) {
      log.Warn("cloud analysis unavailable; falling back to local",
               {{"error", cloud.error().message()}});
    } else {
      log.Info("used cloud analysis",
               {{"target", target->Name}, {"columns", cloud->Columns.size()}});
      // An empty SanitizeQuery from the cloud leaves sql empty, so no query is stored and the
      // previously active one stays.
      outcome = AnalysisOutcome{std::move(cloud->Columns), std::move(cloud->SanitizeQuery),
                                model::kQuerySourceCloud};
    }
  }

  // 8. Local analysis.
  if (!outcome) {
    // Reached when the cloud path was skipped or failed.
    if (!llmClient) {
      util::Error err(kNoAnalysisPath);
      fail(err);
      return std::unexpected(err);
    }
    auto found = llmClient->Analyze(ctx, {*schema, samples});
    if (!found) {
      fail(found.error());
      return util::Wrap(found.error(), "llm analysis");
    }
    outcome = AnalysisOutcome{std::move(found->Columns), "", model::kQuerySourceGenerated};
    // Generation gets every returned column, not only the sensitive ones, plus the target's
    // DBType.
    auto generated = llmClient->GenerateQuery(ctx, {*schema, outcome->columns, target->DBType});
    if (generated) {
      outcome->sql = std::move(generated->SQL);
    } else if (auto ended = ctx.Err()) {
      // An interrupted run is no analysis that merely lacks a query.
      fail(*ended);
      return util::Wrap(*ended, "generating query");
    } else {
      // Any other generation failure leaves sql empty; the run still completes, just without a
      // query.
      log.Warn("query generation failed", {{"error", generated.error().message()}});
    }
  }

  // An interrupt after the last answer ends the run like any other: nothing is kept.
  auto interrupted = [&]() -> std::optional<util::Error> {
    auto ended = ctx.Err();
    if (ended) fail(*ended);
    return ended;
  };
  if (auto ended = interrupted()) return util::Wrap(*ended, "analysis interrupted");

  // 9. The outcome.
  nlohmann::ordered_json columns = nlohmann::ordered_json::array();
  for (const auto& c : outcome->columns) columns.push_back(c);
  analysis.ColumnAnalysis = util::MarshalJSON(columns);
  analysis.Status = model::kAnalysisStatusCompleted;
  // If the interrupt check after this update fires, fail rewrites this completed record as failed
  // and the run returns an error.
  PEVRAX_TRY_WRAP(analysisRepo->Update(analysis), "updating analysis");
  // The store may have kept the update waiting (another writer) while the interrupt came.
  if (auto ended = interrupted()) return util::Wrap(*ended, "analysis interrupted");

  // Copies the record as last written. Query starts empty and is set only when SQL was produced.
  AnalyzeResult result{analysis, std::nullopt, outcome->columns, {}};
  // For MySQL the schema has already lost its database names, matching the stripped names the
  // analysis was given.
  if (auto unknown = UnknownColumns(outcome->columns, *schema, mysql); !unknown.empty()) {
    result.Warnings.push_back("the analysis names tables that are not in the schema: " +
                              util::Join(unknown, ", "));
  }

  // 10. The new query: stored inactive, then made the only active one when it can be of
  // use on the target's schema; otherwise it stays inactive and the result says why.
  if (!outcome->sql.empty()) {
    model::SanitizeQuery q;
    q.TargetID = target->ID;
    q.AnalysisID = analysis.ID;
    q.QuerySQL = outcome->sql;
    // Created inactive so that, until SetActive succeeds, the previously active query remains the
    // only active one.
    q.IsActive = false;
    q.Source = outcome->source;
    PEVRAX_TRY_WRAP(queryRepo->Create(q), "saving generated query");
    // Deleting the new query means an interrupted run keeps no query record; interrupted has
    // already marked the analysis failed.
    if (auto ended = interrupted()) {
      (void)queryRepo->Delete(q.ID);  // best effort: the run ends as interrupted either way
      return util::Wrap(*ended, "analysis interrupted");
    }
    // Checked against the same schema the analysis saw, which for MySQL has no database names.
    std::vector<std::string> problems = CheckGeneratedQuery(q.QuerySQL, *schema, mysql);
    if (problems.empty()) {
      // SetActive makes this the target's only active query; q.IsActive is set afterwards so that
      // the result matches the store.
      PEVRAX_TRY_WRAP(queryRepo->SetActive(target->ID, q.ID), "activating generated query");
      q.IsActive = true;
    } else {
      log.Warn("generated query left inactive",
               {{"query_version", q.Version}, {"problems", util::Join(problems, "; ")}});
      result.Warnings.push_back(
          fmt::format("the generated query (version {}) was not activated: {}", q.Version,
                      util::Join(problems, "; ")));
    }
    log.Info("analysis complete", {{"sensitive_columns", outcome->columns.size()},
                                   {"query_version", q.Version},
                                   {"source", q.Source}});
    result.Query = std::move(q);
  }
  return result;
}

}  // namespace pevrax::service
