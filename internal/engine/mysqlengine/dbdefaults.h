// A MySQL database's default character set and collation travel with its dump: the dump
// file's last line, a comment the mysql client passes over, names them, and a database
// that the dump is restored into is created with them. Dumps without that line (made by
// older versions) restore into a database with the server's defaults, as before.
//
// The line is read from archives that may come from anywhere: only names of letters,
// digits and "_" are accepted, so they can stand unquoted in CREATE DATABASE.
#pragma once

#include <string>
#include <string_view>

#include "internal/engine/tools.h"
#include "internal/util/error.h"

namespace pevrax::engine::mysqlengine {

// The statement whose one row (-N -B) gives the connected database's defaults.
inline constexpr const char* kDefaultsQuery =
    "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
    "WHERE SCHEMA_NAME = DATABASE()";

// The row of kDefaultsQuery: the two names separated by a tab.
util::Result<DatabaseDefaults> ParseDefaultsRow(std::string_view row);
// The dump's last line, with its line break.
std::string DefaultsLine(const DatabaseDefaults& defaults);
// The defaults the dump file at `path` records on its last line; empty when it has none.
// Fails when the file cannot be read or the line names something that is no plain name.
util::Result<DatabaseDefaults> ReadDefaultsLine(const std::string& path);
// " CHARACTER SET x COLLATE y" for CREATE DATABASE (each part only when set), "" for none.
util::Result<std::string> CreateDatabaseOptions(const DatabaseDefaults& defaults);

}  // namespace pevrax::engine::mysqlengine
