// Ephemeral runs: a snapshot restored into a throw-away PostgreSQL container, the target's
// sanitize query run there, the result dumped as a new "sanitized" snapshot and the
// container removed. Each run is an EphemeralRun record whose eight steps are written to the
// store as the run goes on, so that the terminal and the web UI can follow it.
//
// Steps, each reported by a "running" and a "completed" (or "failed"/"skipped") update:
//   build_snapshot  the snapshot the options name (resolveSnapshot); its file must exist
//   start_container pull when missing, start with PostgresEnv on "5432/tcp"
//   wait_ready      the container runs, then the database answers a ping within
//                   docker.ready_timeout seconds (short polls)
//   load_snapshot   unpack into a temporary directory, drop and recreate, restore
//   sanitize        the target's query (or opts.QueryID, which must be the target's own)
//   debug_analyze   a diagnosis of a failed query by the LLM client; skipped otherwise
//   dump_snapshot   dump, zip into the target's directory, record a "sanitized" snapshot
//   stop_container  stop and remove the container with its volumes
//
// Failures: a preflight failure creates no run. A failed step ends the run "failed" with
// the step marked, including a failure to write a step to the store. Cancel, or the end of
// the caller's context (Ctrl-C), ends the run "cancelled"; no later write of the pipeline
// turns a cancelled run into another status; a cancel stored by another process (serve's
// API) reaches the run through the store within a second. On every way out the container is
// removed under a fresh context of its own (30 s), and the temporary directories are
// removed; a removal that fails fails the run and leaves its ContainerLeft set, for
// Reconcile to try again. The run records its owning process, so that Reconcile can end a
// run whose process is gone.
//
// Threads: the service is a plain record shared by copies; runs may execute at once, each
// with its own container, directories and record. Cancel may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "internal/config/config.h"
#include "internal/database/ephemeral_run_repo.h"
#include "internal/database/sanitize_query_repo.h"
#include "internal/database/snapshot_repo.h"
#include "internal/database/target_repo.h"
#include "internal/docker/docker.h"
#include "internal/engine/factory.h"
#include "internal/model/ephemeral_run.h"
#include "internal/service/archive.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"
#include "internal/util/tasks.h"
#include "shared/llm/llm.h"

namespace pevrax::service {

struct EphemeralOptions {
  // Empty (newest), a decimal index (newest first) or a snapshot id.
  std::string SnapshotRef;
  // A sanitize query of the target to use instead of its active one.
  std::string QueryID;
  // Skip the LLM diagnosis.
  bool FastMode = false;
  // Carried into the run; the command line builds the snapshot before the run starts.
  bool BuildNew = false;
  // Image override; empty for the default choice.
  std::string DockerImage;
};

// One progress event of a run.
struct StepUpdate {
  std::string RunID;
  // A step name; empty for a failure before the first step.
  std::string Step;
  std::string Status;
  std::string Detail;
  std::string Error;
  // The whole run, on the last update of a run only.
  std::optional<model::EphemeralRun> Run;

  // {"run_id", "step", "status", "detail"?, "error"?, "run"?}; the run in the record's
  // JSON form of the store's columns.
  nlohmann::ordered_json ToJSON() const;
};

// The queue of a run's updates: 16 places, sends never block (an update that finds it full
// is dropped), closed once the run and its clean-up are over. Thread-safe.
class UpdateQueue {
 public:
  static constexpr size_t kCapacity = 16;

  // False when the update was dropped (full or closed).
  bool TrySend(StepUpdate update);
  void Close();
  // The next update, waiting for one; nothing once closed and drained.
  std::optional<StepUpdate> Receive();
  // As Receive, giving up after `timeout` (nothing then, too; closed() tells them apart).
  std::optional<StepUpdate> ReceiveFor(std::chrono::milliseconds timeout);
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StepUpdate> items_;
  bool closed_ = false;
};

using UpdateQueuePtr = std::shared_ptr<UpdateQueue>;

// The finished run and how it ended. `run` is empty when the preflight failed; `status`
// holds "ephemeral sanitize failed at step %s: %s" for a failed run and "ephemeral
// sanitize cancelled at step %s: %s" for a cancelled one.
struct EphemeralOutcome {
  std::optional<model::EphemeralRun> run;
  util::Status status;
};

// The cancellation tokens of the runs executing in this process.
class RunTokens {
 public:
  // The one registry of the process: services are made per request and must still reach
  // each other's runs.
  static std::shared_ptr<RunTokens> Process();

