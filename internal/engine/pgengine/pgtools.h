// The PostgreSQL engine: each operation runs pg_dump, pg_restore or psql once, with the
// connection URL as the value of "-d".
//
// The password never reaches a command line, where every local user could read it: it is
// taken out of the URL (user part or "password" query value) and handed to the program as
// PGPASSWORD. psql runs with -X, so no ~/.psqlrc changes the output parsed here, and no
// program ever prompts (-w). pg_dump reads schema names as patterns, so they are passed
// quoted and match exactly that schema (pg_restore takes names as they are). Only
// postgres:// and postgresql:// URLs are accepted.
//
// Failures carry the program's failure and, on a second line, "output: " and what it
// printed. PGTools holds no state: one value serves any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/tools.h"
#include "internal/util/error.h"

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
  // psql -v ON_ERROR_STOP=1 --single-transaction -f - with the script on standard input,
  // once CheckPsqlScript has passed it.
  QueryOutput QueryScript(const util::Context& ctx, const std::string& url,
                          const std::string& script) const override;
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
};

// A schema list entry as pg_dump reads it. An entry with a wildcard ("*" or "?") is the
// user's pattern and passes as written; any other is a name and is double-quoted (each
// double quote doubled), so upper case and dots match exactly instead of being folded or
// read as pattern syntax.
std::string SchemaPattern(std::string_view name);

// The schema names of a `pg_restore -l` listing, sorted, each once.
std::vector<std::string> ListingSchemas(std::string_view listing);

}  // namespace pevrax::engine::pgengine
