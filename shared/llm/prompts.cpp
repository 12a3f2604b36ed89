// The three system prompts and the user messages. A MySQL or MariaDB target is asked for
// MySQL-compatible SQL: a PostgreSQL query could not run there.
#include <fmt/format.h>

#include "internal/util/json.h"
#include "internal/util/strings.h"
#include "shared/llm/llm.h"

namespace pevrax::shared::llm {
namespace {

const std::string kAnalysisPrompt =
    R"(You are a database security analyst specializing in identifying personally identifiable information (PII) and sensitive data in database schemas.

Given a database schema and optionally sample data, analyze each column and identify those that contain sensitive data that should be sanitized before the database is shared.

Respond with ONLY a JSON array of objects for columns that ARE sensitive. Do NOT include non-sensitive columns.

Each object must have these fields:
- "schema": the schema name
- "table": the table name
- "column": the column name
- "data_type": the column's data type
- "sensitive": true (always true, since only sensitive columns are listed)
- "category": one of "pii", "credential", "financial", "health", "location", "contact", "identifier", "other"
- "confidence": one of "high", "medium", "low"
- "reason": a brief explanation of why the column is sensitive
- "sanitize_hint": a suggested approach (e.g. "replace with fake email", "hash", "set to null", "replace with random value", "mask")

Categories:
- pii: Names, dates of birth, social security numbers, government IDs
- credential: Passwords, API keys, tokens, secrets
- financial: Credit card numbers, bank accounts, salary, income
- health: Medical records, diagnoses, prescriptions
- location: Addresses, GPS coordinates, zip codes (when combined with other data)
- contact: Email addresses, phone numbers, fax numbers
- identifier: Unique personal identifiers that could be used for re-identification
- other: Any other sensitive data not fitting above categories

Be thorough but precise. Consider:
- Column names and their semantic meaning
- Data types and constraints
- Relationships between tables (foreign key references)
- Sample data patterns when provided
- Common patterns: *_email, *_phone, *_address, *_ssn, password*, token*

Respond with ONLY the JSON array, no other text.)";

// {0} the engine, {1} the transaction words, {2} the syntax rule, {3} to {6} the
// replacement expressions for e-mails, names, phones and secrets.
constexpr const char* kQueryPromptTemplate =
    R"(You are a database engineer generating {0} sanitization queries.

Given a database schema and a list of sensitive columns with their categories and sanitization hints, generate SQL UPDATE statements that replace the sensitive data with realistic but fake values.

Requirements:
1. Wrap all statements in a single transaction ({1})
2. {2}
3. Generate realistic replacement data:
   - Emails: {3}
   - Names: {4}
   - Phones: {5}
   - Addresses: 'Redacted' or a generic placeholder address
   - Passwords and tokens: {6} or a fixed hash
   - Financial data: 0 or a fixed value
   - Dates of birth: random dates within reasonable ranges
   - IDs and social security numbers: format-preserving random values
4. Preserve referential integrity; do not break foreign key relationships
5. Preserve data types and constraints (NOT NULL, length limits)
6. Add comments explaining each UPDATE statement

Put the SQL inside a ```sql fenced code block, followed by a brief explanation of what each statement does.)";

const std::string kPGQueryPrompt =
    fmt::format(kQueryPromptTemplate, "PostgreSQL", "BEGIN/COMMIT",
                "Use PostgreSQL-compatible functions and syntax",
                "'user_' || id || '@example.com' or md5(random()::text) || '@example.com'",
                "'Anonymous' or 'User_' || id",
                "'+1-555-' || lpad(floor(random()*10000)::text, 4, '0')", "md5(random()::text)");
const std::string kMySQLQueryPrompt = fmt::format(
    kQueryPromptTemplate, "MySQL", "START TRANSACTION/COMMIT",
    "Use MySQL-compatible functions and syntax (the queries run on MySQL or MariaDB); no "
    "PostgreSQL-only syntax such as ||, ::casts or random(). Name tables without a database "
    "in front: the queries run in the database they sanitize",
    "CONCAT('user_', id, '@example.com') or CONCAT(MD5(RAND()), '@example.com')",
    "'Anonymous' or CONCAT('User_', id)", "CONCAT('+1-555-', LPAD(FLOOR(RAND()*10000), 4, '0'))",
    "MD5(RAND())");

constexpr const char* kDebugPromptTemplate =
    R"(You are a database engineering expert specializing in {0} sanitization queries. A sanitization query has failed during an automated database sanitization pipeline.

Analyze the error, the query that caused it and the database schema to:
1. Explain what went wrong in plain language
2. Give specific suggestions to fix it
3. If possible, give a corrected version of the query

Common issues to consider:
- Column name mismatches or typos
- Schema or table qualification
- Data type mismatches in UPDATE SET clauses
- Missing tables or columns (schema drift)
- Syntax errors in {1} functions
- Transaction or locking issues
- Constraint violations (NOT NULL, CHECK, foreign key)

Respond with ONLY a JSON object with these fields:
- "explanation": a clear, concise explanation of what went wrong
- "suggestions": an array of specific, actionable suggestions
- "fixed_query": the corrected SQL query, when the fix can be determined (omit this field when unsure)

Respond with ONLY the JSON object, no other text.)";

const std::string kPGDebugPrompt =
    fmt::format(kDebugPromptTemplate, "PostgreSQL", "PostgreSQL-specific");
const std::string kMySQLDebugPrompt =
    fmt::format(kDebugPromptTemplate, "MySQL and MariaDB", "MySQL-specific");

constexpr const char* kJSONFence = "```json\n";
constexpr const char* kCloseFence = "```\n";

std::string indented(const nlohmann::ordered_json& v) { return util::MarshalJSONIndent(v, 2); }

// "## Database Schema" and the schema in a json fence.
std::string schemaSection(const schema::SchemaInfo& schema) {
  return "## Database Schema\n\n" + std::string(kJSONFence) +
         indented(nlohmann::ordered_json(schema)) + "\n" + kCloseFence;
}

}  // namespace

