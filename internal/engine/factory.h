// The tools for a target's database type word, compared exactly (case included):
// "postgres" and "postgresql" give the PostgreSQL engine, "mysql" and "mariadb" the MySQL
// one; any other word, the empty one too, fails with "unsupported database type: %s".
// Keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/engine/tools.h"
#include "internal/util/error.h"

namespace pevrax::engine {

util::Result<ToolsPtr> NewTools(const std::string& db_type);

// The largest SQL script (SQL file, sanitize query) that is run: the servers take no query
// text of 1 GiB or more.
inline constexpr int64_t kMaxScriptSize = (int64_t{1} << 30) - 1;

// Whether the engine of `db_type` runs `script` through QueryScript: Ok, or why not (kind
// kInvalidArgument): larger than kMaxScriptSize, or holding client commands that the
// engine refuses (pgengine::CheckPGScript, mysqlengine::CheckMySQLScript; the MySQL engine
// checks names of the server's other databases again right before it runs the script). Workflows
// call it before they touch a database; an unknown type passes (NewTools refuses it).
util::Status CheckScript(const std::string& db_type, std::string_view script);
// A SQL file to run: "reading SQL file: %w" when it cannot be read or is too large,
// "checking SQL file: %w" when CheckScript's reading refuses it or it holds no statement
// (an empty or blank file). A MySQL file is only measured here: the engine's
// CheckScriptFile reads it a line at a time, in constant memory, with the server's databases.
util::Status CheckSQLFile(const std::string& db_type, const std::string& path);
// "SQL script is N bytes; the largest that can run is 1073741823 bytes" past the limit.
util::Status CheckScriptSize(int64_t size);

// Whether `url` is a connection URL the engine of `db_type` takes, read without connecting:
// the URL parser's reason, "not a postgres URL (scheme %q)" or "not a mysql URL (scheme %q)".
// The texts never hold the URL, which may carry a password. An unknown type passes.
util::Status CheckURL(const std::string& db_type, const std::string& url);

// What the command line and the web server hand to every workflow.
using ToolsFactory = std::function<util::Result<ToolsPtr>(const std::string& db_type)>;

}  // namespace pevrax::engine
