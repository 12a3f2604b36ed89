/*
 * Turns a postgres URL into the URL, environment and temporary secret file that the client
 * programs need, then carries out each PGTools operation as one or more pg_dump, pg_restore or
 * psql child processes. ForClient resolves the URL and ForAddress builds a ClientURL from the
 * resolved address. Run or Ask then starts the child with ClientEnv's PGPASSWORD and
 * PGSERVICEFILE, followed by the harmless client variables. Temporary directories for the service
 * file and for restore lists are owned through shared_ptr and removed when their last holder goes
 * away. Restore parses the archive listing and hands RestoreAsRestricted two callbacks: one asks
 * an extension's schema, the other runs pg_restore, possibly as another login and with entries
 * commented out.
 */
#include "internal/engine/pgengine/pgtools.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "internal/engine/pgengine/pgconn.h"
#include "internal/engine/pgengine/pgscript.h"
#include "internal/engine/pgengine/restricted.h"
#include "internal/engine/pgengine/version.h"
#include "internal/engine/program_versions.h"
#include "internal/util/dbaddress.h"
#include "internal/util/dburl.h"
#include "internal/util/files.h"
#include "internal/util/lookpath.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::engine::pgengine {
namespace {

using util::Capture;
using util::ProcessResult;

// Used by Jobs whenever the caller passes zero or a negative job count.
constexpr int kDefaultJobs = 4;
// Ask's retry and DropAndCreate connect here, because the target database may be missing or about
// to be dropped.
constexpr const char* kMaintenanceDB = "postgres";

// File name written inside the secrets directory; ClientEnv points PGSERVICEFILE at the same path,
// so the two must agree.
constexpr const char* kServiceFile = "pg_service.conf";
// Section header of the service file and the value of the "service=" option that ForAddress adds,
// which makes libpq read that section.
constexpr const char* kServiceName = "pevrax";

// True when every host can be written as host:port in the URL authority. A hostaddr address, an
// empty host, a socket directory ("/...") or a host beginning with "@" sends all hosts to the
// query string instead. An empty endpoint list also yields true when there is no hostaddr.
bool InAuthority(const util::DatabaseAddress& a) {
  if (a.hostaddr) return false;
  for (const auto& e : a.endpoints) {
    if (e.host.empty() || util::StartsWith(e.host, "/") || util::StartsWith(e.host, "@")) {
      return false;
    }
  }
  return true;
}

// Every value reaches libpq exactly: each host, port and name is spelled in full, so no
// PGHOST, PGPORT or PGDATABASE can change what the guard resolved.
std::string BuildURL(const util::DatabaseAddress& a, const std::string& database) {
  std::string out = a.scheme + "://";
  if (!a.user.empty()) out += util::PercentEncode(a.user) + "@";
  std::vector<std::string> query;
  std::vector<std::string> hosts, ports;
  for (const auto& e : a.endpoints) {
    hosts.push_back(util::PercentEncode(e.host));
    ports.push_back(e.port);
  }
  if (InAuthority(a)) {
    for (size_t i = 0; i < hosts.size(); ++i) {
      // An address with a colon is an IPv6 literal, which the authority needs in brackets; the
      // brackets wrap the unencoded host.
      bool v6 = a.endpoints[i].host.find(':') != std::string::npos;
      if (i > 0) out += ",";
      out += (v6 ? "[" + a.endpoints[i].host + "]" : hosts[i]) + ":" + ports[i];
    }
  } else {
    bool any_host = std::any_of(a.endpoints.begin(), a.endpoints.end(),
                                [](const auto& e) { return !e.host.empty(); });
    // The hosts stay comma-joined in one value so the i-th host still pairs with the i-th port.
    // Example: a socket directory and port 5432 give "?host=<encoded dir>&port=5432".
    if (any_host) query.push_back((a.hostaddr ? "hostaddr=" : "host=") + util::Join(hosts, ","));
    // Added even when no host is, so the port set on each endpoint is stated and no PGPORT
    // applies.
    query.push_back("port=" + util::Join(ports, ","));
  }
  out += "/" + util::PercentEncode(database);
  // The URL's own options come after host and port, including the "service=" entry that ForAddress
  // may have appended.
  for (const auto& o : a.options) query.push_back(o);
  if (!query.empty()) out += "?" + util::Join(query, "&");
  return out;
}

// A temporary directory removed with its last holder.
util::Result<std::shared_ptr<const util::TempDirHandle>> OwnedTempDir(std::string_view prefix) {
  // The handle is copied into the shared_ptr, and the deleter runs cleanup() before freeing it, so
  // the directory disappears when the last owner releases it.
  auto dir = util::TempDir(prefix);
  if (!dir) return std::unexpected(dir.error());
  return std::shared_ptr<const util::TempDirHandle>(new util::TempDirHandle(*dir),
                                                    [](const util::TempDirHandle* h) {
                                                      h->cleanup();
                                                      delete h;
                                                    });
}

// Secret values other than the password cannot go on a command line or into libpq's
// environment; a service file readable only by us carries them.
util::Result<std::shared_ptr<const util::TempDirHandle>> SecretsFile(
    const util::DatabaseAddress& a) {
  // A null handle with no error means nothing to write; ForAddress then adds no service option.
  if (a.secrets.empty()) return nullptr;
  std::string text = std::string("[") + kServiceName + "]\n";
  for (const auto& [key, value] : a.secrets) {
    // Each setting is one "key=value" line, so a line break inside a value would begin a second
    // setting of its own.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return util::Failf("the URL's {} value holds a line break", util::Quote(key));
    }
    text += key + "=" + value + "\n";
  }
  auto handle = OwnedTempDir("pevrax-pgsecret-");
  if (!handle) return std::unexpected(handle.error());
  // The file goes inside a fresh directory so only this process's handle can reach and later
  // remove it.
  PEVRAX_TRY(util::WritePrivateFile((*handle)->path + "/" + kServiceFile, text));
  return handle;
}

