// Version texts of the PostgreSQL client programs and servers, and whether a client can
// dump a server. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace pevrax::engine::pgengine {

// The version in a `--version` output: the field after "(PostgreSQL)", else a last field
// that begins with a digit. "pg_dump (PostgreSQL) 16.4 (Debian ...)" gives "16.4".
util::Result<std::string> ParseToolVersion(std::string_view output);

// The first field of a "SHOW server_version" answer.
util::Result<std::string> ParseServerVersion(std::string_view output);

// The integer before the first ".": 16 for "16.4", 9 for "9.6.24"; "17beta1" fails.
util::Result<int> MajorVersion(std::string_view version);

// Whether the tool's major version is at least the server's (pg_dump refuses newer
// servers).
util::Result<bool> IsCompatible(std::string_view tool_version, std::string_view server_version);

}  // namespace pevrax::engine::pgengine