bool IsMySQLType(const std::string& databaseType) {
  return databaseType == "mysql" || databaseType == "mariadb";
}

const std::string& analysisPrompt() { return kAnalysisPrompt; }

const std::string& queryPrompt(const std::string& databaseType) {
  return IsMySQLType(databaseType) ? kMySQLQueryPrompt : kPGQueryPrompt;
}

const std::string& debugPrompt(const std::string& databaseType) {
  return IsMySQLType(databaseType) ? kMySQLDebugPrompt : kPGDebugPrompt;
}

std::string buildSchemaContext(const schema::SchemaInfo& schema,
                               const std::optional<schema::SampleData>& samples) {
  std::string out = schemaSection(schema);
  if (!samples || samples->Tables.empty()) return out;
  out += "\n## Sample Data\n\n";
  for (const auto& t : samples->Tables) {
    // A table without a schema (MySQL's, told unqualified) is named alone.
    out += t.Schema.empty() ? fmt::format("### {}\n\n", t.Table)
                            : fmt::format("### {}.{}\n\n", t.Schema, t.Table);
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : t.Rows) {
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      for (const auto& [k, v] : row) obj[k] = v;
      rows.push_back(std::move(obj));
    }
    out += kJSONFence + indented(rows) + "\n" + kCloseFence + "\n";
  }
  return out;
}

std::string buildQueryMessage(const QueryRequest& req) {
  nlohmann::ordered_json cols = nlohmann::ordered_json::array();
  for (const auto& c : req.Columns) cols.push_back(c);
  return schemaSection(req.Schema) + "\n## Sensitive Columns Identified\n\n" + kJSONFence +
         indented(cols) + "\n" + kCloseFence;
}

std::string buildDebugMessage(const DebugRequest& req) {
  std::string out = "## Error\n\n```\n" + req.Error + "\n```\n\n## Sanitization Query\n\n```sql\n" +
                    req.QuerySQL + "\n```\n\n";
  if (!req.Schema.empty()) out += "## Database Schema\n\n" + req.Schema + "\n";
  return out;
}

}  // namespace pevrax::shared::llm
