// The one HTTP client of the program, over libcurl, for every outside service: S3 stores,
// presigned URLs, the hosted service, the Docker engine and the LLM service. One request per
// call; bodies from memory or a file descriptor, answers to memory, to a file descriptor or
// in pieces to a callback, so that archives and streams never sit whole in memory. No other
// file of the program includes curl.
//
// Rules every request keeps: only http and https URLs; redirects are followed only when the
// request asks, and then only to http and https; a transfer that moves no byte for
// `stall_limit` ends; an answer kept in memory larger than `max_body` is refused; the
// Context cancels a request in flight and its deadline bounds it. Error texts name the
// method and the URL without its query, since presigned URLs carry their signature there.
//
// Failures: a request that could not be completed (refused, reset, name resolution, TLS,
// time-out, a stall, a body cut short) has kind kNetwork and the transport's reason; an
// answer over the cap fails with "answer larger than <cap>", which is no network failure
// (asking again brings the same); a request cut off by the Context, or by the Context's
// deadline, has the context's kind and text. Any HTTP status is an answer, not an error.
// Thread-safe: every call uses its own connection state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // With `on_data`, every answer's body is handed over in pieces as it arrives and nothing
  // is kept; returning false ends the transfer, and the answer so far (its status and
  // headers) is the result.
  std::function<bool(std::string_view)> on_data;
  // A body kept in memory larger than this is refused.
  size_t max_body = 4 << 20;
  // Limit for the whole request, connection to last byte; zero: none. The Context's
  // deadline, when earlier, is the limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves no byte for this long is dead. Zero only for a peer that may
  // rightly think longer in silence, with a `timeout` that bounds the wait.
  std::chrono::seconds stall_limit{60};
  // HEAD requests expect no body even when Content-Length is given.
  bool no_body = false;
  // Redirects are followed (to http and https only, at most 10) only when this is set; the
  // headers go along, so never for a request that carries credentials.
  bool follow_redirects = false;
  // The connection goes to this unix socket; the URL's host then only fills "Host".
  std::string unix_socket;
  // TLS: a CA bundle instead of the default one (SSL_CERT_FILE and SSL_CERT_DIR, else
  // the system's), a client certificate and key, and whether the server is verified.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool verify_peer = true;
  // Whether the proxy variables (http_proxy, https_proxy, no_proxy) apply; never to a
  // loopback host.
  bool proxy_from_env = true;
  // How failures name the request; empty: the method and the URL without its query.
  std::string name;
  // When set, a connection that cannot be made (refused, no such host or socket) fails
  // with this text instead of the name: "<unreachable>: <reason>".
  std::string unreachable;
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
// "localhost" or a loopback IP address (127.0.0.0/8, ::1, IPv4-mapped 127/8), without
// brackets. Requests to such hosts never go through a proxy.
bool IsLoopbackHost(std::string_view hostname);

}  // namespace pevrax::util
