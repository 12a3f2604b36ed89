// Schema description records: member names, order, omissions and null lists.
#include "shared/schema/schema.h"

#include <gtest/gtest.h>

#include "internal/util/json.h"

namespace pevrax::shared::schema {
namespace {

using nlohmann::ordered_json;

template <class T>
std::string Encode(const T& v) {
  return util::MarshalJSON(ordered_json(v));
}

TEST(SchemaRecords, ColumnOmissions) {
  ColumnInfo plain{"public", "users", "email", "text", false, "", std::nullopt, false};
  EXPECT_EQ(Encode(plain),
            R"({"schema":"public","table":"users","name":"email","data_type":"text",)"
            R"("is_nullable":false})");
  ColumnInfo full{"public", "users", "slug", "character varying", true, "'x'::text", 0, true};
  EXPECT_EQ(Encode(full),
            R"({"schema":"public","table":"users","name":"slug","data_type":"character varying",)"
            R"("is_nullable":true,"column_default":"'x'::text","max_length":0,"generated":true})");
  EXPECT_EQ(util::UnmarshalJSON<ColumnInfo>(Encode(full)), full);
  EXPECT_EQ(util::UnmarshalJSON<ColumnInfo>(Encode(plain)), plain);
}

TEST(SchemaRecords, SchemaInfoListsAndStats) {
  SchemaInfo empty;
  EXPECT_EQ(Encode(empty), R"({"tables":[],"constraints":[]})");

  auto from_null = util::UnmarshalJSON<SchemaInfo>(
      R"({"tables":[{"schema":"s","name":"t","columns":null}],"constraints":null})");
  ASSERT_TRUE(from_null) << from_null.error().message();
  EXPECT_TRUE(from_null->Constraints.empty());
  ASSERT_EQ(from_null->Tables.size(), 1u);
  EXPECT_TRUE(from_null->Tables[0].Columns.empty());

  SchemaInfo info{
      {TableInfo{"s",
                 "orders",
                 {ColumnInfo{"s", "orders", "id", "integer", false, "", {}, false},
                  ColumnInfo{"s", "orders", "user_id", "integer", true, "", {}, false}}}},
      {Constraint{"s", "orders", "orders_pkey", kPrimaryKey, "id", "", "", ""},
       Constraint{"s", "orders", "orders_user_fk", kForeignKey, "user_id", "s", "users", "id"}},
      {TableStat{"s", "orders", 12345678901}}};
  std::string text = Encode(info);
  EXPECT_EQ(
      text,
      R"({"tables":[{"schema":"s","name":"orders","columns":[)"
      R"({"schema":"s","table":"orders","name":"id","data_type":"integer","is_nullable":false},)"
      R"({"schema":"s","table":"orders","name":"user_id","data_type":"integer","is_nullable":true}]}],)"
      R"("constraints":[{"schema":"s","table":"orders","name":"orders_pkey","type":"PRIMARY KEY",)"
      R"("column":"id"},{"schema":"s","table":"orders","name":"orders_user_fk","type":"FOREIGN KEY",)"
      R"("column":"user_id","foreign_schema":"s","foreign_table":"users","foreign_column":"id"}],)"
      R"("table_stats":[{"schema":"s","table":"orders","estimated_rows":12345678901}]})");
  EXPECT_EQ(util::UnmarshalJSON<SchemaInfo>(text), info);
}

TEST(SchemaRecords, SampleRowsWriteNamesInOrder) {
  SampleData data{{TableSample{"public",
                               "users",
                               {"name", "id", "note"},
                               {Row{{"name", "Ann"}, {"id", 1}, {"note", nullptr}},
                                Row{{"name", "<b>"}, {"id", 2}, {"note", "x"}}}}}};
  std::string text = Encode(data);
  EXPECT_EQ(
      text,
      R"({"tables":[{"schema":"public","table":"users","columns":["name","id","note"],)"
      R"("rows":[{"id":1,"name":"Ann","note":null},{"id":2,"name":"\u003cb\u003e","note":"x"}]}]})");
  EXPECT_EQ(util::UnmarshalJSON<SampleData>(text), data);

  auto nulls = util::UnmarshalJSON<SampleData>(
      R"({"tables":[{"schema":"s","table":"t","columns":null,"rows":null}]})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->Tables.at(0).Rows.empty());
  EXPECT_FALSE(util::UnmarshalJSON<SampleData>(R"({"tables":[{"rows":[1]}]})"));
}

}  // namespace
}  // namespace pevrax::shared::schema
