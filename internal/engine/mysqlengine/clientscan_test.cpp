// The MySQL script reader: what the server reads from the client in binary mode.
#include "internal/engine/mysqlengine/clientscan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pevrax::engine::mysqlengine {
namespace {

using ::testing::HasSubstr;

const std::vector<std::string> kOthers = {"shop", "Other_DB"};

TEST(CheckMySQLScript, AllowsDumpsAndTextThatOnlyLooksDangerous) {
  const char* allowed[] = {
      // What mysqldump writes: executable comments, escaped quotes, routine delimiters,
      // the session's settings saved and put back.
      "/*M!999999\\- enable the sandbox mode */ \n/*!40101 SET NAMES utf8mb4 */;\n"
      "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
      "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
      "INSERT INTO `t` VALUES (1,'it\\'s'),(2,'a''b; USE x'),(3,'C:\\\\Chris');\n"
      "DELIMITER ;;\n/*!50003 SET @saved_sql_mode = @@sql_mode */ ;;\n"
      "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr BEFORE "
      "INSERT ON t FOR EACH ROW BEGIN SET NEW.x = 1; END */;;\n"
      "/*!50003 SET sql_mode = @saved_sql_mode */ ;;\nDELIMITER ;\n"
      "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"
      "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n",
      "SELECT 'use shop', \"\\\\u prod\", `use` FROM t; -- use shop\n# connect shop\n",
      "/* use shop; \\u prod */ SELECT 1;",
      "UPDATE users u SET u.email = CONCAT('user', u.id, '@example.com') WHERE used = 1;",
      "SELECT * FROM t USE INDEX (k) WHERE note = 'delimiter //';",
      "DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; END //\nDELIMITER ;\nCALL p();",
  };
  for (const char* script : allowed) {
    auto st = CheckMySQLScript(script, kOthers);
    EXPECT_TRUE(st) << script << "\n" << st.error().message();
  }
}

TEST(CheckMySQLScript, RefusesWhatReachesPastTheDatabaseWithItsLine) {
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
      {"SELECT 1;\n\\e\n:!id\n", "line 2: \"\\\\e\" is not allowed"},
      {"/*!40101 USE prod */;", "(\"use\")"},
      // Delimiters as the client takes them: quoted ones, odd ones, mid-statement ones.
      {"delimiter \"//\"\nSELECT 1// USE shop// DELETE FROM users//",
       "line 1: \"DELIMITER \\\"//\\\"\""},
      {"DELIMITER //\nSELECT 1 // USE prod //", "line 2: a SQL script may not switch"},
      {"DELIMITER '\nSELECT 1", "\"DELIMITER '\""},
      {"SELECT 1,\nDELIMITER //\n", "line 2: \"DELIMITER\""},
      {"SELECT 'a\ndelimiter //\n';",
       "line 2: \"DELIMITER\" is not allowed in a SQL script: a line "
       "inside a string"},
      // Another database of the server, or a system schema.
      {"DELETE FROM shop.users;", "\"shop.\" is not allowed"},
      {"UPDATE `other_db` . `t` SET x = 1;", "\"other_db.\""},
      {"INSERT INTO mysql.user VALUES ();", "\"mysql.\""},
      // Dynamic SQL, and the whole server.
      {"PREPARE s FROM CONCAT('DELETE FROM sh', 'op.users'); EXECUTE s;", "\"PREPARE\""},
      {"EXECUTE IMMEDIATE 'DROP TABLE shop.t'", "\"EXECUTE\""},
      {"DROP DATABASE shop;", "\"DROP DATABASE\""},
      {"CREATE OR REPLACE USER x IDENTIFIED BY 'p';", "\"CREATE USER\""},
      {"GRANT ALL ON *.* TO x;", "\"GRANT\""},
      {"SET PASSWORD FOR root = PASSWORD('x');", "\"SET PASSWORD\""},
      {"SET GLOBAL general_log = 1;", "\"GLOBAL\""},
      {"SET @@global.read_only = 1;", "\"@@GLOBAL\""},
      {"SELECT * FROM t INTO OUTFILE '/tmp/x';", "\"OUTFILE\""},
      {"LOAD DATA INFILE '/etc/passwd' INTO TABLE t;", "\"LOAD\""},
      {"SELECT LOAD_FILE('/etc/passwd');", "\"LOAD_FILE\""},
      {"INSTALL SONAME 'ha_connect';", "\"INSTALL\""},
      {"CREATE FUNCTION f RETURNS STRING SONAME 'x.so';", "\"SONAME\""},
      {"KILL 1;", "\"KILL\""},
      {"STOP SLAVE;", "\"STOP SLAVE\""},
      // How the server reads the rest.
      {"SELECT 1;\nSET sql_mode = 'no_backslash_escapes';\nSELECT 'a\\'; USE prod; -- '",
       "line 2: \"NO_BACKSLASH_ESCAPES\""},
      {"SET SESSION sql_mode = 'ANSI';", "\"sql_mode ansi\""},
      {"SET @m = CONCAT('AN', 'SI'); SET sql_mode = @m;", "\"sql_mode = @m\""},
      {"SET @saved = @@sql_mode; SET @saved = 'x'; SET sql_mode = @saved;",
       "\"sql_mode = @saved\""},
      {"SET NAMES gbk;", "\"SET NAMES gbk\""},
      {"SET CHARACTER SET big5;", "\"SET NAMES big5\""},
      {"SET character_set_client = 'sjis';", "\"character_set_client = sjis\""},
      {"\\C latin1\nSELECT 1;", "line 1: \"\\\\C\""},
      {"SELECT 'x\\C';", "\"\\\\C\""},
  };
  for (const Case& c : cases) {
    auto st = CheckMySQLScript(c.script, kOthers);
    ASSERT_FALSE(st) << c.script;
    EXPECT_TRUE(st.error().Is(util::ErrorKind::kInvalidArgument)) << c.script;
    EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.script;
  }
  auto blank = CheckMySQLScript("\n  \n-- nothing\n/* at all */\n", {}, /*need_statement=*/true);
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error().message(), HasSubstr("holds no SQL statement"));
}

}  // namespace
}  // namespace pevrax::engine::mysqlengine
