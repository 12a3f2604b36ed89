// The web server's middleware. None keeps shared mutable state: what one request needs
// lives in that request; settings are fixed when the middleware is made.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/util/log.h"
#include "internal/web/http.h"

namespace pevrax::web {

// "127.0.0.1", "localhost" or "::1", exactly, after removing one trailing "]" and then one
// leading "[".
bool isLoopbackHost(std::string_view host);

// Gives each request an id ("<hex prefix>-<counter>") in Request::request_id.
Middleware RequestID();
// Sets Request::remote_addr from "X-Real-IP" or the first "X-Forwarded-For" entry.
Middleware RealIP();
// Logs "http request" with method, path, status and duration when the handler returns.
Middleware RequestLog(std::shared_ptr<const util::Logger> logger);
// A handler that throws is answered 500 with an empty body and logged; the server goes on.
Middleware Recoverer(std::shared_ptr<const util::Logger> logger);
// Cross-origin headers for the development origins "http://localhost:<port>" and
// "http://127.0.0.1:<port>"; answers their preflight requests itself.
Middleware CORS();
// Refuses API requests whose Host is not a loopback name when `bindHost` is one.
Middleware requireLocalHost(const std::string& bindHost);
// Refuses requests a page of another site makes through the user's browser: an "Origin"
// that is neither the server's own nor (when `allowDevOrigins`) a development origin, or
// "Sec-Fetch-Site: cross-site". 403 before any handler runs.
Middleware refuseCrossSite(bool allowDevOrigins);
// Refuses a navigation the browser makes into a frame ("Sec-Fetch-Dest" iframe, frame,
// embed, object or fencedframe): 403 before any handler runs. Answers also say so
// (X-Frame-Options, frame-ancestors) for browsers that send no such header.
Middleware refuseFraming();
Middleware jsonContentType();

// Whether `origin` is "http://localhost:<port>" or "http://127.0.0.1:<port>".
bool isDevOrigin(std::string_view origin);

// A Go-style duration text ("1.5ms", "2.000123s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace pevrax::web
