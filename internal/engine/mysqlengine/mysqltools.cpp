/*
 * Runs the mysql and mysqldump programs for each engine operation of MySQLTools. Each operation
 * parses the URL into a conn and starts its child through RunClient, which builds the environment
 * from the connection's variables and the harmless client settings. Dumps send mysqldump's
 * standard output straight to a descriptor and then append the defaults line. Restores and scripts
 * pevrax did not write first list the server's other databases and check the text against them,
 * and only then feed it to the client with ClientScriptArgs. Failures are wrapped with a context
 * and the child's output through Failed.
 */
#include "internal/engine/mysqlengine/mysqltools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/engine/mysqlengine/clientscan.h"
#include "internal/engine/mysqlengine/dbdefaults.h"
#include "internal/engine/mysqlengine/mysqlclient.h"
#include "internal/engine/mysqlengine/restricted.h"
#include "internal/engine/mysqlengine/version.h"
#include "internal/engine/program_versions.h"
#include "internal/util/files.h"
#include "internal/util/lookpath.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::engine::mysqlengine {
namespace {

using util::Capture;
using util::ProcessResult;

// The one name used for writing the dump, reading its defaults back, restoring it and
// StreamedDumpName.
constexpr const char* kDumpFile = "dump.sql";

// Closes the descriptor on every way out.
class FileFd {
 public:
  // Takes ownership of fd. A negative value from a failed open is held but never closed, so
  // callers test get() < 0.
  explicit FileFd(int fd) : fd_(fd) {}
  // Copying is deleted so one descriptor is never closed twice.
  FileFd(const FileFd&) = delete;
  FileFd& operator=(const FileFd&) = delete;
  ~FileFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Dereferences r.error, so it is only for a result that is not ok. `output` chooses which text
// follows "output:": standard error for separate capture, the combined output otherwise.
util::Status Failed(const ProcessResult& r, std::string_view context, std::string_view output) {
  return std::unexpected(util::WithOutput(*r.error, output).Wrap(context));
}

// The server's other databases, which a script may not name.
util::Result<std::vector<std::string>> OtherDatabases(const util::Context& ctx, const conn& c) {
  std::vector<std::string> args = c.args(/*with_db=*/false);
  // -N drops the header line, -B gives one name per line, and -r returns names unescaped.
  for (const char* a :
       {"--default-character-set=utf8mb4", "-N", "-B", "-r", "-e", "SHOW DATABASES"}) {
    args.emplace_back(a);
  }
  ProcessResult r = RunClient(ctx, c, "mysql", std::move(args), Capture::kSeparate);
  if (!r.ok()) return std::unexpected(util::WithOutput(*r.error, r.err).Wrap("listing databases"));
  std::vector<std::string> names;
  for (const std::string& name : util::Split(r.out, '\n')) {
    // Skips blank lines, the connected database itself and information_schema. For database shop,
    // "mysql\nshop\ninformation_schema\n" gives {"mysql"}.
    if (!name.empty() && name != c.dbName && name != "information_schema") names.push_back(name);
  }
  return names;
}

// The URL's connection, once `script` has passed the check against the server's databases:
// nothing runs before.
util::Result<conn> CheckedScriptConn(const util::Context& ctx, const std::string& url,
                                     const std::string& script) {
  auto c = parseConn(url);
  if (!c) return std::unexpected(c.error());
  auto others = OtherDatabases(ctx, *c);
  if (!others) return std::unexpected(others.error());
  // A refusal returns before any caller can run the script. The only client run so far has been
  // SHOW DATABASES.
  PEVRAX_TRY(CheckMySQLScript(script, *others));
  return c;
}

// The script on `fd` checked against the server's databases, then fed to the client.
util::Status RunScriptFile(const util::Context& ctx, const conn& c, int fd,
                           std::string_view check_context, std::string_view run_context,
                           std::string* output) {
  auto others = OtherDatabases(ctx, c);
  if (!others) return std::unexpected(others.error().Wrap(check_context));
  // CheckMySQLFile reads the descriptor forward. Rewinding to offset 0 lets the client read the
  // whole script from its start, and a descriptor that cannot seek fails here.
  PEVRAX_TRY_WRAP(CheckMySQLFile(fd, *others), check_context);
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return util::Wrap(util::PathError("seek", "script", errno), check_context);
  }
  // The client reads the script from fd directly, so the file is never held whole in memory.
  ProcessResult r =
      RunClient(ctx, c, "mysql", ClientScriptArgs(c), Capture::kCombined, std::nullopt, fd);
  // The bounded output is stored even when the run fails, so callers can show the client's error
  // text.
  if (output != nullptr) *output = util::BoundText(r.out);
  if (!r.ok()) return ClientScriptFailed(r, run_context);
  return util::Ok();
}

std::string DumpPath(const std::string& dir) {
  // An empty dir means the working directory, giving plain "dump.sql". Otherwise the directory and
  // file name are joined and cleaned.
  return dir.empty() ? kDumpFile : util::CleanPath(dir + "/" + kDumpFile);
}

// Ends the dump with a line naming the database's defaults, read once mysqldump is done.
util::Status WriteDefaultsLine(const util::Context& ctx, const conn& c, int fd) {
  // A second mysql run with the database selected, because kDefaultsQuery filters on DATABASE().
  std::vector<std::string> args = c.args(/*with_db=*/true);
  for (const char* a : {"-N", "-B", "-e", kDefaultsQuery}) args.emplace_back(a);
  ProcessResult r = RunClient(ctx, c, "mysql", std::move(args), Capture::kSeparate);
  if (!r.ok()) return Failed(r, "reading the database's character set", r.err);
  auto defaults = ParseDefaultsRow(r.out);
  if (!defaults) return util::Wrap(defaults.error(), "reading the database's character set");
  const std::string line = DefaultsLine(*defaults);
  // fd's file offset is shared with the finished mysqldump child, so this line lands after the
  // dump. A short write counts as a failure.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return util::Wrap(util::PathError("write", kDumpFile, errno), "writing dump file");
  }
  return util::Ok();
}

}  // namespace

