// The tools for a target's database type word, compared exactly (case included):
// "postgres" and "postgresql" give the PostgreSQL engine, "mysql" and "mariadb" the MySQL
// one; any other word, the empty one too, fails with "unsupported database type: %s".
// Keeps no state; thread-safe.
#pragma once

#include <functional>
#include <string>

#include "internal/engine/tools.h"
#include "internal/util/error.h"

namespace pevrax::engine {

util::Result<ToolsPtr> NewTools(const std::string& db_type);

// What the command line and the web server hand to every workflow.
using ToolsFactory = std::function<util::Result<ToolsPtr>(const std::string& db_type)>;

}  // namespace pevrax::engine