util::Result<ClientURL> ForAddress(util::DatabaseAddress a, std::optional<std::string> database) {
  auto secrets = SecretsFile(a);
  if (!secrets) return std::unexpected(secrets.error());
  // Added only when a file exists, so libpq is never pointed at a service that is missing.
  if (*secrets) a.options.push_back(std::string("service=") + kServiceName);
  ClientURL out;
  // Cleared when the resolver filled the database from the login name; DropAndCreate refuses such
  // targets.
  out.named = !a.database_from_login;
  out.database = database.value_or(a.database);
  out.url = BuildURL(a, out.database);
  // Follows password_set, not emptiness, so an explicitly empty password still reaches PGPASSWORD.
  if (a.password_set) out.password = a.password;
  out.secrets = *secrets;
  // The secret values are kept beside the handle, so holders of the ClientURL can see what the
  // service file carries.
  out.secret_values = a.secrets;
  return out;
}

}  // namespace

namespace {

util::Result<util::DatabaseAddress> ResolvePostgres(std::string_view raw) {
  // The parse only checks the scheme; the address itself comes from ResolveDatabaseURL on the same
  // raw text.
  auto u = util::ParseURL(raw);
  if (!u) return util::Wrap(u.error(), "parsing connection URL");
  // Anything else would be read as a keyword/value string, whose password we cannot see.
  if (u->scheme != "postgres" && u->scheme != "postgresql") {
    return util::Failf("not a postgres URL (scheme {})", util::Quote(u->scheme));
  }
  return util::ResolveDatabaseURL(raw);
}

}  // namespace

util::Result<ClientURL> ForClient(std::string_view raw, std::optional<std::string> database) {
  auto a = ResolvePostgres(raw);
  if (!a) return std::unexpected(a.error());
  return ForAddress(*a, std::move(database));
}

util::Result<ClientURL> ForClientAs(std::string_view raw, const LoginAs& as) {
  auto a = ResolvePostgres(raw);
  if (!a) return std::unexpected(a.error());
  // Login and password are replaced outright, and password_set marks even an empty password as
  // given.
  a->user = as.user;
  a->password = as.password;
  a->password_set = true;
  // The server the session `like` reached, not whichever of the URL's hosts answers first.
  if (as.like != nullptr) {
    // Which function is asked follows the URL's hostaddr flag, so BuildURL writes the value under
    // the matching keyword. A null host becomes "" and makes BuildURL move hosts to the query.
    const char* host = a->hostaddr ? PQhostaddr(as.like) : PQhost(as.like);
    a->endpoints = {{host != nullptr ? host : "", PQport(as.like)}};
  }
  // No database override: the URL's own database is used with the substituted login.
  return ForAddress(*a, std::nullopt);
}

