/*
 * Sends one HTTP or HTTPS request through a libcurl easy handle and maps the outcome to a response
 * or a classed error. HttpDo sets up the handle from an HttpRequest, then curl drives four
 * callbacks that share one Transfer on HttpDo's stack. HeaderLine records the status and headers,
 * and WriteBody routes the body to a callback, a file or a capped string. ReadBody streams an
 * upload from a file, and Progress stops the transfer when the context ends. After
 * curl_easy_perform, the context's error comes first, then the callbacks' own failures, then
 * curl's text.
 */
#include "internal/util/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/util/files.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::util {
namespace {

void GlobalInit() {
  // call_once makes curl_global_init run once per process, even when several threads call HttpDo
  // at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-call state handed to every callback through the *DATA options. Its pointers refer to
// HttpDo's locals, which outlive curl_easy_perform.
struct Transfer {
  const HttpRequest* req = nullptr;
  const Context* ctx = nullptr;
  HttpResponse* resp = nullptr;
  // Bytes of the upload already handed to curl; added to body_offset, this gives the next pread
  // position.
  int64_t sent = 0;
  std::optional<Error> local_error;
  // Tells a stop by on_data apart from a failed write, since curl reports both as
  // CURLE_WRITE_ERROR.
  bool stopped_by_reader = false;
  bool too_large = false;
};

// pread leaves the descriptor's own offset alone. With body_length 10 and body_offset 100, the
// first call reads up to 10 bytes at offset 100; once sent reaches 10, it returns 0, which ends
// the upload. A file shorter than body_length aborts with kUnexpectedEOF.
size_t ReadBody(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const HttpRequest& r = *t->req;
  int64_t left = r.body_length - t->sent;
  if (left <= 0) return 0;
  size_t want = std::min<int64_t>(left, static_cast<int64_t>(size * nitems));
  while (true) {
    ssize_t n = ::pread(r.body_fd, buf, want, r.body_offset + t->sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      t->local_error = Error(fmt::format("reading request body: {}", ErrnoText(errno)));
      return CURL_READFUNC_ABORT;
    }
    if (n == 0) {
      t->local_error = Error("reading request body: unexpected EOF", ErrorKind::kUnexpectedEOF);
      return CURL_READFUNC_ABORT;
    }
    t->sent += n;
    return static_cast<size_t>(n);
  }
}

// Any return other than n makes curl stop with CURLE_WRITE_ERROR. The body goes to on_data if set,
// else to out_fd when resp->ok() holds for the status HeaderLine stored, else into memory. An
// error response's body is therefore kept in memory even when out_fd is set.
size_t WriteBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  const HttpRequest& r = *t->req;
  if (r.on_data) {
    if (!r.on_data(std::string_view(data, n))) {
      t->stopped_by_reader = true;
      return 0;
    }
    return n;
  }
  if (r.out_fd >= 0 && t->resp->ok()) {
    size_t done = 0;
    while (done < n) {
      // Each write lands at out_offset plus what is already written, so out_fd's file position is
      // not used.
      ssize_t w = ::pwrite(r.out_fd, data + done, n - done, r.out_offset + t->resp->written);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        t->local_error = Error(fmt::format("writing response body: {}", ErrnoText(errno)));
        return 0;
      }
      done += static_cast<size_t>(w);
      t->resp->written += w;
    }
    return n;
  }
  // Written as a subtraction so body.size() plus n cannot overflow, since body.size() never
  // exceeds max_body. With max_body 100, 90 bytes held and n 20, 20 > 10 stops the transfer.
  if (n > r.max_body - t->resp->body.size()) {
    t->too_large = true;
    return 0;
  }
  t->resp->body.append(data, n);
  return n;
}

size_t HeaderLine(char* data, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  // curl calls this once per line, line ending included. The blank line that ends the headers has
  // no colon and is skipped.
  std::string_view line(data, size * nitems);
  if (StartsWith(line, "HTTP/")) {
    // A new status line (after 100 Continue, say): headers start over.
    t->resp->headers.clear();
    auto parts = Fields(line);
    // The code is the second field, so "HTTP/1.1 200 OK" gives 200.
    if (parts.size() >= 2) t->resp->status = std::strtol(parts[1].c_str(), nullptr, 10);
    return size * nitems;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(ToLower(TrimSpace(line.substr(0, colon))),
                                  TrimSpace(line.substr(colon + 1)));
  }
  return size * nitems;
}

int Progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  // A nonzero return aborts the transfer; HttpDo then returns the context's own error.
  return t->ctx->Done() ? 1 : 0;
}

// "16 MiB" for whole mebibytes, else the bytes.
std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = 1 << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

// Names are stored lower-cased, so the lookup ignores case; among repeated headers the first one
// wins.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  std::string lower = ToLower(name);
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return std::nullopt;
}

// Only the scheme, host and paths are copied into a fresh URL, so every other parsed part is left
// out of the text.
std::string RedactURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return "(invalid URL)";
  URL clean;
  clean.scheme = u->scheme;
  clean.host = u->host;
  clean.path = u->path;
  clean.raw_path = u->raw_path;
  return clean.String();
}

// https always passes, and http passes only for a loopback host. Any other scheme, or a URL that
// does not parse, fails.
bool SecureOrLoopback(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  return IsLoopbackHost(u->Hostname());
}

