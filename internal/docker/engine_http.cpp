/*
 * Turns the Docker environment variables into an Endpoint and sends single requests to the engine
 * over it. EndpointFromEnv reads DOCKER_HOST, DOCKER_TLS_VERIFY and DOCKER_CERT_PATH through the
 * given lookup, checks the scheme and the certificate files, and fills in a socket path or a
 * host:port. EngineHTTP builds its base URL once from that endpoint. Do appends the path, sets
 * socket, TLS and timeout options on a util::HttpRequest and copies the answer into an
 * HTTPResponse, whose error text EngineMessage extracts.
 */
#include "internal/docker/engine_http.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/util/files.h"
#include "internal/util/http.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::docker {
namespace {

constexpr const char* kDefaultHost = "unix:///var/run/docker.sock";
// A connection to a local engine is made at once or not at all; this bounds a remote one.
constexpr std::chrono::milliseconds kConnectTimeout{10'000};

}  // namespace

util::Result<Endpoint> EndpointFromEnv(
    const std::function<std::string(const std::string&)>& getenv) {
  Endpoint ep;
  ep.host = getenv("DOCKER_HOST");
  if (ep.host.empty()) ep.host = kDefaultHost;
  const std::string cert_path = getenv("DOCKER_CERT_PATH");
  ep.tls_verify = !getenv("DOCKER_TLS_VERIFY").empty();
  // TLS is on when verification is asked for or a certificate directory is given; a unix host
  // turns it off again below.
  ep.tls = ep.tls_verify || !cert_path.empty();

  auto url = util::ParseURL(ep.host);
  if (!url || url->scheme.empty()) {
    return util::Failf(util::ErrorKind::kInvalidArgument, "unable to parse docker host {}",
                       util::Quote(ep.host));
  }
  ep.scheme = url->scheme;
  if (ep.scheme == "unix") {
    ep.address = url->path;
    if (ep.address.empty()) {
      return util::Failf(util::ErrorKind::kInvalidArgument, "unable to parse docker host {}",
                         util::Quote(ep.host));
    }
    // A socket never uses TLS, even with DOCKER_TLS_VERIFY set, so no certificate files are looked
    // up for it.
    ep.tls = false;
  } else if (ep.scheme == "tcp") {
    if (url->Hostname().empty()) {
      return util::Failf(util::ErrorKind::kInvalidArgument, "unable to parse docker host {}",
                         util::Quote(ep.host));
    }
    // The engine's conventional ports: 2376 with TLS, 2375 without.
    std::string port = url->Port().empty() ? (ep.tls ? "2376" : "2375") : url->Port();
    std::string hostname = url->Hostname();
    // An IPv6 hostname holds colons and needs brackets before a port is appended, e.g. ::1 with
    // TLS and no port becomes [::1]:2376.
    if (hostname.find(':') != std::string::npos) hostname = "[" + hostname + "]";
    ep.address = hostname + ":" + port;
  } else {
    return util::Failf(util::ErrorKind::kInvalidArgument, "unsupported docker host protocol {}",
                       util::Quote(ep.scheme));
  }

  // With DOCKER_TLS_VERIFY alone and no directory, the three file names stay empty.
  if (ep.tls && !cert_path.empty()) {
    ep.ca_file = cert_path + "/ca.pem";
    ep.cert_file = cert_path + "/cert.pem";
    ep.key_file = cert_path + "/key.pem";
    // Only existence is checked here; whether the files read or parse is left to the HTTP client.
    for (const std::string* f : {&ep.ca_file, &ep.cert_file, &ep.key_file}) {
      if (!util::FileExists(*f)) {
        return util::Failf(util::ErrorKind::kInvalidArgument, "could not read TLS file {}", *f);
      }
    }
  }
  return ep;
}

EngineHTTP::EngineHTTP(Endpoint endpoint) : endpoint_(std::move(endpoint)) {
  if (endpoint_.scheme == "unix") {
    // The host part is not used on a unix socket; "docker" is what the engine expects.
    base_url_ = "http://docker";
  } else {
    base_url_ = (endpoint_.tls ? "https://" : "http://") + endpoint_.address;
  }
}

util::Result<HTTPResponse> EngineHTTP::Do(
    const util::Context& ctx, std::string_view method, const std::string& path,
    const std::string& body, const std::function<bool(std::string_view)>& on_data) const {
  util::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url_ + path;
  req.name = fmt::format("{} {}", method, path);
  req.unreachable = fmt::format("cannot connect to the docker daemon at {}", endpoint_.host);
  if (endpoint_.scheme == "unix") req.unix_socket = endpoint_.address;
  // The engine is reached directly; proxy variables are for the outside world.
  req.proxy_from_env = false;
  req.connect_timeout = kConnectTimeout;
  if (endpoint_.tls) {
    req.verify_peer = endpoint_.tls_verify;
    req.ca_file = endpoint_.ca_file;
    req.cert_file = endpoint_.cert_file;
    req.key_file = endpoint_.key_file;
  }
  // A POST always gets the JSON content type and a body, even an empty one.
  if (!body.empty() || method == "POST") {
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
  }
  req.on_data = on_data;
  auto answer = util::HttpDo(ctx, req);
  // An HTTP error status is not a failure here; callers read response.status and can pass the
  // response to EngineMessage.
  if (!answer) return std::unexpected(answer.error());
  HTTPResponse response{answer->status, std::move(answer->body), {}};
  for (auto& [name, value] : answer->headers) response.headers[name] = std::move(value);
  return response;
}

std::string EngineMessage(const HTTPResponse& response) {
  // The false argument makes a malformed body yield a discarded value instead of throwing;
  // is_object rejects it, so plain text falls through to the trimmed body.
  auto j = nlohmann::json::parse(response.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    return j["message"].get<std::string>();
  }
  std::string text = util::TrimSpace(response.body);
  // An empty or blank body leaves only the status, e.g. "HTTP status 500".
  return text.empty() ? "HTTP status " + std::to_string(response.status) : text;
}

}  // namespace pevrax::docker