  struct Token {
    explicit Token(util::Context c) : ctx(std::move(c)) {}
    util::Context ctx;
    // Held across every store write of the run, and by Cancel across its own.
    std::mutex mu;
    bool cancelled_by_user = false;
  };
  std::shared_ptr<Token> Add(const std::string& runID, util::Context ctx);
  std::shared_ptr<Token> Find(const std::string& runID) const;
  void Remove(const std::string& runID);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Token>> tokens_;
};

class EphemeralPipeline;

struct EphemeralService {
  std::shared_ptr<const database::TargetRepo> targetRepo;
  std::shared_ptr<const database::SnapshotRepo> snapRepo;
  std::shared_ptr<const database::SanitizeQueryRepo> queryRepo;
  std::shared_ptr<const database::EphemeralRunRepo> runRepo;
  // "~/" already expanded.
  std::string workingDir;
  // Null: nothing is logged.
  std::shared_ptr<const util::Logger> logger;
  // Empty: engine::NewTools.
  engine::ToolsFactory toolsFactory;
  // Null: every run is refused in the preflight.
  docker::ManagerPtr containerMgr;
  config::DockerConfig dockerConfig;
  // Null: a failed sanitize query gets no diagnosis (the command line gives none).
  std::shared_ptr<const shared::llm::Client> llmClient;
  // Names archives; empty: the system clock.
  Clock clock;
  // Where Cancel finds the runs executing in this process.
  std::shared_ptr<RunTokens> tokens = RunTokens::Process();

  // Preflight, in order (first failure wins): "target %q not found: %w"; "target %q is
  // read-only; ephemeral sanitize operations are not permitted"; "docker not available:
  // %w"; "creating database tools: %w"; "database tools check failed: %w"; "no sanitize
  // query available: %w"; "creating ephemeral run: %w".
  //
  // Runs the preflight and creates the run on the caller's task, then the steps as a task of
  // `tasks`, on a context that keeps none of the caller's cancellation: Cancel or the end of
  // the group's context stops the run, and the group joins it, so the run cannot outlive
  // what it uses. The queue receives every update and is closed after the last one, once
  // the clean-up is done. When the task cannot be started the run ends "failed" at once and
  // the error is "starting the run: its task could not be started" (kind kUnavailable).
  util::Result<std::pair<std::string, UpdateQueuePtr>> StartAsync(const util::Context& ctx,
                                                                  const std::string& targetName,
                                                                  const EphemeralOptions& opts,
                                                                  util::TaskGroup& tasks) const;
  // The whole run on the caller's task and context; updates go to `queue` when given.
  EphemeralOutcome Start(const util::Context& ctx, const std::string& targetName,
                         const EphemeralOptions& opts, UpdateQueuePtr queue = nullptr) const;
  // Marks a "running" or "pending" run "cancelled" ("cancelled by user"), stops its
  // pipeline when it runs in this process, and removes its container. Errors: "getting
  // ephemeral run: %w"; "run %s is not cancellable (status: %s)" (kind
  // kFailedPrecondition); "updating ephemeral run: %w".
  util::Status Cancel(const util::Context& ctx, const std::string& runID) const;
  util::Result<model::EphemeralRun> GetRun(const std::string& runID) const;

  // Settles the runs that no process will finish: a "running" or "pending" run whose owning
  // process is gone ends "failed" ("interrupted: ..."), and its container
  // (pevrax-ephemeral-<run id>) with its volumes is removed; a container an earlier removal
  // left behind is tried again. A removal that fails leaves the run's ContainerLeft set for
  // the next time. Never fails: problems are logged.
  void Reconcile(const util::Context& ctx) const;
  // The same for one run. Errors: "getting ephemeral run: %w", a failed removal,
  // "updating ephemeral run: %w".
  util::Status Settle(const util::Context& ctx, const std::string& runID) const;

 private:
  struct Prepared;
  util::Status settle(const util::Context& ctx, model::EphemeralRun& run) const;
  util::Result<Prepared> preflight(const util::Context& ctx, const std::string& targetName,
                                   const EphemeralOptions& opts) const;
  // The steps on the run's own context (its token), then the clean-up.
  EphemeralOutcome executeSteps(const EphemeralOptions& opts, Prepared& p,
                                const UpdateQueuePtr& queue) const;
  // The steps alone. `started` once the container may exist, `container` its id once known,
  // `removed` once the last step removed it.
  void runSteps(const EphemeralOptions& opts, Prepared& p, EphemeralPipeline& pl,
                std::string& container, bool& started, bool& removed) const;
};

}  // namespace pevrax::service