// c.env() is placed before the harmless variables. The tests show a password in the URL replacing
// an inherited MYSQL_PWD, while a URL without one leaves the inherited value in force.
ProcessResult RunClient(const util::Context& ctx, const conn& c, std::string program,
                        std::vector<std::string> args, Capture capture,
                        std::optional<std::string> input, int stdin_fd, int stdout_fd) {
  util::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.env = c.env();
  for (auto& kv : util::HarmlessClientEnv()) cmd.env.push_back(std::move(kv));
  cmd.capture = capture;
  cmd.stdin_data = std::move(input);
  cmd.stdin_fd = stdin_fd;
  cmd.stdout_fd = stdout_fd;
  return util::RunProcess(ctx, cmd);
}

// How the client reads text pevrax did not write: --binary-mode leaves no client command
// but \C and DELIMITER (which MySQLScriptReader holds to harmless forms), --sandbox is a
// second line (a client without it is refused, not warned about), the session is utf8mb4
// whatever the locale, and a failing statement is not echoed into the error text.
std::vector<std::string> ClientScriptArgs(const conn& c) {
  std::vector<std::string> args = {"--binary-mode", "--sandbox", "--default-character-set=utf8mb4",
                                   "--loose-skip-print-query-on-error"};
  // The connection options and database name follow the script options, so the command line is
  // kScriptArgs, then kConnArgs, then the database.
  for (auto& a : c.args(/*with_db=*/true)) args.push_back(std::move(a));
  return args;
}

// Says plainly why a client without --sandbox does not run the script.
util::Status ClientScriptFailed(const util::ProcessResult& r, std::string_view context) {
  // Only a client that started, and whose output mentions both "unknown option" and "sandbox",
  // gets this message. Every other failure is reported with its output.
  if (r.started && r.out.find("unknown option") != std::string::npos &&
      r.out.find("sandbox") != std::string::npos) {
    return util::Failf(
        "{}: this mysql client has no --sandbox mode (MariaDB's client has "
        "it); SQL that pevrax did not write is not run without it",
        context);
  }
  return Failed(r, context, r.out);
}

// Backticks inside the name are doubled: we`ird becomes `we``ird`.
std::string QuoteIdent(std::string_view name) { return util::QuoteDoubled(name, '`'); }

