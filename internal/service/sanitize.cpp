/*
 * Picks the sanitize query a run uses and runs the sanitize pipeline for one target. resolveQuery
 * tries, in turn, a stored query by id (an exact id first, then a prefix among the target's own
 * queries), the target's active stored query, and the target's query file. Sanitize checks the
 * target and its destination URL, wraps the tools so that the source URL is protected, and
 * resolves the snapshot and the query. It checks the query script before the destination is
 * touched, then extracts the snapshot, drops and recreates the destination, restores, runs the
 * query, dumps, and writes the archive. From the restore until the query has succeeded, every
 * failure goes through failEmptied, which empties the destination under its own timeout.
 */
#include "internal/service/sanitize.h"

#include <chrono>

#include "internal/engine/guards.h"
#include "internal/util/dbaddress.h"
#include "internal/util/files.h"
#include "internal/util/idprefix.h"
#include "internal/util/strings.h"
#include "internal/util/zip.h"

namespace pevrax::service {
namespace {

// Emptying the sanitize destination after a failure runs even when the caller's context
// has ended (an interrupted run is exactly when unsanitized rows may be left), within this.
constexpr auto kEmptyingTimeout = std::chrono::minutes(2);

// The description comes from the stored row: version 1 with source "imported" gives "db (version
// 1, source: imported)". The id is kept, so a non-empty queryID marks a stored query and an empty
// one marks the file.
ResolvedQuery FromStored(const model::SanitizeQuery& query) {
  return {query.QuerySQL, fmt::format("db (version {}, source: {})", query.Version, query.Source),
          query.ID};
}

}  // namespace

util::Result<ResolvedQuery> resolveQuery(const database::SanitizeQueryRepo* queryRepo,
                                         const model::Target& target, const std::string& queryID) {
  // An explicit id is honoured only when there is a repository; with a null repository the id is
  // passed over and the file branch below decides.
  if (queryRepo != nullptr && !queryID.empty()) {
    auto query = queryRepo->GetByID(queryID);
    if (!query) {
      // The short id that `analyze queries` shows stands for the target's query it begins.
      auto all = queryRepo->GetByTargetID(target.ID);
      // A failure to list the queries ends the lookup, wrapped, instead of being reported as an
      // unknown id.
      if (!all) return util::Wrap(all.error(), "listing queries");
      std::vector<std::string> ids;
      for (const auto& q : *all) ids.push_back(q.ID);
      // The prefix is matched only against this target's ids. An error from the match returns
      // unwrapped. A result that holds no id leaves `query` as the failed exact lookup, so that
      // lookup's error is what gets reported.
      auto id = util::ResolveIDPrefix(queryID, ids, "query");
      if (!id) return std::unexpected(id.error());
      if (*id) query = queryRepo->GetByID(**id);
    }
    // The repository's own error is kept after the colon, e.g. "query \"zzz\" not found: sanitize
    // query not found".
    if (!query) return util::Wrapf(query.error(), "query {} not found", util::Quote(queryID));
    // Another target's query was written for another schema and other data.
    if (query->TargetID != target.ID) {
      return util::Failf("query {} does not belong to target {}", util::Quote(queryID),
                         util::Quote(target.Name));
    }
    return FromStored(*query);
  }
  // With no id, a failed active lookup is not an error: its result is dropped and the query file
  // is tried next.
  if (queryRepo != nullptr && queryID.empty()) {
    if (auto active = queryRepo->GetActiveByTargetID(target.ID)) return FromStored(*active);
  }
  if (!target.SanitizeQueryFile.empty()) {
    // The size is checked before the read, so an oversized file is refused without being loaded.
    // When the size cannot be read, the check is skipped and ReadWholeFile reports why, e.g. "open
    // <path>: no such file or directory".
    if (auto size = util::FileSize(target.SanitizeQueryFile)) {
      PEVRAX_TRY_WRAP(engine::CheckScriptSize(*size), "reading sanitize query file");
    }
    auto text = ReadWholeFile(target.SanitizeQueryFile);
    if (!text) return util::Wrap(text.error(), "reading sanitize query file");
    return ResolvedQuery{*text, fmt::format("file ({})", target.SanitizeQueryFile), ""};
  }
  return util::Failf(
      "target {} has no sanitize query configured (no active DB query and no query file)",
      util::Quote(target.Name));
}

util::Result<model::Snapshot> SanitizeService::Sanitize(const util::Context& ctx,
                                                        const std::string& targetName,
                                                        const std::string& ref) const {
  // With no logger, messages go to a discarding logger, so the steps below never test for null.
  const util::Logger& log = logger ? *logger : util::DiscardLogger();

  auto target = targetRepo->GetByName(targetName);
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(targetName));
  if (target->ReadOnly) {
    return util::Failf("target {} is read-only; sanitize operations are not permitted",
                       util::Quote(target->Name));
  }
  if (target->SanitizeDstURL.empty()) {
    return util::Failf("target {} has no sanitize destination URL configured",
                       util::Quote(target->Name));
  }
  // Says why before anything runs; the guard would refuse such a URL without a reason.
  if (auto dst = util::ResolveDatabaseURL(target->SanitizeDstURL); !dst) {
    return util::Wrap(dst.error(), "sanitize destination URL");
  }