std::vector<std::pair<std::string, std::string>> ClientEnv(const ClientURL& conn) {
  std::vector<std::pair<std::string, std::string>> env;
  if (conn.password) env.emplace_back("PGPASSWORD", *conn.password);
  if (conn.secrets) env.emplace_back("PGSERVICEFILE", conn.secrets->path + "/" + kServiceFile);
  return env;
}

namespace {

// Example: Jobs(0) and Jobs(-2) are 4, Jobs(3) is 3.
int Jobs(int jobs) { return jobs <= 0 ? kDefaultJobs : jobs; }

ProcessResult Run(const util::Context& ctx, const ClientURL& conn, std::string program,
                  std::vector<std::string> args, Capture capture) {
  util::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.capture = capture;
  // The connection's own secrets come first, and HarmlessClientEnv's pairs are appended after
  // them.
  cmd.env = ClientEnv(conn);
  for (auto& kv : util::HarmlessClientEnv()) cmd.env.push_back(std::move(kv));
  return util::RunProcess(ctx, cmd);
}

// "<context>: <cause>\noutput: <output>".
util::Status Failed(const ProcessResult& r, std::string_view context, std::string_view output) {
  // Only called after r.ok() is false, where r.error holds the process failure that gets wrapped.
  return std::unexpected(util::WithOutput(*r.error, output).Wrap(context));
}

// The shared start of every psql call here; the URL goes in as -d's value, and callers append -c
// texts and flags.
std::vector<std::string> Psql(const ClientURL& conn) { return {"-X", "-w", "-d", conn.url}; }

template <class Options>
void AddSchemas(std::vector<std::string>& args, const Options* opts, bool as_pattern) {
  if (opts == nullptr) return;
  for (const auto& name : opts->SchemaInclude) {
    args.push_back("--schema");
    args.push_back(as_pattern ? SchemaPattern(name) : name);
  }
  for (const auto& name : opts->SchemaExclude) {
    args.push_back("--exclude-schema");
    args.push_back(as_pattern ? SchemaPattern(name) : name);
  }
}

// One query's rows, unaligned and without headers; a missing database is asked again
// through the maintenance database, which every server has.
util::Result<std::string> Ask(const util::Context& ctx, std::string_view url, std::string_view sql,
                              std::string_view context, bool fields = false,
                              std::vector<std::pair<std::string, std::string>> extra_env = {}) {
  auto conn = ForClient(url);
  if (!conn) return util::Wrap(conn.error(), context);
  // A placeholder: the first pass either returns or overwrites it, so the retry check always reads
  // a real error.
  util::Result<std::string> last = util::Fail("");
  for (bool retry : {false, true}) {
    if (retry) {
      // Retries only a failure whose message contains "does not exist", and never when the
      // maintenance database was already the target.
      if (!last.error().Contains("does not exist") || conn->database == kMaintenanceDB) break;
      conn = ForClient(url, kMaintenanceDB);
      if (!conn) return util::Wrap(conn.error(), context);
    }
    util::Command cmd;
    cmd.program = "psql";
    cmd.args = Psql(*conn);
    // -t drops headers and footers and -A drops alignment, so the output is just the row values.
    for (const char* a : {"-t", "-A"}) cmd.args.emplace_back(a);
    // The 0x1f separator lets callers split columns that may themselves contain spaces or commas.
    if (fields) cmd.args.insert(cmd.args.end(), {"-F", "\x1f"});
    cmd.args.emplace_back("-c");
    cmd.args.emplace_back(sql);
    cmd.capture = Capture::kSeparate;
    cmd.env = ClientEnv(*conn);
    for (auto& kv : util::HarmlessClientEnv()) cmd.env.push_back(std::move(kv));
    // Extra variables come last, after the client and harmless ones.
    for (auto& e : extra_env) cmd.env.push_back(e);
    ProcessResult r = util::RunProcess(ctx, cmd);
    if (r.ok()) return r.out;
    // A program that never started is not retried, since a second database would not help.
    if (!r.started) return util::Wrap(*r.error, context);
    last = std::unexpected(util::WithOutput(*r.error, r.err).Wrap(context));
  }
  return last;
}

}  // namespace

