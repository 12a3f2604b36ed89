// The statements of the two dialects. Each returns one row with one JSON array text.
#include <fmt/format.h>

#include <set>

#include "internal/introspect/introspect.h"
#include "internal/util/strings.h"

namespace pevrax::introspect {
namespace {

constexpr const char* kPGColumns = R"(SELECT COALESCE(json_agg(row_to_json(c)), '[]'::json)::text
FROM (
    SELECT
        table_schema,
        table_name,
        column_name,
        data_type,
        is_nullable,
        column_default,
        character_maximum_length,
        is_generated
    FROM information_schema.columns
    WHERE table_schema NOT IN ('pg_catalog', 'information_schema')
        AND (table_schema, table_name) IN (
            SELECT table_schema, table_name
            FROM information_schema.tables
            WHERE table_type = 'BASE TABLE')
        AND (table_schema, table_name) NOT IN (
            SELECT n.nspname, c.relname
            FROM pg_catalog.pg_class c
            JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
            WHERE c.relispartition)
    ORDER BY table_schema, table_name, ordinal_position
) c)";

// Read from the catalog: the information_schema constraint views hide the keys of tables on
// which the user holds only SELECT, and they join foreign keys by name, which is unique
// only per table. Column pairs of a multi-column key come from one unnest, so they stay
// paired by position. A partitioned table is one table (its partitions, at every level, are
// left out of the column query): the foreign keys declared on its partitions, and those
// that reference a partition, are edges of the partitioned table, once per column list as
// PostgreSQL clones them; the clones themselves are left out, and so are the keys of a
// partition, which are unique only within it.
constexpr const char* kPGConstraints =
    R"(SELECT COALESCE(json_agg(row_to_json(c)), '[]'::json)::text
FROM (
    WITH declared AS (
        SELECT
            con.conname::text AS conname,
            con.contype,
            CASE WHEN t.relispartition THEN pg_catalog.pg_partition_root(t.oid) ELSE t.oid END
                AS relid,
            CASE WHEN ft.relispartition THEN pg_catalog.pg_partition_root(ft.oid) ELSE ft.oid END
                AS frelid,
            ARRAY(SELECT a.attname::text
                FROM unnest(con.conkey) WITH ORDINALITY AS k(attnum, n)
                JOIN pg_catalog.pg_attribute a
                    ON a.attrelid = con.conrelid AND a.attnum = k.attnum
                ORDER BY k.n) AS cols,
            ARRAY(SELECT a.attname::text
                FROM unnest(con.confkey) WITH ORDINALITY AS k(attnum, n)
                JOIN pg_catalog.pg_attribute a
                    ON a.attrelid = con.confrelid AND a.attnum = k.attnum
                ORDER BY k.n) AS fcols
        FROM pg_catalog.pg_constraint con
        JOIN pg_catalog.pg_class t ON t.oid = con.conrelid
        LEFT JOIN pg_catalog.pg_class ft ON ft.oid = con.confrelid AND con.contype = 'f'
        WHERE con.contype IN ('p', 'u', 'f')
            AND con.conparentid = 0
            AND (con.contype = 'f' OR NOT t.relispartition)
    ), edges AS (
        SELECT min(conname) AS conname, contype, relid, frelid, cols, fcols
        FROM declared
        GROUP BY contype, relid, frelid, cols, fcols
    )
    SELECT
        n.nspname AS table_schema,
        t.relname AS table_name,
        e.conname AS constraint_name,
        CASE e.contype
            WHEN 'p' THEN 'PRIMARY KEY'
            WHEN 'u' THEN 'UNIQUE'
            ELSE 'FOREIGN KEY'
        END AS constraint_type,
        k.col AS column_name,
        fn.nspname AS foreign_schema,
        ft.relname AS foreign_table,
        k.fcol AS foreign_column
    FROM edges e
    JOIN pg_catalog.pg_class t ON t.oid = e.relid
    JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace
    CROSS JOIN LATERAL unnest(e.cols, CASE WHEN e.contype = 'f' THEN e.fcols END) AS k(col, fcol)
    LEFT JOIN pg_catalog.pg_class ft ON ft.oid = e.frelid
    LEFT JOIN pg_catalog.pg_namespace fn ON fn.oid = ft.relnamespace
    WHERE n.nspname NOT IN ('pg_catalog', 'information_schema')
        AND n.nspname NOT LIKE 'pg\_toast%'
        AND n.nspname NOT LIKE 'pg\_temp\_%'

    ORDER BY 1, 2, 3, 5
) c)";

constexpr const char* kPGStats = R"(SELECT COALESCE(json_agg(row_to_json(s)), '[]'::json)::text
FROM (
    SELECT schemaname, relname, n_live_tup
    FROM pg_stat_user_tables
    ORDER BY schemaname, relname
) s)";

