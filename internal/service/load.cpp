/*
 * Load takes a target by name and refuses it when it is read-only, has no destination URL, or has
 * a URL that does not resolve. It then builds the engine tools for the target's database type,
 * wraps them so that writes to the source URL are blocked, and checks the client programs. A
 * reference ending in ".sql" runs that file, and any other reference selects a snapshot archive.
 * Both paths finish their local checks before the destination is dropped and recreated. The
 * snapshot path unpacks the archive into a temp directory, maps the destination's schema lists
 * onto the archive's schema names, and restores with the chosen job count.
 */
#include "internal/service/load.h"

#include <algorithm>
#include <optional>

#include "internal/engine/guards.h"
#include "internal/service/archive.h"
#include "internal/util/dbaddress.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"
#include "internal/util/zip.h"

namespace pevrax::service {

util::Status LoadService::Load(const util::Context& ctx, const std::string& targetName,
                               const std::string& ref, int jobs) const {
  auto target = targetRepo->GetByName(targetName);
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(targetName));
  if (target->ReadOnly) {
    return util::Failf("target {} is read-only; load operations are not permitted",
                       util::Quote(target->Name));
  }
  // Read-only is checked before this, so a read-only target that also lacks a destination reports
  // read-only.
  if (target->DstURL.empty()) {
    return util::Failf("target {} has no destination URL configured", util::Quote(target->Name));
  }
  // Says why before anything runs; the guard would refuse such a URL without a reason.
  if (auto dst = util::ResolveDatabaseURL(target->DstURL); !dst) {
    return util::Wrap(dst.error(), "destination URL");
  }

  // An injected toolsFactory replaces engine::NewTools and is given the target's DBType. An
  // unknown type fails here, before any client program is checked.
  auto tools = toolsFactory ? toolsFactory(target->DBType) : engine::NewTools(target->DBType);
  if (!tools) return std::unexpected(tools.error());
  // Every write from here on goes through safe, with the source URL as the protected address. The
  // unguarded tools are passed on only as the reader of the unpacked archive in loadSnapshot.
  engine::ToolsPtr safe = engine::NewSafeTools(*tools, {target->SrcURL});
  PEVRAX_TRY(safe->CheckDependencies(ctx));

  // Only the exact lower-case suffix names a file; "x.SQL" is a snapshot reference.
  if (ref.size() > 3 && util::EndsWith(ref, ".sql")) return loadSQLFile(ctx, *safe, *target, ref);

  auto snapshot = resolveSnapshot(*target, ref);
  if (!snapshot) return std::unexpected(snapshot.error());
  // A positive jobs argument wins. Zero or a negative value falls back to the target's
  // RestoreJobs, so jobs 0 with RestoreJobs 3 restores with 3 jobs.
  const int restoreJobs = jobs > 0 ? jobs : target->RestoreJobs;
  return loadSnapshot(ctx, *safe, **tools, *target, *snapshot, restoreJobs);
}

util::Result<model::Snapshot> LoadService::resolveSnapshot(const model::Target& target,
                                                           const std::string& ref) const {
  return ResolveLatestOrIndex(
      *snapRepo, target, ref, [](const std::string& other) -> util::Result<model::Snapshot> {
        return util::Failf("invalid snapshot reference {}: expected index number or .sql file path",
                           util::Quote(other));
      });
}

util::Status LoadService::loadSQLFile(const util::Context& ctx, const engine::DatabaseTools& tools,
                                      const model::Target& target, const std::string& path) const {
  log().Info("loading SQL file", {{"file", path}, {"target", target.Name}});
  // Read and checked before the destination is dropped: a refused, empty or blank file
  // leaves it as it was.
  PEVRAX_TRY(engine::CheckSQLFile(target.DBType, path));
  PEVRAX_TRY(tools.CheckScriptFile(ctx, target.DstURL, path));

  log().Info("preparing destination database (drop and recreate)");
  PEVRAX_TRY_WRAP(tools.DropAndCreate(ctx, target.DstURL), "preparing destination database");

  // The whole file runs against the freshly recreated destination. Warnings are logged even when
  // the script fails, and a failure is wrapped as executing SQL with the destination already
  // emptied.
  engine::QueryOutput out = tools.QueryScriptFile(ctx, target.DstURL, path);
  for (const std::string& w : out.warnings) log().Warn(w);
  if (!out.ok()) return util::Wrap(out.status.error(), "executing SQL");
  log().Info("SQL file loaded successfully", {{"output", out.output}});
  return util::Ok();
}

