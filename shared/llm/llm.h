// The LLM client: the sensitive-column analysis of a schema, the sanitize SQL for the
// columns found, and the diagnosis of a sanitize query that failed. Each operation is one
// request to the Anthropic Messages API (a fixed system prompt and one user message) whose
// reply text is cut down to the JSON or SQL it should hold. Nothing is retried.
//
// Where requests go: https://api.anthropic.com, or the base URL in ANTHROPIC_BASE_URL. The
// API key travels only to https URLs or over http to a loopback host; any other base URL
// fails every request before anything is sent. The key never appears in logs or errors.
//
// The client keeps nothing between calls and changes nothing after construction: one value
// serves any number of threads. The context given to an operation cancels its request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"
#include "shared/schema/schema.h"

namespace pevrax::shared::llm {

inline constexpr const char* kDefaultBaseURL = "https://api.anthropic.com";
inline constexpr const char* kAPIVersion = "2023-06-01";
inline constexpr std::chrono::seconds kRequestTimeout{90};

// One analysed column. Every member is always written.
struct ColumnSensitivity {
  std::string Schema{};        // "schema"
  std::string Table{};         // "table"
  std::string Column{};        // "column"
  std::string DataType{};      // "data_type"
  bool Sensitive = false;      // "sensitive"
  std::string Category{};      // "category": "pii", "credential", "financial", ...
  std::string Confidence{};    // "confidence": "high", "medium" or "low"
  std::string Reason{};        // "reason"
  std::string SanitizeHint{};  // "sanitize_hint"

  bool operator==(const ColumnSensitivity&) const = default;
};

struct Usage {
  int64_t InputTokens = 0;   // "input_tokens"
  int64_t OutputTokens = 0;  // "output_tokens"

  bool operator==(const Usage&) const = default;
};

struct AnalysisRequest {
  schema::SchemaInfo Schema{};
  std::optional<schema::SampleData> Samples{};  // none: schema only
};

struct AnalysisResponse {
  std::vector<ColumnSensitivity> Columns{};  // "columns"
  llm::Usage Usage{};                        // "usage"
  std::string RawJSON{};                     // the text that was decoded; never written
};

// The SQL dialect a query is asked for: the target's database type word. "mysql" and
// "mariadb" ask for MySQL-compatible SQL, anything else for PostgreSQL.
bool IsMySQLType(const std::string& databaseType);

struct QueryRequest {
  schema::SchemaInfo Schema{};
  std::vector<ColumnSensitivity> Columns{};
  std::string DatabaseType{};  // empty: PostgreSQL
};

struct QueryResponse {
  std::string SQL{};          // "sql"
  std::string Explanation{};  // "explanation"
  llm::Usage Usage{};         // "usage"
};

struct DebugRequest {
  std::string Error{};         // the failed query's error text
  std::string QuerySQL{};      // the query that failed
  std::string Schema{};        // free-text schema description; may be empty
  std::string DatabaseType{};  // empty: PostgreSQL
};

struct DebugResponse {
  std::string Explanation{};               // "explanation"
  std::vector<std::string> Suggestions{};  // "suggestions"
  std::string FixedQuery{};                // "fixed_query", omitted when empty

  bool operator==(const DebugResponse&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ColumnSensitivity& v);
void from_json(const nlohmann::ordered_json& j, ColumnSensitivity& v);
void to_json(nlohmann::ordered_json& j, const Usage& v);
void from_json(const nlohmann::ordered_json& j, Usage& v);
void to_json(nlohmann::ordered_json& j, const DebugResponse& v);
void from_json(const nlohmann::ordered_json& j, DebugResponse& v);

class Client {
 public:
  virtual ~Client() = default;
  // Failures: "llm analyze request: %w", "parsing llm analysis response: %w (raw: %s)".
  virtual util::Result<AnalysisResponse> Analyze(const util::Context& ctx,
                                                 const AnalysisRequest& req) const = 0;
  // Failures: "calling Anthropic API for debug analysis: %w", "parsing debug response JSON:
  // %w (raw: %s)".
  virtual util::Result<DebugResponse> DebugSanitizeError(const util::Context& ctx,
                                                         const DebugRequest& req) const = 0;
  // Failures: "llm query generation request: %w", "llm returned no SQL query (raw: %s)".
  virtual util::Result<QueryResponse> GenerateQuery(const util::Context& ctx,
                                                    const QueryRequest& req) const = 0;
};

// Where and how long: for tests and proxies. NewAnthropicClient fills it from the
// environment (ANTHROPIC_BASE_URL) and kRequestTimeout.
struct ClientOptions {
  std::string baseURL = kDefaultBaseURL;
  std::chrono::milliseconds timeout = kRequestTimeout;
};

// Cannot fail: the key, model and token limit are passed on unexamined. A null logger logs
// nothing.
std::shared_ptr<const Client> NewAnthropicClient(std::string apiKey, std::string model,
                                                 int64_t maxTokens,
                                                 std::shared_ptr<const util::Logger> logger);
std::shared_ptr<const Client> NewAnthropicClient(std::string apiKey, std::string model,
                                                 int64_t maxTokens,
                                                 std::shared_ptr<const util::Logger> logger,
                                                 ClientOptions options);

// The pieces of the exchange, exposed for their tests.

// The text of every "text" block of a Messages API reply's content, joined by "\n".
std::string extractText(const nlohmann::ordered_json& content);
// The body of the first ```json fence, else of the first fence of any kind, else the whole
// text; trimmed.
std::string extractJSON(const std::string& text);
// The same with ```sql.
std::string extractSQL(const std::string& text);
// The prose before and after the first fence, joined by a blank line.
std::string extractExplanation(const std::string& text);
// The user message of Analyze.
std::string buildSchemaContext(const schema::SchemaInfo& schema,
                               const std::optional<schema::SampleData>& samples);
std::string buildQueryMessage(const QueryRequest& req);
std::string buildDebugMessage(const DebugRequest& req);

const std::string& analysisPrompt();
const std::string& queryPrompt(const std::string& databaseType);
const std::string& debugPrompt(const std::string& databaseType);

// Whether the API key may be sent to this base URL: https, or http to "localhost" or a
// loopback address.
bool CredentialsAllowed(const std::string& baseURL);

}  // namespace pevrax::shared::llm
