// The database-switch scan of mysql client scripts.
#include "internal/engine/mysqlengine/clientscan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pevrax::engine::mysqlengine {
namespace {

using ::testing::HasSubstr;

TEST(CheckMySQLScript, AllowsDumpsAndTextThatOnlyLooksLikeASwitch) {
  const char* allowed[] = {
      // What mysqldump writes: executable comments, escaped quotes, routine delimiters.
      "/*M!999999\\- enable the sandbox mode */ \n/*!40101 SET NAMES utf8mb4 */;\n"
      "INSERT INTO `t` VALUES (1,'it\\'s'),(2,'a''b; USE x');\n"
      "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END ;;\nDELIMITER ;\n",
      "SELECT 'use prod', \"\\\\u prod\", `use` FROM t; -- use prod\n# connect prod\n",
      "/* use prod; \\u prod */ SELECT 1;",
      "UPDATE users SET note = 'x' WHERE used = 1;",
  };
  for (const char* script : allowed) {
    auto st = CheckMySQLScript(script);
    EXPECT_TRUE(st) << script << "\n" << st.error().message();
  }
}

TEST(CheckMySQLScript, RefusesEverySwitchWithItsLine) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT 1;\nUSE prod;\nDROP TABLE t;",
       "line 2: a SQL script may not switch database (\"use\")"},
      {"SELECT 1; use `prod`;", "line 1: a SQL script may not switch database (\"use\")"},
      {"\\u prod", "(\"\\\\u\")"},
      {"SELECT 1 \\r prod localhost", "(\"\\\\r\")"},
      {"connect prod", "(\"connect\")"},
      // The server runs what an executable comment holds.
      {"/*!40101 USE prod */;", "(\"use\")"},
      // A new delimiter ends statements as ';' did.
      {"DELIMITER //\nSELECT 1 // USE prod //", "(\"use\")"},
      // Without backslash escapes the client would end this string early.
      {"SELECT 1;\nSET sql_mode = 'no_backslash_escapes';\nSELECT 'a\\'; USE prod; -- '",
       "line 2: a SQL script may not turn off backslash escapes"},
  };
  for (const Case& c : cases) {
    auto st = CheckMySQLScript(c.script);
    ASSERT_FALSE(st) << c.script;
    EXPECT_TRUE(st.error().Is(util::ErrorKind::kInvalidArgument));
    EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.script;
  }
}

}  // namespace
}  // namespace pevrax::engine::mysqlengine