std::string SchemaPattern(std::string_view name) {
  // Outside double quotes pg_dump folds letters to lower case and reads regular-expression
  // characters, so only the wildcards stay outside.
  std::string out;
  size_t start = 0;
  // The loop runs one step past the end, so the text after the last wildcard is flushed. Example:
  // "Sales*" becomes QuoteName("Sales") followed by "*", and "*" alone stays "*".
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '*' && name[i] != '?') continue;
    if (i > start) out += QuoteName(name.substr(start, i - start));
    if (i < name.size()) out += name[i];
    start = i + 1;
  }
  // out is empty only for an empty name, which is then quoted as a whole.
  return out.empty() ? QuoteName(name) : out;
}

std::vector<std::string> ListingSchemas(std::string_view listing) {
  std::set<std::string> schemas;
  // Once set, it stays set, and the scan below is skipped for later lines.
  bool in_public = false;
  for (const std::string& raw : util::Split(listing, '\n')) {
    std::string_view line = raw;
    if (line.empty() || line[0] == ';') continue;
    // "<id>; <catalog oid> <oid> <type words> <schema or -> <name> <owner>"
    size_t semi = line.find("; ");
    if (semi == std::string_view::npos) continue;
    line.remove_prefix(semi + 2);
    // Drops the catalog oid and object oid that follow "<id>; ".
    for (int field = 0; field < 2; ++field) {
      size_t space = line.find(' ');
      if (space == std::string_view::npos) break;
      line.remove_prefix(space + 1);
    }
    constexpr std::string_view kSchema = "SCHEMA - ";
    if (line.starts_with(kSchema)) {
      std::string_view rest = line.substr(kSchema.size());
      size_t owner = rest.rfind(' ');
      // The owner is the last word, so "SCHEMA - sales alice" yields "sales".
      if (owner != std::string_view::npos) schemas.emplace(rest.substr(0, owner));
      continue;
    }
    // The type is upper-case words; the schema follows one of their ends.
    for (size_t i = 0; i < line.size() && !in_public; ++i) {
      char c = line[i];
      if (c == ' ') {
        // Example: "TABLE DATA public orders alice" gets past "TABLE" and "DATA" and finds "public
        // " after a space.
        in_public = line.substr(i + 1).starts_with("public ");
        continue;
      }
      // The first character that is not an upper-case letter ends the type words, so a schema name
      // containing "public " later on is not counted.
      if (c < 'A' || c > 'Z') break;
    }
  }
  if (in_public) schemas.emplace("public");
  return {schemas.begin(), schemas.end()};
}

namespace {

util::Result<std::string> Listing(const util::Context& ctx, const std::string& dir) {
  util::Command cmd;
  cmd.program = "pg_restore";
  // Only reads the archive's table of contents, so no connection or client environment is needed;
  // "--" keeps a directory starting with "-" positional.
  cmd.args = {"-l", "-Fd", "--", dir};
  ProcessResult r = util::RunProcess(ctx, cmd);
  if (!r.ok()) {
    // Stderr is attached to the error, while stdout alone is returned as the listing.
    return std::unexpected(util::WithOutput(*r.error, r.err).Wrap("listing the archive"));
  }
  return r.out;
}

}  // namespace

util::Result<std::optional<std::vector<std::string>>> PGTools::ArchiveSchemas(
    const util::Context& ctx, const std::string& dir) const {
  auto listing = Listing(ctx, dir);
  if (!listing) return std::unexpected(listing.error());
  // On success the optional is always engaged here.
  return std::optional<std::vector<std::string>>(ListingSchemas(*listing));
}

util::Status PGTools::CheckDependencies(const util::Context&) const {
  std::vector<std::string> missing;
  // Every tool is checked before reporting, so one error names all that are missing.
  for (const char* tool : {"pg_dump", "pg_restore", "psql"}) {
    if (!util::LookPath(tool)) missing.emplace_back(tool);
  }
  if (!missing.empty()) {
    return util::Failf("missing required PostgreSQL tools: {}", util::Join(missing, ", "));
  }
  return util::Ok();
}

