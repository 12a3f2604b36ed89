#include "internal/introspect/introspect.h"

#include <map>
#include <optional>

#include "internal/util/json.h"
#include "internal/util/strings.h"

namespace pevrax::introspect {
namespace {

using shared::schema::ColumnInfo;
using shared::schema::Constraint;
using shared::schema::SampleData;
using shared::schema::SchemaInfo;
using shared::schema::TableInfo;
using shared::schema::TableSample;
using shared::schema::TableStat;
using util::OrderedJSON;

struct ColumnRow {
  std::string table_schema, table_name, column_name, data_type, is_nullable;
  std::optional<std::string> column_default;
  std::optional<int64_t> character_maximum_length;
  std::optional<std::string> is_generated;
};

void from_json(const OrderedJSON& j, ColumnRow& r) {
  util::ReadMember(j, "table_schema", r.table_schema);
  util::ReadMember(j, "table_name", r.table_name);
  util::ReadMember(j, "column_name", r.column_name);
  util::ReadMember(j, "data_type", r.data_type);
  util::ReadMember(j, "is_nullable", r.is_nullable);
  util::ReadMember(j, "column_default", r.column_default);
  util::ReadMember(j, "character_maximum_length", r.character_maximum_length);
  util::ReadMember(j, "is_generated", r.is_generated);
}

struct ConstraintRow {
  std::string table_schema, table_name, constraint_name, constraint_type, column_name;
  std::optional<std::string> foreign_schema, foreign_table, foreign_column;
};

void from_json(const OrderedJSON& j, ConstraintRow& r) {
  util::ReadMember(j, "table_schema", r.table_schema);
  util::ReadMember(j, "table_name", r.table_name);
  util::ReadMember(j, "constraint_name", r.constraint_name);
  util::ReadMember(j, "constraint_type", r.constraint_type);
  util::ReadMember(j, "column_name", r.column_name);
  util::ReadMember(j, "foreign_schema", r.foreign_schema);
  util::ReadMember(j, "foreign_table", r.foreign_table);
  util::ReadMember(j, "foreign_column", r.foreign_column);
}

struct StatRow {
  std::string schemaname, relname;
  int64_t n_live_tup = 0;
};

void from_json(const OrderedJSON& j, StatRow& r) {
  util::ReadMember(j, "schemaname", r.schemaname);
  util::ReadMember(j, "relname", r.relname);
  util::ReadMember(j, "n_live_tup", r.n_live_tup);
}

// One JSON array text into `target`; "" and "null" leave it empty.
template <class T>
util::Status parseJSONAgg(const std::string& text, std::vector<T>& target) {
  std::string trimmed = util::TrimSpace(text);
  if (trimmed.empty() || trimmed == "null") return util::Ok();
  auto parsed = util::ParseJSON(trimmed);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) {
    return util::Failf("json: cannot unmarshal {} into a list", parsed->type_name());
  }
  auto rows = util::FromJSON<std::vector<T>>(*parsed);
  if (!rows) return std::unexpected(rows.error());
  target = std::move(*rows);
  return util::Ok();
}

template <class T>
util::Status readRows(const util::Context& ctx, const QueryFunc& query, const std::string& sql,
                      std::string_view what, std::vector<T>& rows) {
  auto text = query(ctx, sql);
  if (!text) return util::Wrapf(text.error(), "querying {}", what);
  PEVRAX_TRY_WRAP(parseJSONAgg(*text, rows), fmt::format("parsing {}", what));
  return util::Ok();
}

}  // namespace

util::Result<SchemaInfo> Introspector::GetSchemaWithDialect(const util::Context& ctx,
                                                            const QueryFunc& query,
                                                            const Dialect& dialect) const {
  log().Info("introspecting database schema");
  std::vector<ColumnRow> columns;
  PEVRAX_TRY(readRows(ctx, query, dialect.ColumnsQuery, "columns", columns));
  std::vector<ConstraintRow> constraints;
  PEVRAX_TRY(readRows(ctx, query, dialect.ConstraintsQuery, "constraints", constraints));
  std::vector<StatRow> stats;
  PEVRAX_TRY(readRows(ctx, query, dialect.StatsQuery, "table stats", stats));

  SchemaInfo out;
  // Tables in order of first appearance; the order is not part of the contract.
  std::map<std::string, size_t> index;
  for (ColumnRow& r : columns) {
    std::string key = r.table_schema + "." + r.table_name;
    auto [it, inserted] = index.try_emplace(key, out.Tables.size());
    if (inserted) out.Tables.push_back(TableInfo{r.table_schema, r.table_name, {}});
    ColumnInfo c;
    c.Schema = r.table_schema;
    c.Table = r.table_name;
    c.Name = r.column_name;
    c.DataType = r.data_type;
    c.IsNullable = r.is_nullable == "YES";
    c.Default = r.column_default.value_or("");
    c.MaxLength = r.character_maximum_length;
    c.Generated = r.is_generated.value_or("") == "ALWAYS";
    out.Tables[it->second].Columns.push_back(std::move(c));
  }
  for (ConstraintRow& r : constraints) {
    out.Constraints.push_back(
        Constraint{r.table_schema, r.table_name, r.constraint_name, r.constraint_type,
                   r.column_name, r.foreign_schema.value_or(""), r.foreign_table.value_or(""),
                   r.foreign_column.value_or("")});
  }
  for (StatRow& r : stats)
    out.TableStats.push_back(TableStat{r.schemaname, r.relname, r.n_live_tup});

  log().Info("schema introspection complete",
             {{"tables", out.Tables.size()}, {"constraints", out.Constraints.size()}});
  return out;
}

SampleData Introspector::GetSampleDataWithDialect(const util::Context& ctx, const QueryFunc& query,
                                                  const SchemaInfo& schema, int maxRows,
                                                  const Dialect& dialect) const {
  if (maxRows < 1) maxRows = 3;
  const SampleQueryFunc& build = dialect.SampleQuery ? dialect.SampleQuery : pgSampleQuery;
  log().Info("sampling data", {{"max_rows", maxRows}, {"tables", schema.Tables.size()}});
  SampleData out;
  for (const TableInfo& t : schema.Tables) {
    std::vector<std::string> names;
    names.reserve(t.Columns.size());
    for (const ColumnInfo& c : t.Columns) names.push_back(c.Name);
    std::string label = t.Schema + "." + t.Name;
    auto text = query(ctx, build(t.Schema, t.Name, t.Columns, maxRows));
    if (!text) {
      log().Warn("sampling table failed, skipping",
                 {{"table", label}, {"error", text.error().message()}});
      continue;
    }
    std::vector<shared::schema::Row> rows;
    if (auto st = parseJSONAgg(*text, rows); !st) {
      log().Warn("parsing sample data failed, skipping",
                 {{"table", label}, {"error", st.error().message()}});
      continue;
    }
    if (rows.empty()) continue;
    out.Tables.push_back(TableSample{t.Schema, t.Name, std::move(names), std::move(rows)});
  }
  log().Info("data sampling complete", {{"tables_sampled", out.Tables.size()}});
  return out;
}

}  // namespace pevrax::introspect
