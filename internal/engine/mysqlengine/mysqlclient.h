// The mysql and mysqldump programs as the MySQL engine runs them. Internal to mysqlengine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/mysqlengine/mysqltools.h"
#include "internal/util/process.h"

namespace pevrax::engine::mysqlengine {

// `program` for the connection `c`: its password in MYSQL_PWD, harmless editors and pagers.
// Standard input is `input` when set, else `stdin_fd` when >= 0; standard output goes to
// `stdout_fd` when >= 0.
util::ProcessResult RunClient(const util::Context& ctx, const conn& c, std::string program,
                              std::vector<std::string> args, util::Capture capture,
                              std::optional<std::string> input = std::nullopt, int stdin_fd = -1,
                              int stdout_fd = -1);

// The client's arguments for a script pevrax did not write, on the connection's database.
std::vector<std::string> ClientScriptArgs(const conn& c);

// A failed script run: its output, or why a client without --sandbox does not run it.
util::Status ClientScriptFailed(const util::ProcessResult& r, std::string_view context);

// A name in backticks.
std::string QuoteIdent(std::string_view name);

// `script` through the client on `c`'s database, its output bounded. Checks nothing.
QueryOutput RunClientScript(const util::Context& ctx, const conn& c, const std::string& script);

}  // namespace pevrax::engine::mysqlengine
