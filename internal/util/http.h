// The one HTTP client of the program, over libcurl: one request per call, bodies streamed
// from and to file descriptors so that archives never sit whole in memory.
//
// Rules every request keeps: only http and https URLs; redirects are never followed (a 3xx
// comes back as the answer); the Context cancels a request in flight. Error texts name the
// method and the URL without its query, since presigned URLs carry their signature there.
//
// Failures: a request that could not be completed (refused, reset, name resolution, TLS,
// time-out, a body cut short) has kind kNetwork and the transport's reason; a request cut
// off by the Context has the context's kind and text. Any HTTP status is an answer, not an
// error. Thread-safe: every call uses its own connection state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/error.h"

namespace pevrax::util {

// The standard reason phrase of an HTTP status, or "" for one this program does not name.
const char* HttpStatusText(int code);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given; "Content-Length" is set from the body.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: `body_length` bytes read from `body_fd` at `body_offset` when body_fd >= 0
  // (the descriptor is not owned), else `body`, which must outlive the call.
  std::string_view body;
  int body_fd = -1;
  int64_t body_offset = 0;
  int64_t body_length = 0;
  // A 2xx answer's body is written to `out_fd` from `out_offset` on when out_fd >= 0 (not
  // owned); other answers' bodies are kept in HttpResponse::body.
  int out_fd = -1;
  int64_t out_offset = 0;
  // A body kept in memory is cut after this many bytes.
  size_t max_body = 4 << 20;
  // Limit for the whole request, connection to last byte; zero: none.
  std::chrono::milliseconds timeout{0};
  // HEAD requests expect no body even when Content-Length is given.
  bool no_body = false;
};

struct HttpResponse {
  long status = 0;
  // Names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes written to out_fd.
  int64_t written = 0;

  // The first header of that name (any case), if any.
  std::optional<std::string> Header(std::string_view name) const;
  bool ok() const { return status >= 200 && status <= 299; }
};

Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& request);

// scheme://host/path of a URL, without user, query or fragment: the form for messages.
std::string RedactURL(std::string_view url);

// Whether credentials may travel to this URL without an explicit choice of the user:
// https, or http to a loopback host ("localhost" or a loopback IP address).
bool SecureOrLoopback(std::string_view url);

}  // namespace pevrax::util
