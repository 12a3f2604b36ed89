/*
 * Sends server-sent events. startEventStream must come before any frame: it writes the stream
 * headers and status 200. Each writeSSEEvent call then sends one named frame and flushes it,
 * returning false if either the write or the flush fails.
 */
#include "internal/web/handlers/sse.h"

#include <fmt/format.h>

namespace pevrax::web::handlers {

void startEventStream(ResponseWriter& w) {
  SetHeader(w.Header(), "Content-Type", "text/event-stream");
  SetHeader(w.Header(), "Cache-Control", "no-cache");
  SetHeader(w.Header(), "Connection", "keep-alive");
  w.WriteHeader(200);
}

bool writeSSEEvent(ResponseWriter& w, std::string_view name, const OrderedJSON& payload) {
  if (!w.Write(fmt::format("event: {}\ndata: {}\n\n", name, util::MarshalJSON(payload))))
    return false;
  return w.Flush();
}

}  // namespace pevrax::web::handlers
