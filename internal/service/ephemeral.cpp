/*
 * Runs an ephemeral sanitize: a stored snapshot is restored into a fresh PostgreSQL container, the
 * sanitize query runs there, and the result is dumped as a new sanitized snapshot before the
 * container is removed. preflight checks the target, Docker, the tools and the query, then creates
 * the run record. Start runs the steps on the caller's thread; StartAsync runs them on a task
 * group and reports through an UpdateQueue. EphemeralPipeline writes the record at each step
 * change and sends StepUpdates. RunTokens ties each run id to a cancellable context and a mutex
 * shared with Cancel. Settle and Reconcile end runs whose owning process is gone and retry
 * leftover container removals.
 */
#include "internal/service/ephemeral.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "internal/engine/guards.h"
#include "internal/engine/pgengine/version.h"
#include "internal/service/sanitize.h"
#include "internal/util/files.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/zip.h"

namespace pevrax::service {
namespace {

using model::EphemeralRun;

// Removing a container must not depend on the run's own context, which may have ended.
constexpr auto kRemovalTimeout = std::chrono::seconds(30);
// The readiness polls: short, so that a ready database is seen a fraction of a second late
// at most.
constexpr auto kFirstPoll = std::chrono::milliseconds(50);
// The readiness poll waits 50 ms, then doubles the wait up to this cap, so the waits go 50, 100,
// 100, … ms, each also capped by the time left before the deadline.
constexpr auto kMaxPoll = std::chrono::milliseconds(100);
// How often an executing run looks for a cancel stored by another process.
constexpr auto kCancelPoll = std::chrono::seconds(1);

constexpr const char* kQueryFailed = "sanitize query execution failed";
// KeepCancelled checks for this prefix, so a message that goes on with "; container … may remain:
// …" keeps its added text.
constexpr const char* kCancelledByUser = "cancelled by user";

// Built from Background, so a removal still gets its 30 s after the run's own context has been
// cancelled or has expired.
util::Context RemovalContext() { return util::Context::Background().WithTimeout(kRemovalTimeout); }

// "1m0s", "5s", "1h0m0s": whole seconds in the usual duration form.
std::string FormatSeconds(int64_t s) {
  // For example, 3725 s gives 3725/3600 = 1, 3725%3600/60 = 2 and 3725%60 = 5, so "1h2m5s"; 60
  // gives "1m0s".
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

// Returns 0 when the versions cannot be read, when there is no pg_dump entry, when the entry is
// empty, or when MajorVersion cannot parse it.
int DetectToolMajorVersion(const util::Context& ctx, const engine::DatabaseTools& tools) {
  auto versions = tools.ToolVersions(ctx);
  if (!versions) return 0;
  auto it = versions->find("pg_dump");
  if (it == versions->end() || it->second.empty()) return 0;
  return engine::pgengine::MajorVersion(it->second).value_or(0);
}

// Both spellings of the database type are accepted here, and preflight refuses any other type.
bool IsPostgres(const std::string& db_type) {
  return db_type == "postgres" || db_type == "postgresql";
}

}  // namespace

// run_id, step and status are always written, in that order; detail and error are written only
// when they are non-empty.
nlohmann::ordered_json StepUpdate::ToJSON() const {
  nlohmann::ordered_json j;
  j["run_id"] = RunID;
  j["step"] = Step;
  j["status"] = Status;
  if (!Detail.empty()) j["detail"] = Detail;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

// Never blocks: it returns false when the queue is closed or already holds kCapacity items. The
// notify happens after the lock is released.
bool UpdateQueue::TrySend(StepUpdate update) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= kCapacity) return false;
    items_.push_back(std::move(update));
  }
  cv_.notify_all();
  return true;
}

void UpdateQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Blocks until an item arrives or the queue is closed. After Close, items still queued are handed
// out one by one, and only then does it return nullopt.
std::optional<StepUpdate> UpdateQueue::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  StepUpdate u = std::move(items_.front());
  items_.pop_front();
  return u;
}

// Returns nullopt both on a timeout and when the queue is closed and empty; closed() tells the two
// apart.
std::optional<StepUpdate> UpdateQueue::ReceiveFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); })) {
    return std::nullopt;
  }
  if (items_.empty()) return std::nullopt;
  StepUpdate u = std::move(items_.front());
  items_.pop_front();
  return u;
}

bool UpdateQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::shared_ptr<RunTokens> RunTokens::Process() {
  // Allocated once and never freed, so every call in the process gets the same registry and it
  // outlives static destruction.
  static const auto* tokens = new std::shared_ptr<RunTokens>(std::make_shared<RunTokens>());
  return *tokens;
}

// A second Add with the same run id replaces the map entry; an earlier holder keeps its own
// pointer to the old token.
std::shared_ptr<RunTokens::Token> RunTokens::Add(const std::string& runID, util::Context ctx) {
  auto t = std::make_shared<Token>(std::move(ctx));
  std::lock_guard lock(mu_);
  tokens_[runID] = t;
  return t;
}

std::shared_ptr<RunTokens::Token> RunTokens::Find(const std::string& runID) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(runID);
  return it == tokens_.end() ? nullptr : it->second;
}

// Drops only the map entry. The pipeline and Cancel keep their own shared pointers, so the token
// stays alive while they use it.
void RunTokens::Remove(const std::string& runID) {
  std::lock_guard lock(mu_);
  tokens_.erase(runID);
}

