// The PostgreSQL engine: each operation runs pg_dump, pg_restore or psql once, with a
// connection URL as the value of "-d" that is built from util::ResolveDatabaseURL's answer,
// so the server and database are the ones the write guard checked.
//
// The password never reaches a command line, where every local user could read it: it is
// taken out of the URL (user part or "password" query value) and handed to the program as
// PGPASSWORD; "sslpassword" goes through a private service file. psql runs with -X, so no
// ~/.psqlrc changes the output parsed here, and no program ever prompts (-w). pg_dump reads schema
// names as patterns, so they are passed quoted and match exactly that schema (pg_restore takes
// names as they are). Only postgres:// and postgresql:// URLs are accepted.
//
// Failures carry the program's failure and, on a second line, "output: " and what it
// printed. PGTools holds no state: one value serves any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/engine/tools.h"
#include "internal/util/error.h"
#include "internal/util/files.h"

namespace pevrax::engine::pgengine {

class PGTools final : public DatabaseTools {
 public:
  util::Status CheckDependencies(const util::Context& ctx) const override;
  util::Status DropAndCreate(const util::Context& ctx, const std::string& url) const override;
  util::Status Dump(const util::Context& ctx, const std::string& url, const std::string& dir,
                    int jobs, const DumpOptions* opts) const override;
  util::Status Ping(const util::Context& ctx, const std::string& url) const override;
  QueryOutput Query(const util::Context& ctx, const std::string& url,
                    const std::vector<std::string>& queries) const override;
  // The script over libpq, in one transaction, once SplitPGScript has passed it (RunScript).
  QueryOutput QueryScript(const util::Context& ctx, const std::string& url,
                          const std::string& script) const override;
  // The same as a login made for the run (restricted.h).
  QueryOutput QueryScriptRestricted(const util::Context& ctx, const std::string& url,
                                    const std::string& script) const override;
  // A SQL file, loaded as a snapshot is restored: as a login made for the load when the
  // URL's login has rights beyond the database (LoadScriptAsRestricted).
  QueryOutput QueryScriptFile(const util::Context& ctx, const std::string& url,
                              const std::string& path) const override;
  util::Status Restore(const util::Context& ctx, const std::string& url, const std::string& dir,
                       int jobs, const RestoreOptions* opts) const override;
  // The SCHEMA entries of `pg_restore -l`, and "public" when objects live there (a dump
  // has no entry for it).
  util::Result<std::optional<std::vector<std::string>>> ArchiveSchemas(
      const util::Context& ctx, const std::string& dir) const override;
  util::Result<std::string> ServerVersion(const util::Context& ctx,
                                          const std::string& url) const override;
  util::Result<std::map<std::string, std::string>> ToolVersions(
      const util::Context& ctx) const override;
  // The system identifier where the login may read it, the data directory where it may,
  // and the address and port the server reports.
  util::Result<ServerIdentity> IdentifyServer(const util::Context& ctx,
                                              const std::string& url) const override;
};

// The URL as the client programs get it, and the password taken out of it (user part or
// "password" query value) that travels beside it as PGPASSWORD. Only postgres:// and
// postgresql:// URLs: "parsing connection URL: %w", "not a postgres URL (scheme %q)".
// The URL is built from the resolved address alone (util::ResolveDatabaseURL), so what the
// guard checked is what the programs reach; `database` replaces the URL's database.
struct ClientURL {
  std::string url;
  std::string database;  // the name the server uses
  bool named = true;     // false: the login name stands in for a missing database name
  std::optional<std::string> password;
  std::shared_ptr<const util::TempDirHandle> secrets;  // other secret values, in a service file
  std::vector<std::pair<std::string, std::string>> secret_values;  // what that file holds
};
util::Result<ClientURL> ForClient(std::string_view raw,
                                  std::optional<std::string> database = std::nullopt);
// The same as another login (pgconn.h), on the server its `like` session reached.
struct LoginAs;
util::Result<ClientURL> ForClientAs(std::string_view raw, const LoginAs& as);

// What the child's environment gets for `conn`: PGPASSWORD, and PGSERVICEFILE when the URL
// carried other secret values.
std::vector<std::pair<std::string, std::string>> ClientEnv(const ClientURL& conn);

// Runs a SQL script that pevrax did not write over libpq: no psql, so no psql command,
// exists on this path. The session is opened with client_encoding UTF8 and
// standard_conforming_strings on, which SplitPGScript keeps the script from changing; the
// pieces go to the server in order inside BEGIN ... COMMIT, the first error rolls back,
// and COPY data is sent only where the server asks for it. Errors are the server's primary
// message with the script line where it knows the position: no row values of a DETAIL.
// The output is one command tag per line. Cancelling `ctx` cancels the running statement.
QueryOutput RunScript(const util::Context& ctx, const std::string& url, std::string_view script);

// A schema list entry as pg_dump reads it: "*" and "?" are wildcards, everything between
// them is double-quoted (each double quote doubled), so upper case, dots and other pattern
// characters match as written instead of being folded or read as pattern syntax.
std::string SchemaPattern(std::string_view name);

// The schema names of a `pg_restore -l` listing, sorted, each once.
std::vector<std::string> ListingSchemas(std::string_view listing);

}  // namespace pevrax::engine::pgengine