util::Status PGTools::Dump(const util::Context& ctx, const std::string& url, const std::string& dir,
                           int jobs, const DumpOptions* opts) const {
  auto conn = ForClient(url);
  if (!conn) return util::Wrap(conn.error(), "pg_dump failed");
  // -Fd writes the directory format that Restore and ArchiveSchemas read; the output directory
  // goes in as -f's value.
  std::vector<std::string> args = {"-w", "-d", conn->url, fmt::format("-j{}", Jobs(jobs)), "-Fd"};
  AddSchemas(args, opts, /*as_pattern=*/true);
  args.push_back("-f");
  args.push_back(dir);
  ProcessResult r = Run(ctx, *conn, "pg_dump", std::move(args), Capture::kCombined);
  // Output is combined, so the failure text carries stderr and stdout interleaved.
  if (!r.ok()) return Failed(r, "pg_dump failed", r.out);
  return util::Ok();
}

namespace {

// An entry's description onwards ("EXTENSION - hstore "), past "<id>; <catalog oid> <oid> ";
// "" for a comment or any other line.
std::string_view EntryText(std::string_view line) {
  // Example: "123; 3079 16385 EXTENSION - hstore " returns "EXTENSION - hstore "; any line missing
  // a field returns "".
  if (line.empty() || line[0] == ';') return {};
  size_t semi = line.find("; ");
  if (semi == std::string_view::npos) return {};
  line.remove_prefix(semi + 2);
  for (int field = 0; field < 2; ++field) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space + 1);
  }
  return line;
}

// The trailing space stops "hstore" from also matching "hstore_plperl".
std::string ExtensionEntry(std::string_view name) { return fmt::format("EXTENSION - {} ", name); }

// The names of the listing's EXTENSION entries (their owner field is empty).
std::vector<std::string> ListingExtensions(std::string_view listing) {
  std::vector<std::string> names;
  for (const std::string& line : util::Split(listing, '\n')) {
    std::string_view text = EntryText(line);
    constexpr std::string_view kExtension = "EXTENSION - ";
    if (!text.starts_with(kExtension)) continue;
    text.remove_prefix(kExtension.size());
    size_t owner = text.rfind(' ');
    // Example: "hstore " gives "hstore"; a bare "EXTENSION -  " with an empty name is skipped by
    // the owner > 0 test.
    if (owner != std::string_view::npos && owner > 0) names.emplace_back(text.substr(0, owner));
  }
  return names;
}

// The listing with the entries `skip` names commented out.
std::string SkipEntries(std::string_view listing, const RestoreSkips& skip) {
  std::string out;
  for (const std::string& line : util::Split(listing, '\n')) {
    std::string_view text = EntryText(line);
    bool drop = false;
    for (const std::string& name : skip.extensions) {
      // A comment's tag names the extension as SQL would, in quotes when it needs them.
      drop = drop || text.starts_with(ExtensionEntry(name)) ||
             text.starts_with(fmt::format("COMMENT - EXTENSION {} ", name)) ||
             text.starts_with(fmt::format("COMMENT - EXTENSION {} ", QuoteName(name)));
    }
    // Only the SCHEMA entry itself is dropped; objects inside that schema stay in the list.
    for (const std::string& name : skip.schemas) {
      drop = drop || text.starts_with(fmt::format("SCHEMA - {} ", name));
    }
    // A leading ";" makes pg_restore -L treat the line as commented out, while other lines are
    // kept unchanged.
    out += (drop ? ";" : "") + line + "\n";
  }
  return out;
}

// One name as pg_dump writes it: plain lower-case, or in double quotes with quotes doubled.
std::optional<std::string> TakeName(std::string_view& s) {
  // Scans for the closing quote and steps over each doubled pair. Example: "\"My\"\"Ext\" WITH"
  // gives My"Ext and leaves " WITH". If the quote is never closed, s is left untouched.
  if (s.starts_with('"')) {
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] != '"') continue;
      if (i + 1 < s.size() && s[i + 1] == '"') {
        ++i;
        continue;
      }
      std::string name = util::Undoubled(s.substr(1, i - 1), '"');
      s.remove_prefix(i + 1);
      return name;
    }
    return std::nullopt;
  }
  size_t n = 0;
  // Unquoted names start with a lower-case letter or "_", and later characters may also be digits
  // or "$".
  while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || s[n] == '_' ||
                          (n > 0 && ((s[n] >= '0' && s[n] <= '9') || s[n] == '$')))) {
    ++n;
  }
  if (n == 0) return std::nullopt;
  std::string name(s.substr(0, n));
  s.remove_prefix(n);
  return name;
}

