// A SQL script that pevrax did not write (a SQL file, a sanitize query, a snapshot's
// dump.sql) as the server will read it from the mysql client, checked before anything runs.
//
// The client runs it with --binary-mode and --sandbox, where no client command works but
// "\C" (which changes the client's character set) and DELIMITER; the session is utf8mb4.
// So this reader refuses, whatever the context: a "C" after an odd run of backslashes
// (mysqldump never writes one), a line that begins with DELIMITER inside a string or
// comment, a DELIMITER other than ";", ";;", "//" or "$$" or in the middle of a statement,
// any other backslash outside a string, and changes of the reading itself: a statement that
// names sql_mode, a character_set_ or collation_connection setting, NAMES or CHARSET in
// any spelling must be one of mysqldump's SET forms (a utf8 value, a plain list of SQL
// modes that keep quotes and backslashes, a copy "@v = @@setting" put back unchanged).
//
// It then refuses what reaches past the destination database: USE and connect, names
// qualified with another database of the server (`other_databases`, asked of the server
// just before the run) or a system schema, dynamic SQL (PREPARE, EXECUTE), databases,
// users and roles, grants, passwords, global and persisted settings, plugins and UDF
// libraries, server files (INTO OUTFILE/DUMPFILE, LOAD DATA, LOAD_FILE also in backticks,
// DATA/INDEX DIRECTORY), replication and server administration (KILL, FLUSH, RESET,
// CHANGE MASTER/REPLICATION, PURGE, SHUTDOWN, BINLOG, SET DEFAULT ROLE), anywhere.
//
// The script is read a line at a time, so a file of any size is checked in the memory of
// its longest line. It is strings ('' and "" with backslash escapes and doubled quotes),
// `` names, # and "-- " comments, /* */ comments and the /*! and /*M! ones whose text the
// server runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"

namespace pevrax::engine::mysqlengine {

class MySQLScriptReader {
 public:
  // `other_databases`: names (any case) that a qualified name may not begin with.
  explicit MySQLScriptReader(const std::vector<std::string>& other_databases = {});
  ~MySQLScriptReader();
  MySQLScriptReader(const MySQLScriptReader&) = delete;
  MySQLScriptReader& operator=(const MySQLScriptReader&) = delete;

  // The next line, with its line break (the last line may have none). The first refusal
  // (kind kInvalidArgument) names the line: `line 4: a SQL script may not switch database
  // ("use")`; after it the reader stays failed.
  util::Status Line(std::string_view line);
  // The end of the script.
  util::Status Finish();
  // Statements seen so far.
  size_t statements() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole script through a reader; a script without a statement is refused when
// `need_statement` ("holds no SQL statement").
util::Status CheckMySQLScript(std::string_view script,
                              const std::vector<std::string>& other_databases = {},
                              bool need_statement = false);

// The same for the file open on `fd`, read from its start a line at a time; the offset is
// left at the end.
util::Status CheckMySQLFile(int fd, const std::vector<std::string>& other_databases = {},
                            bool need_statement = false);

}  // namespace pevrax::engine::mysqlengine