  // A factory error is returned unwrapped.
  auto tools = toolsFactory ? toolsFactory(target->DBType) : engine::NewTools(target->DBType);
  if (!tools) return std::unexpected(tools.error());
  // Every write through `safe` whose URL matches the source URL is blocked, so a destination that
  // names the source database fails at its first write.
  engine::ToolsPtr safe = engine::NewSafeTools(*tools, {target->SrcURL});
  PEVRAX_TRY(safe->CheckDependencies(ctx));

  auto source = resolveSnapshot(*snapRepo, *target, ref);
  if (!source) return std::unexpected(source.error());
  // A snapshot record can outlive its archive file; this refuses before any temporary directory
  // exists.
  if (!util::FileExists(source->Filename)) {
    return util::Failf("source snapshot file not found: {}", source->Filename);
  }
  // Sanitize never passes an id, so it uses the active stored query or else the query file.
  auto query = resolveQuery(queryRepo.get(), *target, "");
  if (!query) return std::unexpected(query.error());
  // Refused before the destination is touched: nothing of the query may run elsewhere.
  PEVRAX_TRY_WRAP(engine::CheckScript(target->DBType, query->sql), "checking sanitize query");

  log.Info("starting sanitize pipeline", {{"target", target->Name},
                                          {"source_snapshot", source->Name},
                                          {"query_source", query->description}});

  auto restoreTmp = util::TempDir(kSanitizeRestorePrefix);
  if (!restoreTmp) return std::unexpected(restoreTmp.error());
  // From here on, each return removes the extraction directory through the guard.
  TempDirGuard removeRestoreTmp(restoreTmp->cleanup);

  log.Info("extracting source snapshot");
  PEVRAX_TRY_WRAP(util::UnzipToDirectory(source->Filename, restoreTmp->path),
                  "extracting source snapshot");

  const std::string& dst = target->SanitizeDstURL;
  log.Info("preparing sanitize destination database (drop and recreate)");
  // This is the destination's first change. A failure here returns without failEmptied, because
  // nothing has been restored yet.
  PEVRAX_TRY_WRAP(DropAndCreateForDump(ctx, *safe, dst, restoreTmp->path),
                  "preparing sanitize destination database");

