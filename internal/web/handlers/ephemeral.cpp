// Ephemeral run records and the polling event stream.
#include <chrono>

#include "internal/web/handlers/handlers.h"
#include "internal/web/handlers/records.h"
#include "internal/web/handlers/sse.h"

namespace pevrax::web::handlers {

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
  if (run->Status != model::kRunStatusRunning) {
    writeSSEEvent(w, "complete", toEphemeralRunResponse(*run));
    return;
  }
  if (!writeSSEEvent(w, "step", toEphemeralRunResponse(*run))) return;
  std::string step = run->CurrentStep;
  while (r.ctx.SleepFor(std::chrono::seconds(2))) {
    auto now = s->runs->GetByID(run->ID);
    if (!now) {
      s->logger->Error("polling ephemeral run", {{"error", now.error().message()}});
      return;
    }
    if (now->Status != model::kRunStatusRunning) {
      writeSSEEvent(w, "complete", toEphemeralRunResponse(*now));
      return;
    }
    if (now->CurrentStep != step) {
      step = now->CurrentStep;
      if (!writeSSEEvent(w, "step", toEphemeralRunResponse(*now))) return;
    }
  }
}

}  // namespace pevrax::web::handlers
