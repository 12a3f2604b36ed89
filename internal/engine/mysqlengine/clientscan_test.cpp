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
      // The framing of a real mariadb-dump file, its sandbox line first.
      "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19\n--\n\n"
      "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
      "/*!40101 SET @OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS */;\n"
      "/*!40101 SET @OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION */;\n"
      "/*!40101 SET NAMES utf8mb4 */;\n/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;\n"
      "/*!40103 SET TIME_ZONE='+00:00' */;\n"
      "/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */;\n"
      "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
      "/*!40101 SET @saved_cs_client     = @@character_set_client */;\n"
      "/*!40101 SET character_set_client = utf8mb4 */;\nCREATE TABLE `t` (`id` int);\n"
      "/*!40101 SET character_set_client = @saved_cs_client */;\n"
      "/*!50001 SET @saved_cs_client          = @@character_set_client */;\n"
      "/*!50001 SET @saved_col_connection     = @@collation_connection */;\n"
      "/*!50001 SET character_set_client      = utf8mb3 */;\n"
      "/*!50001 SET collation_connection      = utf8mb3_general_ci */;\n"
      "/*!50001 CREATE VIEW `v` AS SELECT 1 */;\n"
      "/*!50001 SET character_set_client      = @saved_cs_client */;\n"
      "/*!50001 SET collation_connection      = @saved_col_connection */;\n"
      "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"
      "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n"
      "/*!40101 SET CHARACTER_SET_RESULTS=@OLD_CHARACTER_SET_RESULTS */;\n"
      "/*!40101 SET COLLATION_CONNECTION=@OLD_COLLATION_CONNECTION */;\n",
      // A routine's own settings as mysqldump writes them around it.
      "/*!50003 SET @saved_cs_client      = @@character_set_client */ ;\n"
      "/*!50003 SET @saved_cs_results     = @@character_set_results */ ;\n"
      "/*!50003 SET @saved_col_connection = @@collation_connection */ ;\n"
      "/*!50003 SET character_set_client  = utf8mb4 */ ;\n"
      "/*!50003 SET character_set_results = utf8mb4 */ ;\n"
      "/*!50003 SET collation_connection  = utf8mb4_general_ci */ ;\n"
      "/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;\n"
      "/*!50003 SET sql_mode              = "
      "'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION' "
      "*/ ;\n"
      "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN SELECT 1; END ;;\nDELIMITER ;\n"
      "/*!50003 SET sql_mode              = @saved_sql_mode */ ;\n"
      "/*!50003 SET character_set_client  = @saved_cs_client */ ;\n"
      "/*!50003 SET character_set_results = @saved_cs_results */ ;\n"
      "/*!50003 SET collation_connection  = @saved_col_connection */ ;\n",
      "UPDATE files SET `directory` = '', names = 'x', `kill` = 0;\n"
      "ALTER TABLE t CHANGE a b int;",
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
      // The reading's settings in any spelling; only mysqldump's own lines are taken.
      {"SET `sql_mode` = 'ANSI';", "line 1: \"sql_mode\""},
      {"SET sql_mode = 'NO_BACKSLASH' '_ESCAPES';", "\"sql_mode\""},
      {"SET sql_mode = '\\ANSI';", "\"sql_mode = "},
      {"SET @@session.sql_mode = 'ANSI';", "\"sql_mode ansi\""},
      {"SET @@`sql_mode` = 'ANSI';", "\"sql_mode\""},
      {"SET STATEMENT sql_mode = 'ANSI' FOR SELECT 1;", "\"sql_mode\""},
      {"SET @m = 'ANSI', sql_mode = CONCAT(@m);", "\"sql_mode\""},
      {"SET @OLD_SQL_MODE=@@SQL_MODE;\nSELECT 'ANSI' INTO @OLD_SQL_MODE;\nSET "
       "SQL_MODE=@OLD_SQL_MODE;",
       "line 2: \"@old_sql_mode\" is not allowed"},
      {"DELIMITER //\nCREATE PROCEDURE p() SET @saved_sql_mode = 'ANSI'//\nDELIMITER ;\n"
       "SET @saved_sql_mode = @@sql_mode;\nCALL p();\nSET sql_mode = @saved_sql_mode;",
       "line 2: \"@saved_sql_mode\" is not allowed"},
      {"SET `character_set_client` = 'gbk';", "\"character_set_client\""},
      {"SET character_set_connection = gbk;", "\"character_set_connection = gbk\""},
      {"SET collation_connection = gbk_chinese_ci;", "\"collation_connection = gbk_chinese_ci\""},
      {"SET @a = 1, NAMES gbk;", "\"SET NAMES gbk\""},
      {"SET CHARSET 'sjis';", "\"SET NAMES sjis\""},
      {"DELIMITER //\nCREATE PROCEDURE p() BEGIN SET character_set_client = 'gbk'; END//",
       "line 2: \"character_set_client = gbk\""},
      // Names in backticks call the same functions.
      {"SELECT `load_file`('/etc/hostname');", "\"LOAD_FILE\""},
      {"SELECT `LOAD_FILE` ('/etc/hostname');", "\"LOAD_FILE\""},
      // Table files in other directories, and the server's administration anywhere.
      {"CREATE TABLE d (x int) ENGINE=MyISAM DATA DIRECTORY='/tmp/x';", "\"DIRECTORY\""},
      {"CREATE TABLE d (x int) ENGINE=Aria INDEX /* c */ DIRECTORY '/tmp/x';", "\"DIRECTORY\""},
      {"CREATE PROCEDURE p() BEGIN DECLARE CONTINUE HANDLER FOR SQLEXCEPTION KILL 9; END",
       "\"KILL\""},
      {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW FLUSH TABLES;", "\"FLUSH\""},
      {"CREATE PROCEDURE p() IF 1 = 1 THEN SELECT 1; ELSEIF 1 THEN RESET MASTER; END IF",
       "\"RESET\""},
      {"CREATE PROCEDURE p() BEGIN DECLARE EXIT HANDLER FOR SQLEXCEPTION CHANGE MASTER TO "
       "MASTER_HOST = 'h'; END",
       "\"CHANGE MASTER\""},
      {"CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW CHANGE REPLICATION FILTER "
       "REPLICATE_DO_DB = (d);",
       "\"CHANGE REPLICATION\""},
      {"SET DEFAULT ROLE NONE FOR 'app'@'%';", "\"SET DEFAULT ROLE\""},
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
