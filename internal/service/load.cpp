#include "internal/service/load.h"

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
  if (target->DstURL.empty()) {
    return util::Failf("target {} has no destination URL configured", util::Quote(target->Name));
  }
  // Says why before anything runs; the guard would refuse such a URL without a reason.
  if (auto dst = util::ResolveDatabaseURL(target->DstURL); !dst) {
    return util::Wrap(dst.error(), "destination URL");
  }

  auto tools = toolsFactory ? toolsFactory(target->DBType) : engine::NewTools(target->DBType);
  if (!tools) return std::unexpected(tools.error());
  engine::ToolsPtr safe = engine::NewSafeTools(*tools, {target->SrcURL});
  PEVRAX_TRY(safe->CheckDependencies(ctx));

  // Only the exact lower-case suffix names a file; "x.SQL" is a snapshot reference.
  if (ref.size() > 3 && util::EndsWith(ref, ".sql")) return loadSQLFile(ctx, *safe, *target, ref);

  auto snapshot = resolveSnapshot(*target, ref);
  if (!snapshot) return std::unexpected(snapshot.error());
  const int restoreJobs = jobs > 0 ? jobs : target->RestoreJobs;
  return loadSnapshot(ctx, *safe, *target, *snapshot, restoreJobs);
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
  auto sql = ReadWholeFile(path);
  if (!sql) return util::Wrap(sql.error(), "reading SQL file");

  log().Info("preparing destination database (drop and recreate)");
  PEVRAX_TRY_WRAP(tools.DropAndCreate(ctx, target.DstURL), "preparing destination database");

  // A large file would not fit in one command-line argument.
  engine::QueryOutput out = sql->size() > kMaxSQLArgument
                                ? tools.QueryScript(ctx, target.DstURL, *sql)
                                : tools.Query(ctx, target.DstURL, {*sql});
  if (!out.ok()) return util::Wrap(out.status.error(), "executing SQL");
  log().Info("SQL file loaded successfully", {{"output", out.output}});
  return util::Ok();
}

util::Status LoadService::loadSnapshot(const util::Context& ctx, const engine::DatabaseTools& tools,
                                       const model::Target& target, const model::Snapshot& snapshot,
                                       int jobs) const {
  log().Info("loading snapshot", {{"snapshot", snapshot.Name}, {"target", target.Name}});
  if (!util::FileExists(snapshot.Filename)) {
    return util::Failf("snapshot file not found: {}", snapshot.Filename);
  }

  auto tmp = util::TempDir(kLoadTempPrefix);
  if (!tmp) return std::unexpected(tmp.error());
  TempDirGuard removeTmp(tmp->cleanup);

  log().Info("extracting snapshot", {{"file", snapshot.Filename}});
  PEVRAX_TRY_WRAP(util::UnzipToDirectory(snapshot.Filename, tmp->path), "extracting snapshot");

  log().Info("preparing destination database (drop and recreate)");
  PEVRAX_TRY_WRAP(tools.DropAndCreate(ctx, target.DstURL), "preparing destination database");

  std::optional<engine::RestoreOptions> opts;
  if (!target.DstSchemaInclude.empty() || !target.DstSchemaExclude.empty()) {
    opts = engine::RestoreOptions{target.DstSchemaInclude, target.DstSchemaExclude};
  }
  log().Info("restoring to destination", {{"jobs", jobs},
                                          {"schema_include", target.DstSchemaInclude},
                                          {"schema_exclude", target.DstSchemaExclude}});
  PEVRAX_TRY_WRAP(tools.Restore(ctx, target.DstURL, tmp->path, jobs, opts ? &*opts : nullptr),
                  "restore failed");
  log().Info("load complete", {{"snapshot", snapshot.Name}});
  return util::Ok();
}

}  // namespace pevrax::service
