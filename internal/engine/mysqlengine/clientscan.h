// The statements of a SQL script for the mysql client that would switch it to another
// database, found before anything runs. The client runs in its sandbox (no shell, no
// files), but "USE db", "\u db" and "connect db" would still send every later statement
// to a database the guard never saw, such as the protected source on the same server.
//
// The scan reads the script as the client does: '' and "" strings (backslash escapes and
// doubled quotes), `` names, # and "-- " line comments, /* */ comments (whose /*! ... */
// and /*M! ... */ forms the server runs, so their text counts), the statement delimiter
// and its changes (DELIMITER, \d). A script that names NO_BACKSLASH_ESCAPES is refused:
// with escapes off the client would split strings elsewhere than this scan does.
#pragma once

#include <string_view>

#include "internal/util/error.h"

namespace pevrax::engine::mysqlengine {

// Ok, or the first refused statement (kind kInvalidArgument):
// `line 4: a SQL script may not switch database ("USE")`.
util::Status CheckMySQLScript(std::string_view script);

}  // namespace pevrax::engine::mysqlengine