// What preflight hands on: the target, the run record already created, and the token that Start or
// StartAsync adds afterwards.
struct EphemeralService::Prepared {
  model::Target target;
  EphemeralRun run;
  std::shared_ptr<RunTokens::Token> token;
};

// One run's pipeline: the record, its step list and the updates, written as the steps go.
class EphemeralPipeline {
 public:
  // Keeps references to the run and the token, so both must outlive the pipeline; executeSteps
  // builds it from its own Prepared. With no logger, a discarding one is used.
  EphemeralPipeline(const EphemeralService& svc, EphemeralRun& run, RunTokens::Token& token,
                    UpdateQueuePtr queue)
      : svc_(svc),
        run_(run),
        token_(token),
        queue_(std::move(queue)),
        log_(svc.logger ? *svc.logger : util::DiscardLogger()) {}

  const util::Logger& log() const { return log_; }

  // Writes the whole run. After Cancel, the run stays "cancelled" whatever this wrote; a
  // cancel stored by another process is taken up here as well.
  util::Status Store() {
    // The token's mutex is held across the check and the write, the same mutex Cancel holds. When
    // the repository reports the stored run as already cancelled, the flag is set, the status
    // stays cancelled and the context is cancelled, which stops the tools still working.
    std::lock_guard lock(token_.mu);
    if (token_.cancelled_by_user) KeepCancelled();
    auto cancelled_elsewhere = svc_.runRepo->UpdateUnlessCancelled(run_);
    if (!cancelled_elsewhere) return std::unexpected(cancelled_elsewhere.error());
    if (*cancelled_elsewhere) {
      token_.cancelled_by_user = true;
      KeepCancelled();
      token_.ctx.Cancel();
    }
    return util::Ok();
  }
  // For the writes whose failure does not change the run's course.
  void StoreBestEffort(std::string_view what) {
    // Only logs a failed write; the steps go on.
    if (auto st = Store(); !st) {
      log_.Warn("failed to record ephemeral run",
                {{"what", std::string(what)}, {"error", st.error().message()}});
    }
  }

  void Send(const std::string& step, const std::string& status, const std::string& detail = "",
            const std::string& error = "", bool final = false) {
    // With no queue, as when Start is called without one, updates are simply not sent. A final
    // update carries a copy of the whole run.
    if (!queue_) return;
    StepUpdate u{run_.ID, step, status, detail, error, std::nullopt};
    if (final) u.Run = run_;
    (void)queue_->TrySend(std::move(u));  // a full queue drops the update by design
  }

  util::Status StartStep(const std::string& step) {
    // A step list that fails to decode or encode returns before any store. CurrentStep moves only
    // after the list was changed.
    PEVRAX_TRY(Change(step, [&](model::StepStatus& s) {
      s.Status = model::kStepStatusRunning;
      s.StartedAt = Now();
    }));
    run_.CurrentStep = step;
    return Store();
  }
  util::Status CompleteStep(const std::string& step, const std::string& detail) {
    PEVRAX_TRY(Change(step, [&](model::StepStatus& s) {
      s.Status = model::kStepStatusCompleted;
      s.EndedAt = Now();
      s.Detail = detail;
    }));
    return Store();
  }
  util::Status FailStep(const std::string& step, const std::string& error) {
    PEVRAX_TRY(Change(step, [&](model::StepStatus& s) {
      s.Status = model::kStepStatusFailed;
      s.EndedAt = Now();
      s.Error = error;
    }));
    // EndStatus picks "cancelled" or "failed" from the run's context before the write; Store can
    // still turn the status into "cancelled".
    run_.Status = EndStatus();
    run_.ErrorMessage = error;
    return Store();
  }
  util::Status SkipStep(const std::string& step) {
    PEVRAX_TRY(Change(step, [&](model::StepStatus& s) { s.Status = model::kStepStatusSkipped; }));
    return Store();
  }

  // A step that failed: marked, the run ended, the final update sent.
  void FailRun(const std::string& step, const util::Error& err) {
    log_.Error("ephemeral step failed", {{"step", step}, {"error", err.message()}});
    // A failure to record the failure is only logged; the final update is sent either way.
    if (auto st = FailStep(step, err.message()); !st) {
      log_.Error("failed to record step failure", {{"error", st.error().message()}});
    }
    Send(step, model::kStepStatusFailed, "", err.message(), true);
  }

  // A step transition that could not be written: the run cannot go on unrecorded, so it
  // ends "failed" (best effort, the store may be what fails).
  void FailRecording(const std::string& step, const util::Error& err) {
    const std::string text = fmt::format("recording step {}: {}", step, err.message());
    log_.Error("ephemeral step failed", {{"step", step}, {"error", text}});
    run_.Status = EndStatus();
    run_.ErrorMessage = text;
    (void)Change(step, [&](model::StepStatus& s) {  // the list decoded before; kept in memory
      s.Status = model::kStepStatusFailed;
      s.EndedAt = Now();
      s.Error = text;
    });
    StoreBestEffort("failed run");
    Send(step, model::kStepStatusFailed, "", text, true);
  }

