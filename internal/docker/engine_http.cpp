#include "internal/docker/engine_http.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "internal/util/files.h"
#include "internal/util/json.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::docker {
namespace {

constexpr const char* kDefaultHost = "unix:///var/run/docker.sock";
// A connection to a local engine is made at once or not at all; this bounds a remote one.
constexpr long kConnectTimeoutMs = 10'000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct Transfer {
  const util::Context* ctx = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  HTTPResponse* response = nullptr;
  bool stopped_by_reader = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (*t->on_data) {
    if (!(*t->on_data)(std::string_view(data, len))) {
      t->stopped_by_reader = true;
      return 0;
    }
  } else {
    t->response->body.append(data, len);
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers[util::ToLower(util::TrimSpace(line.substr(0, colon)))] =
        util::TrimSpace(line.substr(colon + 1));
  }
  return size * n;
}

// Called often by libcurl while a transfer waits, so an ended context aborts it promptly.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

util::Result<Endpoint> EndpointFromEnv(
    const std::function<std::string(const std::string&)>& getenv) {
  Endpoint ep;
  ep.host = getenv("DOCKER_HOST");
  if (ep.host.empty()) ep.host = kDefaultHost;
  const std::string cert_path = getenv("DOCKER_CERT_PATH");
  ep.tls_verify = !getenv("DOCKER_TLS_VERIFY").empty();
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
    ep.tls = false;
  } else if (ep.scheme == "tcp") {
    if (url->Hostname().empty()) {
      return util::Failf(util::ErrorKind::kInvalidArgument, "unable to parse docker host {}",
                         util::Quote(ep.host));
    }
    // The engine's conventional ports: 2376 with TLS, 2375 without.
    std::string port = url->Port().empty() ? (ep.tls ? "2376" : "2375") : url->Port();
    std::string hostname = url->Hostname();
    if (hostname.find(':') != std::string::npos) hostname = "[" + hostname + "]";
    ep.address = hostname + ":" + port;
  } else {
    return util::Failf(util::ErrorKind::kInvalidArgument, "unsupported docker host protocol {}",
                       util::Quote(ep.scheme));
  }

  if (ep.tls && !cert_path.empty()) {
    ep.ca_file = cert_path + "/ca.pem";
    ep.cert_file = cert_path + "/cert.pem";
    ep.key_file = cert_path + "/key.pem";
    for (const std::string* f : {&ep.ca_file, &ep.cert_file, &ep.key_file}) {
      if (!util::FileExists(*f)) {
        return util::Failf(util::ErrorKind::kInvalidArgument, "could not read TLS file {}", *f);
      }
    }
  }
  return ep;
}

EngineHTTP::EngineHTTP(Endpoint endpoint) : endpoint_(std::move(endpoint)) {
  GlobalInit();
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
  if (auto err = ctx.Err()) return std::unexpected(*err);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return util::Fail("curl_easy_init failed");
  CURL* c = curl.get();

  HTTPResponse response;
  Transfer t{&ctx, &on_data, &response, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = base_url_ + path;
  const std::string method_s(method);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_s.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                      util::Context::Clock::now());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  }
  if (endpoint_.scheme == "unix") {
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, endpoint_.address.c_str());
  }
  if (endpoint_.tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, endpoint_.tls_verify ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, endpoint_.tls_verify ? 2L : 0L);
    if (!endpoint_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, endpoint_.ca_file.c_str());
    if (!endpoint_.cert_file.empty()) {
      curl_easy_setopt(c, CURLOPT_SSLCERT, endpoint_.cert_file.c_str());
      curl_easy_setopt(c, CURLOPT_SSLKEY, endpoint_.key_file.c_str());
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (!body.empty() || method == "POST") {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && t.stopped_by_reader) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }
  if (rc != CURLE_OK) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    // curl's timer, set from the deadline, may fire a moment before the context ends.
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Deadline() &&
        util::Context::Clock::now() + std::chrono::milliseconds(100) >= *ctx.Deadline()) {
      return util::Fail(util::kContextDeadlineExceeded, util::ErrorKind::kDeadlineExceeded);
    }
    std::string text = errbuf[0] != '\0' ? util::TrimSpace(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
      return util::Failf("cannot connect to the docker daemon at {}: {}", endpoint_.host, text);
    }
    return util::Failf("{} {}: {}", method_s, path, text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string EngineMessage(const HTTPResponse& response) {
  auto j = util::ParseJSON(response.body);
  if (j && j->is_object() && j->contains("message") && (*j)["message"].is_string()) {
    return (*j)["message"].get<std::string>();
  }
  std::string text = util::TrimSpace(response.body);
  return text.empty() ? "HTTP status " + std::to_string(response.status) : text;
}

}  // namespace pevrax::docker