QueryOutput RunClientScript(const util::Context& ctx, const conn& c, const std::string& script) {
  // A line break is added after the script so its last line is complete.
  ProcessResult r =
      RunClient(ctx, c, "mysql", ClientScriptArgs(c), Capture::kCombined, script + "\n");
  std::string out = util::BoundText(r.out);
  // The bounded output goes back on failure too, together with the status.
  if (!r.ok()) return {out, ClientScriptFailed(r, "mysql query failed")};
  return {out, util::Ok()};
}

// Looks up both programs and names every missing one in order; with neither on PATH the message
// lists "mysqldump, mysql".
util::Status MySQLTools::CheckDependencies(const util::Context&) const {
  std::vector<std::string> missing;
  for (const char* tool : {"mysqldump", "mysql"}) {
    if (!util::LookPath(tool)) missing.emplace_back(tool);
  }
  if (!missing.empty()) {
    return util::Failf("missing required MySQL tools: {}", util::Join(missing, ", "));
  }
  return util::Ok();
}

util::Status MySQLTools::Dump(const util::Context& ctx, const std::string& url,
                              const std::string& dir, int jobs, const DumpOptions* opts) const {
  auto c = parseConn(url);
  if (!c) return std::unexpected(c.error());
  // Checked before any directory or file is made, so a URL without a database leaves nothing
  // behind.
  if (c->dbName.empty()) return util::Fail("no database name in URL");
  PEVRAX_TRY_WRAP(util::MakeDirs(dir, 0700), "creating dump dir");
  std::string path = DumpPath(dir);
  // FileFd closes the file whichever way DumpTo returns. A failed dump leaves what mysqldump
  // wrote, which the tests find as "-- partial".
  FileFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) return util::Wrap(util::PathError("open", path, errno), "creating dump file");
  return DumpTo(ctx, url, file.get(), jobs, opts);
}

std::string MySQLTools::StreamedDumpName() const { return kDumpFile; }

// The job count and options are unused. mysqldump writes into fd directly, with standard error
// captured apart, so a failure reports standard error only. The defaults line is written only
// after mysqldump succeeds.
util::Status MySQLTools::DumpTo(const util::Context& ctx, const std::string& url, int fd, int,
                                const DumpOptions*) const {
  auto c = parseConn(url);
  if (!c) return std::unexpected(c.error());
  if (c->dbName.empty()) return util::Fail("no database name in URL");
  // --single-transaction dumps in one consistent transaction without locking tables. --routines,
  // --triggers and --events include stored code, and --no-tablespaces leaves out tablespace
  // statements.
  std::vector<std::string> args = {"--single-transaction", "--routines",
                                   "--triggers",           "--events",
                                   "--no-tablespaces",     "--skip-lock-tables"};
  for (auto& a : c->args(/*with_db=*/true)) args.push_back(std::move(a));
  ProcessResult r =
      RunClient(ctx, *c, "mysqldump", std::move(args), Capture::kSeparate, std::nullopt, -1, fd);
  if (!r.ok()) return Failed(r, "mysqldump failed", r.err);
  return WriteDefaultsLine(ctx, *c, fd);
}

util::Status MySQLTools::Restore(const util::Context& ctx, const std::string& url,
                                 const std::string& dir, int, const RestoreOptions*) const {
  auto c = parseConn(url);
  if (!c) return std::unexpected(c.error());
  if (c->dbName.empty()) return util::Fail("no database name in URL");
  // The dump is run against c's database as it stands; Restore neither drops nor creates it.
  std::string path = DumpPath(dir);
  FileFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return util::Wrap(util::PathError("open", path, errno), "opening dump file");
  // A snapshot may come from shared storage: its dump passes the same check as any script.
  return RunScriptFile(ctx, *c, file.get(), "checking the snapshot's dump.sql",
                       "mysql restore failed", nullptr);
}

