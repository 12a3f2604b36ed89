// The one interface every workflow reaches a database through. Each operation runs the
// engine's client programs (pg_dump, pg_restore, psql; mysqldump, mysql) and takes a
// Context first: cancelling it ends the program that is running.
//
// Implementations are immutable: one value may be used by any number of threads at once.
// Header only, so that the engines can implement it while the factory links the engines.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/files.h"

namespace pevrax::engine {

// Only the PostgreSQL engine honours these, and the job count.
struct DumpOptions {
  std::vector<std::string> SchemaInclude;
  std::vector<std::string> SchemaExclude;
};

struct RestoreOptions {
  std::vector<std::string> SchemaInclude;
  std::vector<std::string> SchemaExclude;
  // Where the restore's warnings go (which login restored and why); nullptr drops them.
  std::vector<std::string>* Warnings = nullptr;
};

// A database's own defaults, as a dump records them and a new database is created with:
// its default character set and collation (MySQL, MariaDB). Empty members leave the
// server's defaults.
struct DatabaseDefaults {
  std::string CharacterSet;
  std::string Collation;

  bool operator==(const DatabaseDefaults&) const = default;
};

// What a server says about itself, so that two URLs can be told to reach one server.
// `facts` go from the strongest to the weakest ("sysid:...", "datadir:...", "addr:...");
// two identities are compared at the first kind of fact both hold.
struct ServerIdentity {
  std::string port;  // the port the server is set to listen on
  std::vector<std::string> facts;
};

// What a query printed; the output is kept when it failed, too.
struct QueryOutput {
  QueryOutput() = default;
  QueryOutput(std::string out, util::Status st) : output(std::move(out)), status(std::move(st)) {}

  std::string output;
  util::Status status;
  // QueryScriptRestricted: why the script ran as the URL's own login instead of a login
  // made for the run; empty when it ran as such a login.
  std::string unrestricted;
  // What the run could not tidy up on the server, for the user to see.
  std::vector<std::string> warnings;

  bool ok() const { return status.has_value(); }
};

class DatabaseTools {
 public:
  virtual ~DatabaseTools() = default;

