#include "internal/subset/condition.h"

#include <gtest/gtest.h>

#include <string>

namespace pevrax::subset {
namespace {

TEST(CheckCondition, OneExpressionUnderBothReadings) {
  for (const char* ok : {
           "",
           "id > 1",
           "name = 'it''s; fine' AND note <> \"a;b\"",
           "path LIKE 'C:\\\\dir\\\\%'",         // backslashes inside quotes
           "`odd name` = 1",                     // a MySQL name
           "\"Odd;Name\" = 1",                   // a PostgreSQL name
           "body = $$ab$$ OR body = $t$(x)$t$",  // dollar quotes
           "a /* ; ) */ = 1",
           "(a IN (SELECT id FROM t WHERE x = ')')) AND b = E'\\';'",
           "price$ > 0 AND x - -1 > 0",
       }) {
    EXPECT_TRUE(CheckCondition(ok)) << ok;
  }
}

TEST(CheckCondition, RefusesWhatWouldEndOrSwallowTheStatement) {
  const std::string separator = "a \";\" outside quotes and comments would end the statement";
  const std::string closes = "a \")\" closes a parenthesis the condition did not open";
  const std::string open = "a parenthesis is left open";
  const std::string line = "a line comment (\"--\" or \"#\") would swallow the rest of the query";
  const std::string block = "a comment is not closed and would swallow the rest of the query";
  const std::string quote = "a quote is not closed";
  struct Case {
    std::string condition;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"1=1; DROP TABLE t", separator},
           {"1=1) t; DROP TABLE t; SELECT 1 FROM (SELECT 1", closes},
           {"(1=1", open},
           {"1=1) OR (1=1", closes},
           {"1=1 -- rest", line},
           {"1=1 # rest", line},
           {"1=1 /* rest", block},
           {"'abc", quote},
           {"\"abc", quote},
           {"$x$abc", quote},
           // PostgreSQL reads the string as '\', MySQL reads it as still open.
           {"a = '\\'; DROP TABLE t; SELECT 'x'", separator},
           // MySQL reads '\'' as one string, PostgreSQL as '\' and a string up to the end.
           {"a = '\\''; DROP TABLE t; SELECT '", separator},
           // A dollar quote is a name to MySQL: the ";" in it is outside quotes there.
           {"a = $$;$$", separator},
           // Nested comments close only at the last "*/" for PostgreSQL, at the first for MySQL.
           {"a /* /* */ ; */ = 1", separator},
           {"`a", quote},
           // Backticks quote only for MySQL.
           {"`odd;name` = 1", separator},
           {"a = 1 \\g DROP TABLE t", "a backslash outside quotes is not allowed"},
           {"a = 1 /*! ; DROP TABLE t */", "an executable comment (\"/*!\") is not allowed"},
           {"a = 1 /*M!100000 OR 1 */", "an executable comment (\"/*!\") is not allowed"},
       }) {
    auto st = CheckCondition(c.condition);
    ASSERT_FALSE(st) << c.condition;
    EXPECT_EQ(st.error().message(), c.reason) << c.condition;
  }
}

}  // namespace
}  // namespace pevrax::subset