bool IsLoopbackHost(std::string_view hostname) {
  std::string host = ToLower(hostname);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& request) {
  GlobalInit();
  // Error texts use the redacted URL unless the request gives its own name.
  std::string where = request.name.empty()
                          ? fmt::format("{} {}", request.method, RedactURL(request.url))
                          : request.name;
  auto u = ParseURL(request.url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) {
    return Failf(ErrorKind::kInvalidArgument, "{}: only http and https URLs are allowed", where);
  }
  // A context that has already ended fails the call before any handle is made.
  if (auto err = ctx.Err()) return std::unexpected(*err);

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Failf("{}: initialising the HTTP client failed", where);
  CURL* h = curl.get();
  HttpResponse resp;
  Transfer t;
  t.req = &request;
  t.ctx = &ctx;
  t.resp = &resp;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // Signed paths must reach the server exactly as they were signed.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  if (!request.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  }
  // A request to this machine never goes out to a proxy: it would carry the request, and
  // any key in it, in clear text off the machine.
  if (!request.proxy_from_env || IsLoopbackHost(u->Hostname())) {
    // An empty proxy string turns proxies off, environment variables included.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_peer ? 1L : 0L);
  // Level 2 checks that the certificate names the host; 0 skips both checks.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_peer ? 2L : 0L);
  if (!request.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  } else {
    // libcurl reads only its built-in bundle; OpenSSL's variables name a private CA.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) {
      curl_easy_setopt(h, CURLOPT_CAINFO, f);
    }
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) {
      curl_easy_setopt(h, CURLOPT_CAPATH, d);
    }
  }
  if (!request.cert_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, request.cert_file.c_str());
    if (!request.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, request.key_file.c_str());
  }

  // The earlier of the request's limit and the context's deadline; curl keeps it exactly,
  // where the progress callback would notice it only within a second.
  std::optional<std::chrono::milliseconds> limit;
  if (request.timeout.count() > 0) limit = request.timeout;
  // Set when the context's deadline is the limit: its end is then the context's.
  Context::Clock::time_point deadline{};
  bool deadline_limits = false;
  if (auto d = ctx.Deadline()) {
    // The remaining time is clamped to 1 ms, because a timeout of 0 tells curl to wait forever.
    // With a 30 s request timeout and a deadline 5 s away, the limit is 5 s and deadline_limits is
    // set.
    auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now()),
                 std::chrono::milliseconds(1));
    if (!limit || left < *limit) {
      limit = left;
      deadline = *d;
      deadline_limits = true;
    }
  }
  if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  if (request.stall_limit.count() > 0) {
    // A rate under one byte per second, kept for stall_limit's count taken as seconds, aborts the
    // transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit.count()));
  }
  // Progress is called only while NOPROGRESS is off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const std::string& m = request.method;
  if (m == "HEAD" || request.no_body) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // PUT and POST always get a body setup, with length 0 when empty, so their length is stated.
  bool has_body = request.body_fd >= 0 || !request.body.empty() || m == "PUT" || m == "POST";
  if (has_body) {
    curl_off_t len =
        request.body_fd >= 0 ? request.body_length : static_cast<curl_off_t>(request.body.size());
    if (request.body_fd >= 0) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, len);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, len);
    }
  }
  // HEAD is covered by NOBODY and GET is curl's default. Every other method, PUT and POST
  // included, is named outright.
  if (m != "GET" && m != "HEAD") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());

  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  bool has_type = false;
  bool has_accept = false;
  for (const auto& [k, v] : request.headers) {
    std::string lower = ToLower(k);
    has_type = has_type || lower == "content-type";
    has_accept = has_accept || lower == "accept";
    // A header with an empty value is written "Name;", which curl sends as an empty header.
    // "Name:" on its own, used below, removes a header curl would add.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // curl would add its own form type to a POST and "Expect: 100-continue" to large bodies.
  if (has_body && !has_type) {
    headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  }
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  if (!has_accept) headers.reset(curl_slist_append(headers.release(), "Accept:"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(h);
  // A stop by on_data counts as success. The status is then read back from curl itself.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped_by_reader)) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    resp.status = code;
    return resp;
  }
  // A context that has ended, for instance through Progress aborting, wins over whatever code curl
  // returned.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  // curl's timer, set from the deadline, may fire a moment before the context ends.
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline_limits &&
      Context::Clock::now() + std::chrono::milliseconds(100) >= deadline) {
    return Fail(kContextDeadlineExceeded, ErrorKind::kDeadlineExceeded);
  }
  if (t.too_large) {
    return Failf("{}: answer larger than {}", where, SizeText(request.max_body));
  }
  if (t.local_error) return Wrap(*t.local_error, where);
  // When curl filled errbuf, its message is used over the generic text for the code.
  std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  ErrorKind kind = ErrorKind::kNetwork;
  // A body cut short is kUnexpectedEOF; every other failure here stays kNetwork.
  if (rc == CURLE_PARTIAL_FILE) kind = ErrorKind::kUnexpectedEOF;
  std::string lower = ToLower(reason);
  // The retry rules look for these words; curl spells them its own way.
  if (rc == CURLE_OPERATION_TIMEDOUT && lower.find("timeout") == std::string::npos) {
    reason += " (timeout)";
  }
  if (rc == CURLE_COULDNT_CONNECT && lower.find("connection refused") == std::string::npos) {
    reason += " (connection refused)";
  }
  if (rc == CURLE_RECV_ERROR && lower.find("reset") != std::string::npos) {
    reason += " (connection reset)";
  }
  // For connect and resolve failures, the request's unreachable text replaces the name or URL in
  // front of the reason.
  if (!request.unreachable.empty() &&
      (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST)) {
    return Failf(kind, "{}: {}", request.unreachable, reason);
  }
  return Failf(kind, "{}: {}", where, reason);
}

// Any code not listed, 418 say, gives an empty string.
const char* HttpStatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace pevrax::util