  // Which client programs are missing from $PATH; runs nothing.
  virtual util::Status CheckDependencies(const util::Context& ctx) const = 0;
  // Drops the URL's database when it exists and creates it empty.
  virtual util::Status DropAndCreate(const util::Context& ctx, const std::string& url) const = 0;
  // DropAndCreate with the new database's defaults set as `defaults` says; engines that
  // take none ignore them.
  virtual util::Status DropAndCreateWith(const util::Context& ctx, const std::string& url,
                                         const DatabaseDefaults& defaults) const {
    (void)defaults;
    return DropAndCreate(ctx, url);
  }
  // The defaults that a dump directory made by Dump records; empty for engines and for
  // older dumps that record none. Reads only the directory.
  virtual util::Result<DatabaseDefaults> ArchiveDatabaseDefaults(const util::Context& ctx,
                                                                 const std::string& dir) const {
    (void)ctx;
    (void)dir;
    return DatabaseDefaults{};
  }
  // `opts` may be null. A job count of 0 or less means the engine's default.
  virtual util::Status Dump(const util::Context& ctx, const std::string& url,
                            const std::string& dir, int jobs, const DumpOptions* opts) const = 0;
  // The name of the one file that Dump writes, for engines that can also hand that file's
  // bytes to a descriptor while the dump runs (DumpTo); empty when the dump is a directory.
  virtual std::string StreamedDumpName() const { return ""; }
  // Dump's one file written into `fd` (not closed) as the program produces it, nothing on
  // disk. Only for engines with a StreamedDumpName.
  virtual util::Status DumpTo(const util::Context& ctx, const std::string& url, int fd, int jobs,
                              const DumpOptions* opts) const {
    (void)ctx;
    (void)url;
    (void)fd;
    (void)jobs;
    (void)opts;
    return util::Fail("streamed dump not supported");
  }
  virtual util::Status Ping(const util::Context& ctx, const std::string& url) const = 0;
  // Runs the SQL texts in order.
  virtual QueryOutput Query(const util::Context& ctx, const std::string& url,
                            const std::vector<std::string>& queries) const = 0;
  // Runs one SQL script (a SQL file, a sanitize query) that the client program reads from
  // its standard input, so its size is not bounded by the command line. psql reads it with
  // ON_ERROR_STOP in one transaction; the engines refuse, before anything runs, a script
  // with client commands that could leave the database or the sandbox (CheckScript in
  // factory.h). By default the script runs as Query's one text.
  virtual QueryOutput QueryScript(const util::Context& ctx, const std::string& url,
                                  const std::string& script) const {
    return Query(ctx, url, {script});
  }
  // QueryScript as a login made for this one run, whose rights end at the URL's database:
  // the server's own privilege check, not the scan, keeps the script inside it. The login
  // is made over the URL's connection, given every right within that database and nothing
  // beyond it, and removed on every way out, with the code it left that would run with
  // another login's rights (all it made on PostgreSQL; views, triggers, routines and events
  // it defined on MySQL); logins that a process now gone left are removed first.
  // When the URL's login cannot make one (or the server refuses it), the script runs as
  // QueryScript does and `unrestricted` says why. By default it always runs so.
  virtual QueryOutput QueryScriptRestricted(const util::Context& ctx, const std::string& url,
                                            const std::string& script) const {
    QueryOutput out = QueryScript(ctx, url, script);
    out.unrestricted = "this engine cannot make a login for one run";
    return out;
  }
  // QueryScript with the text of the file at `path`; engines that can stream it do so in
  // constant memory. By default the file is read whole.
  // The checks QueryScriptFile makes before it runs the file that need the server (the
  // names of its other databases, for MySQL), so that a caller can refuse the file before it
  // changes anything. Reads only. By default nothing beyond CheckScript is checked.
  virtual util::Status CheckScriptFile(const util::Context& ctx, const std::string& url,
                                       const std::string& path) const {
    (void)ctx;
    (void)url;
    (void)path;
    return util::Ok();
  }
  virtual QueryOutput QueryScriptFile(const util::Context& ctx, const std::string& url,
                                      const std::string& path) const {
    auto text = util::ReadWholeFile(path);
    if (!text) return {"", util::Wrap(text.error(), "reading SQL file")};
    return QueryScript(ctx, url, *text);
  }
  virtual util::Status Restore(const util::Context& ctx, const std::string& url,
                               const std::string& dir, int jobs,
                               const RestoreOptions* opts) const = 0;
  // The schemas that a dump directory made by Dump holds, so that schema lists can be
  // checked against it before a restore; nullopt when the engine takes no schema lists.
  // Reads only the directory.
  virtual util::Result<std::optional<std::vector<std::string>>> ArchiveSchemas(
      const util::Context& ctx, const std::string& dir) const {
    (void)ctx;
    (void)dir;
    return std::optional<std::vector<std::string>>();
  }
  virtual util::Result<std::string> ServerVersion(const util::Context& ctx,
                                                  const std::string& url) const = 0;
  // Asks the server behind the URL who it is, with a short connect time-out. Engines
  // that cannot tell fail, and the guard then treats the servers as unrelated.
  virtual util::Result<ServerIdentity> IdentifyServer(const util::Context& ctx,
                                                      const std::string& url) const {
    (void)ctx;
    (void)url;
    return util::Fail("server identity not available");
  }
  // Client-program name to its version; a program that fails gives "". Never fails.
  virtual util::Result<std::map<std::string, std::string>> ToolVersions(
      const util::Context& ctx) const = 0;
};

using ToolsPtr = std::shared_ptr<const DatabaseTools>;

}  // namespace pevrax::engine