QueryOutput MySQLTools::Query(const util::Context& ctx, const std::string& url,
                              const std::vector<std::string>& queries) const {
  auto c = parseConn(url);
  if (!c) return {"", std::unexpected(c.error())};
  std::string script;
  // Each query gets ";\n": {"a", "b"} becomes "a;\nb;\n". Unlike QueryScript, no database check
  // runs, and the output comes back whole, not bounded.
  for (const std::string& q : queries) script += q + ";\n";
  ProcessResult r = RunClient(ctx, *c, "mysql", ClientScriptArgs(*c), Capture::kCombined, script);
  if (!r.ok()) return {r.out, Failed(r, "mysql query failed", r.out)};
  return {r.out, util::Ok()};
}

QueryOutput MySQLTools::QueryScript(const util::Context& ctx, const std::string& url,
                                    const std::string& script) const {
  auto c = CheckedScriptConn(ctx, url, script);
  if (!c) return {"", std::unexpected(c.error())};
  return RunClientScript(ctx, *c, script);
}

QueryOutput MySQLTools::QueryScriptRestricted(const util::Context& ctx, const std::string& url,
                                              const std::string& script) const {
  auto c = CheckedScriptConn(ctx, url, script);
  if (!c) return {"", std::unexpected(c.error())};
  return RunAsRestricted(ctx, *c, script);
}

QueryOutput MySQLTools::QueryScriptFile(const util::Context& ctx, const std::string& url,
                                        const std::string& path) const {
  auto c = parseConn(url);
  if (!c) return {"", std::unexpected(c.error())};
  // The URL is parsed before the file is opened, so a bad URL is reported even when the file is
  // missing.
  FileFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0)
    return {"", util::Wrap(util::PathError("open", path, errno), "reading SQL file")};
  std::string out;
  util::Status st =
      RunScriptFile(ctx, *c, file.get(), "checking SQL file", "mysql query failed", &out);
  return {out, st};
}

util::Status MySQLTools::CheckScriptFile(const util::Context& ctx, const std::string& url,
                                         const std::string& path) const {
  auto c = parseConn(url);
  if (!c) return std::unexpected(c.error());
  FileFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return util::Wrap(util::PathError("open", path, errno), "reading SQL file");
  auto others = OtherDatabases(ctx, *c);
  if (!others) return std::unexpected(others.error().Wrap("checking SQL file"));
  // need_statement makes a file with no statement fail. This check runs nothing against the
  // database.
  PEVRAX_TRY_WRAP(CheckMySQLFile(file.get(), *others, /*need_statement=*/true),
                  "checking SQL file");
  return util::Ok();
}

util::Status MySQLTools::DropAndCreate(const util::Context& ctx, const std::string& url) const {
  // Empty defaults give no options, so the server's defaults apply.
  return DropAndCreateWith(ctx, url, {});
}

util::Result<DatabaseDefaults> MySQLTools::ArchiveDatabaseDefaults(const util::Context&,
                                                                   const std::string& dir) const {
  return ReadDefaultsLine(DumpPath(dir));
}

util::Status MySQLTools::DropAndCreateWith(const util::Context& ctx, const std::string& url,
                                           const DatabaseDefaults& defaults) const {
  auto c = parseConn(url);
  if (!c) return std::unexpected(c.error());
  if (c->dbName.empty()) return util::Fail("no database name in URL");
  // The names are checked again here because defaults may come from an archive's last line.
  auto options = CreateDatabaseOptions(defaults);
  if (!options) return util::Wrap(options.error(), "drop/create failed");
  std::string quoted = QuoteIdent(c->dbName);
  // Database we`ird with {utf8mb4, utf8mb4_unicode_ci} sends "DROP DATABASE IF EXISTS `we``ird`;"
  // and then "CREATE DATABASE `we``ird` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;".
  std::string input =
      fmt::format("DROP DATABASE IF EXISTS {};\nCREATE DATABASE {}{};\n", quoted, quoted, *options);
  // Connects without selecting the database, since it is about to be dropped or may not exist yet.
  ProcessResult r =
      RunClient(ctx, *c, "mysql", c->args(/*with_db=*/false), Capture::kCombined, input);
  if (!r.ok()) return Failed(r, "drop/create failed", r.out);
  return util::Ok();
}