  // From the restore until the query has run, the destination holds unsanitized rows: a
  // failure empties it again, and the error says what became of it.
  auto failEmptied = [&](const util::Error& cause, std::string_view step) {
    // The run's own ctx is not used, since a cancelled or expired ctx would stop the emptying. A
    // background context bounded by kEmptyingTimeout runs it instead.
    util::Context cleanup = util::Context::Background().WithTimeout(kEmptyingTimeout);
    auto emptied = safe->DropAndCreate(cleanup, dst);
    if (emptied) {
      log.Warn("sanitize destination dropped and recreated empty after a failure");
      // Gives e.g. "restoring to sanitize destination (sanitize destination dropped and recreated
      // empty): <cause>"; the cause is kept in both branches.
      return util::Wrapf(cause, "{} (sanitize destination dropped and recreated empty)", step);
    }
    log.Error("emptying the sanitize destination failed; it may hold unsanitized data",
              {{"error", emptied.error().message()}});
    return util::Wrapf(cause,
                       "{} (emptying the sanitize destination failed, it may hold unsanitized "
                       "data: {})",
                       step, emptied.error().message());
  };

  // Sends user-facing notices to the warn callback when one is set, and to the log at warn level
  // otherwise.
  auto say = [&](const std::string& text) {
    if (warn) {
      warn(text);
    } else {
      log.Warn(text);
    }
  };
  log.Info("restoring to sanitize destination");
  std::vector<std::string> restoreWarnings;
  // The options hold no schema include or exclude lists; they only collect the restore's warnings.
  engine::RestoreOptions restoreOpts{{}, {}, &restoreWarnings};
  util::Status restored =
      safe->Restore(ctx, dst, restoreTmp->path, target->RestoreJobs, &restoreOpts);
  // The warnings are reported before the status is checked, so they are seen even when the restore
  // fails.
  for (const std::string& w : restoreWarnings) say(w);
  if (!restored) return failEmptied(restored.error(), "restoring to sanitize destination");

  log.Info("executing sanitization query");
  // As a login whose rights end at the sanitize destination, made for this run.
  engine::QueryOutput out = safe->QueryScriptRestricted(ctx, dst, query->sql);
  // A non-empty `unrestricted` means no restricted login was used; its text is put in the notice.
  if (!out.unrestricted.empty()) {
    say(fmt::format(
        "the sanitize query ran as the sanitize destination URL's own login, with only pevrax's "
        "statement check between it and the rest of the server ({}). For a login whose rights "
        "end at the sanitize destination, give that login CREATEROLE (PostgreSQL; SUPERUSER "
        "where tables have row-level security) or CREATE USER and the database's privileges "
        "WITH GRANT OPTION (MySQL), or put the sanitize destination on a server of its own",
        out.unrestricted));
  }
  for (const std::string& w : out.warnings) say(w);
  // After this point the destination holds only sanitized rows, so later failures leave it as it
  // is.
  if (!out.ok()) return failEmptied(out.status.error(), "executing sanitize query");
  log.Debug("sanitize query output", {{"output", out.output}});

  auto dumpTmp = util::TempDir(kSanitizeDumpPrefix);
  if (!dumpTmp) return std::unexpected(dumpTmp.error());
  TempDirGuard removeDumpTmp(dumpTmp->cleanup);
  const std::string dumpDir = dumpTmp->path + "/" + kDumpSubdir;

  // The sanitized copy is dumped as it is: it is ours to read and write.
  log.Info("dumping sanitized database");
  // Null options: the dump takes no schema filters, whatever the target configures.
  PEVRAX_TRY_WRAP(safe->Dump(ctx, dst, dumpDir, target->DumpJobs, nullptr),
                  "dumping sanitized database");

  const std::string targetDir = TargetDir(workingDir, target->Name);
  PEVRAX_TRY_WRAP(MakeTargetDir(targetDir), "creating target directory");

  // The archive's name and timestamp come from the service's clock. Zipping, size and recording
  // failures come back from here with their own prefixes.
  auto snapshot = WriteSnapshotArchive(ctx, *snapRepo, *target, model::kSnapshotTypeSanitized,
                                       targetDir, dumpDir, UnixSeconds(clock), log);
  // The error is returned unchanged; the temporary directories are removed on return.
  if (!snapshot) return snapshot;

  log.Info("sanitize complete",
           {{"snapshot", snapshot->Name}, {"size", util::FormatBytes(snapshot->Size)}});
  return snapshot;
}

}  // namespace pevrax::service
