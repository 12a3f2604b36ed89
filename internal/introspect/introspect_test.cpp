// Assembling the schema and the samples from the statements' JSON, through a query function
// that answers canned texts. The statements themselves run against real servers in
// introspect_server_test.cpp.
#include "internal/introspect/introspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace pevrax::introspect {
namespace {

using shared::schema::ColumnInfo;
using shared::schema::Constraint;
using shared::schema::SchemaInfo;
using shared::schema::TableStat;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Answers each statement with the text stored for it (or for a part of it); records every
// statement it was given.
struct CannedDB {
  // Keys are matched as substrings of the statement, in the map's sorted key order, so when two
  // keys both occur the smaller one answers; a stored failure is returned as the query's error.
  std::map<std::string, util::Result<std::string>> answers;  // statement part -> answer
  // Every statement passed to the query function, in call order, including ones that matched no
  // key.
  std::vector<std::string> seen;

  // The lambda captures this, so the CannedDB must outlive every use of the returned function.
  QueryFunc Func() {
    return [this](const util::Context&, const std::string& sql) -> util::Result<std::string> {
      seen.push_back(sql);
      for (const auto& [part, answer] : answers) {
        if (sql.find(part) != std::string::npos) return answer;
      }
      // A statement that matches no key gets an empty JSON array, which is how the untouched steps
      // in the failure cases still succeed.
      return std::string("[]");
    };
  }
};

// The logger writes debug lines into out through a pointer, so tests read the log from out after
// the call.
struct Logged {
  std::ostringstream out;
  std::shared_ptr<const util::Logger> logger =
      std::make_shared<util::Logger>(util::LogLevel::kDebug, false, &out);
};

const Dialect kPG = PostgresDialect();

// The table key is schema and name together: "a" under "s" and "a" under "t" are two tables.
TEST(GetSchema, BuildsTablesConstraintsAndStats) {
  CannedDB db;
  // Rows of two tables interleaved, to show that a table collects all of its rows in order.
  db.answers[kPG.ColumnsQuery] = std::string(R"j([
    {"table_schema":"s","table_name":"a","column_name":"id","data_type":"integer",
     "is_nullable":"NO","column_default":"nextval('a_id_seq'::regclass)",
     "character_maximum_length":null,"is_generated":"NEVER"},
    {"table_schema":"s","table_name":"b","column_name":"x","data_type":"text",
     "is_nullable":"yes","column_default":null,"is_generated":null},
    {"table_schema":"s","table_name":"a","column_name":"total","data_type":"numeric",
     "is_nullable":"YES","character_maximum_length":4294967295,"is_generated":"ALWAYS"},
    {"table_schema":"t","table_name":"a","column_name":"c","data_type":"character varying",
     "is_nullable":"YES","character_maximum_length":12,"is_generated":"always"}])j");
  db.answers[kPG.ConstraintsQuery] = std::string(R"j([
    {"table_schema":"s","table_name":"a","constraint_name":"a_pkey",
     "constraint_type":"PRIMARY KEY","column_name":"id","foreign_schema":null,
     "foreign_table":null,"foreign_column":null},
    {"table_schema":"s","table_name":"b","constraint_name":"b_a_fk",
     "constraint_type":"FOREIGN KEY","column_name":"x","foreign_schema":"s",
     "foreign_table":"a","foreign_column":"id"}])j");
  db.answers[kPG.StatsQuery] = std::string(
      R"j([{"schemaname":"s","relname":"a","n_live_tup":7},{"schemaname":"s","relname":"b","n_live_tup":0}])j");
  Logged log;

  auto got =
      NewIntrospector(log.logger).GetSchemaWithDialect(util::Context::Background(), db.Func(), kPG);
  ASSERT_TRUE(got) << got.error().message();

  // Four column rows give three tables, because s.a takes two rows and t.a is separate from s.a.
  ASSERT_EQ(got->Tables.size(), 3u);
  std::map<std::string, std::vector<ColumnInfo>> by_table;
  for (const auto& t : got->Tables) by_table[t.Schema + "." + t.Name] = t.Columns;
  // Only the exact "NO", "YES" and "ALWAYS" are read as such; a missing or null default becomes
  // "", and a missing or null length becomes an empty optional.
  EXPECT_EQ(by_table["s.a"],
            (std::vector<ColumnInfo>{
                {"s", "a", "id", "integer", false, "nextval('a_id_seq'::regclass)", {}, false},
                {"s", "a", "total", "numeric", true, "", 4294967295, true}}));
  // "yes" in lower case is not nullable, "always" in lower case is not generated.
  EXPECT_EQ(by_table["s.b"],
            (std::vector<ColumnInfo>{{"s", "b", "x", "text", false, "", {}, false}}));
  // A length of 12 is kept as given, and 4294967295 above shows that a length over the int range
  // is also kept whole.
  EXPECT_EQ(by_table["t.a"],
            (std::vector<ColumnInfo>{{"t", "a", "c", "character varying", true, "", 12, false}}));
  EXPECT_EQ(got->Constraints,
            (std::vector<Constraint>{{"s", "a", "a_pkey", "PRIMARY KEY", "id", "", "", ""},
                                     {"s", "b", "b_a_fk", "FOREIGN KEY", "x", "s", "a", "id"}}));
  EXPECT_EQ(got->TableStats, (std::vector<TableStat>{{"s", "a", 7}, {"s", "b", 0}}));
  // The three statements run in this fixed order, each exactly once.
  EXPECT_EQ(db.seen,
            (std::vector<std::string>{kPG.ColumnsQuery, kPG.ConstraintsQuery, kPG.StatsQuery}));
  EXPECT_THAT(log.out.str(), HasSubstr("schema introspection complete"));
  // The summary line counts tables and constraints as built: 3 tables from four column rows, 2
  // constraints.
  EXPECT_THAT(log.out.str(), HasSubstr("tables=3 constraints=2"));
}

