// build, load, sanitize and snapshots: thin adapters over the snapshot workflows.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <set>

#include "cmd/root.h"
#include "internal/database/sanitize_query_repo.h"
#include "internal/database/snapshot_repo.h"
#include "internal/database/target_repo.h"
#include "internal/engine/factory.h"
#include "internal/output/writer.h"
#include "internal/service/load.h"
#include "internal/service/sanitize.h"
#include "internal/util/files.h"
#include "internal/util/paths.h"
#include "internal/util/strings.h"
#include "internal/util/timefmt.h"

namespace pevrax::cmd {
namespace {

std::shared_ptr<database::SnapshotRepo> Snapshots() {
  return std::make_shared<database::SnapshotRepo>(GetApp().DB);
}

// Builds the snapshot for the target in args[0] and then may push it to storage. Once the build
// succeeds the command returns success: a failed target lookup or a failed push only prints a
// warning.
util::Status RunBuild(Command& cmd, const std::vector<std::string>& args) {
  auto& a = GetApp();
  service::BuildService svc = NewBuildService();
  // The handler reads args[0] on the strength of the ExactArgs(1) registration below. A --jobs
  // value of 0 is passed on unchanged; by the flag's help text it means the target's default.
  auto snap = svc.Build(cmd.context(), args[0], cmd.LookupFlag("jobs")->integer);
  if (!snap) return std::unexpected(snap.error());
  a.Output->Success("Snapshot created: {} ({})", snap->Name, snap->Filename);

  // Auto-push needs both: no --no-push flag and AutoPush enabled in the config. Either one alone
  // skips the push.
  if (cmd.LookupFlag("no-push")->boolean || !a.Config.Defaults.AutoPush) {
    a.Logger->Debug("auto-push skipped: disabled by flag or config");
    return util::Ok();
  }
  // Reuses the target repository already wired into the build service instead of making another
  // one.
  auto target = svc.targetRepo->GetByName(args[0]);
  if (!target) {
    a.Output->Warn("Auto-push: could not look up target {}: {}", util::Quote(args[0]),
                   target.error().message());
    return util::Ok();
  }
  // A target with no storage profile has nowhere to push to, so this case goes only to the debug
  // log, not to the user.
  if (target->StorageProfileID.empty()) {
    a.Logger->Debug("auto-push skipped: no storage profile configured", {{"target", args[0]}});
    return util::Ok();
  }
  a.Output->Info("Auto-pushing snapshot to storage...");
  // An empty snapshot reference and true for verification are passed, the same values that push
  // sends when it is given no index and no --no-verify.
  if (auto st = NewPushService().Push(cmd.context(), args[0], "", true); !st) {
    a.Output->Warn("Auto-push failed: {}. You can retry with: pevrax push {}", st.error().message(),
                   args[0]);
  } else {
    a.Output->Success("Auto-push complete.");
  }
  return util::Ok();
}

// args[1] is optional under RangeArgs(1, 2). An empty string is passed when it is absent, which by
// the command's help means the latest snapshot.
util::Status RunLoad(Command& cmd, const std::vector<std::string>& args) {
  auto& a = GetApp();
  service::LoadService svc;
  svc.targetRepo = Targets();
  svc.snapRepo = Snapshots();
  svc.logger = a.Logger;
  svc.toolsFactory = engine::NewTools;
  PEVRAX_TRY(svc.Load(cmd.context(), args[0], args.size() > 1 ? args[1] : "",
                      cmd.LookupFlag("jobs")->integer));
  a.Output->Success("Load complete.");
  return util::Ok();
}

// Wires a sanitize service with the target, snapshot and sanitize-query repositories and runs it.
// Warnings raised inside the service go through the output writer. It reports the new snapshot the
// service returns.
util::Status RunSanitize(Command& cmd, const std::vector<std::string>& args) {
  auto& a = GetApp();
  service::SanitizeService svc;
  svc.targetRepo = Targets();
  svc.snapRepo = Snapshots();
  svc.queryRepo = std::make_shared<database::SanitizeQueryRepo>(a.DB);
  svc.workingDir = WorkingDir();
  svc.logger = a.Logger;
  svc.toolsFactory = engine::NewTools;
  // Captures the App by reference. This is sound for as long as the service lives, which is only
  // this call.
  svc.warn = [&a](const std::string& text) { a.Output->Warn("{}", text); };
  auto snap = svc.Sanitize(cmd.context(), args[0], args.size() > 1 ? args[1] : "");
  if (!snap) return std::unexpected(snap.error());
  a.Output->Success("Sanitized snapshot created: {} ({})", snap->Name, snap->Filename);
  return util::Ok();
}

// Lists a target's snapshots with their local and storage state. The status check is best effort:
// if it fails, every row shows Local failed and Storage N/A. Cancellation, however, stops the
// whole command.
util::Status RunSnapshots(Command& cmd, const std::vector<std::string>& args) {
  auto& a = GetApp();
  auto target = Targets()->GetByName(args[0]);
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(args[0]));
  auto snaps = Snapshots()->GetByTargetID(target->ID);
  if (!snaps) return util::Wrap(snaps.error(), "listing snapshots");
  if (snaps->empty()) {
    a.Output->Info("No snapshots for target {}.", util::Quote(args[0]));
    return util::Ok();
  }
  std::map<std::string, service::SnapshotStatus> statuses;
  // Ctrl-C ends the checks at once; each has a bounded time of its own.
  auto checked = NewStatusService().CheckSnapshotStatuses(cmd.context(), target->ID);
  // The context is checked before the result so that an interrupt is reported as an interrupt, not
  // as a failed status check.
  if (auto err = cmd.context().Err()) return std::unexpected(*err);
  if (!checked) {
    a.Logger->Warn("failed to check snapshot statuses", {{"error", checked.error().message()}});
  } else {
    // Keyed by snapshot id so the table loop can find each row's status. A snapshot with no entry
    // shows as not local, with storage N/A.
    for (auto& st : *checked) statuses[st.SnapshotID] = st;
  }
  auto table = a.Output->Table({"Index", "Name", "Type", "Size", "Local", "Storage", "Created"});
  // The Index column is the list position, which the load command's help names as its
  // snapshot_index.
  for (size_t i = 0; i < snaps->size(); ++i) {
    const auto& s = (*snaps)[i];
    auto it = statuses.find(s.ID);
    bool local = it != statuses.end() && it->second.LocalExists;
    std::string remote = it == statuses.end() ? "" : it->second.RemoteSync;
    // Any RemoteSync value other than the three known constants shows as N/A, including the empty
    // string used when there is no status.
    std::string storage = remote == service::kRemoteSynced      ? output::StatusSynced()
                          : remote == service::kRemoteNotSynced ? output::StatusNotSynced()
                          : remote == service::kRemoteError     ? output::StatusFailed()
                                                                : output::StatusNA();
    (void)table.Append({std::to_string(i), s.Name, s.SnapshotType, util::FormatBytes(s.Size),
                        local ? output::StatusOK() : output::StatusFailed(), storage,
                        util::FormatLocalDateTime(s.CreatedAt)});
  }
  PEVRAX_TRY(table.Render());
  // Why a storage state is unknown, once per distinct reason.
  std::set<std::string> reasons;
  for (const auto& s : *snaps) {
    auto it = statuses.find(s.ID);
    if (it == statuses.end() || it->second.RemoteError.empty()) continue;
    // set::insert reports in .second whether the value was new. If three snapshots fail with the
    // same error, one warning is printed.
    if (reasons.insert(it->second.RemoteError).second)
      a.Output->Warn("Storage status unknown: {}", it->second.RemoteError);
  }
  return util::Ok();
}

}  // namespace

