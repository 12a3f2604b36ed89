/*
 * Builds an original snapshot of one target. It looks the target up by name, wraps its tools (from
 * toolsFactory, else engine::NewTools) in read-only tools, checks their dependencies and makes the
 * target directory. It then either streams the dump through a descriptor into
 * WriteStreamedSnapshotArchive, or dumps into a temporary directory that WriteSnapshotArchive
 * packs with consumeDump set. The tools' StreamedDumpName decides which path is taken. Each step
 * returns early with its own error, and the archive is named from UnixSeconds(clock).
 */
#include "internal/service/build.h"

#include <optional>

#include "internal/engine/guards.h"
#include "internal/util/dburl.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace pevrax::service {

util::Result<model::Snapshot> BuildService::Build(const util::Context& ctx,
                                                  const std::string& targetName, int jobs) const {
  // Bound once as a reference, so the log calls below need no null check; a null logger goes to
  // the discarding logger.
  const util::Logger& log = logger ? *logger : util::DiscardLogger();

  // A read-only target is built like any other: the build never writes to it.
  auto target = targetRepo->GetByName(targetName);
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(targetName));

  auto tools = toolsFactory ? toolsFactory(target->DBType) : engine::NewTools(target->DBType);
  if (!tools) return std::unexpected(tools.error());
  // Every tool call below goes through readOnly; the unwrapped tools are not used again.
  engine::ToolsPtr readOnly = engine::NewReadOnlyTools(*tools);

  PEVRAX_TRY(readOnly->CheckDependencies(ctx));

  const std::string targetDir = TargetDir(workingDir, target->Name);
  PEVRAX_TRY_WRAP(MakeTargetDir(targetDir), "creating target directory");

  std::optional<engine::DumpOptions> opts;
  if (!target->SrcSchemaInclude.empty() || !target->SrcSchemaExclude.empty()) {
    opts = engine::DumpOptions{target->SrcSchemaInclude, target->SrcSchemaExclude};
  }

  // A positive jobs argument wins. For example, jobs 3 with DumpJobs 8 dumps with 3, while jobs 0
  // or -1 falls back to 8.
  const int dumpJobs = jobs > 0 ? jobs : target->DumpJobs;

  // A dump of one file (MySQL's dump.sql) goes straight into the archive as it runs;
  // nothing of it lands on disk.
  const std::string streamed = readOnly->StreamedDumpName();
  std::optional<util::TempDirHandle> tmp;
  if (streamed.empty()) {
    auto made = util::TempDir(kBuildTempPrefix);
    if (!made) return std::unexpected(made.error());
    tmp = std::move(*made);
  }
  // Made right after tmp, so the guard runs on every return that follows, including dump and
  // archive failures. A streamed dump has no directory, so the guard gets nullptr.
  TempDirGuard removeTmp(tmp ? tmp->cleanup : nullptr);

  log.Info("starting build", {{"target", target->Name},
                              {"src_url", "***"},
                              {"jobs", dumpJobs},
                              {"schema_include", target->SrcSchemaInclude},
                              {"schema_exclude", target->SrcSchemaExclude}});

  // MySQL has no read-only session option; the read-only tools still refuse writes.
  std::string dumpURL = target->SrcURL;
  // Every other type, postgres included, dumps from the form of the source URL that
  // util::ReadOnlyURL returns.
  if (target->DBType != "mysql" && target->DBType != "mariadb") {
    auto ro = util::ReadOnlyURL(target->SrcURL);
    if (!ro) return util::Wrap(ro.error(), "creating read-only URL");
    dumpURL = *ro;
  }
  // Null when the target lists no schemas, so the tools get no options at all rather than empty
  // lists.
  const engine::DumpOptions* dumpOpts = opts ? &*opts : nullptr;

  util::Result<model::Snapshot> snapshot;
  if (!streamed.empty()) {
    snapshot = WriteStreamedSnapshotArchive(
        ctx, *snapRepo, *target, model::kSnapshotTypeOriginal, targetDir, streamed,
        [&](const util::Context& dumpCtx, int fd) -> util::Status {
          PEVRAX_TRY_WRAP(readOnly->DumpTo(dumpCtx, dumpURL, fd, dumpJobs, dumpOpts),
                          "dump failed");
          return util::Ok();
        },
        UnixSeconds(clock), log);
  } else {
    const std::string dumpDir = tmp->path + "/" + kDumpSubdir;
    PEVRAX_TRY_WRAP(readOnly->Dump(ctx, dumpURL, dumpDir, dumpJobs, dumpOpts), "dump failed");
    snapshot = WriteSnapshotArchive(ctx, *snapRepo, *target, model::kSnapshotTypeOriginal,
                                    targetDir, dumpDir, UnixSeconds(clock), log,
                                    /*consumeDump=*/true);
  }
  if (!snapshot) return snapshot;

  log.Info("build complete",
           {{"snapshot", snapshot->Name}, {"size", util::FormatBytes(snapshot->Size)}});
  return snapshot;
}

}  // namespace pevrax::service