// Every form of empty answer, including the bare "null" and whitespace only, yields a default
// SchemaInfo rather than an error, and a null logger is accepted.
TEST(GetSchema, EmptyDatabase) {
  for (const char* empty : {"[]", "null", "", "  \n"}) {
    SCOPED_TRACE(empty);
    CannedDB db;
    // All three statements get the same empty text, so each step's parser sees it.
    for (const auto* q : {&kPG.ColumnsQuery, &kPG.ConstraintsQuery, &kPG.StatsQuery}) {
      db.answers[*q] = std::string(empty);
    }
    auto got =
        NewIntrospector(nullptr).GetSchemaWithDialect(util::Context::Background(), db.Func(), kPG);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, SchemaInfo{});
  }
}

// Each case makes one statement fail; the others answer "[]", so the error comes only from the
// chosen step.
TEST(GetSchema, StopsAtTheFirstFailingStep) {
  struct Case {
    std::string statement;  // the one that fails
    util::Result<std::string> answer;
    std::string want;  // the error's start
  };
  const Case cases[] = {
      {kPG.ColumnsQuery, util::Fail("executing query: boom"),
       "querying columns: executing query: boom"},
      {kPG.ColumnsQuery, std::string("[{"), "parsing columns: "},
      {kPG.ColumnsQuery, std::string(R"j({"a":1})j"), "parsing columns: "},
      {kPG.ConstraintsQuery, util::Fail("x"), "querying constraints: x"},
      {kPG.ConstraintsQuery, std::string("[1]"), "parsing constraints: "},
      {kPG.StatsQuery, util::Fail("y"), "querying table stats: y"},
      {kPG.StatsQuery, std::string(R"j([{"n_live_tup":"many"}])j"), "parsing table stats: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CannedDB db;
    db.answers[c.statement] = c.answer;
    auto got =
        NewIntrospector(nullptr).GetSchemaWithDialect(util::Context::Background(), db.Func(), kPG);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want));
    // The failing statement is the last one seen, so a failure ends the run before later steps are
    // queried.
    EXPECT_EQ(db.seen.back(), c.statement) << "no statement after the failing one";
  }
}

// The keys in the sampling test match each table as a quoted "schema"."table" pair within the
// sample statement.
SchemaInfo ThreeTables() {
  SchemaInfo s;
  s.Tables = {
      {"public", "ok", {{"public", "ok", "id", "integer"}, {"public", "ok", "name", "text"}}},
      {"public", "broken", {{"public", "broken", "id", "integer"}}},
      {"public", "notarray", {{"public", "notarray", "id", "integer"}}},
      {"public", "empty", {{"public", "empty", "id", "integer"}}},
      {"other", "ok2", {{"other", "ok2", "v", "text"}}}};
  return s;
}

