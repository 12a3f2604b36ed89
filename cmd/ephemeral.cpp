// ephemeral: one ephemeral run from the terminal, a thin adapter over EphemeralService.
#include "internal/service/ephemeral.h"

#include <memory>
#include <system_error>
#include <thread>

#include "cmd/root.h"
#include "internal/database/ephemeral_run_repo.h"
#include "internal/database/sanitize_query_repo.h"
#include "internal/database/snapshot_repo.h"
#include "internal/database/target_repo.h"
#include "internal/docker/docker.h"
#include "internal/engine/factory.h"
#include "internal/model/ephemeral_run.h"
#include "internal/output/writer.h"
#include "internal/util/strings.h"

namespace pevrax::cmd {
namespace {

// The service as the command fills it from App; no LLM client.
util::Result<service::EphemeralService> NewEphemeralService() {
  // Each repository shares the App's single database handle, and only the target repository also
  // gets the secret key, so that it can open stored target secrets. Creating the Docker client is
  // the only step here that can fail.
  auto& a = GetApp();
  service::EphemeralService svc;
  svc.targetRepo = std::make_shared<database::TargetRepo>(a.DB, a.Config.SecretKey);
  svc.snapRepo = std::make_shared<database::SnapshotRepo>(a.DB);
  svc.queryRepo = std::make_shared<database::SanitizeQueryRepo>(a.DB);
  svc.runRepo = std::make_shared<database::EphemeralRunRepo>(a.DB);
  svc.workingDir = WorkingDir();
  svc.logger = a.Logger;
  svc.toolsFactory = engine::NewTools;
  // On failure the error is wrapped as "initializing docker" and no service comes back, so a run
  // without a working Docker client stops before any step starts.
  auto manager = docker::NewClient(a.Logger);
  if (!manager) return util::Wrap(manager.error(), "initializing docker");
  svc.containerMgr = *manager;
  svc.dockerConfig = a.Config.Docker;
  return svc;
}

// args[0] is the target and args[1] an optional snapshot reference; RangeArgs(1, 2) guarantees at
// least the target. Reconcile runs before Start, so runs left behind by killed processes are ended
// before a new container is made.
util::Status RunEphemeral(Command& cmd, const std::vector<std::string>& args) {
  auto& a = GetApp();
  auto made = NewEphemeralService();
  if (!made) return std::unexpected(made.error());
  const service::EphemeralService& svc = *made;
  // Runs of processes that were killed: ended, their containers removed.
  svc.Reconcile(cmd.context());

  service::EphemeralOptions opts;
  // An empty SnapshotRef leaves Start to resolve the source snapshot itself.
  opts.SnapshotRef = args.size() > 1 ? args[1] : "";
  // Each LookupFlag result is used without a null check, so these names must match the flags
  // registered in RegisterEphemeralCommand.
  opts.FastMode = cmd.LookupFlag("fast")->boolean;
  opts.BuildNew = cmd.LookupFlag("build")->boolean;
  opts.DockerImage = cmd.LookupFlag("image")->str;
  opts.QueryID = cmd.LookupFlag("query-id")->str;

  if (opts.BuildNew) {
    // The fresh snapshot is the run's source; a reference to another one contradicts that.
    if (!opts.SnapshotRef.empty()) {
      return util::Fail("--build makes a new snapshot to run on; give no snapshot index with it");
    }
    // The new snapshot's ID becomes SnapshotRef, so Start runs on it. For example, `ephemeral mydb
    // --build` builds and then runs on the result, while `ephemeral mydb 3 --build` fails above
    // before anything is built.
    auto snap = NewBuildService().Build(cmd.context(), args[0], 0);
    if (!snap) return std::unexpected(snap.error());
    a.Output->Success("Snapshot created: {} ({})", snap->Name, snap->Filename);
    opts.SnapshotRef = snap->ID;
  }

  a.Output->Info("Starting ephemeral sanitization for target {}", util::Quote(args[0]));
  auto outcome = svc.Start(cmd.context(), args[0], opts);
  // A failed Start may still return the run record. If its steps cannot be read, the warnings are
  // skipped and only the status error is returned.
  if (!outcome.status) {
    // The run keeps each failed step's own reason (the database's error, for one).
    if (outcome.run) {
      if (auto steps = outcome.run->GetSteps()) {
        for (const auto& s : *steps) {
          if (s.Status == model::kStepStatusFailed && !s.Error.empty())
            a.Output->Warn("{} failed: {}", s.Step, s.Error);
        }
      }
    }
    return std::unexpected(outcome.status.error());
  }

  // Completed steps print with their detail and skipped steps by name. Steps with any other status
  // print nothing, and a failure to read the steps becomes the command's error.
  auto steps = outcome.run->GetSteps();
  if (!steps) return std::unexpected(steps.error());
  for (const auto& s : *steps) {
    if (s.Status == model::kStepStatusCompleted) {
      a.Output->Success("  {}: {}", s.Step, s.Detail);
    } else if (s.Status == model::kStepStatusSkipped) {
      a.Output->Info("  {}: skipped", s.Step);
    }
  }
  a.Output->Success("Ephemeral sanitization complete (run ID: {})", outcome.run->ID);
  return util::Ok();
}

}  // namespace

// The thread captures its own copy of the service and the context, so it never refers to locals of
// this function. Both failure paths return a default, unjoinable thread, so callers must check
// joinable() before join(), as serve does.
std::thread StartReconcilingEphemeralRuns(const util::Context& ctx) {
  auto svc = NewEphemeralService();
  if (!svc) {
    GetApp().Logger->Warn("reconciling ephemeral runs", {{"error", svc.error().message()}});
    return {};
  }
  try {
    // If no thread can be created, std::thread throws std::system_error, and reconciling then runs
    // inline on the caller's thread.
    return std::thread([copy = *svc, ctx] { copy.Reconcile(ctx); });
  } catch (const std::system_error&) {
    svc->Reconcile(ctx);
    return {};
  }
}

void RegisterEphemeralCommand(Command& root) {
  auto eph = std::make_unique<Command>("ephemeral <target> [snapshot_index]",
                                       "Run ephemeral sanitization using Docker", RangeArgs(1, 2),
                                       RunEphemeral);
  eph->long_desc =
      "Runs sanitization using an ephemeral Docker container:\n"
      "1. Resolve or build a source snapshot\n"
      "2. Start an ephemeral PostgreSQL container\n"
      "3. Load the snapshot into the container\n"
      "4. Execute the sanitization query\n"
      "5. Dump the sanitized database to a new snapshot\n"
      "6. Stop and remove the container\n\n"
      "This eliminates the need for a pre-configured sanitize destination database.";
  // These flag names are the ones RunEphemeral looks up; renaming one here without renaming it
  // there would dereference a null flag.
  eph->Bool("fast", "Skip debug/analysis steps");
  eph->Bool("build", "Force building a new original snapshot");
  eph->String("image", "", "Override Docker image (e.g., postgres:16)");
  eph->String("query-id", "", "Use specific sanitize query ID");
  root.AddCommand(std::move(eph));
}

}  // namespace pevrax::cmd
