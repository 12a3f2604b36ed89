// Version texts of the MySQL and MariaDB client programs and servers. Both parsers take the
// leftmost "digits.digits[.digits]" of the text. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace pevrax::engine::mysqlengine {

// The version in a `--version` output, looked for after "Distrib" where the text has it:
// "mysql  Ver 15.1 Distrib 10.11.6-MariaDB, ..." gives "10.11.6".
util::Result<std::string> ParseToolVersion(std::string_view output);

// The version in a "SELECT VERSION()" answer: "8.0.36-0ubuntu0.22.04.1" gives "8.0.36".
util::Result<std::string> ParseServerVersion(std::string_view output);

}  // namespace pevrax::engine::mysqlengine