// Not in the anonymous namespace, so it can be called from outside this file. It wires every
// dependency that build needs.
service::BuildService NewBuildService() {
  service::BuildService svc;
  svc.targetRepo = Targets();
  svc.snapRepo = Snapshots();
  svc.workingDir = WorkingDir();
  svc.logger = GetApp().Logger;
  svc.toolsFactory = engine::NewTools;
  return svc;
}

// The argument-count checks set here (ExactArgs, RangeArgs) are what the handlers above rely on
// when they index args.
void RegisterSnapshotCommands(Command& root) {
  auto build = std::make_unique<Command>("build <target>", "Build a snapshot of a database target",
                                         ExactArgs(1), RunBuild);
  // A default of 0 defers to the target's stored dump job count, per the help text.
  build->Int("jobs", 0, "number of parallel dump jobs (0 = use target default)");
  build->Bool("no-push", "skip automatic push to storage after build");
  root.AddCommand(std::move(build));

  auto load = std::make_unique<Command>("load <target> [snapshot_index|file.sql]",
                                        "Load a snapshot into a destination database",
                                        RangeArgs(1, 2), RunLoad);
  load->long_desc =
      "Load restores a snapshot or SQL file into a target's destination database.\n\n"
      "If no snapshot reference is given, loads the latest snapshot.\n"
      "If an integer is given, loads the snapshot at that index (from 'snapshots' command).\n"
      "If a .sql file path is given, the destination database is dropped and recreated\n"
      "empty first, then the file runs in it: a file that fails leaves the destination\n"
      "empty or partly loaded. An empty or blank file, and one with statements that reach\n"
      "past the destination, are refused before anything is dropped.";
  // As with build, 0 means the target's default restore job count.
  load->Int("jobs", 0, "number of parallel restore jobs (0 = use target default)");
  root.AddCommand(std::move(load));

  auto sanitize =
      std::make_unique<Command>("sanitize <target> [snapshot_index]",
                                "Sanitize a database snapshot", RangeArgs(1, 2), RunSanitize);
  // The help describes the three steps that SanitizeService::Sanitize is expected to run in order.
  sanitize->long_desc =
      "Runs the full sanitization pipeline:\n"
      "1. Restore the source snapshot to the sanitize destination database\n"
      "2. Execute the sanitization SQL query\n"
      "3. Dump the sanitized database to a new snapshot";
  root.AddCommand(std::move(sanitize));

  // snapshots takes no flags, only the target name.
  root.AddCommand(std::make_unique<Command>("snapshots <target>", "List snapshots for a target",
                                            ExactArgs(1), RunSnapshots));
}

}  // namespace pevrax::cmd