util::Status MySQLTools::Ping(const util::Context& ctx, const std::string& url) const {
  auto c = parseConn(url);
  if (!c) return std::unexpected(c.error());
  std::vector<std::string> args = c->args(/*with_db=*/false);
  // The database too: a destination that is not there yet must show as missing, as it does
  // for PostgreSQL, and a missing source as a failure.
  if (!c->dbName.empty()) args.push_back("--database=" + c->dbName);
  for (const char* a : {"-N", "-B", "-e", "SELECT 1"}) args.emplace_back(a);
  ProcessResult r = RunClient(ctx, *c, "mysql", std::move(args), Capture::kCombined);
  // "ERROR 1049 " (the server's unknown-database error) is matched with its trailing space. Only a
  // started client printing it gets kNotFound, which keeps a missing database apart from a failed
  // connection.
  if (!r.ok() && r.started && r.out.find("ERROR 1049 ") != std::string::npos) {
    util::Error missing(fmt::format("database {} does not exist", util::Quote(c->dbName)),
                        util::ErrorKind::kNotFound);
    return std::unexpected(util::WithOutput(missing, r.out).Wrap("ping failed"));
  }
  if (!r.ok()) return Failed(r, "ping failed", r.out);
  return util::Ok();
}

util::Result<std::string> MySQLTools::ServerVersion(const util::Context& ctx,
                                                    const std::string& url) const {
  auto c = parseConn(url);
  if (!c) return std::unexpected(c.error());
  std::vector<std::string> args = c->args(/*with_db=*/false);
  for (const char* a : {"-N", "-B", "-e", "SELECT VERSION()"}) args.emplace_back(a);
  ProcessResult r = RunClient(ctx, *c, "mysql", std::move(args), Capture::kSeparate);
  if (!r.ok()) {
    // A client that never started has no output to attach, so only the start error is wrapped.
    if (!r.started) return util::Wrap(*r.error, "querying server version");
    return std::unexpected(util::WithOutput(*r.error, r.err).Wrap("querying server version"));
  }
  // "10.11.6-MariaDB\n" becomes "10.11.6", as the tests expect.
  return ParseServerVersion(r.out);
}

util::Result<ServerIdentity> MySQLTools::IdentifyServer(const util::Context& ctx,
                                                        const std::string& url) const {
  auto c = parseConn(url);
  if (!c) return std::unexpected(c.error());
  auto ask = [&](const char* sql) {
    std::vector<std::string> args = c->args(/*with_db=*/false);
    // Each of the two queries waits at most 5 seconds to connect. -r returns the host name and
    // data directory unescaped.
    for (const char* a : {"--connect-timeout=5", "-N", "-B", "-r", "-e", sql}) args.emplace_back(a);
    return RunClient(ctx, *c, "mysql", std::move(args), Capture::kSeparate);
  };
  // MariaDB has no server_uuid; its host name, port and data directory tell it apart.
  ProcessResult r = ask("SELECT @@port, @@hostname, @@datadir");
  if (!r.ok()) return std::unexpected(util::WithOutput(*r.error, r.err).Wrap("identifying server"));
  // Expects one row of three tab-separated columns. "3306\tDB1\t/var/lib/mysql/\n" gives port 3306
  // and the fact "host:db1:/var/lib/mysql/".
  std::vector<std::string> cols = util::Split(util::TrimSpace(r.out), '\t');
  if (cols.size() != 3) return util::Fail("identifying server: unexpected answer");
  ServerIdentity id;
  id.port = cols[0];
  // A failing @@server_uuid query is not an error, and an empty answer adds no fact. When present,
  // the uuid fact comes before the host fact.
  if (ProcessResult uuid = ask("SELECT @@server_uuid"); uuid.ok()) {
    if (std::string v = util::TrimSpace(uuid.out); !v.empty()) id.facts.push_back("uuid:" + v);
  }
  // The host name is lowercased, so one host reported in different case gives the same fact.
  id.facts.push_back("host:" + util::ToLower(cols[1]) + ":" + cols[2]);
  return id;
}

util::Result<std::map<std::string, std::string>> MySQLTools::ToolVersions(
    const util::Context& ctx) const {
  // A program that is missing yields "" rather than an error, as the PATH test shows.
  return ProgramVersions(ctx, {"mysqldump", "mysql"}, ParseToolVersion);
}

}  // namespace pevrax::engine::mysqlengine
