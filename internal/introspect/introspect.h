// Schema and sample introspection: a database's tables, columns, key constraints and row
// estimates (shared::schema::SchemaInfo) and a few rows per table (SampleData).
//
// Every statement here returns one row with one text cell holding a JSON array, so an
// engine is reached through a QueryFunc that runs one statement and returns that cell.
// PostgreSQL is read through libpq (NewPGQueryFunc), MySQL and MariaDB through the `mysql`
// client (NewMySQLQueryFunc). Both read through read-only sessions: the PostgreSQL caller
// passes the read-only URL (util::ReadOnlyURL), the MySQL query function opens a read-only
// transaction itself. Passwords never reach a command line.
//
// Only base tables are read: views and foreign tables are no targets of sanitizing or
// subsetting. Schema reading stops at the first failing or undecodable statement; sampling
// never fails as a whole and skips the tables it cannot read, with a warning.
//
// Thread safety: an Introspector holds only its logger. The PostgreSQL query function may be
// called from several threads at once (it has a connection pool); the MySQL one has one
// `mysql` client, which its callers take turns on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"
#include "shared/schema/schema.h"

namespace pevrax::introspect {

// Runs one statement that yields one row of one column and returns that cell as text; an
// SQL NULL comes back as "null".
using QueryFunc =
    std::function<util::Result<std::string>(const util::Context& ctx, const std::string& sql)>;
using CloseFunc = std::function<void()>;

// A query function and the function that releases what it holds. Call `close` once, after
// the last query.
struct QueryConn {
  QueryFunc query;
  CloseFunc close;
};

// Builds the statement that returns a table's first `limit` rows as one JSON array of
// objects.
using SampleQueryFunc =
    std::function<std::string(const std::string& schema, const std::string& table,
                              const std::vector<shared::schema::ColumnInfo>& columns, int limit)>;

// What differs between the engines.
struct Dialect {
  std::string ColumnsQuery;      // all columns, as one JSON array
  std::string ConstraintsQuery;  // primary-key, unique and foreign-key columns
  std::string StatsQuery;        // row estimates per table
  SampleQueryFunc SampleQuery;   // empty: the PostgreSQL builder
};

Dialect PostgresDialect();
Dialect MySQLDialect();

// "SELECT COALESCE(json_agg(t), '[]'::json)::text FROM (SELECT * FROM "s"."t" LIMIT n) t";
// the column list is not used.
std::string pgSampleQuery(const std::string& schema, const std::string& table,
                          const std::vector<shared::schema::ColumnInfo>& columns, int limit);
// JSON_OBJECT('col', `col`, ...) over the first `limit` rows. Binary values would turn the
// whole result into another encoding, so they come as "\x" and lower-case hexadecimal digits
// (as PostgreSQL writes bytea), bit values as numbers, spatial values as their text form and
// text converted to utf8mb4.
std::string mysqlSampleQuery(const std::string& schema, const std::string& table,
                             const std::vector<shared::schema::ColumnInfo>& columns, int limit);
// Double quotes doubled, the whole in double quotes.
std::string quoteIdent(const std::string& name);
// Backticks doubled, the whole in backticks.
std::string mysqlBacktick(const std::string& name);

// Opens a libpq connection pool for a postgres:// URL and checks it with one connection.
// Failures: "opening database connection: %w" (a URL libpq cannot read), "connecting to
// database: %w". The query function runs its statement with the caller's context (a
// cancelled context cancels the statement on the server); any failure, no row or more than
// one column gives "executing query: %w".
util::Result<QueryConn> NewPGQueryFunc(const std::string& url);

// Runs statements through one `mysql` client, started with the first statement and kept
// until `close` (a failed statement ends it; the next one starts another), with the
// connection taken from a mysql:// URL. Parse
// failures: "parsing connection URL: %w", "not a mysql URL (scheme %q)", "invalid database
// name %q (must not start with '-')". Output is read raw, so quotes, backslashes, tabs and
// line breaks in values reach the JSON decoder as the server produced them. Each statement
// runs inside a read-only transaction, with the session's aggregate length limit raised,
// and a result that the server cut short anyway fails instead of losing rows. Failures:
// "executing query: %w\noutput: %s" when the program ran, "executing query: %w" when not.
// The close function ends the client.
util::Result<QueryConn> NewMySQLQueryFunc(const std::string& url);

class Introspector {
 public:
  // A null logger logs nothing.
  explicit Introspector(std::shared_ptr<const util::Logger> logger) : logger_(std::move(logger)) {}

  // Failures: "querying columns: %w", "parsing columns: %w", then the same for
  // "constraints" and "table stats". Tables come in no fixed order; each table's columns
  // keep the database's order; constraints and statistics keep the statements' row order.
  util::Result<shared::schema::SchemaInfo> GetSchemaWithDialect(const util::Context& ctx,
                                                                const QueryFunc& query,
                                                                const Dialect& dialect) const;

  // Up to `maxRows` rows (below 1: 3) of every table of `schema`, in its order. Tables that
  // cannot be read or decoded are skipped with a warning, empty tables silently.
  shared::schema::SampleData GetSampleDataWithDialect(const util::Context& ctx,
                                                      const QueryFunc& query,
                                                      const shared::schema::SchemaInfo& schema,
                                                      int maxRows, const Dialect& dialect) const;

 private:
  const util::Logger& log() const { return logger_ ? *logger_ : util::DiscardLogger(); }
  std::shared_ptr<const util::Logger> logger_;
};

inline Introspector NewIntrospector(std::shared_ptr<const util::Logger> logger) {
  return Introspector(std::move(logger));
}

}  // namespace pevrax::introspect