  // A removal that failed: the run keeps the container's name and says so, for the next
  // reconciliation to try again.
  void RecordContainerLeft(const std::string& name, const util::Error& err) {
    log_.Error("failed to remove container", {{"container", name}, {"error", err.message()}});
    run_.ContainerLeft = name;
    run_.ErrorMessage += fmt::format("; container {} may remain: {}", name, err.message());
    // Only a completed run becomes failed here; a failed or cancelled run keeps its status and
    // gets the added text.
    if (run_.Status == model::kRunStatusCompleted) run_.Status = model::kRunStatusFailed;
    StoreBestEffort("container left");
  }

  void KeepCancelled() {
    run_.Status = model::kRunStatusCancelled;
    // A message already starting with "cancelled by user" is kept whole, for example "cancelled by
    // user; container x may remain: …".
    if (!run_.ErrorMessage.starts_with(kCancelledByUser)) run_.ErrorMessage = kCancelledByUser;
  }

  // "cancelled" once the run's context has been cancelled (Cancel or Ctrl-C), else "failed".
  const char* EndStatus() const {
    // Only a context error of kind kCanceled gives "cancelled". A deadline, or no error at all,
    // gives "failed".
    auto err = token_.ctx.Err();
    return err && err->Is(util::ErrorKind::kCanceled) ? model::kRunStatusCancelled
                                                      : model::kRunStatusFailed;
  }

 private:
  // Decodes the whole list, applies f to every entry with that step name (none when the name is
  // absent, which is not an error) and encodes the list back.
  util::Status Change(const std::string& step, const std::function<void(model::StepStatus&)>& f) {
    auto steps = run_.GetSteps();
    if (!steps) return util::Wrap(steps.error(), "getting steps");
    for (auto& s : *steps) {
      if (s.Step == step) f(s);
    }
    if (auto st = run_.SetSteps(*steps); !st) return util::Wrap(st.error(), "setting steps");
    return util::Ok();
  }
  static util::TimePoint Now() { return std::chrono::system_clock::now(); }

  const EphemeralService& svc_;
  EphemeralRun& run_;
  RunTokens::Token& token_;
  UpdateQueuePtr queue_;
  const util::Logger& log_;
};

namespace {

// What a run's end returns to the caller.
EphemeralOutcome Outcome(const EphemeralRun& run) {
  // A completed run gives Ok. A failed run gives an error naming CurrentStep and the message. A
  // cancelled run gives an error of kind kCanceled, so callers can tell a cancel from a failure.
  EphemeralOutcome out{run, util::Ok()};
  if (run.Status == model::kRunStatusFailed) {
    out.status =
        util::Failf("ephemeral sanitize failed at step {}: {}", run.CurrentStep, run.ErrorMessage);
  } else if (run.Status == model::kRunStatusCancelled) {
    out.status =
        util::Failf(util::ErrorKind::kCanceled, "ephemeral sanitize cancelled at step {}: {}",
                    run.CurrentStep, run.ErrorMessage);
  }
  return out;
}

}  // namespace

util::Result<EphemeralService::Prepared> EphemeralService::preflight(
    const util::Context& ctx, const std::string& targetName, const EphemeralOptions& opts) const {
  // The checks run in this order: target, read-only, engine, Docker client, Docker reachability,
  // tools, their dependencies, sanitize query. The record is created only after all of them pass,
  // so a refusal leaves no run behind.
  auto target = targetRepo->GetByName(targetName);
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(targetName));
  // Refusals are of kind kFailedPrecondition: their text tells the user what to change.
  if (target->ReadOnly) {
    return util::Failf(util::ErrorKind::kFailedPrecondition,
                       "target {} is read-only; ephemeral sanitize operations are not permitted",
                       util::Quote(target->Name));
  }
  // The container is a PostgreSQL one; another engine's tools could never reach it.
  if (!IsPostgres(target->DBType)) {
    return util::Failf(util::ErrorKind::kFailedPrecondition,
                       "ephemeral runs support only PostgreSQL targets (target {} is {})",
                       util::Quote(target->Name), target->DBType);
  }
  if (!containerMgr)
    return util::Fail("docker not available: no Docker client could be created",
                      util::ErrorKind::kFailedPrecondition);
  if (auto up = containerMgr->IsAvailable(ctx); !up)
    return util::Failf(util::ErrorKind::kFailedPrecondition, "docker not available: {}",
                       up.error().message());

  auto tools = toolsFactory ? toolsFactory(target->DBType) : engine::NewTools(target->DBType);
  if (!tools) return util::Wrap(tools.error(), "creating database tools");
  PEVRAX_TRY_WRAP((*tools)->CheckDependencies(ctx), "database tools check failed");
  // Only checks that some query resolves; its result is not kept, and the sanitize step resolves
  // it again.
  PEVRAX_TRY_WRAP(resolveQuery(queryRepo.get(), *target, opts.QueryID),
                  "no sanitize query available");

  Prepared p;
  p.run.TargetID = target->ID;
  p.run.Status = model::kRunStatusRunning;
  p.run.FastMode = opts.FastMode;
  // The image comes from the option, the configured PostgreSQL image and the major version of the
  // local pg_dump, which is 0 when it cannot be detected.
  p.run.DockerImage = docker::ResolveImageWithToolVersion(
      opts.DockerImage, dockerConfig.Images.Postgres, DetectToolMajorVersion(ctx, **tools));
  // Only an image reference reaches the engine's request paths.
  PEVRAX_TRY(docker::CheckImageReference(p.run.DockerImage));
  p.run.InitSteps();
  // Who runs it, so that a run whose process died is told from one still going.
  p.run.Owner = util::ProcessIdentity();
  PEVRAX_TRY_WRAP(runRepo->Create(p.run), "creating ephemeral run");
  p.target = *std::move(target);
  return p;
}

