#include "shared/schema/schema.h"

#include "internal/util/json.h"

namespace pevrax::shared::schema {

using nlohmann::ordered_json;
using util::ReadMember;

namespace {

template <class T>
ordered_json List(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(ordered_json(item));
  return out;
}

ordered_json RowJSON(const Row& row) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, value] : row) out[name] = value;
  return out;
}

Row RowFromJSON(const ordered_json& j) {
  Row row;
  if (j.is_null()) return row;
  if (!j.is_object()) {
    throw util::JSONTypeError(std::string("cannot unmarshal ") + j.type_name() + " into a row");
  }
  for (auto it = j.begin(); it != j.end(); ++it) row[it.key()] = it.value();
  return row;
}

}  // namespace

void to_json(ordered_json& j, const ColumnInfo& v) {
  j = ordered_json::object();
  j["schema"] = v.Schema;
  j["table"] = v.Table;
  j["name"] = v.Name;
  j["data_type"] = v.DataType;
  j["is_nullable"] = v.IsNullable;
  if (!v.Default.empty()) j["column_default"] = v.Default;
  if (v.MaxLength.has_value()) j["max_length"] = *v.MaxLength;
  if (v.Generated) j["generated"] = true;
}

void from_json(const ordered_json& j, ColumnInfo& v) {
  ReadMember(j, "schema", v.Schema);
  ReadMember(j, "table", v.Table);
  ReadMember(j, "name", v.Name);
  ReadMember(j, "data_type", v.DataType);
  ReadMember(j, "is_nullable", v.IsNullable);
  ReadMember(j, "column_default", v.Default);
  ReadMember(j, "max_length", v.MaxLength);
  ReadMember(j, "generated", v.Generated);
}

void to_json(ordered_json& j, const TableInfo& v) {
  j = ordered_json::object();
  j["schema"] = v.Schema;
  j["name"] = v.Name;
  j["columns"] = List(v.Columns);
}

void from_json(const ordered_json& j, TableInfo& v) {
  ReadMember(j, "schema", v.Schema);
  ReadMember(j, "name", v.Name);
  ReadMember(j, "columns", v.Columns);
}

void to_json(ordered_json& j, const Constraint& v) {
  j = ordered_json::object();
  j["schema"] = v.Schema;
  j["table"] = v.Table;
  j["name"] = v.Name;
  j["type"] = v.Type;
  j["column"] = v.Column;
  if (!v.ForeignSchema.empty()) j["foreign_schema"] = v.ForeignSchema;
  if (!v.ForeignTable.empty()) j["foreign_table"] = v.ForeignTable;
  if (!v.ForeignColumn.empty()) j["foreign_column"] = v.ForeignColumn;
}

void from_json(const ordered_json& j, Constraint& v) {
  ReadMember(j, "schema", v.Schema);
  ReadMember(j, "table", v.Table);
  ReadMember(j, "name", v.Name);
  ReadMember(j, "type", v.Type);
  ReadMember(j, "column", v.Column);
  ReadMember(j, "foreign_schema", v.ForeignSchema);
  ReadMember(j, "foreign_table", v.ForeignTable);
  ReadMember(j, "foreign_column", v.ForeignColumn);
}

void to_json(ordered_json& j, const TableStat& v) {
  j = ordered_json::object();
  j["schema"] = v.Schema;
  j["table"] = v.Table;
  j["estimated_rows"] = v.EstimatedRows;
}

void from_json(const ordered_json& j, TableStat& v) {
  ReadMember(j, "schema", v.Schema);
  ReadMember(j, "table", v.Table);
  ReadMember(j, "estimated_rows", v.EstimatedRows);
}

void to_json(ordered_json& j, const SchemaInfo& v) {
  j = ordered_json::object();
  j["tables"] = List(v.Tables);
  j["constraints"] = List(v.Constraints);
  if (!v.TableStats.empty()) j["table_stats"] = List(v.TableStats);
}

void from_json(const ordered_json& j, SchemaInfo& v) {
  ReadMember(j, "tables", v.Tables);
  ReadMember(j, "constraints", v.Constraints);
  ReadMember(j, "table_stats", v.TableStats);
}

void to_json(ordered_json& j, const TableSample& v) {
  j = ordered_json::object();
  j["schema"] = v.Schema;
  j["table"] = v.Table;
  j["columns"] = v.Columns;
  ordered_json rows = ordered_json::array();
  for (const auto& row : v.Rows) rows.push_back(RowJSON(row));
  j["rows"] = std::move(rows);
}

void from_json(const ordered_json& j, TableSample& v) {
  ReadMember(j, "schema", v.Schema);
  ReadMember(j, "table", v.Table);
  ReadMember(j, "columns", v.Columns);
  std::vector<ordered_json> rows;
  ReadMember(j, "rows", rows);
  v.Rows.clear();
  for (const auto& row : rows) v.Rows.push_back(RowFromJSON(row));
}

void to_json(ordered_json& j, const SampleData& v) {
  j = ordered_json::object();
  j["tables"] = List(v.Tables);
}

void from_json(const ordered_json& j, SampleData& v) { ReadMember(j, "tables", v.Tables); }

}  // namespace pevrax::shared::schema
