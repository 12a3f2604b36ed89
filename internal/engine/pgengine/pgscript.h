// A SQL script that pevrax did not write (a SQL file, a sanitize query), read as the
// PostgreSQL server reads it on the connection RunScript opens: client_encoding UTF8 and
// standard_conforming_strings on, both fixed for the session (a script may not change
// them), '' strings without escapes, E'' strings with them, "" names, $tag$ quotes, -- and
// nested /* */ comments.
//
// No psql runs such a script, so no psql command can: the script is cut into statements
// that go to the server over libpq. The only lines of psql's own kept apart are those a
// plain pg_dump writes and that mean nothing without psql: "\restrict KEY" and
// "\unrestrict KEY" are passed over, and the data lines after COPY ... FROM stdin (up to
// "\.") are sent as COPY data, and only when the server asks for them. Any other backslash
// outside a quote is refused.
//
// Statements are refused, before anything runs, when they reach past the destination
// database: databases, roles and users, tablespaces, ALTER SYSTEM, LOAD, subscriptions,
// foreign servers and extensions that connect elsewhere, COPY to or from a server file or a
// program, server-side file, large-object and dblink functions, functions in languages
// other than SQL and PL/pgSQL, and dynamic SQL (EXECUTE) inside DO and function bodies,
// which no scan can follow; names and strings with U& escapes, which only the server
// decodes; changes of the fixed reading in any statement, also inside bodies. This scan is
// the second line: the first is that no client command exists on the path, that each
// statement goes to the server alone (one that the server reads as more than one fails),
// and that the server's own report of the reading is checked after every statement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"

namespace pevrax::engine::pgengine {

// One piece of a script, in order.
struct ScriptPiece {
  enum class Kind {
    kSQL,       // one statement, sent alone with the extended protocol
    kCopyData,  // the data lines after a COPY ... FROM stdin, without the "\." line
  };
  Kind kind = Kind::kSQL;
  std::string_view text;
  int line = 1;  // the script line `text` begins on
  // kSQL: its last statement is a COPY ... FROM stdin, so a kCopyData piece follows.
  bool copy_in = false;
  // kSQL: what a load as a login without rights needs to know of the statement, so that it
  // can make beforehand what only a superuser may make, and pass over what that login may
  // not do. Read from the statement's head; a wrong reading only fails the load.
  enum class Does {
    kOther,
    kSetOwner,           // ALTER ... OWNER TO
    kDefaultPrivileges,  // ALTER DEFAULT PRIVILEGES, which pg_dump writes FOR ROLE its owner
    kCreateExtension,
    kCommentOnExtension,
    kCreateSchema
  };
  Does does = Does::kOther;
  std::string name = {};    // the extension or schema
  std::string schema = {};  // kCreateExtension: the schema it names ("" for none)
};

// The script's pieces, or the first refused statement (kind kInvalidArgument), e.g.
// `line 3: "ALTER DATABASE" reaches past the destination database and is not run`.
util::Result<std::vector<ScriptPiece>> SplitPGScript(std::string_view script);

// SplitPGScript's verdict alone; a script without a statement is refused when
// `need_statement` ("holds no SQL statement").
util::Status CheckPGScript(std::string_view script, bool need_statement = false);

// Whether an extension connects to other servers or databases or reaches the server's
// files (dblink, postgres_fdw, file_fdw, adminpack): refused in scripts, and never made for
// an archive.
bool ExtensionReachesElsewhere(std::string_view name);

}  // namespace pevrax::engine::pgengine
