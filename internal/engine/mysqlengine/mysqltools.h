// The MySQL and MariaDB engine: each operation runs mysqldump or mysql once. These programs
// take no URL, so the URL is parsed into a connection record whose parts become options;
// the password travels in the child's MYSQL_PWD, never on a command line. The job count and
// the schema options are ignored.
//
// Failures carry the program's failure and, on a second line, "output: " and what it
// printed. MySQLTools holds no state: one value serves any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/engine/tools.h"
#include "internal/util/error.h"

namespace pevrax::engine::mysqlengine {

// A parsed mysql:// URL. Query parameters and the fragment are ignored.
struct conn {
  std::string host;      // without port or IPv6 brackets; "127.0.0.1" when empty
  std::string port;      // "3306" when empty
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
util::Result<conn> parseConn(std::string_view url);

class MySQLTools final : public DatabaseTools {
 public:
  util::Status CheckDependencies(const util::Context& ctx) const override;
  util::Status DropAndCreate(const util::Context& ctx, const std::string& url) const override;
  // Writes "dump.sql" in `dir` (created with mode 0750 when missing).
  util::Status Dump(const util::Context& ctx, const std::string& url, const std::string& dir,
                    int jobs, const DumpOptions* opts) const override;
  util::Status Ping(const util::Context& ctx, const std::string& url) const override;
  QueryOutput Query(const util::Context& ctx, const std::string& url,
                    const std::vector<std::string>& queries) const override;
  // Query with the one script, once CheckMySQLScript has passed it.
  QueryOutput QueryScript(const util::Context& ctx, const std::string& url,
                          const std::string& script) const override;
  // Feeds "dump.sql" of `dir` to mysql.
  util::Status Restore(const util::Context& ctx, const std::string& url, const std::string& dir,
                       int jobs, const RestoreOptions* opts) const override;
  util::Result<std::string> ServerVersion(const util::Context& ctx,
                                          const std::string& url) const override;
  util::Result<std::map<std::string, std::string>> ToolVersions(
      const util::Context& ctx) const override;
};

}  // namespace pevrax::engine::mysqlengine