constexpr const char* kMySQLColumns = R"(SELECT COALESCE(JSON_ARRAYAGG(JSON_OBJECT(
    'table_schema', table_schema,
    'table_name', table_name,
    'column_name', column_name,
    'data_type', data_type,
    'is_nullable', is_nullable,
    'column_default', column_default,
    'character_maximum_length', character_maximum_length
)), JSON_ARRAY())
FROM information_schema.columns
WHERE table_schema = DATABASE()
    AND table_name IN (
        SELECT table_name
        FROM information_schema.tables
        WHERE table_schema = DATABASE() AND table_type = 'BASE TABLE'))";

// From key_column_usage alone: MariaDB shows table_constraints only to users with more than
// SELECT on a table. That view holds exactly the primary-key, unique and foreign-key
// columns, and only a primary key may be named PRIMARY.
constexpr const char* kMySQLConstraints = R"(SELECT COALESCE(JSON_ARRAYAGG(JSON_OBJECT(
    'table_schema', kcu.table_schema,
    'table_name', kcu.table_name,
    'constraint_name', kcu.constraint_name,
    'constraint_type', CASE
        WHEN kcu.referenced_table_name IS NOT NULL THEN 'FOREIGN KEY'
        WHEN kcu.constraint_name = 'PRIMARY' THEN 'PRIMARY KEY'
        ELSE 'UNIQUE'
    END,
    'column_name', kcu.column_name,
    'foreign_schema', kcu.referenced_table_schema,
    'foreign_table', kcu.referenced_table_name,
    'foreign_column', kcu.referenced_column_name
)), JSON_ARRAY())
FROM information_schema.key_column_usage kcu
WHERE kcu.table_schema = DATABASE())";

constexpr const char* kMySQLStats = R"(SELECT COALESCE(JSON_ARRAYAGG(JSON_OBJECT(
    'schemaname', table_schema,
    'relname', table_name,
    'n_live_tup', table_rows
)), JSON_ARRAY())
FROM information_schema.tables
WHERE table_type = 'BASE TABLE' AND table_schema = DATABASE())";

// A text as a MySQL string literal: backslashes doubled, then single quotes doubled.
std::string mysqlString(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\') out += '\\';
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A column's value in a form JSON_OBJECT keeps in utf8mb4.
std::string mysqlSampleValue(const shared::schema::ColumnInfo& c) {
  static const std::set<std::string> kBinary = {"binary", "varbinary",  "tinyblob",
                                                "blob",   "mediumblob", "longblob"};
  // Text in another character set would turn the whole result into it.
  static const std::set<std::string> kText = {"char",       "varchar",  "tinytext", "text",
                                              "mediumtext", "longtext", "enum",     "set"};
  static const std::set<std::string> kSpatial = {
      "geometry",   "point",           "linestring",   "polygon",
      "multipoint", "multilinestring", "multipolygon", "geometrycollection"};
  const std::string name = mysqlBacktick(c.Name);
  const std::string type = util::ToLower(c.DataType);
  if (kBinary.count(type) != 0) return "CONCAT('\\\\x', LOWER(HEX(" + name + ")))";
  // JSON_OBJECT writes the year 0 as 0000, which is no JSON number.
  if (type == "bit" || type == "year") return "CAST(" + name + " AS UNSIGNED)";
  if (kSpatial.count(type) != 0) return "ST_AsText(" + name + ")";
  if (kText.count(type) != 0) return "CONVERT(" + name + " USING utf8mb4)";
  return name;
}

}  // namespace

std::string quoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string mysqlBacktick(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

std::string pgSampleQuery(const std::string& schema, const std::string& table,
                          const std::vector<shared::schema::ColumnInfo>&, int limit) {
  return fmt::format(
      "SELECT COALESCE(json_agg(t), '[]'::json)::text FROM (SELECT * FROM {}.{} LIMIT {}) t",
      quoteIdent(schema), quoteIdent(table), limit);
}

std::string mysqlSampleQuery(const std::string& schema, const std::string& table,
                             const std::vector<shared::schema::ColumnInfo>& columns, int limit) {
  std::string pairs, names;
  for (const shared::schema::ColumnInfo& c : columns) {
    if (!pairs.empty()) pairs += ", ";
    if (!names.empty()) names += ", ";
    pairs += mysqlString(c.Name) + ", " + mysqlSampleValue(c);
    names += mysqlBacktick(c.Name);
  }
  // Named, not "*": an INVISIBLE column is left out of "*".
  return fmt::format(
      "SELECT COALESCE(JSON_ARRAYAGG(JSON_OBJECT({})), JSON_ARRAY()) FROM (SELECT {} FROM {}.{} "
      "LIMIT {}) t",
      pairs, names.empty() ? std::string("*") : names, mysqlBacktick(schema), mysqlBacktick(table),
      limit);
}

Dialect PostgresDialect() { return {kPGColumns, kPGConstraints, kPGStats, pgSampleQuery}; }

Dialect MySQLDialect() { return {kMySQLColumns, kMySQLConstraints, kMySQLStats, mysqlSampleQuery}; }

}  // namespace pevrax::introspect