EphemeralOutcome EphemeralService::Start(const util::Context& ctx, const std::string& targetName,
                                         const EphemeralOptions& opts, UpdateQueuePtr queue) const {
  // The token's context derives from the caller's ctx, so the caller's cancel ends the run as
  // well; the steps run before Start returns.
  auto p = preflight(ctx, targetName, opts);
  if (!p) return {std::nullopt, std::unexpected(p.error())};
  p->token = tokens->Add(p->run.ID, ctx.WithCancel());
  return executeSteps(opts, *p, queue);
}

util::Result<std::pair<std::string, UpdateQueuePtr>> EphemeralService::StartAsync(
    const util::Context& ctx, const std::string& targetName, const EphemeralOptions& opts,
    util::TaskGroup& tasks) const {
  auto p = preflight(ctx, targetName, opts);
  if (!p) return std::unexpected(p.error());
  // The run goes on when the caller goes away; only Cancel and the group's end stop it.
  p->token = tokens->Add(p->run.ID, tasks.context().WithCancel());
  auto queue = std::make_shared<UpdateQueue>();
  // The lambda copies the service, the Prepared pointer, the options and the queue, so the task
  // does not depend on this call's stack. The queue is closed after the steps, which ends a reader
  // blocked in Receive.
  auto prepared = std::make_shared<Prepared>(*std::move(p));
  if (tasks.Go([svc = *this, prepared, opts, queue](const util::Context&) {
        (void)svc.executeSteps(opts, *prepared, queue);  // the record and the queue carry the end
        queue->Close();
      }))
    return std::make_pair(prepared->run.ID, queue);

  // Nothing of it ran: the record must not say "running".
  tokens->Remove(prepared->run.ID);
  util::Error err("starting the run: its task could not be started", util::ErrorKind::kUnavailable);
  prepared->run.Status = model::kRunStatusFailed;
  prepared->run.ErrorMessage = err.message();
  if (auto st = runRepo->Update(prepared->run); !st && logger) {
    logger->Warn("failed to record ephemeral run",
                 {{"what", "failed run"}, {"error", st.error().message()}});
  }
  return std::unexpected(err);
}

EphemeralOutcome EphemeralService::executeSteps(const EphemeralOptions& opts, Prepared& p,
                                                const UpdateQueuePtr& queue) const {
  EphemeralRun& run = p.run;
  EphemeralPipeline pl(*this, run, *p.token, queue);
  const util::Logger& log = pl.log();

  // A cancel stored by another process (the web API of another pevrax) reaches the run
  // through the store: looked for every second while the steps go.
  util::Context watching = util::Context::Background().WithCancel();
  // The watcher captures run and p by reference, which holds only because it is joined before
  // executeSteps returns. A failed StatusOf is skipped; the first "cancelled" it sees sets the
  // flag, cancels the context under the token's mutex and ends the loop.
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      while (watching.SleepFor(kCancelPoll)) {
        auto status = runRepo->StatusOf(run.ID);
        if (!status || *status != model::kRunStatusCancelled) continue;
        std::lock_guard lock(p.token->mu);
        p.token->cancelled_by_user = true;
        p.token->ctx.Cancel();
        return;
      }
    });
  } catch (const std::system_error& e) {
    // Without it, such a cancel is still taken up at the run's next write.
    log.Warn("cannot watch the run for cancels", {{"error", e.what()}});
  }

  // Whatever way the run ends, its container goes, under a context of its own.
  std::string container;
  // started becomes true just before the image pull, so a run that fails while resolving its
  // snapshot has no container to remove.
  bool started = false;  // the create may have reached the engine
  bool removed = false;
  runSteps(opts, p, pl, container, started, removed);

  watching.Cancel();
  if (watcher.joinable()) watcher.join();
  if (started && !removed) {
    // Found by its name when the create's answer never came.
    const std::string name = container.empty() ? docker::EphemeralContainerName(run.ID) : container;
    if (!container.empty()) log.Info("cleaning up container", {{"container_id", container}});
    // A run that ended early keeps nothing of its database: no polite stop.
    if (auto st = containerMgr->Remove(RemovalContext(), name); !st) {
      pl.RecordContainerLeft(docker::EphemeralContainerName(run.ID), st.error());
    }
  }
  // The token is removed only after the clean-up, so a Cancel that arrives during the clean-up
  // still finds it.
  tokens->Remove(run.ID);
  return Outcome(run);
}

