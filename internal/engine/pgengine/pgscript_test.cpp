// How a script is read as the server reads it: its pieces, and the statements refused.
#include "internal/engine/pgengine/pgscript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pevrax::engine::pgengine {
namespace {

using ::testing::HasSubstr;

TEST(SplitPGScript, CutsPgDumpFramingAndCopyDataApart) {
  const std::string script =
      "\\restrict AbC123\nSET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\n"
      "SELECT pg_catalog.set_config('search_path', '', false);\n"
      "COPY public.t (id, note) FROM stdin;\n1\t\\N\n2\ta\\tb \\! not a command\n\\.\n"
      "SELECT 1;\n\\unrestrict AbC123\n";
  auto pieces = SplitPGScript(script);
  // On failure the refusal message is printed, so a wrong split shows the line it stopped on.
  ASSERT_TRUE(pieces) << pieces.error().message();
  // One statement a piece: the server takes each as one extended-protocol message, so a
  // piece that it reads as more than one statement fails instead of running.
  ASSERT_EQ(pieces->size(), 6u);
  EXPECT_EQ((*pieces)[0].kind, ScriptPiece::Kind::kSQL);
  EXPECT_EQ((*pieces)[0].line, 1);
  EXPECT_THAT(std::string((*pieces)[0].text), HasSubstr("SET client_encoding"));
  // The \restrict line is passed over, not sent, since the server cannot read it as SQL.
  EXPECT_THAT(std::string((*pieces)[0].text), ::testing::Not(HasSubstr("restrict")));
  EXPECT_THAT(std::string((*pieces)[1].text), HasSubstr("standard_conforming_strings"));
  EXPECT_EQ((*pieces)[1].line, 2);  // the piece begins with the line break after the first
  EXPECT_FALSE((*pieces)[2].copy_in);
  EXPECT_TRUE((*pieces)[3].copy_in);
  EXPECT_THAT(std::string((*pieces)[3].text), HasSubstr("COPY public.t"));
  // The data piece keeps both lines and the final line break but stops before "\.", so the
  // terminator is never sent as data.
  EXPECT_EQ((*pieces)[4].kind, ScriptPiece::Kind::kCopyData);
  EXPECT_EQ((*pieces)[4].text, "1\t\\N\n2\ta\\tb \\! not a command\n");
  EXPECT_EQ((*pieces)[4].line, 6);
  EXPECT_EQ((*pieces)[5].kind, ScriptPiece::Kind::kSQL);
  EXPECT_EQ((*pieces)[5].line, 8);
  EXPECT_THAT(std::string((*pieces)[5].text), HasSubstr("SELECT 1;"));
  EXPECT_THAT(std::string((*pieces)[5].text), ::testing::Not(HasSubstr("unrestrict")));
}

// A load as a login without rights makes extensions beforehand and passes over refused
// statements for another role by these readings; a misreading must stay on the statement it reads.
TEST(SplitPGScript, TellsWhatALoadWithoutRightsMustKnow) {
  using Does = ScriptPiece::Does;
  // One statement and the reading expected of it; name and schema are "" where that kind carries
  // none.
  struct Case {
    const char* statement;
    Does does;
    const char* name;
    const char* schema;
  };
  // Quoted names come back unquoted with doubled quotes undone ("a""b" gives a"b). "owner to"
  // inside a string or a check does not make kSetOwner, a string holding CREATE EXTENSION stays
  // kOther, and CREATE SCHEMA AUTHORIZATION names no schema, so it stays kOther too.
  const Case cases[] = {
      {"CREATE EXTENSION IF NOT EXISTS pgstattuple WITH SCHEMA ext;", Does::kCreateExtension,
       "pgstattuple", "ext"},
      {"CREATE EXTENSION \"uuid-ossp\";", Does::kCreateExtension, "uuid-ossp", ""},
      {"CREATE EXTENSION cube WITH SCHEMA \"a\"\"b\";", Does::kCreateExtension, "cube", "a\"b"},
      {"COMMENT ON EXTENSION hstore IS 'owner to';", Does::kCommentOnExtension, "hstore", ""},
      {"CREATE SCHEMA IF NOT EXISTS ext;", Does::kCreateSchema, "ext", ""},
      {"CREATE SCHEMA AUTHORIZATION app;", Does::kOther, "", ""},
      {"ALTER TABLE public.t OWNER TO app;", Does::kSetOwner, "", ""},
      {"ALTER FUNCTION public.f(owner text) OWNER TO \"App\";", Does::kSetOwner, "", ""},
      {"ALTER TABLE t ADD CHECK (note <> 'owner to');", Does::kOther, "", ""},
      {"ALTER DEFAULT PRIVILEGES FOR ROLE app GRANT SELECT ON TABLES TO PUBLIC;",
       Does::kDefaultPrivileges, "", ""},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC; SELECT 1; END;", Does::kOther,
       "", ""},
      {"SELECT 'CREATE EXTENSION dblink';", Does::kOther, "", ""},
  };
  for (const Case& c : cases) {
    // Each case behind a statement of no kind: a reading is the piece's own.
    const std::string script = std::string("SELECT 1;\n") + c.statement + "\nSELECT 2;\n";
    auto pieces = SplitPGScript(script);
    ASSERT_TRUE(pieces) << c.statement << "\n" << pieces.error().message();
    // Three pieces also shows that the semicolons inside a BEGIN ATOMIC body do not end the
    // statement.
    ASSERT_EQ(pieces->size(), 3u) << c.statement;
    const ScriptPiece& p = (*pieces)[1];
    EXPECT_EQ(p.does, c.does) << c.statement;
    EXPECT_EQ(p.name, c.name) << c.statement;
    EXPECT_EQ(p.schema, c.schema) << c.statement;
    // The neighbours must stay kOther, so a reading never spills into the statement before or
    // after.
    EXPECT_EQ((*pieces)[0].does, Does::kOther) << c.statement;
    EXPECT_EQ((*pieces)[2].does, Does::kOther) << c.statement;
  }
}

