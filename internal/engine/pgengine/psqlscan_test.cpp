// The psql command scan on scripts that show each way text can hide or reveal a command.
#include "internal/engine/pgengine/psqlscan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pevrax::engine::pgengine {
namespace {

using ::testing::HasSubstr;

TEST(CheckPsqlScript, AllowsWhatPgDumpWritesAndTextThatOnlyLooksLikeCommands) {
  const char* allowed[] = {
      // A plain dump's framing, and COPY data whose backslashes are escapes, not commands.
      "\\restrict AbC123\nSET client_encoding = 'UTF8';\n"
      "COPY public.t (id, note) FROM stdin;\n1\t\\N\n2\ta\\tb \\! not a command\n\\.\n"
      "SELECT 1;\n\\unrestrict AbC123\n",
      "\\encoding UTF8\n\\set answer 42\n\\unset answer\nSELECT :answer;",
      // Quotes, names, dollar quotes and comments of every kind hold backslashes freely.
      "SELECT E'it\\'s \\\\! fine', 'a''b', \"we\"\"ird\\c\" FROM t;",
      "CREATE FUNCTION f() RETURNS text LANGUAGE sql AS $fn$ SELECT '\\! x' $fn$;",
      "SELECT $$ \\connect other $$, $x$ $$ \\! $x$;",
      "-- \\! rm -rf ~\n/* outer /* nested \\! */ still comment \\c db */ SELECT 1;",
      // $1 is a parameter and a$b$ one name: neither opens a dollar quote.
      "PREPARE p AS SELECT $1, a$b$ FROM t; SELECT 1;",
      // Two data blocks, the second ended by the end of the file.
      "COPY a FROM STDIN;\nx\\y\n\\.\nCOPY b (c) FROM stdin WITH (FORMAT text);\n\\N\n",
      // Semicolons inside a routine body do not end the statement early.
      "CREATE OR REPLACE FUNCTION g() RETURNS int LANGUAGE sql BEGIN ATOMIC; SELECT 1; END;\n"
      "SELECT 2;",
  };
  for (const char* script : allowed) {
    auto st = CheckPsqlScript(script);
    EXPECT_TRUE(st) << script << "\n" << st.error().message();
  }
}

TEST(CheckPsqlScript, RefusesEveryOtherCommandWithItsLine) {
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT 1;\n\\connect prod\nDROP TABLE t;", "line 2: psql command \"\\\\connect\""},
      {"\\c prod", "line 1: psql command \"\\\\c\""},
      {"SELECT 1 \\! rm -rf ~", "line 1: psql command \"\\\\!\""},
      {"SELECT 1;\n\n\\o /tmp/out", "line 3: psql command \"\\\\o\""},
      {"SELECT 1 \\g |cat", "line 1: psql command \"\\\\g\""},
      {"\\copy t from program 'id'", "line 1: psql command \"\\\\copy\""},
      {"\\i other.sql", "psql command \"\\\\i\""},
      {"\\ir other.sql", "psql command \"\\\\ir\""},
      {"\\w file", "psql command \"\\\\w\""},
      {"\\setenv PAGER x", "psql command \"\\\\setenv\""},
      {"\\cd /", "psql command \"\\\\cd\""},
      {"\\lo_import /etc/passwd", "psql command \"\\\\lo_import\""},
      {"SELECT 1 \\; SELECT 2", "psql command \"\\\\;\""},
      // After a string, a comment, a dollar quote or a COPY block ends, commands count again.
      {"SELECT 'a' \\! x", "psql command \"\\\\!\""},
      {"/* a /* b */ c */ \\! x", "psql command \"\\\\!\""},
      {"SELECT $t$ x $t$ \\! y", "psql command \"\\\\!\""},
      {"COPY t FROM stdin;\n1\n\\.\n\\! after", "line 4: psql command \"\\\\!\""},
      // Not a data block: COPY to the client, and COPY from a server file.
      {"COPY t TO stdout;\n\\! x", "line 2: psql command \"\\\\!\""},
      {"COPY t FROM '/f';\n\\! x", "line 2: psql command \"\\\\!\""},
      // A semicolon in parentheses ends no statement, so no data block begins.
      {"SELECT (1; COPY t FROM stdin;\n\\! x", "line 2: psql command \"\\\\!\""},
      // Allowed commands with arguments that would run a shell or unlock the script.
      {"\\set x `id`", "may only have plain arguments"},
      {"\\set x '\\\\! id'", "may only have plain arguments"},
      {"\\set ON_ERROR_STOP off", "may not change ON_ERROR_STOP"},
      {"\\unset on_error_stop", "may not change ON_ERROR_STOP"},
      // Read another way once standard_conforming_strings is off.
      {"SELECT 'a\\'' \\! x '", "line 1: a '' string has a backslash before its closing quote"},
  };
  for (const Case& c : cases) {
    auto st = CheckPsqlScript(c.script);
    ASSERT_FALSE(st) << c.script;
    EXPECT_TRUE(st.error().Is(util::ErrorKind::kInvalidArgument));
    EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.script;
  }
}

}  // namespace
}  // namespace pevrax::engine::pgengine
