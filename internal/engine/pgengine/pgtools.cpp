#include "internal/engine/pgengine/pgtools.h"

#include <optional>
#include <set>

#include "internal/engine/pgengine/psqlscan.h"
#include "internal/engine/pgengine/version.h"
#include "internal/engine/program_versions.h"
#include "internal/util/lookpath.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::engine::pgengine {
namespace {

using util::Capture;
using util::ProcessResult;

constexpr int kDefaultJobs = 4;
constexpr const char* kMaintenanceDB = "postgres";

// The URL as the programs get it, and the password that travels beside it.
struct ClientURL {
  std::string url;
  std::optional<std::string> password;
};

util::Result<ClientURL> ForClient(std::string_view raw) {
  auto u = util::ParseURL(raw);
  if (!u) return util::Wrap(u.error(), "parsing connection URL");
  // Anything else would be read as a keyword/value string, whose password we cannot see.
  if (u->scheme != "postgres" && u->scheme != "postgresql") {
    return util::Failf("not a postgres URL (scheme {})", util::Quote(u->scheme));
  }
  ClientURL out{std::string(raw), std::nullopt};
  bool changed = false;
  if (u->user && u->user->password_set) {
    out.password = u->user->password;
    u->user->password.clear();
    u->user->password_set = false;
    if (u->user->username.empty()) u->user.reset();
    changed = true;
  }
  // libpq also takes "password" from the query, where it wins over the user part. The other
  // pairs stay as written: libpq decodes only %XX, so re-encoding could change them.
  if (!u->raw_query.empty()) {
    std::vector<std::string> kept;
    for (const std::string& pair : util::Split(u->raw_query, '&')) {
      size_t eq = pair.find('=');
      auto key = util::PathUnescape(pair.substr(0, eq));
      if (key && *key == "password") {
        auto value = util::PathUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
        if (!value) return util::Wrap(value.error(), "parsing connection URL");
        out.password = *value;
        changed = true;
        continue;
      }
      kept.push_back(pair);
    }
    u->raw_query = util::Join(kept, "&");
  }
  if (changed) out.url = u->String();
  return out;
}

int Jobs(int jobs) { return jobs <= 0 ? kDefaultJobs : jobs; }

ProcessResult Run(const util::Context& ctx, const ClientURL& conn, std::string program,
                  std::vector<std::string> args, Capture capture) {
  util::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.capture = capture;
  if (conn.password) cmd.env.emplace_back("PGPASSWORD", *conn.password);
  return util::RunProcess(ctx, cmd);
}

// "<context>: <cause>\noutput: <output>".
util::Status Failed(const ProcessResult& r, std::string_view context, std::string_view output) {
  return std::unexpected(util::WithOutput(*r.error, output).Wrap(context));
}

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

std::string DatabaseName(const util::URL& u) {
  std::string_view path = u.path;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  return std::string(path);
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

util::Result<std::string> AskServerVersion(const util::Context& ctx, std::string_view url) {
  auto conn = ForClient(url);
  if (!conn) return util::Wrap(conn.error(), "querying server version");
  auto args = Psql(*conn);
  for (const char* a : {"-t", "-A", "-c", "SHOW server_version"}) args.emplace_back(a);
  ProcessResult r = Run(ctx, *conn, "psql", std::move(args), Capture::kSeparate);
  if (!r.ok()) {
    if (!r.started) return util::Wrap(*r.error, "querying server version");
    return std::unexpected(util::WithOutput(*r.error, r.err).Wrap("querying server version"));
  }
  return ParseServerVersion(r.out);
}

}  // namespace

std::string SchemaPattern(std::string_view name) {
  if (name.find_first_of("*?") != std::string_view::npos) return std::string(name);
  return QuoteIdent(name);
}

std::vector<std::string> ListingSchemas(std::string_view listing) {
  std::set<std::string> schemas;
  bool in_public = false;
  for (const std::string& raw : util::Split(listing, '\n')) {
    std::string_view line = raw;
    if (line.empty() || line[0] == ';') continue;
    // "<id>; <catalog oid> <oid> <type words> <schema or -> <name> <owner>"
    size_t semi = line.find("; ");
    if (semi == std::string_view::npos) continue;
    line.remove_prefix(semi + 2);
    for (int field = 0; field < 2; ++field) {
      size_t space = line.find(' ');
      if (space == std::string_view::npos) break;
      line.remove_prefix(space + 1);
    }
    constexpr std::string_view kSchema = "SCHEMA - ";
    if (line.starts_with(kSchema)) {
      std::string_view rest = line.substr(kSchema.size());
      size_t owner = rest.rfind(' ');
      if (owner != std::string_view::npos) schemas.emplace(rest.substr(0, owner));
      continue;
    }
    // The type is upper-case words; the schema follows one of their ends.
    for (size_t i = 0; i < line.size() && !in_public; ++i) {
      char c = line[i];
      if (c == ' ') {
        in_public = line.substr(i + 1).starts_with("public ");
        continue;
      }
      if (c < 'A' || c > 'Z') break;
    }
  }
  if (in_public) schemas.emplace("public");
  return {schemas.begin(), schemas.end()};
}

util::Result<std::optional<std::vector<std::string>>> PGTools::ArchiveSchemas(
    const util::Context& ctx, const std::string& dir) const {
  util::Command cmd;
  cmd.program = "pg_restore";
  cmd.args = {"-l", "-Fd", "--", dir};
  ProcessResult r = util::RunProcess(ctx, cmd);
  if (!r.ok()) {
    return std::unexpected(util::WithOutput(*r.error, r.err).Wrap("listing the archive"));
  }
  return std::optional<std::vector<std::string>>(ListingSchemas(r.out));
}

util::Status PGTools::CheckDependencies(const util::Context&) const {
  std::vector<std::string> missing;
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
  std::vector<std::string> args = {"-w", "-d", conn->url, fmt::format("-j{}", Jobs(jobs)), "-Fd"};
  AddSchemas(args, opts, /*as_pattern=*/true);
  args.push_back("-f");
  args.push_back(dir);
  ProcessResult r = Run(ctx, *conn, "pg_dump", std::move(args), Capture::kCombined);
  if (!r.ok()) return Failed(r, "pg_dump failed", r.out);
  return util::Ok();
}

util::Status PGTools::Restore(const util::Context& ctx, const std::string& url,
                              const std::string& dir, int jobs, const RestoreOptions* opts) const {
  auto conn = ForClient(url);
  if (!conn) return util::Wrap(conn.error(), "pg_restore failed");
  // pg_restore --schema restores what is in a schema but not the schema itself, so into a
  // fresh database every table would fail; the included schemas are made first.
  if (opts != nullptr && !opts->SchemaInclude.empty()) {
    std::vector<std::string> psql = Psql(*conn);
    psql.push_back("--single-transaction");
    for (const auto& name : opts->SchemaInclude) {
      psql.push_back("-c");
      psql.push_back("CREATE SCHEMA IF NOT EXISTS " + QuoteIdent(name));
    }
    ProcessResult r = Run(ctx, *conn, "psql", std::move(psql), Capture::kCombined);
    if (!r.ok()) return Failed(r, "pg_restore failed: creating included schemas", r.out);
  }
  std::vector<std::string> args = {"-w",
                                   "-d",
                                   conn->url,
                                   fmt::format("-j{}", Jobs(jobs)),
                                   "-Fd",
                                   "--clean",
                                   "--if-exists",
                                   "--no-owner",
                                   "--no-privileges"};
  AddSchemas(args, opts, /*as_pattern=*/false);
  // The directory is positional: "--" keeps a name that begins with "-" from being an option.
  args.push_back("--");
  args.push_back(dir);
  ProcessResult r = Run(ctx, *conn, "pg_restore", std::move(args), Capture::kCombined);
  if (r.ok()) return util::Ok();
  // pg_restore exits 1 for warnings it could not avoid (such as a missing extension owner);
  // those alone do not fail the restore.
  if (r.started && r.exit_code > 0) {
    std::string lower = util::ToLower(r.out);
    if (lower.find("warning") != std::string::npos && lower.find("error") == std::string::npos) {
      return util::Ok();
    }
  }
  return Failed(r, "pg_restore failed", r.out);
}

QueryOutput PGTools::Query(const util::Context& ctx, const std::string& url,
                           const std::vector<std::string>& queries) const {
  auto conn = ForClient(url);
  if (!conn) return {"", util::Wrap(conn.error(), "psql failed")};
  std::vector<std::string> args = Psql(*conn);
  args.push_back("--single-transaction");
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
  if (!r.ok()) return {r.out, Failed(r, "psql failed", r.out)};
  return {r.out, util::Ok()};
}

QueryOutput PGTools::QueryScript(const util::Context& ctx, const std::string& url,
                                 const std::string& script) const {
  // Checked before anything connects: a refused script runs no part of itself.
  if (auto st = CheckPsqlScript(script); !st) return {"", util::Wrap(st.error(), "psql failed")};
  auto conn = ForClient(url);
  if (!conn) return {"", util::Wrap(conn.error(), "psql failed")};
  std::vector<std::string> args = Psql(*conn);
  for (const char* a : {"-v", "ON_ERROR_STOP=1", "--single-transaction", "-f", "-"}) {
    args.emplace_back(a);
  }
  util::Command cmd;
  cmd.program = "psql";
  cmd.args = std::move(args);
  cmd.capture = Capture::kCombined;
  cmd.stdin_data = script;
  if (conn->password) cmd.env.emplace_back("PGPASSWORD", *conn->password);
  ProcessResult r = util::RunProcess(ctx, cmd);
  if (!r.ok()) return {r.out, Failed(r, "psql failed", r.out)};
  return {r.out, util::Ok()};
}

util::Status PGTools::Ping(const util::Context& ctx, const std::string& url) const {
  auto conn = ForClient(url);
  if (!conn) return util::Wrap(conn.error(), "ping failed");
  std::vector<std::string> args = Psql(*conn);
  args.push_back("-c");
  args.push_back("SELECT 1");
  ProcessResult r = Run(ctx, *conn, "psql", std::move(args), Capture::kCombined);
  if (!r.ok()) return Failed(r, "ping failed", r.out);
  return util::Ok();
}

util::Status PGTools::DropAndCreate(const util::Context& ctx, const std::string& url) const {
  auto u = util::ParseURL(url);
  if (!u) return util::Wrap(u.error(), "parsing connection URL");
  std::string name = DatabaseName(*u);
  if (name.empty()) return util::Fail("no database name in URL");
  u->path = std::string("/") + kMaintenanceDB;
  u->raw_path.clear();
  auto conn = ForClient(u->String());
  if (!conn) return std::unexpected(conn.error());
  std::string quoted = QuoteIdent(name);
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
  auto first = AskServerVersion(ctx, url);
  if (first || !first.error().Contains("does not exist")) return first;
  // The server answers through its maintenance database when the named one is missing.
  auto u = util::ParseURL(url);
  if (!u || DatabaseName(*u) == kMaintenanceDB) return first;
  u->path = std::string("/") + kMaintenanceDB;
  u->raw_path.clear();
  return AskServerVersion(ctx, u->String());
}

util::Result<std::map<std::string, std::string>> PGTools::ToolVersions(
    const util::Context& ctx) const {
  return ProgramVersions(ctx, {"pg_dump", "pg_restore", "psql"}, ParseToolVersion);
}

}  // namespace pevrax::engine::pgengine