// Each script stays inside the destination database and must pass: backslashes inside '', E'', ""
// and $tag$ quotes and inside comments are text, not psql commands.
TEST(CheckPGScript, AllowsWhatStaysInTheDatabase) {
  // Among these: E'\'' escapes, nested comments hiding \!, $1 and a$b$ read as a parameter and a
  // name rather than dollar quotes, and words such as program, copy, role_id, stdin as a CTE name,
  // or "alter database" in a string, none of which are refused. Setting client_encoding to utf8
  // and search_path through set_config are allowed.
  const char* allowed[] = {
      "SELECT E'it\\'s \\\\! fine', 'a''b', \"we\"\"ird\\c\" FROM t;",
      "CREATE FUNCTION f() RETURNS text LANGUAGE sql AS $fn$ SELECT '\\! x' $fn$;",
      "SELECT $$ \\connect other $$, $x$ $$ \\! $x$;",
      "-- \\! rm -rf ~\n/* outer /* nested \\! */ still comment \\c db */ SELECT 1;",
      "PREPARE p AS SELECT $1, a$b$ FROM t; SELECT 1;",
      "CREATE OR REPLACE FUNCTION g() RETURNS int LANGUAGE sql BEGIN ATOMIC; SELECT 1; END;\n"
      "SELECT 2;",
      "BEGIN; UPDATE users SET email = 'user' || id || '@example.com'; COMMIT;",
      "DO $$ BEGIN UPDATE users SET name = 'x'; END $$;",
      "CREATE EXTENSION IF NOT EXISTS pgcrypto; ALTER TABLE t DROP COLUMN role_id;",
      "GRANT SELECT ON t TO PUBLIC; COMMENT ON TABLE t IS 'alter database in a string';",
      "COPY (WITH stdin AS (SELECT 1 AS x) SELECT x FROM stdin) TO STDOUT;",
      "SET client_encoding TO 'utf8'; SET search_path = public; RESET ALL;",
      "SELECT pg_catalog.set_config('search_path', '', false);",
      "CREATE FUNCTION f() RETURNS text LANGUAGE sql AS 'SELECT ''it''''s'' || ''$$''';",
      "DO $$ BEGIN UPDATE t SET x = 1; COPY (SELECT 1) TO STDOUT; GRANT SELECT ON t TO PUBLIC; "
      "END $$;",
      "SELECT program, copy FROM t; UPDATE t SET names = 'x';",
  };
  for (const char* script : allowed) {
    auto st = CheckPGScript(script);
    // A wrongly refused script is printed with its message.
    EXPECT_TRUE(st) << script << "\n" << st.error().message();
  }
}