// The schema named in "CREATE EXTENSION IF NOT EXISTS <name> WITH SCHEMA <schema>;", the
// statement pg_dump writes; nullopt for any other text. The answer only picks where our own
// CREATE EXTENSION puts it.
std::optional<std::string> ExtensionSchema(std::string_view sql, std::string_view extension) {
  for (const std::string& raw : util::Split(sql, '\n')) {
    std::string_view line = raw;
    constexpr std::string_view kCreate = "CREATE EXTENSION IF NOT EXISTS ";
    constexpr std::string_view kWith = " WITH SCHEMA ";
    // Only the first CREATE EXTENSION line decides; if it names another extension or has no WITH
    // SCHEMA, the result is nullopt without looking further.
    if (!line.starts_with(kCreate)) continue;
    line.remove_prefix(kCreate.size());
    auto name = TakeName(line);
    if (!name || *name != extension || !line.starts_with(kWith)) return std::nullopt;
    line.remove_prefix(kWith.size());
    auto schema = TakeName(line);
    // Anything after the schema name other than a lone ";" is rejected. Example: "CREATE EXTENSION
    // IF NOT EXISTS hstore WITH SCHEMA public;" gives "public".
    if (!schema || line != ";") return std::nullopt;
    return schema;
  }
  return std::nullopt;
}

struct RestoreRun {
  // A reference, so the directory string must outlive each RestoreRun; Restore points it at its
  // own parameter.
  const std::string& dir;
  int jobs;
  const RestoreOptions* opts;
  std::string list;  // a use-list ("-L"), or ""
};

util::Status RunRestore(const util::Context& ctx, const ClientURL& conn, const RestoreRun& run) {
  // --clean with --if-exists drops each object before creating it and skips drops of objects that
  // are absent. Ownership and grants are left to whoever restores.
  std::vector<std::string> args = {"-w",
                                   "-d",
                                   conn.url,
                                   fmt::format("-j{}", Jobs(run.jobs)),
                                   "-Fd",
                                   "--clean",
                                   "--if-exists",
                                   "--no-owner",
                                   "--no-privileges"};
  AddSchemas(args, run.opts, /*as_pattern=*/false);
  if (!run.list.empty()) {
    args.push_back("-L");
    args.push_back(run.list);
  }
  // The directory is positional: "--" keeps a name that begins with "-" from being an option.
  args.push_back("--");
  args.push_back(run.dir);
  ProcessResult r = Run(ctx, conn, "pg_restore", std::move(args), Capture::kCombined);
  if (r.ok()) return util::Ok();
  // pg_restore exits 1 for warnings it could not avoid (such as a missing extension owner);
  // those alone do not fail the restore.
  if (r.started && r.exit_code > 0) {
    std::string lower = util::ToLower(r.out);
    // Example: exit 1 with output "pg_restore: warning: ..." succeeds, but any "error" anywhere in
    // the output, in any case, fails the restore.
    if (lower.find("warning") != std::string::npos && lower.find("error") == std::string::npos) {
      return util::Ok();
    }
  }
  return Failed(r, "pg_restore failed", r.out);
}

}  // namespace

