// The description of a database schema with sample rows, as introspection produces it and
// the analysis reads it. JSON rules as in shared/wire.h; a list written as null reads as
// empty, and an empty list is written as [] (except table_stats, omitted when empty).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pevrax::shared::schema {

inline constexpr const char* kPrimaryKey = "PRIMARY KEY";
inline constexpr const char* kUnique = "UNIQUE";
inline constexpr const char* kForeignKey = "FOREIGN KEY";

struct ColumnInfo {
  std::string Schema{};                // "schema"
  std::string Table{};                 // "table"
  std::string Name{};                  // "name"
  std::string DataType{};              // "data_type": the database's type name
  bool IsNullable = false;             // "is_nullable"
  std::string Default{};               // "column_default", omitted when empty
  std::optional<int64_t> MaxLength{};  // "max_length", omitted when the database reports none
  bool Generated = false;              // "generated", omitted when false

  bool operator==(const ColumnInfo&) const = default;
};

struct TableInfo {
  std::string Schema{};               // "schema"
  std::string Name{};                 // "name"
  std::vector<ColumnInfo> Columns{};  // "columns", in the database's order

  bool operator==(const TableInfo&) const = default;
};

// One column of a constraint; a constraint over several columns gives one record each.
struct Constraint {
  std::string Schema{};         // "schema"
  std::string Table{};          // "table"
  std::string Name{};           // "name"
  std::string Type{};           // "type": kPrimaryKey, kUnique or kForeignKey
  std::string Column{};         // "column"
  std::string ForeignSchema{};  // "foreign_schema", omitted when empty
  std::string ForeignTable{};   // "foreign_table", omitted when empty
  std::string ForeignColumn{};  // "foreign_column", omitted when empty

  bool operator==(const Constraint&) const = default;
};

struct TableStat {
  std::string Schema{};       // "schema"
  std::string Table{};        // "table"
  int64_t EstimatedRows = 0;  // "estimated_rows"

  bool operator==(const TableStat&) const = default;
};

struct SchemaInfo {
  std::vector<TableInfo> Tables{};        // "tables"
  std::vector<Constraint> Constraints{};  // "constraints"
  std::vector<TableStat> TableStats{};    // "table_stats", omitted when empty

  bool operator==(const SchemaInfo&) const = default;
};

// A sample row: column name to value. Written with the names in ascending order.
using Row = std::map<std::string, nlohmann::ordered_json>;

struct TableSample {
  std::string Schema{};                // "schema"
  std::string Table{};                 // "table"
  std::vector<std::string> Columns{};  // "columns", in order
  std::vector<Row> Rows{};             // "rows"

  bool operator==(const TableSample&) const = default;
};

struct SampleData {
  std::vector<TableSample> Tables{};  // "tables"

  bool operator==(const SampleData&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ColumnInfo& v);
void from_json(const nlohmann::ordered_json& j, ColumnInfo& v);
void to_json(nlohmann::ordered_json& j, const TableInfo& v);
void from_json(const nlohmann::ordered_json& j, TableInfo& v);
void to_json(nlohmann::ordered_json& j, const Constraint& v);
void from_json(const nlohmann::ordered_json& j, Constraint& v);
void to_json(nlohmann::ordered_json& j, const TableStat& v);
void from_json(const nlohmann::ordered_json& j, TableStat& v);
void to_json(nlohmann::ordered_json& j, const SchemaInfo& v);
void from_json(const nlohmann::ordered_json& j, SchemaInfo& v);
void to_json(nlohmann::ordered_json& j, const TableSample& v);
void from_json(const nlohmann::ordered_json& j, TableSample& v);
void to_json(nlohmann::ordered_json& j, const SampleData& v);
void from_json(const nlohmann::ordered_json& j, SampleData& v);

}  // namespace pevrax::shared::schema
