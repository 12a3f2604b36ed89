// mysql:// URLs as the MySQL and MariaDB client programs take them: these programs take no
// URL, so the URL is parsed into a connection record whose parts become options, and the
// password travels in the child's MYSQL_PWD, never on a command line. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/error.h"

namespace pevrax::util {

// A mysql:// URL as ResolveDatabaseURL resolves it. Query parameters and the fragment are
// ignored.
struct MySQLConn {
  std::string host;      // without port or IPv6 brackets; MYSQL_HOST, else "127.0.0.1"
  std::string port;      // MYSQL_TCP_PORT, else "3306" when the URL has none
  std::string user;      // percent-decoded; may be empty
  std::string password;  // percent-decoded; may be empty
  std::string dbName;    // the path without one leading "/"; never begins with "-"

  // "--host=", "--port=", "--protocol=TCP", "--user=" (when there is a user), then the
  // database name when `with_db` and there is one.
  std::vector<std::string> args(bool with_db) const;
  // What the child's environment gets on top of ours: MYSQL_PWD when there is a password
  // (replacing an inherited one); nothing otherwise, so an inherited MYSQL_PWD applies.
  std::vector<std::pair<std::string, std::string>> env() const;
};

// Fails with "parsing connection URL: ...", "not a mysql URL (scheme %q)" (also for
// "mariadb"), or "invalid database name %q (must not start with '-')".
Result<MySQLConn> ParseMySQLURL(std::string_view url);

}  // namespace pevrax::util
