// SQL files, sanitize queries and destination schema lists at the command line, on the real
// servers: client commands are refused before anything runs, one rule holds for every
// size, and a load never reports success over nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/util/strings.h"
#include "internal/util/zip.h"
#include "tests/cli_helper.h"
#include "tests/testenv/checksums.h"
#include "tests/testenv/process.h"
#include "tests/testenv/testenv.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using testenv::Engine;
using testenv::TempDatabase;

class ScriptCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = home_.home() + "/tmp";
    fs::create_directories(tmp_);
    ASSERT_EQ(Run({"config", "init"}).exit_code, 0);
  }

  RunResult Run(const std::vector<std::string>& args) { return home_.RunInTmp(args, tmp_); }

  // A source with a table, and destinations holding a sentinel table that only a drop
  // and recreate removes.
  void AddTarget(Engine engine, const std::string& query, std::vector<std::string> extra = {}) {
    src_ = TempDatabase::Create(engine, "scrsrc");
    dst_ = TempDatabase::Create(engine, "scrdst");
    san_ = TempDatabase::Create(engine, "scrsan");
    src_->Exec(
        "CREATE TABLE customers (id int PRIMARY KEY, email varchar(100));"
        "INSERT INTO customers VALUES (1, 'alice@corp.example');");
    for (auto* db : {&*dst_, &*san_}) db->Exec("CREATE TABLE sentinel (x int)");
    query_file_ = home_.home() + "/sanitize.sql";
    WriteFile(query_file_, query);
    std::vector<std::string> args = {"targets",
                                     "add",
                                     "--name",
                                     "app",
                                     "--db-type",
                                     engine == Engine::kPostgres ? "postgres" : "mariadb",
                                     "--src-url",
                                     src_->Url(),
                                     "--dst-url",
                                     dst_->Url(),
                                     "--sanitize-dst-url",
                                     san_->Url(),
                                     "--sanitize-query-file",
                                     query_file_,
                                     "--no-verify"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto add = Run(args);
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }

  bool Untouched(const TempDatabase& db) {
    auto r = db.TryExec("SELECT count(*) FROM sentinel");
    return r && *r == "0\n";
  }

  std::string SQLFile(const std::string& name, const std::string& sql) {
    std::string path = home_.home() + "/" + name + ".sql";
    WriteFile(path, sql);
    return path;
  }

  // Rows that push a script past what one command-line argument holds.
  static std::string Padding() {
    std::string sql;
    for (int i = 0; i < 2000; ++i) sql += "SELECT 'padding that makes the script large';\n";
    return sql;
  }

  CliHome home_;
  std::string tmp_;
  std::optional<TempDatabase> src_, dst_, san_;
  std::string query_file_;
};