util::Status PGTools::Restore(const util::Context& ctx, const std::string& url,
                              const std::string& dir, int jobs, const RestoreOptions* opts) const {
  auto conn = ForClient(url);
  if (!conn) return util::Wrap(conn.error(), "pg_restore failed");
  // pg_restore --schema restores what is in a schema but not the schema itself, so into a
  // fresh database every table would fail; the included schemas are made first.
  if (opts != nullptr && !opts->SchemaInclude.empty()) {
    // All included schemas are created in one psql call and one transaction, so either all exist
    // afterwards or none were added.
    std::vector<std::string> psql = Psql(*conn);
    psql.push_back("--single-transaction");
    for (const auto& name : opts->SchemaInclude) {
      psql.push_back("-c");
      psql.push_back("CREATE SCHEMA IF NOT EXISTS " + QuoteName(name));
    }
    ProcessResult r = Run(ctx, *conn, "psql", std::move(psql), Capture::kCombined);
    if (!r.ok()) return Failed(r, "pg_restore failed: creating included schemas", r.out);
  }
  auto listing = Listing(ctx, dir);
  if (!listing) return util::Wrap(listing.error(), "pg_restore failed");
  // Holds the list files for this restore; the directory is removed when Restore returns and lists
  // is released.
  auto lists = OwnedTempDir("pevrax-pglist-");
  if (!lists) return util::Wrap(lists.error(), "pg_restore failed");
  const std::string base = (*lists)->path + "/";

  ArchiveRestore archive;
  archive.extensions = ListingExtensions(*listing);
  // Numbers each list file, so successive calls write extension1.list, extension2.list and so on.
  int asked = 0;
  archive.schema_of = [&](const util::Context& c,
                          const std::string& name) -> std::optional<std::string> {
    std::string entry;
    for (const std::string& line : util::Split(*listing, '\n')) {
      // When several lines match, the last one is kept.
      if (EntryText(line).starts_with(ExtensionEntry(name))) entry = line + "\n";
    }
    const std::string list = fmt::format("{}extension{}.list", base, ++asked);
    // A missing entry or a failed write gives nullopt, just as a failed pg_restore below does.
    if (entry.empty() || !util::WritePrivateFile(list, entry)) return std::nullopt;
    util::Command cmd;
    cmd.program = "pg_restore";
    // "-f -" writes the selected entry's SQL to stdout instead of connecting, and ExtensionSchema
    // reads that SQL.
    cmd.args = {"-f", "-", "-L", list, "-Fd", "--", dir};
    ProcessResult r = util::RunProcess(c, cmd);
    if (!r.ok()) return std::nullopt;
    return ExtensionSchema(r.out, name);
  };
  archive.run = [&](const util::Context& c, const LoginAs* as,
                    const RestoreSkips& skip) -> util::Status {
    RestoreRun run{dir, jobs, opts, ""};
    if (!skip.extensions.empty() || !skip.schemas.empty()) {
      // The same file name is reused, so each call with skips overwrites the previous list.
      run.list = base + "restore.list";
      PEVRAX_TRY_WRAP(util::WritePrivateFile(run.list, SkipEntries(*listing, skip)),
                      "pg_restore failed");
    }
    // Without a login to switch to, the connection resolved at the start is used with its own
    // secrets.
    if (as == nullptr) return RunRestore(c, *conn, run);
    auto login = ForClientAs(url, *as);
    if (!login) return util::Wrap(login.error(), "pg_restore failed");
    return RunRestore(c, *login, run);
  };
  std::vector<std::string> warnings;
  // The callbacks capture locals by reference, so they are valid only during this call.
  util::Status st = RestoreAsRestricted(ctx, url, Jobs(jobs) + 1, archive, warnings);
  if (opts != nullptr && opts->Warnings != nullptr) {
    // Warnings are passed on even when the restore failed, and they are dropped when the caller
    // gave no sink.
    for (auto& w : warnings) opts->Warnings->push_back(std::move(w));
  }
  return st;
}

QueryOutput PGTools::Query(const util::Context& ctx, const std::string& url,
                           const std::vector<std::string>& queries) const {
  auto conn = ForClient(url);
  if (!conn) return {"", util::Wrap(conn.error(), "psql failed")};
  std::vector<std::string> args = Psql(*conn);
  args.push_back("--single-transaction");
  // All texts run in one transaction, so a failing query undoes those before it.
  for (size_t i = 0; i < queries.size(); ++i) {
    // psql runs a "-c" text that begins with a backslash as one of its own commands, and
    // "\!" runs a shell.
    if (!queries[i].empty() && queries[i][0] == '\\') {
      return {"",
              util::Failf("psql failed: query {} begins with a backslash (a psql command)", i + 1)};
    }
    args.push_back("-c");
    args.push_back(queries[i]);
  }
  ProcessResult r = Run(ctx, *conn, "psql", std::move(args), Capture::kCombined);
  // The output is returned on failure too, so the caller can show what psql printed before the
  // error.
  if (!r.ok()) return {r.out, Failed(r, "psql failed", r.out)};
  return {r.out, util::Ok()};
}

QueryOutput PGTools::QueryScript(const util::Context& ctx, const std::string& url,
                                 const std::string& script) const {
  return RunScript(ctx, url, script);
}

QueryOutput PGTools::QueryScriptRestricted(const util::Context& ctx, const std::string& url,
                                           const std::string& script) const {
  return RunScriptRestricted(ctx, url, script);
}