// Per-table failures are logged and skipped rather than returned; the call itself yields no error.
TEST(GetSampleData, SkipsWhatItCannotReadAndKeepsTheRest) {
  CannedDB db;
  db.answers["\"public\".\"ok\""] = std::string(R"j([{"id":1,"name":"a"},{"id":2,"name":null}])j");
  db.answers["\"public\".\"broken\""] = util::Fail("executing query: permission denied");
  db.answers["\"public\".\"notarray\""] = std::string(R"j([1,2])j");
  db.answers["\"public\".\"empty\""] = std::string("[]");
  db.answers["\"other\".\"ok2\""] = std::string(R"j([{"v":"x"}])j");
  Logged log;

  auto got =
      NewIntrospector(log.logger)
          .GetSampleDataWithDialect(util::Context::Background(), db.Func(), ThreeTables(), 2, kPG);

  // Only ok and ok2 remain: broken fails, notarray holds no objects, and empty gives no rows and
  // is dropped as well.
  ASSERT_EQ(got.Tables.size(), 2u);
  EXPECT_EQ(got.Tables[0].Schema, "public");
  EXPECT_EQ(got.Tables[0].Table, "ok");
  // Column names come from the schema's column order, not from the keys of the JSON rows.
  EXPECT_EQ(got.Tables[0].Columns, (std::vector<std::string>{"id", "name"}));
  ASSERT_EQ(got.Tables[0].Rows.size(), 2u);
  // A JSON null cell stays a null value, so it can be told apart from an empty string.
  EXPECT_EQ(got.Tables[0].Rows[1].at("name"), nullptr);
  EXPECT_EQ(got.Tables[1].Table, "ok2");
  // Five statements, one per table, show that skipping a table does not stop the others from being
  // sampled.
  EXPECT_EQ(db.seen.size(), 5u) << "every table is tried";
  std::string logs = log.out.str();
  EXPECT_THAT(logs, HasSubstr("sampling table failed, skipping"));
  EXPECT_THAT(logs, HasSubstr("table=public.broken"));
  EXPECT_THAT(logs, HasSubstr("parsing sample data failed, skipping"));
  EXPECT_THAT(logs, HasSubstr("table=public.notarray"));
  EXPECT_THAT(logs, HasSubstr("tables_sampled=2"));
}

// A zero or negative row count falls back to 3; a positive count is used as given.
TEST(GetSampleData, RowLimit) {
  const std::pair<int, std::string> cases[] = {
      {0, "LIMIT 3)"}, {-5, "LIMIT 3)"}, {1, "LIMIT 1)"}, {25, "LIMIT 25)"}};
  for (const auto& [rows, want] : cases) {
    SCOPED_TRACE(rows);
    CannedDB db;
    Dialect mysql = MySQLDialect();
    SchemaInfo s;
    s.Tables = {{"d", "t", {{"d", "t", "id", "int"}}}};
    (void)NewIntrospector(nullptr).GetSampleDataWithDialect(util::Context::Background(), db.Func(),
                                                            s, rows, mysql);
    ASSERT_EQ(db.seen.size(), 1u);
    // The limit is followed by ")" because it sits inside the sampling subquery.
    EXPECT_THAT(db.seen[0], HasSubstr(want));
  }
}

// A dialect with a null sample builder samples with the Postgres statement.
TEST(GetSampleData, DialectWithoutBuilderUsesPostgres) {
  CannedDB db;
  Dialect d{"c", "k", "s", nullptr};
  SchemaInfo s;
  s.Tables = {{"a", "b", {{"a", "b", "id", "int"}}}};
  (void)NewIntrospector(nullptr).GetSampleDataWithDialect(util::Context::Background(), db.Func(), s,
                                                          4, d);
  // The Postgres form selects *, so it is given no columns and still matches.
  EXPECT_EQ(db.seen, (std::vector<std::string>{pgSampleQuery("a", "b", {}, 4)}));
}

TEST(SampleQuery, QuotesNames) {
  // Double quotes in a name are doubled inside the double-quoted identifier, so my "s" becomes "my
  // ""s"""; the column list plays no part in this form.
  EXPECT_EQ(pgSampleQuery("my \"s\"", "T", {{"", "", "ignored", "bytea"}}, 3),
            "SELECT COALESCE(json_agg(t), '[]'::json)::text FROM (SELECT * FROM \"my \"\"s\"\"\"."
            "\"T\" LIMIT 3) t");
  // A quote is doubled in the key and kept once inside the backticks; a backslash is doubled
  // in the key only; a backtick is doubled inside the backticks only.
  EXPECT_EQ(mysqlSampleQuery(
                "d`b", "t",
                {{"", "", "it's", "int"}, {"", "", "a\\b", "int"}, {"", "", "c`d", "int"}}, 5),
            "SELECT COALESCE(JSON_ARRAYAGG(JSON_OBJECT('it''s', `it's`, 'a\\\\b', `a\\b`, "
            "'c`d', `c``d`)), JSON_ARRAY()) FROM (SELECT `it's`, `a\\b`, `c``d` FROM `d``b`.`t` "
            "LIMIT 5) t");
}

}  // namespace
}  // namespace pevrax::introspect
