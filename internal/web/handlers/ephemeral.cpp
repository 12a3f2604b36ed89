// Ephemeral run records and the polling event stream.
#include <chrono>

#include "internal/util/process.h"
#include "internal/web/handlers/handlers.h"
#include "internal/web/handlers/records.h"
#include "internal/web/handlers/sse.h"

namespace pevrax::web::handlers {

namespace {

// The body of Start; the flags stay false and the strings empty when the body is absent.
struct StartRequest {
  std::string snapshot_id, query_id, docker_image;
  bool fast_mode = false, build_new = false;
};

}  // namespace

// Runs in the background and streams progress: a "started" event with the run id, "step" events
// from the update queue, then one "complete" event with the run record.
void EphemeralHandler::startSSE(ResponseWriter& w, Request& r, const std::string& target,
                                const service::EphemeralOptions& opts, const char* logMsg,
                                const char* text) const {
  auto started = svc->StartAsync(r.ctx, target, opts, *tasks);
  // A run that could not be started is no refusal of the run: the server failed.
  if (!started && started.error().Is(util::ErrorKind::kUnavailable))
    return Fail(w, *s->logger, started.error(), "", logMsg, text);
  // From here the answer is an event stream, so a later failure can only be reported as an "error"
  // event.
  startEventStream(w);
  if (!started) {
    s->logger->Error("starting async ephemeral sanitize", {{"error", started.error().message()}});
    writeSSEEvent(w, "error", {{"error", started.error().message()}});
    return;
  }
  auto [id, queue] = *started;
  // open turns false once a write fails, for example when the client has gone; the loop also ends
  // when the request context is done.
  bool open = writeSSEEvent(w, "started", {{"run_id", id}});
  while (open && !r.ctx.Done()) {
    // Waits at most 200 ms at a time, so the end of the request is noticed between updates.
    auto u = queue->ReceiveFor(std::chrono::milliseconds(200));
    if (!u) {
      // An empty wait on an open queue loops again; a closed queue without a final update means
      // the final record is read from the repository.
      if (!queue->closed()) continue;
      auto run = s->runs->GetByID(id);
      if (!run) {
        s->logger->Error("getting run for final event", {{"error", run.error().message()}});
      } else {
        writeSSEEvent(w, "complete", toEphemeralRunResponse(*run));
      }
      return;
    }
    // An update that carries a run is the last one and ends the stream.
    if (u->Run) {
      writeSSEEvent(w, "complete", toEphemeralRunResponse(*u->Run));
      break;
    }
    open = writeSSEEvent(w, "step", u->ToJSON());
  }
}

void EphemeralHandler::run(ResponseWriter& w, Request& r, const std::string& target,
                           const service::EphemeralOptions& opts, const char* logMsg,
                           const char* text) const {
  // Streaming is chosen when the Accept header mentions text/event-stream; otherwise the answer
  // waits for the service's outcome.
  if (r.Header("Accept").find("text/event-stream") != std::string::npos)
    return startSSE(w, r, target, opts, logMsg, text);
  auto out = svc->Start(r.ctx, target, opts);
  // 201 when the run succeeded; 200 when it failed but a run record exists, so a failed run is
  // still answered with its record.
  if (out.status) return JSON(w, 201, toEphemeralRunResponse(*out.run));
  if (out.run) return JSON(w, 200, toEphemeralRunResponse(*out.run));
  // A refusal before any run began: its text says what to change.
  if (out.status.error().Is(util::ErrorKind::kFailedPrecondition)) {
    s->logger->Info(logMsg, {{"refused", out.status.error().message()}});
    return JSONError(w, 400, out.status.error().message());
  }
  // No not-found text is given, so every other failure, a missing record included, is logged and
  // answered 500.
  Fail(w, *s->logger, out.status.error(), "", logMsg, text);
}

void EphemeralHandler::Start(ResponseWriter& w, Request& r) const {
  // The path id is looked up only as a target id, and the target's name is what the service
  // receives.
  auto t = s->targets->GetByID(r.Param("id"));
  if (!t)
    return Fail(w, *s->logger, t.error(), kTargetNotFound, "getting target",
                "failed to get target");
  StartRequest body;
  // A body of undeclared length counts as present.
  if (r.content_length != 0 && !DecodeBody(w, r, [&](const OrderedJSON& o) {
        util::ReadMember(o, "snapshot_id", body.snapshot_id);
        util::ReadMember(o, "query_id", body.query_id);
        util::ReadMember(o, "fast_mode", body.fast_mode);
        util::ReadMember(o, "build_new", body.build_new);
        util::ReadMember(o, "docker_image", body.docker_image);
      }))
    return;
  service::EphemeralOptions opts;
  opts.SnapshotRef = body.snapshot_id;
  opts.QueryID = body.query_id;
  opts.FastMode = body.fast_mode;
  opts.BuildNew = body.build_new;
  opts.DockerImage = body.docker_image;
  run(w, r, t->Name, opts, "starting ephemeral sanitize", "failed to start ephemeral sanitize");
}

void EphemeralHandler::Retry(ResponseWriter& w, Request& r) const {
  auto failed = s->runs->GetByID(r.Param("id"));
  if (!failed)
    return Fail(w, *s->logger, failed.error(), kRunNotFound, "getting ephemeral run for retry",
                "failed to get ephemeral run");
  if (failed->Status != model::kRunStatusFailed)
    return JSONError(w, 400, "only failed runs can be retried");
  // The target is looked up again, by the id the failed run recorded.
  auto t = s->targets->GetByID(failed->TargetID);
  if (!t)
    return Fail(w, *s->logger, t.error(), kTargetNotFound, "getting target for retry",
                "failed to get target");
  // The options are copied from the failed run; BuildNew is not copied and keeps EphemeralOptions'
  // default.
  service::EphemeralOptions opts;
  opts.SnapshotRef = failed->SourceSnapshotID;
  opts.QueryID = failed->SanitizeQueryID;
  opts.FastMode = failed->FastMode;
  opts.DockerImage = failed->DockerImage;
  run(w, r, t->Name, opts, "retrying ephemeral sanitize", "failed to retry ephemeral sanitize");
}

void EphemeralHandler::Cancel(ResponseWriter& w, Request& r) const {
  std::string id = r.Param("id");
  if (auto st = svc->Cancel(r.ctx, id); !st) {
    if (st.error().IsNotFound()) return JSONError(w, 404, kRunNotFound);
    // The refusal's text is meant for the user.
    if (st.error().Is(util::ErrorKind::kFailedPrecondition))
      return JSONError(w, 400, st.error().message());
    return Fail(w, *s->logger, st.error(), "", "cancelling ephemeral run",
                "failed to cancel ephemeral run");
  }
  // Read back after the cancel so the answer shows the new status; a failed read after a
  // successful cancel is 500 with its own text.
  auto run = s->runs->GetByID(id);
  if (!run)
    return Fail(w, *s->logger, run.error(), "", "getting cancelled run",
                "run cancelled but failed to read back");
  JSON(w, 200, toEphemeralRunResponse(*run));
}

void EphemeralHandler::Get(ResponseWriter& w, Request& r) const {
  AnswerOne(w, *s->logger, s->runs->GetByID(r.Param("id")), toEphemeralRunResponse, kRunNotFound,
            "getting ephemeral run", "failed to get ephemeral run");
}

void EphemeralHandler::ListByTarget(ResponseWriter& w, Request& r) const {
  AnswerList(w, *s->logger, s->runs->GetByTargetID(r.Param("id")), toEphemeralRunResponse,
             "listing ephemeral runs", "failed to list ephemeral runs");
}

void EphemeralHandler::Delete(ResponseWriter& w, Request& r) const {
  AnswerDelete(w, *s->logger, s->runs->Delete(r.Param("id")), kRunNotFound,
               "deleting ephemeral run", "failed to delete ephemeral run");
}

void EphemeralHandler::Events(ResponseWriter& w, Request& r) const {
  auto run = s->runs->GetByID(r.Param("id"));
  if (!run)
    return Fail(w, *s->logger, run.error(), kRunNotFound, "getting ephemeral run for events",
                "failed to get ephemeral run");
  startEventStream(w);
  // A run whose process is gone never ends by itself: it is ended here, and so is the stream.
  auto settled = [&](model::EphemeralRun& seen) {
    // Settles only a running run whose owner process is not alive; a failed Settle is only a
    // warning, and the record is read again either way.
    if (seen.Status != model::kRunStatusRunning || util::ProcessIdentityAlive(seen.Owner)) return;
    if (auto st = svc->Settle(r.ctx, seen.ID); !st) {
      s->logger->Warn("settling an interrupted ephemeral run", {{"error", st.error().message()}});
    }
    // When the second read fails, the record seen before is kept.
    if (auto again = s->runs->GetByID(seen.ID)) seen = *std::move(again);
  };
  settled(*run);
  if (run->Status != model::kRunStatusRunning) {
    writeSSEEvent(w, "complete", toEphemeralRunResponse(*run));
    return;
  }
  // The current record goes out first, so the client sees the state before the first two-second
  // wait.
  if (!writeSSEEvent(w, "step", toEphemeralRunResponse(*run))) return;
  std::string step = run->CurrentStep;
  // Polls every two seconds until SleepFor returns false, and also stops on a failed write or a
  // failed read.
  while (r.ctx.SleepFor(std::chrono::seconds(2))) {
    auto now = s->runs->GetByID(run->ID);
    if (!now) {
      s->logger->Error("polling ephemeral run", {{"error", now.error().message()}});
      return;
    }
    settled(*now);
    if (now->Status != model::kRunStatusRunning) {
      writeSSEEvent(w, "complete", toEphemeralRunResponse(*now));
      return;
    }
    // A step event is sent only when the step text has changed, not on every poll.
    if (now->CurrentStep != step) {
      step = now->CurrentStep;
      if (!writeSSEEvent(w, "step", toEphemeralRunResponse(*now))) return;
    }
  }
}

}  // namespace pevrax::web::handlers
