/*
 * Builds the server's middleware: each one is a function from the next Handler to a wrapping
 * Handler, so its code runs before and after the handler it wraps. Settings are captured when a
 * middleware is made, and per-request data goes into the Request. RequestID's atomic counter is
 * shared by every request that passes through it. RequestLog hands the inner handlers a LogWriter
 * instead of the real writer, so it can read back the status they set.
 */
#include "internal/web/middleware.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>

#include "internal/util/strings.h"
#include "shared/encryption/uuid.h"

namespace pevrax::web {
namespace {

// Records the status for the request log and passes everything on.
class LogWriter : public ResponseWriter {
 public:
  explicit LogWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  // It only records the status; a handler that never calls WriteHeader leaves status_ at 200.
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view data) override { return inner_.Write(data); }
  bool Flush() override { return inner_.Flush(); }
  bool Written() const override { return inner_.Written(); }
  // In the server's chain Recoverer sits inside RequestLog and calls this on the LogWriter, so a
  // crashed request is logged with status 500.
  bool FailInternal() override {
    status_ = 500;
    return inner_.FailInternal();
  }
  int status() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 200;
};

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool isDevOrigin(std::string_view origin) {
  for (std::string_view prefix : {"http://localhost:", "http://127.0.0.1:"}) {
    if (util::StartsWith(origin, prefix) && AllDigits(origin.substr(prefix.size()))) return true;
  }
  return false;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  auto ns = d.count();
  // The zero-padded width matches the unit's digit count. So 2000123000 ns gives "2.000123000",
  // trimmed to "2.000123s", and 1500000 ns gives "1.500000", trimmed to "1.5ms".
  auto frac = [](int64_t value, int64_t unit, const char* suffix) {
    std::string s = fmt::format("{}.{:0{}}", value / unit, value % unit,
                                unit == 1000      ? 3
                                : unit == 1000000 ? 6
                                                  : 9);
    while (s.back() == '0') s.pop_back();
    // A whole value such as 2000000 ns reaches "2.", which ends as "2ms".
    if (s.back() == '.') s.pop_back();
    return s + suffix;
  };
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return frac(ns, 1000, "µs");
  if (ns < 1000000000) return frac(ns, 1000000, "ms");
  return frac(ns, 1000000000, "s");
}

Middleware RequestID() {
  auto prefix = std::make_shared<std::string>();
  // If NewUUID yields nothing, the prefix stays empty and ids read "-000001". Otherwise every id
  // from this middleware shares the first eight characters of one UUID.
  if (auto id = encryption::NewUUID()) *prefix = id->substr(0, 8);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  return [prefix, counter](Handler next) {
    return [prefix, counter, next](ResponseWriter& w, Request& r) {
      // The counter is pre-incremented, so the first id ends in 000001; past six digits the number
      // just grows wider.
      r.request_id = fmt::format("{}-{:06d}", *prefix, ++*counter);
      next(w, r);
    };
  };
}

Middleware RealIP() {
  return [](Handler next) {
    return [next](ResponseWriter& w, Request& r) {
      // X-Real-IP wins; otherwise the trimmed text before the first comma of X-Forwarded-For is
      // used. With neither header, remote_addr keeps the value it already had.
      std::string ip = util::TrimSpace(r.Header("X-Real-IP"));
      if (ip.empty()) {
        std::string fwd = r.Header("X-Forwarded-For");
        ip = util::TrimSpace(fwd.substr(0, fwd.find(',')));
      }
      if (!ip.empty()) r.remote_addr = ip;
      next(w, r);
    };
  };
}

Middleware RequestLog(std::shared_ptr<const util::Logger> logger) {
  return [logger](Handler next) {
    return [logger, next](ResponseWriter& w, Request& r) {
      // The duration covers every inner middleware and the handler. A throw from next would skip
      // the log line; in the server's chain, Recoverer is inside and catches it first.
      auto start = std::chrono::steady_clock::now();
      LogWriter lw(w);
      next(lw, r);
      logger->Info("http request",
                   {{"method", r.method},
                    {"path", r.path},
                    {"status", lw.status()},
                    {"duration", FormatDuration(std::chrono::steady_clock::now() - start)}});
    };
  };
}

Middleware Recoverer(std::shared_ptr<const util::Logger> logger) {
  return [logger](Handler next) {
    return [logger, next](ResponseWriter& w, Request& r) {
      std::string what;
      try {
        next(w, r);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      logger->Error("http handler crashed",
                    {{"method", r.method}, {"path", r.path}, {"error", what}});
      (void)w.FailInternal();  // false: the connection closes after the cut answer
    };
  };
}

Middleware CORS() {
  return [](Handler next) {
    return [next](ResponseWriter& w, Request& r) {
      std::string origin = r.Header("Origin");
      std::string method = r.Header("Access-Control-Request-Method");
      Headers& h = w.Header();
      // A preflight is answered here and never reaches next, whether it is allowed or not. A
      // refused one still gets 200, just without Allow-Origin, so the browser blocks the real
      // request.
      if (r.method == "OPTIONS" && !origin.empty() && !method.empty()) {
        h.emplace("Vary", "Origin");
        h.emplace("Vary", "Access-Control-Request-Method");
        h.emplace("Vary", "Access-Control-Request-Headers");
        std::string upper = util::ToUpper(method);
        bool method_ok = upper == "GET" || upper == "POST" || upper == "PUT" || upper == "DELETE" ||
                         upper == "OPTIONS";
        std::string asked = r.Header("Access-Control-Request-Headers");
        bool headers_ok = true;
        // Any requested header other than content-type or origin refuses the whole preflight;
        // empty names are ignored.
        for (const auto& name : util::Split(asked, ',')) {
          std::string n = util::ToLower(util::TrimSpace(name));
          if (!n.empty() && n != "content-type" && n != "origin") headers_ok = false;
        }
        if (isDevOrigin(origin) && method_ok && headers_ok) {
          SetHeader(h, "Access-Control-Allow-Origin", origin);
          SetHeader(h, "Access-Control-Allow-Methods", upper);
          if (!util::TrimSpace(asked).empty())
            SetHeader(h, "Access-Control-Allow-Headers", util::TrimSpace(asked));
          SetHeader(h, "Access-Control-Max-Age", "300");
        }
        w.WriteHeader(200);
        return;
      }
      // Vary: Origin is sent on every non-preflight answer, because Allow-Origin depends on the
      // Origin.
      h.emplace("Vary", "Origin");
      if (isDevOrigin(origin)) SetHeader(h, "Access-Control-Allow-Origin", origin);
      next(w, r);
    };
  };
}

Middleware requireLocalHost(const std::string& bindHost) {
  const bool active = isLoopbackHost(bindHost);
  return [active](Handler next) {
    // This is decided once, from the bind address: for a non-loopback bindHost, next is returned
    // unwrapped and no Host check runs.
    if (!active) return next;
    return Handler([next](ResponseWriter& w, Request& r) {
      std::string host = r.Header("Host");
      // Split off a port; without one the whole value is the host.
      std::string name = host;
      // "[::1]:8080" gives "::1", and "localhost:8080" (one colon) gives "localhost". A bare "::1"
      // has several colons and stays whole. "[::1]" without a port stays bracketed, and
      // isLoopbackHost strips the brackets.
      if (!host.empty() && host.front() == '[') {
        size_t close = host.find("]:");
        if (close != std::string::npos) name = host.substr(1, close - 1);
      } else if (size_t colon = host.rfind(':');
                 colon != std::string::npos && host.find(':') == colon) {
        name = host.substr(0, colon);
      }
      // An absent Host header reads as empty and is refused.
      if (!isLoopbackHost(name)) return PlainError(w, 403, R"({"error":"invalid host header"})");
      next(w, r);
    });
  };
}

Middleware refuseCrossSite(bool allowDevOrigins) {
  return [allowDevOrigins](Handler next) {
    return [allowDevOrigins, next](ResponseWriter& w, Request& r) {
      std::string origin = r.Header("Origin");
      bool cross = r.Header("Sec-Fetch-Site") == "cross-site";
      if (!cross && !origin.empty() && origin != "http://" + r.Header("Host"))
        cross = !(allowDevOrigins && isDevOrigin(origin));
      if (cross) return PlainError(w, 403, R"({"error":"cross-site request refused"})");
      next(w, r);
    };
  };
}

Middleware refuseFraming() {
  return [](Handler next) {
    return [next](ResponseWriter& w, Request& r) {
      std::string dest = util::ToLower(r.Header("Sec-Fetch-Dest"));
      if (dest == "iframe" || dest == "frame" || dest == "embed" || dest == "object" ||
          dest == "fencedframe")
        return PlainError(w, 403, "403 framing refused");
      next(w, r);
    };
  };
}

Middleware jsonContentType() {
  return [](Handler next) {
    return [next](ResponseWriter& w, Request& r) {
      SetHeader(w.Header(), "Content-Type", "application/json");
      next(w, r);
    };
  };
}

}  // namespace pevrax::web
