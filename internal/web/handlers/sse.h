// Server-sent events: the stream headers and one frame per event, flushed as written.
#pragma once

#include <string_view>

#include "internal/web/handlers/common.h"

namespace pevrax::web::handlers {

// "Content-Type: text/event-stream", "Cache-Control: no-cache", "Connection: keep-alive".
void startEventStream(ResponseWriter& w);
// "event: <name>\ndata: <compact JSON>\n\n", then a flush; false once the client is gone.
bool writeSSEEvent(ResponseWriter& w, std::string_view name, const OrderedJSON& payload);

}  // namespace pevrax::web::handlers
