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
#include "internal/util/mysqlurl.h"

namespace pevrax::engine::mysqlengine {

// The parsed URL (internal/util/mysqlurl.h).
using conn = util::MySQLConn;
inline util::Result<conn> parseConn(std::string_view url) { return util::ParseMySQLURL(url); }

class MySQLTools final : public DatabaseTools {
 public:
  util::Status CheckDependencies(const util::Context& ctx) const override;
  util::Status DropAndCreate(const util::Context& ctx, const std::string& url) const override;
  // CREATE DATABASE with the character set and collation given.
  util::Status DropAndCreateWith(const util::Context& ctx, const std::string& url,
                                 const DatabaseDefaults& defaults) const override;
  // What the last line of "dump.sql" in `dir` records (dbdefaults.h).
  util::Result<DatabaseDefaults> ArchiveDatabaseDefaults(const util::Context& ctx,
                                                         const std::string& dir) const override;
  // Writes "dump.sql" (mode 0600) in `dir` (created with mode 0700 when missing).
  util::Status Dump(const util::Context& ctx, const std::string& url, const std::string& dir,
                    int jobs, const DumpOptions* opts) const override;
  // "dump.sql": mysqldump's standard output straight into `fd`, then a line with the
  // database's defaults.
  std::string StreamedDumpName() const override;
  util::Status DumpTo(const util::Context& ctx, const std::string& url, int fd, int jobs,
                      const DumpOptions* opts) const override;
  util::Status Ping(const util::Context& ctx, const std::string& url) const override;
  QueryOutput Query(const util::Context& ctx, const std::string& url,
                    const std::vector<std::string>& queries) const override;
  // The script through the client's script path (binary mode, sandbox, utf8mb4), once
  // CheckMySQLScript has passed it with the server's other databases.
  QueryOutput QueryScript(const util::Context& ctx, const std::string& url,
                          const std::string& script) const override;
  // The same as a login made for the run (restricted.h), once the same check has passed it.
  QueryOutput QueryScriptRestricted(const util::Context& ctx, const std::string& url,
                                    const std::string& script) const override;
  // The same for a file, read a line at a time and fed from its descriptor: constant memory.
  QueryOutput QueryScriptFile(const util::Context& ctx, const std::string& url,
                              const std::string& path) const override;
  // The file against the server's other databases, read a line at a time; a file without
  // a statement is refused.
  util::Status CheckScriptFile(const util::Context& ctx, const std::string& url,
                               const std::string& path) const override;
  // Feeds "dump.sql" of `dir` to mysql as a script, once it has passed the same check.
  util::Status Restore(const util::Context& ctx, const std::string& url, const std::string& dir,
                       int jobs, const RestoreOptions* opts) const override;
  util::Result<std::string> ServerVersion(const util::Context& ctx,
                                          const std::string& url) const override;
  util::Result<std::map<std::string, std::string>> ToolVersions(
      const util::Context& ctx) const override;
  // @@server_uuid where the server has one (MySQL), and always @@port, @@hostname and
  // @@datadir (all that MariaDB offers).
  util::Result<ServerIdentity> IdentifyServer(const util::Context& ctx,
                                              const std::string& url) const override;
};

}  // namespace pevrax::engine::mysqlengine