void EphemeralService::runSteps(const EphemeralOptions& opts, Prepared& p, EphemeralPipeline& pl,
                                std::string& container, bool& started, bool& removed) const {
  EphemeralRun& run = p.run;
  const model::Target& target = p.target;
  const util::Context& ctx = p.token->ctx;
  const util::Logger& log = pl.log();

  // The tools are created again here, since preflight does not keep its instance. A failure ends
  // the run before any step, and its final update carries an empty step name.
  auto rawTools = toolsFactory ? toolsFactory(target.DBType) : engine::NewTools(target.DBType);
  if (!rawTools) {
    run.Status = model::kRunStatusFailed;
    run.ErrorMessage = fmt::format("creating database tools: {}", rawTools.error().message());
    pl.StoreBestEffort("failed run");
    pl.Send("", model::kStepStatusFailed, "", run.ErrorMessage, true);
    return;
  }
  // No write can reach the target's source database.
  engine::ToolsPtr tools = engine::NewSafeTools(*rawTools, {target.SrcURL});

  // A step's start and completion; a write that fails ends the run.
#define PEVRAX_STEP_WRITE(expr, step)      \
  do {                                     \
    auto _st = (expr);                     \
    if (!_st) {                            \
      pl.FailRecording(step, _st.error()); \
      return;                              \
    }                                      \
  } while (0)
// Records the failure through FailRun and returns from runSteps. PEVRAX_STEP_WRITE also returns,
// so executeSteps' clean-up always follows.
#define PEVRAX_STEP_FAIL(err, step) \
  do {                              \
    pl.FailRun(step, err);          \
    return;                         \
  } while (0)

  // build_snapshot
  const std::string kBuild = model::kStepBuildSnapshot;
  // Each step follows the same order: record its start, send "running", do the work, record its
  // completion, send "completed".
  PEVRAX_STEP_WRITE(pl.StartStep(kBuild), kBuild);
  pl.Send(kBuild, model::kStepStatusRunning);
  // Nothing is built in this step: an existing snapshot is taken from snapRepo by
  // opts.SnapshotRef, and its archive file must exist on disk.
  auto source = resolveSnapshot(*snapRepo, target, opts.SnapshotRef);
  if (!source) PEVRAX_STEP_FAIL(source.error(), kBuild);
  if (!util::FileExists(source->Filename)) {
    PEVRAX_STEP_FAIL(util::Error("source snapshot file not found: " + source->Filename), kBuild);
  }
  run.SourceSnapshotID = source->ID;
  pl.StoreBestEffort("source snapshot");
  PEVRAX_STEP_WRITE(pl.CompleteStep(kBuild, source->Name), kBuild);
  pl.Send(kBuild, model::kStepStatusCompleted, source->Name);

  // start_container
  const std::string kStart = model::kStepStartContainer;
  PEVRAX_STEP_WRITE(pl.StartStep(kStart), kStart);
  pl.Send(kStart, model::kStepStatusRunning);
  // Set before the pull and the create, because the create may reach the engine even when its
  // answer never arrives.
  started = true;
  if (auto st = containerMgr->PullImage(ctx, run.DockerImage); !st) {
    PEVRAX_STEP_FAIL(st.error().Wrap("pulling image"), kStart);
  }
  auto info = containerMgr->StartContainer(
      ctx, {run.DockerImage, docker::PostgresEnv(dockerConfig.Password), docker::kPostgresPort,
            docker::EphemeralContainerName(run.ID)});
  if (!info) PEVRAX_STEP_FAIL(info.error().Wrap("starting container"), kStart);
  // container holds the ID only once StartContainer has succeeded; until then the clean-up uses
  // the name.
  container = info->ID;
  info->ConnURL = docker::PostgresConnURL(dockerConfig.Password, info->HostPort);
  const std::string url = info->ConnURL;
  run.ContainerID = info->ID;
  run.ContainerPort = info->HostPort;
  pl.StoreBestEffort("container");
  // substr gives the first 12 characters, or the whole ID when it is shorter.
  const std::string shortID = info->ID.substr(0, 12);
  PEVRAX_STEP_WRITE(pl.CompleteStep(kStart, shortID), kStart);
  pl.Send(kStart, model::kStepStatusCompleted, shortID);

  // wait_ready
  const std::string kWait = model::kStepWaitReady;
  PEVRAX_STEP_WRITE(pl.StartStep(kWait), kWait);
  pl.Send(kWait, model::kStepStatusRunning);
  const auto readyTimeout = std::chrono::seconds(dockerConfig.ReadyTimeout);
  // Readiness is checked twice: first WaitForReady, then pings until a deadline that starts only
  // after it returns, so this step can take up to about twice readyTimeout.
  if (auto st = containerMgr->WaitForReady(ctx, *info, readyTimeout); !st) {
    PEVRAX_STEP_FAIL(st.error().Wrap("container not ready"), kWait);
  }
  {
    const auto deadline = util::Context::Clock::now() + readyTimeout;
    auto wait = std::chrono::duration_cast<util::Context::Clock::duration>(kFirstPoll);
    while (true) {
      // A ping that hangs cannot outlast the deadline.
      if (tools->Ping(ctx.WithDeadline(deadline), url)) break;
      if (auto err = ctx.Err()) PEVRAX_STEP_FAIL(err->Wrap("context cancelled"), kWait);
      const auto left = deadline - util::Context::Clock::now();
      if (left <= util::Context::Clock::duration::zero()) {
        PEVRAX_STEP_FAIL(
            util::Error("database not ready after " + FormatSeconds(dockerConfig.ReadyTimeout)),
            kWait);
      }
      // SleepFor returns false when the run's context ends, and that error becomes the step's
      // failure.
      if (!ctx.SleepFor(std::min(wait, left))) {
        PEVRAX_STEP_FAIL(ctx.Err()->Wrap("context cancelled"), kWait);
      }
      // For example, the waits go 50 ms, then min(100, 100) = 100 ms, and stay at 100 ms.
      wait = std::min<util::Context::Clock::duration>(wait * 2, kMaxPoll);
    }
  }
  PEVRAX_STEP_WRITE(pl.CompleteStep(kWait, "database ready"), kWait);
  pl.Send(kWait, model::kStepStatusCompleted, "database ready");

  // load_snapshot
  const std::string kLoad = model::kStepLoadSnapshot;
  PEVRAX_STEP_WRITE(pl.StartStep(kLoad), kLoad);
  pl.Send(kLoad, model::kStepStatusRunning);
  auto restoreTmp = util::TempDir(kEphemeralRestorePrefix);
  if (!restoreTmp) PEVRAX_STEP_FAIL(restoreTmp.error().Wrap("creating temp dir"), kLoad);
  // The guard removes the temporary directory whenever runSteps returns, on the failure paths too.
  TempDirGuard removeRestoreTmp(restoreTmp->cleanup);
  log.Info("extracting source snapshot", {{"snapshot", source->Name}});
  if (auto st = util::UnzipToDirectory(source->Filename, restoreTmp->path); !st) {
    PEVRAX_STEP_FAIL(st.error().Wrap("extracting source snapshot"), kLoad);
  }
  log.Info("preparing ephemeral database (drop and recreate)");
  if (auto st = tools->DropAndCreate(ctx, url); !st) {
    PEVRAX_STEP_FAIL(st.error().Wrap("preparing ephemeral database"), kLoad);
  }
  log.Info("restoring snapshot to ephemeral database");
  // The restore uses the target's RestoreJobs; the dump further down uses its DumpJobs.
  if (auto st = tools->Restore(ctx, url, restoreTmp->path, target.RestoreJobs, nullptr); !st) {
    PEVRAX_STEP_FAIL(st.error().Wrap("restoring snapshot"), kLoad);
  }
  PEVRAX_STEP_WRITE(pl.CompleteStep(kLoad, "snapshot loaded"), kLoad);
  pl.Send(kLoad, model::kStepStatusCompleted, "snapshot loaded");

  // sanitize
  const std::string kSanitize = model::kStepSanitize;
  const std::string kDebug = model::kStepDebugAnalyze;
  PEVRAX_STEP_WRITE(pl.StartStep(kSanitize), kSanitize);
  pl.Send(kSanitize, model::kStepStatusRunning);
  auto query = resolveQuery(queryRepo.get(), target, opts.QueryID);
  if (!query) PEVRAX_STEP_FAIL(query.error().Wrap("resolving sanitize query"), kSanitize);
  if (!query->queryID.empty()) {
    run.SanitizeQueryID = query->queryID;
    pl.StoreBestEffort("sanitize query");
  }
  log.Info("executing sanitization query", {{"source", query->description}});
  // Through the script path, as sanitize runs it: the query is text pevrax did not write.
  engine::QueryOutput out = tools->QueryScript(ctx, url, query->sql);
  // FailStep marks sanitize failed and sets the run's status. Unless that status is "cancelled",
  // debug_analyze then runs or is skipped, the status is worked out again, and the message becomes
  // "sanitize query execution failed". The final update carries that message.
  if (!out.ok()) {
    const std::string error = out.status.error().message();
    if (auto st = pl.FailStep(kSanitize, error); !st) {
      log.Error("failed to record step failure", {{"error", st.error().message()}});
    }
    pl.Send(kSanitize, model::kStepStatusFailed, "", error);
    if (run.Status != model::kRunStatusCancelled) {
      // The LLM is asked only when fast mode is off and a client is set. Its failure is logged and
      // marked on debug_analyze but does not change how the run ends.
      if (!opts.FastMode && llmClient) {
        if (auto st = pl.StartStep(kDebug); !st) {
          log.Error("failed to start debug_analyze step", {{"error", st.error().message()}});
        }
        pl.Send(kDebug, model::kStepStatusRunning);
        auto diagnosis = llmClient->DebugSanitizeError(ctx, {error, query->sql, "", ""});
        if (diagnosis) {
          try {
            // Converting the diagnosis to JSON may throw; it is caught, and the run simply has no
            // suggestion.
            nlohmann::ordered_json j = *diagnosis;
            run.DebugSuggestion = j.dump();
          } catch (const std::exception& e) {
            log.Warn("failed to marshal debug response", {{"error", e.what()}});
          }
          if (auto st = pl.CompleteStep(kDebug, "analysis complete"); !st) {
            log.Error("failed to complete debug_analyze step", {{"error", st.error().message()}});
          }
          pl.Send(kDebug, model::kStepStatusCompleted, "analysis complete");
        } else {
          log.Warn("LLM debug analysis failed", {{"error", diagnosis.error().message()}});
          if (auto st = pl.FailStep(kDebug, diagnosis.error().message()); !st) {
            log.Error("failed to record debug_analyze step failure",
                      {{"error", st.error().message()}});
          }
          pl.Send(kDebug, model::kStepStatusFailed, "", diagnosis.error().message());
        }
      } else {
        const std::string detail =
            opts.FastMode ? "skipped (fast mode)" : "skipped (no LLM client)";
        if (auto st = pl.SkipStep(kDebug); !st) {
          log.Error("failed to skip debug_analyze step", {{"error", st.error().message()}});
        }
        pl.Send(kDebug, model::kStepStatusSkipped, detail);
      }
      run.Status = pl.EndStatus();
      run.ErrorMessage = kQueryFailed;
    }
    pl.StoreBestEffort("failed run");
    pl.Send(kSanitize, model::kStepStatusFailed, "", run.ErrorMessage, true);
    return;
  }
  log.Debug("sanitize query output", {{"output", out.output}});
  PEVRAX_STEP_WRITE(pl.CompleteStep(kSanitize, query->description), kSanitize);
  pl.Send(kSanitize, model::kStepStatusCompleted, query->description);
  // On success, debug_analyze is marked skipped. A failed write of that mark ends the run like any
  // other step write.
  PEVRAX_STEP_WRITE(pl.SkipStep(kDebug), kDebug);
  pl.Send(kDebug, model::kStepStatusSkipped, "skipped");

  // dump_snapshot
  const std::string kDump = model::kStepDumpSnapshot;
  PEVRAX_STEP_WRITE(pl.StartStep(kDump), kDump);
  pl.Send(kDump, model::kStepStatusRunning);
  auto dumpTmp = util::TempDir(kEphemeralDumpPrefix);
  if (!dumpTmp) PEVRAX_STEP_FAIL(dumpTmp.error().Wrap("creating temp dir"), kDump);
  TempDirGuard removeDumpTmp(dumpTmp->cleanup);
  // The dump goes into a subdirectory of the temporary directory, and that subdirectory is what
  // the archive is written from.
  const std::string dumpDir = dumpTmp->path + "/" + kDumpSubdir;
  log.Info("dumping sanitized database");
  if (auto st = tools->Dump(ctx, url, dumpDir, target.DumpJobs, nullptr); !st) {
    PEVRAX_STEP_FAIL(st.error().Wrap("dumping sanitized database"), kDump);
  }
  const std::string targetDir = TargetDir(workingDir, target.Name);
  if (auto st = MakeTargetDir(targetDir); !st) {
    PEVRAX_STEP_FAIL(st.error().Wrap("creating target directory"), kDump);
  }
  // A run cancelled while it dumped records no snapshot.
  if (auto err = ctx.Err()) PEVRAX_STEP_FAIL(*err, kDump);
  // An interrupt while the archive is packed ends the run at once; nothing is recorded.
  auto snapshot = WriteSnapshotArchive(ctx, *snapRepo, target, model::kSnapshotTypeSanitized,
                                       targetDir, dumpDir, UnixSeconds(clock), log);
  if (!snapshot) PEVRAX_STEP_FAIL(snapshot.error(), kDump);
  log.Info("sanitized snapshot created",
           {{"snapshot", snapshot->Name}, {"size", util::FormatBytes(snapshot->Size)}});
  run.SanitizedSnapshotID = snapshot->ID;
  pl.StoreBestEffort("sanitized snapshot");
  PEVRAX_STEP_WRITE(pl.CompleteStep(kDump, snapshot->Name), kDump);
  pl.Send(kDump, model::kStepStatusCompleted, snapshot->Name);

  // stop_container
  const std::string kStop = model::kStepStopContainer;
  PEVRAX_STEP_WRITE(pl.StartStep(kStop), kStop);
  pl.Send(kStop, model::kStepStatusRunning);
  // Under the run's own context: an interrupt during the polite stop ends the run, and the
  // clean-up removes the container by force.
  if (auto st = containerMgr->StopAndRemove(ctx, container); !st) {
    // When the run's context has ended, the failure is reported as its context error; otherwise it
    // is the stop's own error. removed stays false, so executeSteps removes the container by
    // force.
    PEVRAX_STEP_FAIL(ctx.Err() ? ctx.Err()->Wrap("stopping container") : st.error(), kStop);
  }
  removed = true;
  PEVRAX_STEP_WRITE(pl.CompleteStep(kStop, "container removed"), kStop);
  pl.Send(kStop, model::kStepStatusCompleted, "container removed");

  // The write can turn "completed" into "cancelled" when a cancel was stored meanwhile. That is
  // why the status is checked again below, and why the final update sends whatever run.Status now
  // holds.
  run.Status = model::kRunStatusCompleted;
  pl.StoreBestEffort("completed run");
  pl.Send(kStop, run.Status, "", "", true);
  if (run.Status == model::kRunStatusCompleted) {
    log.Info("ephemeral sanitize complete",
             {{"run_id", run.ID}, {"target", target.Name}, {"sanitized_snapshot", snapshot->Name}});
  }
#undef PEVRAX_STEP_WRITE
#undef PEVRAX_STEP_FAIL
}