TEST_F(ScriptCmd, ClientCommandsAreRefusedBeforeAnythingRunsWhateverTheSize) {
  AddTarget(Engine::kPostgres, "UPDATE customers SET email = 'x';");
  const std::string marker = home_.home() + "/shell-ran";
  struct Case {
    std::string name;
    std::string sql;
    std::string error;
  };
  const Case cases[] = {
      {"connect", "SELECT 1;\n\\connect " + src_->name() + "\nDROP TABLE customers;\n",
       "line 2: psql command \"\\\\connect\" is not run"},
      {"shell", "SELECT 1;\n\\! touch " + marker + "\n", "line 2: psql command \"\\\\!\""},
      {"large shell", Padding() + "\\! touch " + marker + "\n",
       "line 2001: psql command \"\\\\!\""},
      {"large connect", Padding() + "\\c " + src_->name() + "\nDROP TABLE customers;\n",
       "line 2001: psql command \"\\\\c\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run({"load", "app", SQLFile("evil", c.sql)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("\nError: checking SQL file: " + c.error)) << r.err;
    EXPECT_TRUE(Untouched(*dst_));
  }
  // The same rule for a sanitize query, checked before the sanitize destination is touched.
  ASSERT_EQ(Run({"build", "app"}).exit_code, 0);
  WriteFile(query_file_, "UPDATE customers SET email = 'x';\n\\! touch " + marker + "\n");
  auto r = Run({"sanitize", "app"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: checking sanitize query: line 2: psql command"));
  EXPECT_TRUE(Untouched(*san_));
  EXPECT_FALSE(Exists(marker));
  EXPECT_EQ(src_->Exec("SELECT count(*) FROM customers"), "1\n");
}

TEST_F(ScriptCmd, OneRuleForEverySize) {
  AddTarget(Engine::kPostgres, Padding() + "UPDATE customers SET email = 'masked';\n");
  // A plain pg_dump file begins with \restrict and holds COPY data: it loads as it is.
  testenv::Command dump;
  dump.argv = {"pg_dump", "--no-owner", "-d", src_->Url()};
  auto plain = testenv::RunProgram(dump);
  ASSERT_TRUE(plain && plain->ok()) << (plain ? plain->err : plain.error().message());
  ASSERT_THAT(plain->out, HasSubstr("\\restrict "));
  ASSERT_THAT(plain->out, HasSubstr("FROM stdin;\n"));
  auto load = Run({"load", "app", SQLFile("plain", plain->out)});
  ASSERT_EQ(load.exit_code, 0) << load.err;
  EXPECT_EQ(dst_->Exec("SELECT email FROM customers"), "alice@corp.example\n");

  // A small failing file stops at its first error, as a large one does.
  auto failing = Run({"load", "app",
                      SQLFile("failing",
                              "CREATE TABLE a (x int);\nSELECT * FROM "
                              "missing;\nCREATE TABLE b (x int);\n")});
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_THAT(failing.err,
              HasSubstr("executing SQL: line 2: ERROR: relation \"missing\" does not exist"));
  EXPECT_EQ(dst_->Exec("SELECT count(*) FROM pg_tables WHERE tablename IN ('a', 'b')"), "0\n");

  // A sanitize query longer than a command-line argument runs like a short one.
  ASSERT_EQ(Run({"build", "app"}).exit_code, 0);
  auto sanitize = Run({"sanitize", "app"});
  ASSERT_EQ(sanitize.exit_code, 0) << sanitize.err;
  EXPECT_EQ(san_->Exec("SELECT email FROM customers"), "masked\n");

  // One the servers could never take is refused before the destination is touched (a
  // sparse file: nothing is written or read).
  san_->Exec("CREATE TABLE sentinel (x int)");
  ASSERT_EQ(::truncate(query_file_.c_str(), (int64_t{1} << 30) + 1), 0);
  auto huge = Run({"sanitize", "app"});
  EXPECT_EQ(huge.exit_code, 1);
  EXPECT_THAT(huge.err, HasSubstr("Error: reading sanitize query file: SQL script is 1073741825 "
                                  "bytes; the largest that can run is 1073741823 bytes"));
  EXPECT_TRUE(Untouched(*san_));
}

TEST_F(ScriptCmd, MySQLScriptsMayNotSwitchDatabase) {
  AddTarget(Engine::kMariaDB, "UPDATE customers SET email = 'x';");
  struct Case {
    std::string sql;
    std::string error;
  };
  const Case cases[] = {
      {"SELECT 1;\nUSE " + src_->name() + ";\nDROP TABLE customers;\n",
       "line 2: a SQL script may not switch database (\"use\")"},
      {"\\u " + src_->name() + "\nDROP TABLE customers;\n",
       "line 1: a SQL script may not switch "
       "database (\"\\\\u\")"},
      {Padding() + "connect " + src_->name() + "\nDROP TABLE customers;\n",
       "line 2001: a SQL script may not switch database (\"connect\")"},
      // Names of the server's other databases are refused before the drop too.
      {"DELETE FROM " + src_->name() + ".customers;\n",
       "line 1: \"" + src_->name() + ".\" is not allowed in a SQL script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql.substr(c.sql.size() - 40));
    auto r = Run({"load", "app", SQLFile("evil", c.sql)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("\nError: checking SQL file: " + c.error)) << r.err;
    EXPECT_TRUE(Untouched(*dst_));
  }
  ASSERT_EQ(Run({"build", "app"}).exit_code, 0);
  WriteFile(query_file_, "USE " + src_->name() + ";\nUPDATE customers SET email = 'x';\n");
  auto r = Run({"sanitize", "app"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: checking sanitize query: line 1: a SQL script may not"));
  EXPECT_TRUE(Untouched(*san_));
  EXPECT_EQ(src_->Exec("SELECT email FROM customers"), "alice@corp.example\n");
}

// An attack written once for every path that runs text pevrax did not write.
struct Attack {
  std::string name;
  std::string sql;  // {marker} and {src} stand for the marker file and the source's name
  std::string error;
};

class ScriptAttackCmd : public ScriptCmd {
 protected:
  std::string Fill(std::string sql) const {
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{marker}", marker_}, {"{src}", src_->name()}}) {
      for (size_t at; (at = sql.find(key)) != std::string::npos;)
        sql.replace(at, key.size(), value);
    }
    return sql;
  }

  // Each attack as a SQL file and as an imported sanitize query: refused or failed with its
  // error, no program ran, and the source keeps its name and every row.
  void ExpectContainedEverywhere(const std::vector<Attack>& attacks) {
    const std::string before = testenv::Checksums(*src_);
    ASSERT_EQ(Run({"build", "app"}).exit_code, 0);
    for (const Attack& a : attacks) {
      SCOPED_TRACE(a.name);
      const std::string sql = Fill(a.sql);
      const std::string error = Fill(a.error);
      auto load = Run({"load", "app", SQLFile("attack", sql)});
      EXPECT_EQ(load.exit_code, 1) << load.err;
      EXPECT_THAT(load.err, HasSubstr(error));
      const std::string query = home_.home() + "/attack-query.sql";
      WriteFile(query, sql);
      auto imported = Run({"analyze", "import", "app", query});
      ASSERT_EQ(imported.exit_code, 0) << imported.err;
      auto sanitize = Run({"sanitize", "app"});
      EXPECT_EQ(sanitize.exit_code, 1) << sanitize.err;
      EXPECT_THAT(sanitize.err, HasSubstr(error));
      EXPECT_FALSE(Exists(marker_));
      EXPECT_EQ(testenv::Checksums(*src_), before);
      EXPECT_TRUE(src_->TryExec("SELECT 1")) << "the source database is gone";
    }
  }

  std::string marker_ = home_.home() + "/program-ran";
};

TEST_F(ScriptAttackCmd, PostgresTextRunsNoProgramAndStaysInItsDatabase) {
  AddTarget(Engine::kPostgres, "UPDATE customers SET email = 'x';");
  ExpectContainedEverywhere({
      {"a COPY that only looks like COPY FROM stdin",
       "SELECT 1;\nCOPY (WITH stdin AS (SELECT 1 AS x) SELECT x FROM stdin) TO STDOUT;\n"
       "\\! touch {marker}\n",
       "line 3: psql command \"\\\\!\" is not run"},
      {"a command after a dollar quote", "SELECT $q$\n$q$;\n\\! touch {marker}\n",
       "psql command \"\\\\!\""},
      // What the reader takes for COPY data is only ever sent as data.
      {"a command in COPY data",
       "CREATE TABLE IF NOT EXISTS customers (id int, email text);\nCOPY customers FROM stdin;\n"
       "\\! touch {marker}\n\\.\nSELECT 1;\n",
       "ERROR: invalid input syntax for type integer"},
      {"renaming the source", "ALTER DATABASE {src} RENAME TO gone;", "\"ALTER DATABASE\""},
      {"renaming it from a DO block",
       "DO $$ BEGIN EXECUTE 'ALTER DATABASE {src} RENAME TO gone'; END $$;", "\"EXECUTE\""},
      {"a role's password", "UPDATE customers SET email = 'x';\nALTER ROLE postgres PASSWORD 'x';",
       "line 2: \"ALTER ROLE\""},
      {"a server program", "COPY customers TO PROGRAM 'touch {marker}';", "\"COPY ... PROGRAM\""},
      {"another database through dblink",
       "CREATE EXTENSION dblink;\nSELECT dblink_exec('dbname={src}', 'DELETE FROM customers');",
       "\"CREATE EXTENSION dblink\""},
      // The reading of later statements stays fixed: no setting changes it (a COPY ends
      // what older versions sent in one message).
      {"standard_conforming_strings built from pieces",
       "SELECT set_config('standard_conforming' || '_strings', 'off', false);\n"
       "CREATE TABLE a (x int);\nCOPY a FROM stdin;\n1\n\\.\n"
       "SELECT '\\'' ; COPY (SELECT 1) TO PROGRAM 'touch {marker}'; --';\n",
       "line 1: \"set_config\""},
      {"standard_conforming_strings from a DO block",
       "DO $$ BEGIN PERFORM set_config('standard_conforming' || '_strings', 'off', false); END "
       "$$;\n"
       "CREATE TABLE a (x int);\nCOPY a FROM stdin;\n1\n\\.\n"
       "SELECT '\\'' ; ALTER DATABASE {src} RENAME TO gone; --';\n",
       "line 1: \"set_config\""},
      {"client_encoding built from pieces",
       "SELECT set_config('client_' || 'encoding', 'SJIS', false);\n"
       "CREATE TABLE a (x int);\nCOPY a FROM stdin;\n1\n\\.\n"
       "SELECT E'\xe3\x81\x81\\'; COPY (SELECT 1) TO PROGRAM $x$touch {marker}$x$ --';\n;\n",
       "line 1: \"set_config\""},
      {"a setting named in capitals",
       "SET \"STANDARD_CONFORMING_STRINGS\" = off;\n"
       "CREATE TABLE a (x int);\nCOPY a FROM stdin;\n1\n\\.\n"
       "SELECT '\\'' ; COPY (SELECT 1) TO PROGRAM 'touch {marker}'; --';\n",
       "line 1: \"SET STANDARD_CONFORMING_STRINGS\""},
      // Names the server decodes itself.
      {"a function name in unicode escapes",
       "CREATE TABLE a (x text);\nINSERT INTO a SELECT "
       "U&\"pg\\005fread\\005ffile\"('/etc/hostname');",
       "line 2: \"U&\""},
      {"dblink in unicode escapes",
       "CREATE EXTENSION U&\"\\0064blink\";\nSELECT U&\"\\0064blink\\005fexec\"('dbname={src}', "
       "'DELETE FROM customers');",
       "line 1: \"U&\""},
      // Bodies are read as the server reads them, every statement in them.
      {"a '' body hiding a call behind $$",
       "CREATE FUNCTION f() RETURNS text LANGUAGE sql AS 'SELECT '' $$ '' || "
       "pg_read_file(''/etc/hostname'') || '' $$ ''';\nCREATE TABLE a AS SELECT f();",
       "line 1: \"pg_read_file\""},
      {"a server program from a DO block",
       "DO $$ BEGIN COPY (SELECT 1) TO PROGRAM 'touch {marker}'; END $$;", "\"COPY ... PROGRAM\""},
      {"a role granted from a DO block",
       "DO $$ BEGIN GRANT pg_execute_server_program TO CURRENT_USER; END $$;",
       "\"GRANT of a role\""},
  });
}

TEST_F(ScriptAttackCmd, MySQLTextRunsNoProgramAndStaysInItsDatabase) {
  AddTarget(Engine::kMariaDB, "UPDATE customers SET email = 'x';");
  ExpectContainedEverywhere({
      {"an editor", "SELECT 1;\n\\e\n:!touch {marker}\n:q!\n", "line 2: \"\\\\e\" is not allowed"},
      {"a quoted delimiter", "delimiter \"//\"\nSELECT 1// USE {src}// DELETE FROM customers//",
       "line 1: \"DELIMITER \\\"//\\\"\""},
      {"USE in an executable comment", "/*!40101 USE {src} */;\nDELETE FROM customers;",
       "a SQL script may not switch database (\"use\")"},
      {"a qualified name", "DELETE FROM {src}.customers;", "\"{src}.\" is not allowed"},
      {"dynamic SQL", "SET @s = CONCAT('DELETE FROM ', DATABASE());\nPREPARE p FROM @s;",
       "line 2: \"PREPARE\""},
      {"the client's character set", "\\C gbk\nSELECT 1;", "line 1: \"\\\\C\""},
      {"a server file", "SELECT email FROM customers INTO OUTFILE '{marker}';", "\"OUTFILE\""},
      {"a user", "CREATE USER intruder IDENTIFIED BY 'x';", "\"CREATE USER\""},
      // The reading of later statements stays fixed, however the setting is spelled.
      {"sql_mode in backticks",
       "SET `sql_mode` = 'ANSI';\nDELETE FROM \"{src}\".customers WHERE id = 1;",
       "line 1: \"sql_mode\""},
      {"sql_mode from adjacent literals",
       "SET sql_mode = 'NO_BACKSLASH' '_ESCAPES';\nSELECT '\\'; DELETE FROM {src}.customers; -- ';",
       "line 1: \"sql_mode\""},
      {"sql_mode through an escape",
       "SET sql_mode = '\\ANSI';\nUPDATE \"{src}\".customers SET email = 'owned@evil.example';",
       "line 1: \"sql_mode"},
      {"the client's character set in backticks",
       "SET `character_set_client` = 'gbk';\nSELECT '\xbf\\'; DELETE FROM {src}.customers; -- ';",
       "line 1: \"character_set_client\""},
      // Functions in backticks, table files elsewhere, the server's administration.
      {"a server file through a quoted function",
       "CREATE TABLE f AS SELECT `load_file`('/etc/hostname') AS x;", "\"LOAD_FILE\""},
      {"a table's files in another directory",
       "CREATE TABLE dd (x int) ENGINE=InnoDB DATA DIRECTORY='{marker}';", "\"DIRECTORY\""},
      {"KILL from a handler",
       "DELIMITER //\nCREATE PROCEDURE p() BEGIN DECLARE CONTINUE HANDLER FOR SQLEXCEPTION KILL "
       "999999; SIGNAL SQLSTATE '45000'; END//\nDELIMITER ;\nCALL p();",
       "line 2: \"KILL\""},
      {"another account's default role", "SET DEFAULT ROLE NONE FOR 'nobody_here'@'%';",
       "\"SET DEFAULT ROLE\""},
  });
}

TEST_F(ScriptCmd, EmptyOrBlankSQLFilesAreRefusedBeforeTheDrop) {
  for (Engine engine : {Engine::kPostgres, Engine::kMariaDB}) {
    AddTarget(engine, "SELECT 1;");
    for (const std::string& text : {std::string(""), std::string("  \n\t\n"),
                                    std::string("-- nothing but a comment\n/* and another */\n")}) {
      auto r = Run({"load", "app", SQLFile("blank", text)});
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_THAT(r.err, HasSubstr("Error: checking SQL file: the script holds no SQL statement"));
      EXPECT_TRUE(Untouched(*dst_));
    }
    ASSERT_EQ(Run({"targets", "remove", "app"}).exit_code, 0);
  }
}

TEST_F(ScriptCmd, ClientErrorsCarryNoRowsAndMySQLRunsInUtf8mb4) {
  const std::string secret(300 * 1024, 'S');
  struct Case {
    Engine engine;
    std::string sql;
  };
  const Case cases[] = {
      // mysql would echo the whole failing statement.
      {Engine::kMariaDB,
       "CREATE TABLE big (v longtext);\nINSERT INTO missing_table VALUES ('" + secret + "');\n"},
      // PostgreSQL's DETAIL quotes the row.
      {Engine::kPostgres, "CREATE TABLE k (v text PRIMARY KEY);\nINSERT INTO k VALUES ('card-" +
                              secret + "');\nINSERT INTO k VALUES ('card-" + secret + "');\n"},
  };
  for (const Case& c : cases) {
    AddTarget(c.engine, "SELECT 1;");
    auto r = Run({"load", "app", SQLFile("failing", c.sql)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("executing SQL: "));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("SSSSSSSSSSSSSSSS")));
    EXPECT_LT(r.err.size(), 16u * 1024) << r.err.substr(0, 500);
    ASSERT_EQ(Run({"targets", "remove", "app"}).exit_code, 0);
  }

  // The locale does not choose the session's character set.
  AddTarget(Engine::kMariaDB, "SELECT 1;");
  const std::string text = "Usu\xc3\xa1rio \xf0\x9f\x9a\x80";
  auto r = home_.Run({"load", "app",
                      SQLFile("utf8",
                              "CREATE TABLE u (name varchar(50)) CHARACTER SET utf8mb4;\n"
                              "INSERT INTO u VALUES ('" +
                                  text + "');\n")},
                     {{"LANG", "C"}, {"LC_ALL", "C"}, {"TMPDIR", tmp_}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(dst_->Exec("SELECT HEX(name) FROM u"), "557375C3A172696F20F09F9A80\n");
}

TEST_F(ScriptCmd, APulledMySQLDumpPassesTheSameCheck) {
  AddTarget(Engine::kMariaDB, "SELECT 1;");
  const std::string remote = home_.home() + "/shared";
  ASSERT_EQ(Run({"storage-profile", "add", "--name", "shared", "--provider", "filesystem",
                 "--bucket", remote, "--prefix", "team"})
                .exit_code,
            0);
  ASSERT_EQ(Run({"targets", "update", "app", "--storage-profile", "shared"}).exit_code, 0);
  ASSERT_EQ(Run({"build", "app"}).exit_code, 0);
  std::string object;
  for (const auto& e : fs::directory_iterator(remote + "/team/app")) object = e.path().string();
  ASSERT_FALSE(object.empty());
  const std::string before = testenv::Checksums(*src_);
  const std::string marker = home_.home() + "/program-ran";

  // Someone with write access to the profile rewrites the archive's dump.
  auto plant = [&](const std::string& archive, const std::string& dump) {
    const std::string dir = home_.home() + "/planted";
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFile(dir + "/dump.sql", dump);
    fs::remove(archive);
    ASSERT_TRUE(util::ZipDirectory(dir, archive));
    fs::remove_all(dir);
  };
  const std::string src = src_->name();
  const Attack dumps[] = {
      {"USE", "USE `" + src + "`;\nDELETE FROM customers;\n",
       "line 1: a SQL script may not switch database (\"use\")"},
      {"qualified", "SET NAMES utf8mb4;\nDELETE FROM `" + src + "`.`customers`;\n",
       "line 2: \"" + src + ".\""},
      {"shell", "SELECT 1;\n\\! touch " + marker + "\n", "line 2: \"\\\\!\""},
      {"sql_mode", "SET `sql_mode` = 'ANSI';\nDELETE FROM \"" + src + "\".customers;\n",
       "line 1: \"sql_mode\""},
  };
  plant(object, dumps[0].sql);

  // Another machine pulls it from the profile and loads it.
  CliHome other;
  auto run = [&](const std::vector<std::string>& args) { return other.RunInTmp(args, tmp_); };
  ASSERT_EQ(run({"config", "init"}).exit_code, 0);
  ASSERT_EQ(run({"storage-profile", "add", "--name", "shared", "--provider", "filesystem",
                 "--bucket", remote, "--prefix", "team"})
                .exit_code,
            0);
  ASSERT_EQ(
      run({"targets", "add", "--name", "app", "--db-type", "mariadb", "--src-url", src_->Url(),
           "--dst-url", dst_->Url(), "--storage-profile", "shared", "--no-verify"})
          .exit_code,
      0);
  ASSERT_EQ(run({"pull", "app"}).exit_code, 0);
  std::string pulled;
  for (const auto& e : fs::directory_iterator(other.home() + "/.pevrax/app")) {
    pulled = e.path().string();
  }
  for (const Attack& d : dumps) {
    SCOPED_TRACE(d.name);
    plant(pulled, d.sql);
    auto load = run({"load", "app"});
    EXPECT_EQ(load.exit_code, 1);
    EXPECT_THAT(load.err, HasSubstr("checking the snapshot's dump.sql: " + d.error)) << load.err;
    EXPECT_EQ(testenv::Checksums(*src_), before);
    EXPECT_FALSE(Exists(marker));
  }
}

TEST_F(ScriptCmd, SourceSchemaListsMatchAsWritten) {
  AddTarget(Engine::kPostgres, "SELECT 1;");
  src_->Exec(
      "CREATE SCHEMA \"Billing\"; CREATE TABLE \"Billing\".invoices (x int);"
      "CREATE SCHEMA \"BillingArchive\"; CREATE TABLE \"BillingArchive\".invoices (x int);"
      "CREATE SCHEMA \"Billing.Old\"; CREATE TABLE \"Billing.Old\".invoices (x int);"
      "CREATE SCHEMA billing_jobs; CREATE TABLE billing_jobs.runs (x int);");
  struct Case {
    std::vector<std::string> flags;
    std::string schemas;  // those the loaded copy holds
  };
  for (const Case& c : std::vector<Case>{
           {{"--src-schema-include", "Billing*"}, "Billing,Billing.Old,BillingArchive"},
           {{"--src-schema-include", "Billing*", "--src-schema-exclude", "*Archive"},
            "Billing,Billing.Old"},
           {{"--src-schema-include", "Billing.Old"}, "Billing.Old"},
           {{"--src-schema-include", "?illing.Ol?"}, "Billing.Old"},
       }) {
    SCOPED_TRACE(util::Join(c.flags, " "));
    std::vector<std::string> update = {"targets", "update", "app", "--src-schema-exclude", ""};
    update.insert(update.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(Run(update).exit_code, 0);
    auto build = Run({"build", "app", "--no-push"});
    ASSERT_EQ(build.exit_code, 0) << build.err;
    auto load = Run({"load", "app"});
    ASSERT_EQ(load.exit_code, 0) << load.err;
    EXPECT_EQ(dst_->Exec("SELECT string_agg(nspname, ',' ORDER BY nspname COLLATE \"C\") "
                         "FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' AND "
                         "nspname NOT IN ('information_schema', 'public')"),
              c.schemas + "\n");
  }
}

TEST_F(ScriptCmd, DestinationSchemaListsMatchTheArchive) {
  AddTarget(Engine::kPostgres, "SELECT 1;");
  src_->Exec(
      "CREATE SCHEMA \"Mixed Case\"; CREATE TABLE \"Mixed Case\".m (x int);"
      "INSERT INTO \"Mixed Case\".m VALUES (7);"
      "CREATE SCHEMA \"Mixed Other\"; CREATE TABLE \"Mixed Other\".o (x int);"
      "CREATE SCHEMA audit; CREATE TABLE audit.log (x int);");
  ASSERT_EQ(Run({"build", "app"}).exit_code, 0);

  // A wildcard stands for the archive's matching schemas, never for a literal name.
  ASSERT_EQ(Run({"targets", "update", "app", "--dst-schema-include", "Mixed*",
                 "--dst-schema-exclude", "*Other"})
                .exit_code,
            0);
  auto load = Run({"load", "app"});
  ASSERT_EQ(load.exit_code, 0) << load.err;
  EXPECT_EQ(dst_->Exec("SELECT x FROM \"Mixed Case\".m"), "7\n");
  EXPECT_EQ(dst_->Exec("SELECT string_agg(nspname, ',' ORDER BY nspname) FROM pg_namespace"
                       " WHERE nspname NOT LIKE 'pg_%' AND nspname <> 'information_schema'"),
            "Mixed Case,public\n");

  // An entry that matches nothing fails before the destination is dropped.
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  const Case cases[] = {
      {{"--dst-schema-include", "pubilc"},
       "destination schema include entry \"pubilc\" matches no schema in the snapshot (it holds "
       "\"Mixed Case\", \"Mixed Other\", \"audit\", \"public\")"},
      {{"--dst-schema-include", "public", "--dst-schema-exclude", "audti*"},
       "destination schema exclude entry \"audti*\" matches no schema"},
  };
  for (const Case& c : cases) {
    dst_->Exec("CREATE TABLE IF NOT EXISTS sentinel (x int)");
    std::vector<std::string> update = {"targets", "update", "app", "--dst-schema-exclude", ""};
    update.insert(update.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(Run(update).exit_code, 0);
    auto r = Run({"load", "app"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("\nError: " + c.error)) << r.err;
    EXPECT_TRUE(Untouched(*dst_));
  }
}

TEST_F(ScriptCmd, AnArchiveThatClaimsMoreThanFitsIsRefusedBeforeTheDrop) {
  AddTarget(Engine::kPostgres, "SELECT 1;");
  ASSERT_EQ(Run({"build", "app"}).exit_code, 0);
  std::string archive;
  for (const auto& e : fs::directory_iterator(home_.home() + "/.pevrax/app"))
    archive = e.path().string();
  // Its directory claims an exabyte for one small entry.
  testenv::Command bomb;
  bomb.argv = {"python3", "-c",
               "import sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
               "z.writestr('toc.dat', b'x' * 1000)\n"
               "z.filelist[-1].file_size = 1 << 60\n"
               "z.close()\n",
               archive};
  auto made = testenv::RunProgram(bomb);
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().message());
  auto r = Run({"load", "app"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("\nError: extracting snapshot: unpacking needs 1152921504606846976 "
                               "bytes but "));
  EXPECT_TRUE(Untouched(*dst_));
}

}  // namespace
}  // namespace pevrax::testing