// Each script must fail with kInvalidArgument and a message holding the expected text, including
// "line N:" where the case names a line.
TEST(CheckPGScript, RefusesWhatReachesPastTheDatabaseWithItsLine) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      // No psql runs the script: its commands are refused, wherever they stand.
      {"SELECT 1;\n\\connect prod\nDROP TABLE t;",
       "line 2: psql command \"\\\\connect\" is not run"},
      {"SELECT 1 \\! rm -rf ~", "line 1: psql command \"\\\\!\""},
      {"\\set x 1", "psql command \"\\\\set\""},
      {"SELECT 'a' \\! x", "psql command \"\\\\!\""},
      {"COPY t FROM stdin;\n1\n\\.\n\\! after", "line 4: psql command \"\\\\!\""},
      {"SELECT 1; \\restrict key", "psql command \"\\\\restrict\""},
      // The whole server, not this database.
      {"SELECT 1;\nALTER DATABASE src RENAME TO gone;", "line 2: \"ALTER DATABASE\""},
      {"drop database if exists other", "\"DROP DATABASE\""},
      {"ALTER ROLE app PASSWORD 'x'", "\"ALTER ROLE\""},
      {"CREATE USER intruder SUPERUSER", "\"CREATE USER\""},
      {"CREATE USER MAPPING FOR CURRENT_USER SERVER s", "\"CREATE USER\""},
      {"ALTER SYSTEM SET work_mem = '1GB'", "\"ALTER SYSTEM\""},
      {"CREATE TABLESPACE t LOCATION '/tmp'", "\"CREATE TABLESPACE\""},
      {"ALTER TABLE t SET TABLESPACE other", "\"TABLESPACE\""},
      {"COMMENT ON DATABASE src IS 'x'", "\"ON DATABASE\""},
      {"GRANT admin TO app", "\"GRANT of a role\""},
      {"REASSIGN OWNED BY a TO b", "\"REASSIGN OWNED\""},
      {"CREATE EXTENSION dblink", "\"CREATE EXTENSION dblink\""},
      {"CREATE SUBSCRIPTION s CONNECTION 'host=x' PUBLICATION p", "\"CREATE SUBSCRIPTION\""},
      {"CREATE SERVER s FOREIGN DATA WRAPPER postgres_fdw", "\"CREATE SERVER\""},
      // Programs and files of the server.
      {"COPY t TO PROGRAM 'id > /tmp/x'", "\"COPY ... PROGRAM\""},
      {"COPY t FROM '/etc/passwd'", "\"COPY ... FROM a file\""},
      {"SELECT pg_read_file('/etc/passwd')", "\"pg_read_file\""},
      {"SELECT lo_export(1, '/tmp/x')", "\"lo_export\""},
      {"SELECT dblink_exec('dbname=src', 'DELETE FROM t')", "\"dblink_exec\""},
      {"SELECT query_to_xml('ALTER ROLE x', true, true, '')", "\"query_to_xml\""},
      {"SELECT * FROM crosstab('SELECT pg_read' || '_file(''/etc/passwd''), 1, 1') AS t(a text)",
       "\"crosstab\""},
      {"SELECT * FROM connectby('t', 'id', 'parent', '1', 0) AS c(id int, p int, l int)",
       "\"connectby\""},
      {"SELECT ts_stat('SELECT to_tsvector(pg_ls' || '_dir(''.'')::text)')", "\"ts_stat\""},
      {"SELECT * FROM xpath_table('id', 'x', 't', '/a', 'true') AS x(id int, a text)",
       "\"xpath_table\""},
      {"LOAD '/tmp/evil.so'", "\"LOAD\""},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE c AS '/tmp/x.so', 'f'", "\"LANGUAGE c\""},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE plpython3u AS $$ import os $$",
       "\"LANGUAGE plpython3u\""},
      // Bodies are checked as statements; dynamic SQL cannot be.
      {"DO $$\nBEGIN\n  ALTER DATABASE src RENAME TO gone;\nEND $$;", "line 3: \"ALTER DATABASE\""},
      {"DO $$ BEGIN EXECUTE 'ALTER ' || 'DATABASE src RENAME TO x'; END $$", "\"EXECUTE\""},
      {"CREATE FUNCTION f() RETURNS void LANGUAGE plpgsql AS 'BEGIN PERFORM pg_ls_dir(''.''); "
       "END'",
       "\"pg_ls_dir\""},
      // The session's reading is fixed.
      {"SET standard_conforming_strings = off;\nSELECT 'a\\'; \\! id'",
       "\"SET STANDARD_CONFORMING"},
      {"SET client_encoding = 'SJIS'", "\"SET CLIENT_ENCODING\""},
      {"SET NAMES 'GBK'", "\"SET NAMES\""},
      {"SELECT set_config('client_encoding', 'SJIS', false)", "\"set_config\""},
      {"SELECT 1;\nSELECT '\xff';", "line 2: the script is not valid UTF-8"},
      {"SELECT set_config('standard_conforming' || '_strings', 'off', false)", "\"set_config\""},
      {"SELECT set_config('client_'\n'encoding', 'SJIS', false)", "\"set_config\""},
      {"SELECT set_config(E'client\\x5fencoding', 'SJIS', false)", "\"set_config\""},
      {"DO $$ BEGIN PERFORM set_config('client_' || 'encoding', 'SJIS', false); END $$",
       "\"set_config\""},
      {"SET \"STANDARD_CONFORMING_STRINGS\" = off", "\"SET STANDARD_CONFORMING_STRINGS\""},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql SET standard_conforming_strings = off AS "
       "'SELECT 1'",
       "\"SET STANDARD_CONFORMING_STRINGS\""},
      {"DO $$ BEGIN SET client_encoding = 'SJIS'; END $$", "\"SET CLIENT_ENCODING\""},
      // Escaped names and strings are decoded by the server alone.
      {"SELECT U&\"pg\\005fread\\005ffile\"('/etc/hostname')", "line 1: \"U&\""},
      {"CREATE EXTENSION u&\"\\0064blink\"", "\"U&\""},
      {"SELECT U&'\\0027'", "\"U&\""},
      // A '' body is read with its quotes undoubled, as the server reads it.
      {"CREATE FUNCTION f() RETURNS text LANGUAGE sql AS 'SELECT '' $$ '' || "
       "pg_read_file(''/etc/hostname'') || '' $$ ''';",
       "\"pg_read_file\""},
      // Inside bodies every statement is checked, not only the first.
      {"DO $$ BEGIN COPY (SELECT 1) TO PROGRAM 'id'; END $$", "\"COPY ... PROGRAM\""},
      {"DO $$\nDECLARE n int;\nBEGIN\n  n := 1;\n  COPY t FROM '/etc/passwd';\nEND $$",
       "line 5: \"COPY ... FROM a file\""},
      {"DO $$ BEGIN GRANT pg_execute_server_program TO CURRENT_USER; END $$",
       "\"GRANT of a role\""},
      {"CREATE PROCEDURE p() LANGUAGE plpgsql AS $$ BEGIN IF true THEN REVOKE admin FROM app; "
       "END IF; END $$",
       "\"REVOKE of a role\""},
      {"DO $$ BEGIN LOAD '/tmp/evil.so'; END $$", "\"LOAD\""},
  };
  for (const Case& c : cases) {
    auto st = CheckPGScript(c.script);
    ASSERT_FALSE(st) << c.script;
    // Every refusal uses the kind that SplitPGScript's declaration promises.
    EXPECT_TRUE(st.error().Is(util::ErrorKind::kInvalidArgument)) << c.script;
    EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.script;
  }
  // Blank space and a comment hold no statement; this is refused only because need_statement is
  // true.
  auto blank = CheckPGScript(" \n-- only a comment\n", /*need_statement=*/true);
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error().message(), HasSubstr("holds no SQL statement"));
}

}  // namespace
}  // namespace pevrax::engine::pgengine