util::Status EphemeralService::Cancel(const util::Context& ctx, const std::string& runID) const {
  (void)ctx;  // the container is removed under a context of its own
  // With no token (a run of another process), this only writes the record; that process's watcher,
  // or its next write, takes up the cancel.
  auto token = tokens->Find(runID);
  // Held across the read and the write, so that the pipeline's next write sees the flag.
  std::unique_lock<std::mutex> lock;
  // A default unique_lock holds nothing, so the mutex is taken only when this process has the
  // token.
  if (token) lock = std::unique_lock(token->mu);

  auto run = runRepo->GetByID(runID);
  if (!run) return util::Wrap(run.error(), "getting ephemeral run");
  // Only running and pending runs can be cancelled; any other status, such as completed, is
  // refused with kFailedPrecondition.
  if (run->Status != model::kRunStatusRunning && run->Status != model::kRunStatusPending) {
    return util::Failf(util::ErrorKind::kFailedPrecondition,
                       "run {} is not cancellable (status: {})", runID, run->Status);
  }
  run->Status = model::kRunStatusCancelled;
  run->ErrorMessage = kCancelledByUser;
  PEVRAX_TRY_WRAP(runRepo->Update(*run), "updating ephemeral run");
  if (token) {
    token->cancelled_by_user = true;
    token->ctx.Cancel();
    // Unlocked before the removal, so the pipeline's writes do not wait through a removal that may
    // take up to 30 s.
    lock.unlock();
  }

  // Only a container ID already stored can be removed here. On failure the name is recorded, the
  // message is extended, and the record is written a second time.
  if (!run->ContainerID.empty() && containerMgr) {
    if (auto st = containerMgr->Remove(RemovalContext(), run->ContainerID); !st) {
      (logger ? *logger : util::DiscardLogger())
          .Warn("failed to stop container during cancel",
                {{"container_id", run->ContainerID}, {"error", st.error().message()}});
      // Tried again by the next reconciliation.
      run->ContainerLeft = docker::EphemeralContainerName(run->ID);
      run->ErrorMessage +=
          fmt::format("; container {} may remain: {}", run->ContainerLeft, st.error().message());
      PEVRAX_TRY_WRAP(runRepo->Update(*run), "updating ephemeral run");
    }
  }
  return util::Ok();
}

