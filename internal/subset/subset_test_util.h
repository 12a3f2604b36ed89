// Schema records for the subset tests, written the way introspection reports them, and the
// row values the database clients give.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/subset/rows.h"
#include "shared/schema/schema.h"

namespace pevrax::subset::testing {

namespace sch = shared::schema;

// Every column gets type text; the plain columns come first in their order, then the generated
// ones, marked Generated.
inline sch::TableInfo Table(std::string schema, std::string name,
                            const std::vector<std::string>& columns,
                            const std::vector<std::string>& generated = {}) {
  sch::TableInfo t{schema, name, {}};
  for (const auto& c : columns) t.Columns.push_back(sch::ColumnInfo{schema, name, c, "text"});
  for (const auto& c : generated) {
    sch::ColumnInfo col{schema, name, c, "text"};
    col.Generated = true;
    t.Columns.push_back(col);
  }
  return t;
}

// A constraint on one column, its three foreign-key fields empty.
inline sch::Constraint Key(std::string type, std::string schema, std::string table,
                           std::string name, std::string column) {
  return sch::Constraint{schema, table, name, type, column, "", "", ""};
}

inline sch::Constraint PK(std::string schema, std::string table, std::string column) {
  // The primary key is named after the table with _pkey appended.
  return Key(sch::kPrimaryKey, schema, table, table + "_pkey", column);
}

// A one-column foreign key from schema.table.column to
// foreign_schema.foreign_table.foreign_column.
inline sch::Constraint FK(std::string schema, std::string table, std::string name,
                          std::string column, std::string foreign_schema, std::string foreign_table,
                          std::string foreign_column) {
  return sch::Constraint{schema, table,          name,          sch::kForeignKey,
                         column, foreign_schema, foreign_table, foreign_column};
}

// A number as the client wrote it, an integer, a text, and NULL.
inline Value Num(std::string literal) { return Value{false, true, std::move(literal)}; }
// The integer written as decimal text, marked Numeric.
inline Value Num(int64_t n) { return Num(std::to_string(n)); }
inline Value Str(std::string text) { return Value{false, false, std::move(text)}; }
// Empty text and not Numeric; Value equality compares every field, so a decoded NULL must match
// both.
inline Value Null() { return Value{true, false, ""}; }

}  // namespace pevrax::subset::testing
