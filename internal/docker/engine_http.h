// HTTP to the Docker Engine through the program's one HTTP client (util::HttpDo): a unix
// socket, plain TCP or TCP with TLS, as the standard Docker environment variables describe
// it, never through a proxy. Private to internal/docker.
//
// Every call takes a Context: its deadline bounds the whole transfer and cancelling it
// aborts the transfer within a second. The client's rules hold: a transfer that stalls for a
// minute ends, and an answer kept in memory may not pass 4 MiB. Thread-safe: each call uses
// its own connection; the endpoint never changes after construction.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/util/context.h"
#include "internal/util/error.h"

namespace pevrax::docker {

// Where the engine is and how to reach it.
struct Endpoint {
  // "unix" or "tcp".
  std::string scheme;
  // The socket path for "unix"; host:port for "tcp".
  std::string address;
  bool tls = false;
  bool tls_verify = false;
  // With TLS: files of DOCKER_CERT_PATH (empty when not set).
  std::string ca_file, cert_file, key_file;
  // DOCKER_HOST as given, for messages.
  std::string host;
};

// The endpoint of DOCKER_HOST, DOCKER_TLS_VERIFY and DOCKER_CERT_PATH read through `getenv`
// (empty values count as unset); unix:///var/run/docker.sock when DOCKER_HOST is unset.
// Errors: "unable to parse docker host %q", "unsupported docker host protocol %q", and for a
// certificate directory without the files "could not read TLS file %s".
util::Result<Endpoint> EndpointFromEnv(
    const std::function<std::string(const std::string&)>& getenv);

struct HTTPResponse {
  long status = 0;
  std::string body;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
};

class EngineHTTP {
 public:
  explicit EngineHTTP(Endpoint endpoint);

  // One request. `path` starts with "/" and holds the query. A body is sent as JSON. With
  // `on_data`, the response body is handed over in pieces as it arrives instead of being
  // kept; returning false from it aborts the transfer.
  // Errors: a connection that cannot be made, "cannot connect to the docker daemon at %s:
  // %s"; other transport failures, "%s %s: %s" with the method, the path and the reason; an
  // answer over the cap, "%s %s: answer larger than 4 MiB"; an ended context, its error (kinds
  // kCanceled and kDeadlineExceeded).
  util::Result<HTTPResponse> Do(const util::Context& ctx, std::string_view method,
                                const std::string& path, const std::string& body = "",
                                const std::function<bool(std::string_view)>& on_data = {}) const;

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  Endpoint endpoint_;
  std::string base_url_;
};

// The engine's own message of an error answer ({"message": "..."}), or the body as text.
std::string EngineMessage(const HTTPResponse& response);

}  // namespace pevrax::docker