namespace {

// `*` any run of characters, `?` any one, everything else itself.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // star remembers the last '*' seen, and resume remembers the name position it was last tried
  // against. On a mismatch the star swallows one more character. Example: "a*c" against "abbc"
  // retries at n=2 and then at n=3, where 'c' matches and both ends are reached.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The destination's schema lists as names of the archive's schemas, for pg_restore, which
// takes names only: a wildcard entry stands for every schema it matches, and an entry that
// matches none fails (a typo would otherwise restore nothing, or exclude nothing).
util::Result<std::vector<std::string>> ResolveSchemaList(const std::vector<std::string>& entries,
                                                         const std::vector<std::string>& archive,
                                                         std::string_view which) {
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    bool matched = false;
    for (const std::string& schema : archive) {
      // An entry with neither '*' nor '?' must equal a schema name exactly. Any other entry is
      // tried as a pattern against each archive schema. names keeps first-match order and each
      // schema only once, so {"a*", "ab"} over {"ab", "ac"} gives ab, ac.
      bool hit = entry.find_first_of("*?") == std::string::npos ? entry == schema
                                                                : WildcardMatch(entry, schema);
      if (!hit) continue;
      matched = true;
      if (std::find(names.begin(), names.end(), schema) == names.end()) names.push_back(schema);
    }
    // The error names which list failed ("include" or "exclude") and lists every schema the
    // archive holds, or "none" when it holds none.
    if (!matched) {
      std::vector<std::string> quoted;
      for (const std::string& schema : archive) quoted.push_back(util::Quote(schema));
      return util::Failf(util::ErrorKind::kInvalidArgument,
                         "destination schema {} entry {} matches no schema in the snapshot (it "
                         "holds {})",
                         which, util::Quote(entry),
                         quoted.empty() ? std::string("none") : util::Join(quoted, ", "));
    }
  }
  return names;
}

}  // namespace

util::Status LoadService::loadSnapshot(const util::Context& ctx, const engine::DatabaseTools& tools,
                                       const engine::DatabaseTools& reader,
                                       const model::Target& target, const model::Snapshot& snapshot,
                                       int jobs) const {
  log().Info("loading snapshot", {{"snapshot", snapshot.Name}, {"target", target.Name}});
  if (!util::FileExists(snapshot.Filename)) {
    return util::Failf("snapshot file not found: {}", snapshot.Filename);
  }

  // removeTmp deletes the temp directory on every return from here, whether the load succeeds or
  // fails.
  auto tmp = util::TempDir(kLoadTempPrefix);
  if (!tmp) return std::unexpected(tmp.error());
  TempDirGuard removeTmp(tmp->cleanup);

  log().Info("extracting snapshot", {{"file", snapshot.Filename}});
  PEVRAX_TRY_WRAP(util::UnzipToDirectory(snapshot.Filename, tmp->path), "extracting snapshot");

  std::vector<std::string> warnings;
  engine::RestoreOptions opts{{}, {}, &warnings};
  // When neither list is set, opts keeps empty lists. Otherwise the configured lists are copied
  // first, so they pass through unchanged when ArchiveSchemas reports no schema list for this
  // archive.
  if (!target.DstSchemaInclude.empty() || !target.DstSchemaExclude.empty()) {
    opts.SchemaInclude = target.DstSchemaInclude;
    opts.SchemaExclude = target.DstSchemaExclude;
    // reader is the unguarded tools. It only reads the unpacked files and never touches a database
    // URL here.
    auto schemas = reader.ArchiveSchemas(ctx, tmp->path);
    if (!schemas) return util::Wrap(schemas.error(), "reading the snapshot's schemas");
    if (*schemas) {
      auto include = ResolveSchemaList(target.DstSchemaInclude, **schemas, "include");
      if (!include) return std::unexpected(include.error());
      auto exclude = ResolveSchemaList(target.DstSchemaExclude, **schemas, "exclude");
      if (!exclude) return std::unexpected(exclude.error());
      // An included schema that is also excluded is not made empty in the destination.
      std::erase_if(*include, [&](const std::string& name) {
        return std::find(exclude->begin(), exclude->end(), name) != exclude->end();
      });
      opts.SchemaInclude = std::move(*include);
      opts.SchemaExclude = std::move(*exclude);
    }
  }

  log().Info("preparing destination database (drop and recreate)");
  // The destination is dropped only now, after unpacking and schema resolution have succeeded. The
  // unpacked directory is passed along with the URL.
  PEVRAX_TRY_WRAP(DropAndCreateForDump(ctx, tools, target.DstURL, tmp->path),
                  "preparing destination database");

  // The log shows the lists as configured on the target, not the schema names they resolved to.
  log().Info("restoring to destination", {{"jobs", jobs},
                                          {"schema_include", target.DstSchemaInclude},
                                          {"schema_exclude", target.DstSchemaExclude}});
  // The status is held until the warnings gathered through opts have been logged, so those
  // warnings appear even when the restore fails.
  util::Status restored = tools.Restore(ctx, target.DstURL, tmp->path, jobs, &opts);
  for (const std::string& w : warnings) log().Warn(w);
  PEVRAX_TRY_WRAP(std::move(restored), "restore failed");
  log().Info("load complete", {{"snapshot", snapshot.Name}});
  return util::Ok();
}

}  // namespace pevrax::service