QueryOutput PGTools::QueryScriptFile(const util::Context& ctx, const std::string& url,
                                     const std::string& path) const {
  auto text = util::ReadWholeFile(path);
  if (!text) return {"", util::Wrap(text.error(), "reading SQL file")};
  // The whole file is read into memory and loaded as a restricted login, not with psql.
  return LoadScriptAsRestricted(ctx, url, *text);
}

util::Status PGTools::Ping(const util::Context& ctx, const std::string& url) const {
  auto conn = ForClient(url);
  if (!conn) return util::Wrap(conn.error(), "ping failed");
  std::vector<std::string> args = Psql(*conn);
  args.push_back("-c");
  args.push_back("SELECT 1");
  // Succeeds only when psql connected and ran the query, not merely when the server answered.
  ProcessResult r = Run(ctx, *conn, "psql", std::move(args), Capture::kCombined);
  if (!r.ok()) return Failed(r, "ping failed", r.out);
  return util::Ok();
}

util::Status PGTools::DropAndCreate(const util::Context& ctx, const std::string& url) const {
  auto target = ForClient(url);
  if (!target) return std::unexpected(target.error());
  // Dropping a database that only a default names is too easy to get wrong.
  if (!target->named) return util::Fail("no database name in URL");
  // The statements run from the maintenance database, since PostgreSQL will not drop the database
  // a session is connected to.
  auto conn = ForClient(url, kMaintenanceDB);
  if (!conn) return std::unexpected(conn.error());
  std::string quoted = QuoteName(target->database);
  // Each statement is its own psql run, and a failed DROP stops the loop before CREATE.
  for (const std::string& statement : {fmt::format("DROP DATABASE IF EXISTS {}", quoted),
                                       fmt::format("CREATE DATABASE {}", quoted)}) {
    std::vector<std::string> args = Psql(*conn);
    args.push_back("-c");
    args.push_back(statement);
    ProcessResult r = Run(ctx, *conn, "psql", std::move(args), Capture::kCombined);
    if (!r.ok()) return Failed(r, fmt::format("executing {}", util::Quote(statement)), r.out);
  }
  return util::Ok();
}

util::Result<std::string> PGTools::ServerVersion(const util::Context& ctx,
                                                 const std::string& url) const {
  auto out = Ask(ctx, url, "SHOW server_version", "querying server version");
  if (!out) return std::unexpected(out.error());
  // The output is Ask's raw rows, trailing newline included; ParseServerVersion reads that text.
  return ParseServerVersion(*out);
}

util::Result<ServerIdentity> PGTools::IdentifyServer(const util::Context& ctx,
                                                     const std::string& url) const {
  constexpr std::string_view kContext = "identifying server";
  // libpq's connect timeout in seconds, so an unreachable server fails within a bounded time on
  // each attempt.
  const std::vector<std::pair<std::string, std::string>> timeout = {{"PGCONNECT_TIMEOUT", "5"}};
  ServerIdentity id;
  // pg_control_system() may be refused to a plain login; the settings then tell.
  if (auto sysid = Ask(ctx, url, "SELECT system_identifier FROM pg_control_system()", kContext,
                       false, timeout)) {
    // A failure or an empty answer here only means no "sysid:" fact; the settings below still
    // identify the server.
    if (std::string v = util::TrimSpace(*sysid); !v.empty()) id.facts.push_back("sysid:" + v);
  }
  auto row = Ask(ctx, url,
                 "SELECT current_setting('port'), coalesce((SELECT setting FROM pg_settings"
                 " WHERE name = 'data_directory'), ''), coalesce(host(inet_server_addr()), '')",
                 kContext, true, timeout);
  if (!row) return std::unexpected(row.error());
  std::vector<std::string> cols = util::Split(util::TrimSpace(*row), '\x1f');
  if (cols.size() != 3) return util::Fail("identifying server: unexpected answer");
  id.port = cols[0];
  if (!cols[1].empty()) id.facts.push_back("datadir:" + cols[1]);
  id.facts.push_back("addr:" +
                     (cols[2].empty() ? std::string("local") : util::ComparableHost(cols[2])));
  return id;
}

util::Result<std::map<std::string, std::string>> PGTools::ToolVersions(
    const util::Context& ctx) const {
  // The same three programs that CheckDependencies requires, each parsed by ParseToolVersion.
  return ProgramVersions(ctx, {"pg_dump", "pg_restore", "psql"}, ParseToolVersion);
}

}  // namespace pevrax::engine::pgengine
