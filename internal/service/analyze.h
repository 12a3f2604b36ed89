// Analyze: finds the sensitive columns of a target's source database and produces a
// sanitize query for them. The schema and, when asked, a few rows per table are read through
// read-only sessions (internal/introspect); the hosted service analyses them when a
// CloudAnalyzer is set, else (or when that fails) the LLM client does. The outcome is stored
// as a new analysis of the target; SQL that came back is stored as the target's new sanitize
// query, created inactive and then made the only active one (SanitizeQueryRepo::SetActive),
// so that no failure leaves two active queries or none where one was.
//
// Records: an analysis is created only once the source has been reached ("running"); it
// ends "completed", or "failed" with the error text when introspection, the choice of an
// analysis path or the LLM analysis fails, or when the caller's context ends. Failure
// updates are best effort.
//
// Ownership: callers fill the fields (NewAnalyzeService fills the first five); the service
// keeps no other state and may serve several calls at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cloud/client.h"
#include "internal/database/sanitize_analysis_repo.h"
#include "internal/database/sanitize_query_repo.h"
#include "internal/database/target_repo.h"
#include "internal/introspect/introspect.h"
#include "internal/model/sanitize.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"
#include "shared/llm/llm.h"
#include "shared/schema/schema.h"

namespace pevrax::service {

// The model recorded when the caller names none.
inline constexpr const char* kDefaultAnalysisModel = "claude-sonnet-4-5-20250929";

// What the hosted service's analysis is sent and what of its answer the workflow reads.
using AnalyzeMetadataRequest = cloud::AnalyzeMetadataRequest;
using AnalyzeMetadataResponse = cloud::AnalyzeMetadataResponse;

// Server-side analysis, implemented by the hosted-service client.
class CloudAnalyzer {
 public:
  virtual ~CloudAnalyzer() = default;
  virtual util::Result<AnalyzeMetadataResponse> AnalyzeMetadata(
      const util::Context& ctx, const std::string& cloudTargetID,
      const AnalyzeMetadataRequest& request) = 0;
  virtual util::Result<std::string> ResolveTargetID(const util::Context& ctx,
                                                    const std::string& targetName) = 0;
};

// The hosted-service client as a CloudAnalyzer.
std::shared_ptr<CloudAnalyzer> NewCloudAnalyzer(std::shared_ptr<const cloud::Client> client);

struct AnalyzeResult {
  model::SanitizeAnalysis Analysis{};                              // as last written
  std::optional<model::SanitizeQuery> Query{};                     // none when no SQL was produced
  std::vector<shared::llm::ColumnSensitivity> SensitiveColumns{};  // as returned, unfiltered
  // What the user should know: a generated query left inactive (and why), findings that
  // name tables the schema does not hold.
  std::vector<std::string> Warnings{};
};

// Opens a query function on a PostgreSQL URL.
using QueryFuncFactory = std::function<util::Result<introspect::QueryConn>(const std::string& url)>;

struct AnalyzeService {
  std::shared_ptr<const database::TargetRepo> targetRepo;
  std::shared_ptr<const database::SanitizeAnalysisRepo> analysisRepo;
  std::shared_ptr<const database::SanitizeQueryRepo> queryRepo;
  // Null when no analysis key is configured.
  std::shared_ptr<const shared::llm::Client> llmClient;
  // Null: nothing is logged.
  std::shared_ptr<const util::Logger> logger;
  // Null unless set.
  std::shared_ptr<CloudAnalyzer> cloudAnalyzer;
  // For PostgreSQL sources (given the read-only URL); introspect::NewPGQueryFunc when empty.
  QueryFuncFactory queryFuncFactory;

  void SetCloudAnalyzer(std::shared_ptr<CloudAnalyzer> c) { cloudAnalyzer = std::move(c); }

  // `sampleRows` below 1 means 3; an empty `model` records kDefaultAnalysisModel. Failures,
  // in order: "target %q not found: %w"; "target %q has no source URL configured";
  // "creating read-only URL: %w"; "connecting to source database: %w"; "creating analysis
  // record: %w"; "introspecting schema: %w"; "no local analysis API key configured and cloud
  // analysis unavailable"; "llm analysis: %w"; "generating query: %w" (only when the context
  // ended; any other failure of the query generation is a warning and the result has no
  // query); "analysis interrupted: %w" (the context ended after the last answer: no query is
  // kept); "updating analysis: %w"; "saving generated query: %w"; "activating generated
  // query: %w".
  util::Result<AnalyzeResult> Analyze(const util::Context& ctx, const std::string& targetName,
                                      bool includeSamples, int sampleRows, const std::string& model,
                                      bool forceLocal) const;
};

AnalyzeService NewAnalyzeService(std::shared_ptr<const database::TargetRepo> targetRepo,
                                 std::shared_ptr<const database::SanitizeAnalysisRepo> analysisRepo,
                                 std::shared_ptr<const database::SanitizeQueryRepo> queryRepo,
                                 std::shared_ptr<const shared::llm::Client> llmClient,
                                 std::shared_ptr<const util::Logger> logger);

}  // namespace pevrax::service