// Reads the stored run, then settles it through the same path Reconcile uses.
util::Status EphemeralService::Settle(const util::Context& ctx, const std::string& runID) const {
  auto run = runRepo->GetByID(runID);
  if (!run) return util::Wrap(run.error(), "getting ephemeral run");
  return settle(ctx, *run);
}

util::Status EphemeralService::settle(const util::Context& ctx, model::EphemeralRun& run) const {
  // An unfinished run whose owner process is still alive is left alone. Any other unfinished run
  // has its running steps and itself marked failed, and its container named by the run id. A
  // finished run with no ContainerLeft needs nothing.
  const bool unfinished =
      run.Status == model::kRunStatusRunning || run.Status == model::kRunStatusPending;
  if (unfinished) {
    // A run without an owner comes from before owners were recorded: its process is gone.
    if (!run.Owner.empty() && util::ProcessIdentityAlive(run.Owner)) return util::Ok();
    const std::string text = "interrupted: the pevrax process running it ended";
    // A step list that cannot be decoded is left as stored; the run is still marked failed.
    if (auto steps = run.GetSteps()) {
      for (auto& st : *steps) {
        if (st.Status != model::kStepStatusRunning) continue;
        st.Status = model::kStepStatusFailed;
        st.EndedAt = std::chrono::system_clock::now();
        st.Error = text;
      }
      (void)run.SetSteps(*steps);  // a list that decoded encodes again
    }
    run.Status = model::kRunStatusFailed;
    run.ErrorMessage = text;
    // Its container by name: the create's answer may never have been recorded.
    run.ContainerLeft = docker::EphemeralContainerName(run.ID);
  } else if (run.ContainerLeft.empty()) {
    return util::Ok();
  }
  const util::Logger& log = logger ? *logger : util::DiscardLogger();
  // Without a Docker client the removal counts as failed, so ContainerLeft stays for a later
  // attempt.
  util::Status removed = util::Fail("docker not available: no Docker client could be created");
  if (containerMgr) {
    // Unlike RemovalContext, this timeout derives from the caller's ctx, so the caller's cancel
    // cuts the removal short.
    removed = containerMgr->Remove(ctx.WithTimeout(kRemovalTimeout), run.ContainerLeft);
  }
  if (removed) {
    log.Info("removed the container of an ended ephemeral run",
             {{"run_id", run.ID}, {"container", run.ContainerLeft}});
    run.ContainerLeft.clear();
  } else {
    log.Warn("the container of an ended ephemeral run may remain",
             {{"run_id", run.ID},
              {"container", run.ContainerLeft},
              {"error", removed.error().message()}});
  }
  // The record is written whatever the removal did. The removal's status is returned only when
  // this write succeeds; a failed write returns its own error instead.
  PEVRAX_TRY_WRAP(runRepo->Update(run), "updating ephemeral run");
  return removed;
}

void EphemeralService::Reconcile(const util::Context& ctx) const {
  const util::Logger& log = logger ? *logger : util::DiscardLogger();
  auto runs = runRepo->ListUnsettled();
  if (!runs) {
    log.Warn("listing ephemeral runs to reconcile", {{"error", runs.error().message()}});
    return;
  }
  for (auto& run : *runs) {
    // The context is checked between runs only; a settle already under way is not interrupted.
    if (ctx.Done()) return;
    // Failures are logged by settle and the run keeps what it needs for the next attempt.
    (void)settle(ctx, run);
  }
}

util::Result<model::EphemeralRun> EphemeralService::GetRun(const std::string& runID) const {
  // Passed straight to the repository, so its errors reach the caller unwrapped.
  return runRepo->GetByID(runID);
}

}  // namespace pevrax::service
