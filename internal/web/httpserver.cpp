/*
 * Runs the HTTP/1.1 listener declared in httpserver.h. Listen binds a non-blocking socket, opens a
 * wake pipe and starts the Monitor thread. Serve accepts each connection onto its own thread,
 * which runs RunConn, and RunConn loops ServeOne: feed the Beast parser, build a Request whose
 * context derives from base_, run the handler through a ConnWriter, then finish the answer.
 * Monitor cancels a running request's context when its client hangs up, and it joins ended threads
 * through Reap. conns_, ended_, listener_closed_ and monitor_stop_ are guarded by mu_, and cv_
 * signals each change to them.
 */
#include "internal/web/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "internal/util/files.h"
#include "internal/util/http.h"

namespace pevrax::web {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often blocked reads and writes look at the stop flags.
constexpr milliseconds kSlice{200};
// Answers longer than this switch to chunked transfer before the handler ends.
constexpr size_t kFlushAt = 64 << 10;

// A status line needs some reason phrase; clients read only the code.
const char* StatusLine(int code) {
  const char* text = util::HttpStatusText(code);
  // An empty status text is replaced by "Status", so the status line always has a code and a
  // phrase.
  return *text ? text : "Status";
}

// 1xx, 204 and 304 carry no body: Write drops data for them and Commit sends no Content-Length.
bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Header text never carries a line break or NUL, whatever a handler put there.
std::string Clean(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

// ASCII case-insensitive equality with the length checked first; used for header names and for the
// Expect value.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Current time in UTC, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; gmtime_r keeps it free of shared
// static state across connection threads.
std::string HTTPDate() {
  std::time_t t = std::time(nullptr);
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return fmt::format("[{}]:{}", host, port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  port = ntohs(a->sin_port);
  return fmt::format("{}:{}", host, port);
}

// Never below 1, so poll is not given 0 and does not return at once in a spin: 300 µs becomes 0 ms
// and then 1, and a deadline already past also gives 1.
int Millis(Clock::duration d) {
  auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  return ms < 1 ? 1 : static_cast<int>(ms);
}

}  // namespace

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  // Lowercases both sides as SameName does, so "content-type" and "Content-Type" are one multimap
  // key.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

void SetHeader(Headers& headers, const std::string& name, const std::string& value) {
  // Erases every value whose name matches in any case; the new entry keeps the casing passed here.
  headers.erase(name);
  headers.emplace(name, value);
}

std::string GetHeader(const Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  // An absent header and an empty value both come back as "".
  return it == headers.end() ? "" : it->second;
}

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  SetHeader(w.Header(), "Content-Type", "text/plain; charset=utf-8");
  SetHeader(w.Header(), "X-Content-Type-Options", "nosniff");
  // If the status was already set, this call is ignored and the text goes out under the earlier
  // status.
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

// Shared through shared_ptr by Serve, its own thread and Monitor; the destructor closes fd, so a
// refused connection closes when its last pointer drops. mu guards request_ctx and hangup.
struct HTTPServer::Conn {
  int fd = -1;
  std::string remote;
  std::string buf;  // bytes read beyond the last request
  std::mutex mu;
  // The running request's context, which the monitor ends when the client hangs up.
  std::optional<util::Context> request_ctx;
  // Set by Monitor once the peer has hung up, so the fd is no longer polled; ServeOne clears it
  // for each request.
  bool hangup = false;
  // Set under the server's mu_ before the thread can end; joined by Reap.
  std::thread thread;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

// One per request, on ServeOne's stack. It moves from status chosen (wrote_header_) to headers
// sent (committed_), framed by chunks or by Content-Length; once failed_ is set every send reports
// false.
class HTTPServer::ConnWriter : public ResponseWriter {
 public:
  ConnWriter(HTTPServer& server, Conn& conn, bool close)
      : server_(server), conn_(conn), close_(close) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    // An out-of-range status such as 42 becomes 500, so the status line always has three digits.
    status_ = (status < 100 || status > 999) ? 500 : status;
    wrote_header_ = true;
  }
  bool Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (failed_ || !BodyAllowed(status_)) return false;
    buf_.append(data);
    // A single 70 KiB write crosses kFlushAt, so the headers go out chunked and the data becomes
    // one chunk headed "11800".
    if (buf_.size() >= kFlushAt) return Flush();
    return true;
  }
  bool Flush() override {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return false;
    if (!committed_) {
      // A bodyless status such as 304 commits without Transfer-Encoding and never sends chunks.
      chunked_ = BodyAllowed(status_);
      if (!Commit(std::nullopt)) return false;
    }
    if (chunked_ && !buf_.empty()) {
      // Chunk size in hex, e.g. 10 bytes gives "a\r\n". An empty buffer is skipped, because a
      // zero-size chunk would end the body.
      std::string chunk = fmt::format("{:x}\r\n", buf_.size());
      chunk += buf_;
      chunk += "\r\n";
      buf_.clear();
      return Send(chunk);
    }
    return true;
  }
  bool Written() const override { return wrote_header_; }

  bool FailInternal() override {
    if (committed_) {
      failed_ = true;  // no closing chunk: the client must not take the cut answer as whole
      return false;
    }
    // Drops whatever the handler set; Commit still adds the fixed headers.
    headers_.clear();
    buf_.clear();
    status_ = 500;
    wrote_header_ = true;
    return true;
  }
  // Ends the answer; false when the connection is to close.
  bool Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return false;
    if (!committed_) {
      if (!Commit(buf_.size())) return false;
      if (BodyAllowed(status_) && !buf_.empty() && !Send(buf_)) return false;
      buf_.clear();
    } else if (chunked_) {
      if (!Flush() || !Send("0\r\n\r\n")) return false;
    }
    // close_ holds when the client did not ask to keep the connection or the server was stopping.
    return !close_;
  }

 private:
  // Framing headers (Content-Length, Transfer-Encoding, Date, Keep-Alive) are left to the writer.
  // A handler header whose name matches a fixed header, in any case, is skipped, so the fixed
  // value is the only one sent.
  bool Commit(std::optional<size_t> length) {
    committed_ = true;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusLine(status_));
    std::string connection;
    const Headers& fixed = server_.options_.fixed_headers;
    for (const auto& [k, v] : headers_) {
      std::string name = Clean(k);
      if (name.empty() || SameName(name, "Content-Length") || SameName(name, "Transfer-Encoding") ||
          SameName(name, "Date") || SameName(name, "Keep-Alive") || fixed.contains(name))
        continue;
      if (SameName(name, "Connection")) {
        // Only the last Connection value the handler set survives, and close_ overrides it.
        connection = Clean(v);
        continue;
      }
      out += name + ": " + Clean(v) + "\r\n";
    }
    for (const auto& [k, v] : fixed) out += Clean(k) + ": " + Clean(v) + "\r\n";
    if (close_) connection = "close";
    if (!connection.empty()) out += "Connection: " + connection + "\r\n";
    // How long the connection waits for the next request: a client that knows drops it
    // first, instead of sending on it as the server closes it.
    if (!close_)
      out += fmt::format("Keep-Alive: timeout={}\r\n", server_.options_.idle_timeout.count());
    out += "Date: " + HTTPDate() + "\r\n";
    // With a known length, a body-bearing status gets Content-Length even when it is 0; a bodyless
    // status gets neither header.
    if (length) {
      if (BodyAllowed(status_)) out += fmt::format("Content-Length: {}\r\n", *length);
    } else if (chunked_) {
      out += "Transfer-Encoding: chunked\r\n";
    }
    out += "\r\n";
    return Send(out);
  }
  bool Send(std::string_view data) {
    // Failure sticks: later sends through this writer return false without touching the socket.
    if (!server_.SendAll(conn_, data)) failed_ = true;
    return !failed_;
  }

  HTTPServer& server_;
  Conn& conn_;
  bool close_;
  Headers headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::string buf_;
};

HTTPServer::HTTPServer(Handler handler, HTTPOptions options,
                       std::shared_ptr<const util::Logger> logger)
    : handler_(std::move(handler)), options_(options), logger_(std::move(logger)) {
  // True until Listen succeeds, so Shutdown on a server that never listened does not wait for a
  // listener to close.
  listener_closed_ = true;
}

HTTPServer::~HTTPServer() {
  // Connection threads end first (Abort also reaps them), then the monitor is told to stop and is
  // woken from its wait.
  stopping_ = true;
  Abort();
  {
    std::lock_guard lk(mu_);
    monitor_stop_ = true;
  }
  cv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
}

util::Status HTTPServer::Listen(const std::string& addr) {
  addr_ = addr;
  auto fail = [&](const std::string& why) { return util::Failf("listen tcp {}: {}", addr, why); };
  // The last colon splits host from port: "[::1]:8080" gives host "::1", an unbracketed "::1:8080"
  // is refused, and ":8080" leaves the host empty, which with AI_PASSIVE binds the wildcard
  // address.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return fail(fmt::format("address {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return fail(fmt::format("address {}: too many colons in address", addr));
  }
  // The length limit runs before stoi, so stoi cannot overflow; "65536" passes the length and
  // digit checks but is refused by the range check. Port "0" lets the kernel choose, and the
  // choice is read back into port_.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
    return fail(fmt::format("address {}: invalid port", addr));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0)
    return fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  // Only the first address the lookup returns is used.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int e = errno;
    ::freeaddrinfo(res);
    return fail("socket: " + util::ErrnoText(e));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
    int e = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return fail("bind: " + util::ErrnoText(e));
  }
  ::freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Serve polls the read end of this pipe; Shutdown writes one byte to the other end to wake it.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return fail("pipe: " + util::ErrnoText(errno));
  }
  listen_fd_ = fd;
  // From here on Shutdown waits until Serve has closed the listener, so Serve must run.
  listener_closed_ = false;
  monitor_ = std::thread([this] { Monitor(); });
  return util::Ok();
}

util::Status HTTPServer::Serve() {
  util::Status result = util::Ok();
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = util::Failf("accept tcp {}: poll: {}", addr_, util::ErrnoText(errno));
      break;
    }
    // The wake byte is checked before accepting, so a connection pending at the same moment is
    // left unaccepted.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: back off instead of spinning, as the connections end.
        std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      result = util::Failf("accept tcp {}: {}", addr_, util::ErrnoText(e));
      break;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->remote = FormatAddr(ss);
    std::lock_guard lk(mu_);
    // The connection is dropped without an answer; the lock_guard is released as the iteration
    // ends.
    if (static_cast<int>(conns_.size()) >= options_.max_connections) continue;  // ~Conn closes
    try {
      // Under mu_, so the handle is in place before the thread can hand itself to Reap.
      conn->thread = std::thread([this, conn] { RunConn(conn); });
    } catch (const std::system_error& e) {
      // Out of threads (a process or cgroup limit): this connection is refused, the others
      // and the listener go on.
      if (logger_)
        logger_->Warn("refusing a connection: cannot start its thread",
                      {{"remote", conn->remote}, {"error", e.what()}});
      continue;  // ~Conn closes
    }
    // Added under the same lock the thread needs to remove itself in RunConn, so the removal
    // always finds it.
    conns_.push_back(conn);
  }
  {
    std::lock_guard lk(mu_);
    ::close(listen_fd_);
    listen_fd_ = -1;
    // Lets Shutdown's first wait go on.
    listener_closed_ = true;
  }
  cv_.notify_all();
  return result;
}

util::Status HTTPServer::Shutdown(std::chrono::milliseconds grace) {
  // The deadline is fixed before waiting for the listener, so `grace` covers the whole call.
  auto deadline = Clock::now() + grace;
  stopping_ = true;
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  std::unique_lock lk(mu_);
  // Idle connections end on their own: ServeOne gives up once stopping_ is set and no request byte
  // has arrived.
  cv_.wait(lk, [&] { return listener_closed_; });
  if (!cv_.wait_until(lk, deadline, [&] { return conns_.empty(); }))
    return util::Fail(util::kContextDeadlineExceeded, util::ErrorKind::kDeadlineExceeded);
  return util::Ok();
}

void HTTPServer::Abort() {
  // aborting_ makes SendAll and ServeOne's read loop give up within one kSlice; cancelling base_
  // ends every request context derived from it.
  aborting_ = true;
  base_.Cancel();
  {
    // Their handlers hold references into the server and its routes: they are waited for,
    // however long they take to see their ended contexts.
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return conns_.empty(); })) {
      if (logger_)
        logger_->Warn("connections still open after stopping the web server",
                      {{"connections", conns_.size()}});
    }
  }
  Reap();
}

void HTTPServer::Reap() {
  std::vector<std::shared_ptr<Conn>> ended;
  {
    std::lock_guard lk(mu_);
    // Joins happen outside mu_, because a thread finishing RunConn needs mu_ to add itself to
    // ended_.
    ended.swap(ended_);
  }
  for (const auto& c : ended)
    if (c->thread.joinable()) c->thread.join();
}

// The socket is non-blocking: on EAGAIN it polls in kSlice steps and retries. The call fails on a
// hard error, on abort, or on POLLERR or POLLHUP; otherwise it waits as long as a slow reader
// takes.
bool HTTPServer::SendAll(Conn& conn, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(conn.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (aborting_) return false;
    pollfd pfd{conn.fd, POLLOUT, 0};
    ::poll(&pfd, 1, Millis(kSlice));
    if (pfd.revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

void HTTPServer::RunConn(const std::shared_ptr<Conn>& conn) {
  try {
    // ServeOne returns false to close; stopping_ is checked after each answer, so kept connections
    // end during a shutdown.
    for (bool kept = false; ServeOne(*conn, kept) && !stopping_; kept = true) {
    }
  } catch (const std::exception& e) {
    // Nothing a connection meets may end the process; this one just closes.
    if (logger_) logger_->Error("http connection failed", {{"error", e.what()}});
  }
  // Let the client read the last answer before the close (a 413 sent while it is still
  // sending its body would otherwise be lost to a reset).
  ::shutdown(conn->fd, SHUT_WR);
  // Unread input is drained for at most 500 ms before the close.
  auto until = Clock::now() + milliseconds(500);
  char sink[4096];
  while (Clock::now() < until) {
    pollfd pfd{conn->fd, POLLIN, 0};
    if (::poll(&pfd, 1, Millis(until - Clock::now())) <= 0) break;
    if (::recv(conn->fd, sink, sizeof sink, 0) <= 0) break;
  }
  std::lock_guard lk(mu_);
  std::erase(conns_, conn);
  // The Conn, and with it the std::thread, stays alive in ended_ until Reap joins it; the notify
  // wakes the waits in Shutdown and Abort.
  ended_.push_back(conn);
  cv_.notify_all();
}

bool HTTPServer::ServeOne(Conn& c, bool kept) {
  http::request_parser<http::string_body> parser;
  // Eager parsing takes body bytes in the same put call as the headers.
  parser.eager(true);
  parser.body_limit(options_.max_body_bytes);
  parser.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
  bool started = !c.buf.empty();
  // A kept connection first waits, idle, for the request's first byte; the headers are timed
  // from there (on a fresh connection, from its start).
  auto deadline = Clock::now() + (kept && !started ? Clock::duration(options_.idle_timeout)
                                                   : Clock::duration(options_.read_header_timeout));
  bool sent_continue = false;
  // The writer is built with close=true, so the error answer carries "Connection: close";
  // returning false closes the connection.
  auto reply = [&](int status, std::string_view text) {
    ConnWriter w(*this, c, true);
    PlainError(w, status, text);
    (void)w.Finish();  // the connection closes either way
    return false;
  };
  char tmp[16384];
  // What the socket holds now, without waiting: 1 bytes taken, 0 none, -1 closed or failed.
  auto take = [&]() {
    ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
    if (n == 0) return -1;  // the client closed; a partial request is dropped
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    c.buf.append(tmp, static_cast<size_t>(n));
    if (!started && kept) deadline = Clock::now() + options_.read_header_timeout;
    started = true;
    return 1;
  };
  for (;;) {
    if (!c.buf.empty()) {
      boost::beast::error_code ec;
      size_t n = 0;
      try {
        // put returns the bytes it consumed; whatever follows, such as a pipelined next request,
        // stays in c.buf for the next ServeOne.
        n = parser.put(boost::asio::buffer(c.buf.data(), c.buf.size()), ec);
      } catch (const std::length_error&) {
        // The parser keeps no field name or value above 64 KiB and throws instead.
        return reply(431, "431 Request Header Fields Too Large");
      } catch (const std::exception&) {
        return reply(400, "400 Bad Request");
      }
      c.buf.erase(0, n);
      if (ec == http::error::body_limit) return reply(413, "request body too large");
      if (ec == http::error::header_limit) return reply(431, "431 Request Header Fields Too Large");
      // need_more only means the bytes so far are a valid prefix of a request.
      if (ec && ec != http::error::need_more) return reply(400, "400 Bad Request");
      if (parser.is_done()) break;
      // Progress without an error means put may take more from the buffer (the body after the
      // headers); otherwise the loop reads from the socket.
      if (!ec && n > 0) continue;
    }
    // Sent at most once, after the headers, and only while the body is still incomplete, since a
    // complete request has already left the loop.
    if (parser.is_header_done() && !sent_continue) {
      sent_continue = true;
      auto expect = parser.get()[http::field::expect];
      if (SameName(std::string_view(expect.data(), expect.size()), "100-continue") &&
          !SendAll(c, "HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
    }
    auto now = Clock::now();
    if (!parser.is_header_done() && now >= deadline) {
      // A request that came in as the idle time ran out is served, not dropped unanswered.
      if (started || take() <= 0) return false;  // read-header or idle time-out
      continue;
    }
    // Stopping ends only a connection with no request begun, so a request in progress still
    // finishes; aborting ends any.
    if ((stopping_ && !started) || aborting_) return false;
    auto wait = parser.is_header_done() ? Clock::duration(kSlice)
                                        : std::min<Clock::duration>(kSlice, deadline - now);
    pollfd pfd{c.fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, Millis(wait));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    if (take() < 0) return false;
  }

  Request req;
  // A request with neither a length nor chunked framing keeps 0.
  if (auto len = parser.content_length()) {
    req.content_length = static_cast<int64_t>(*len);
  } else if (parser.chunked()) {
    req.content_length = -1;
  }
  auto msg = parser.release();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  // Without '?', substr(0, npos) keeps the whole target as the path.
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : msg)
    req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
  req.remote_addr = c.remote;
  // A child of base_, so both Abort and Monitor can end it.
  util::Context ctx = base_.WithCancel();
  req.ctx = ctx;
  {
    std::lock_guard lk(c.mu);
    // Published for Monitor under c.mu; clearing hangup makes Monitor watch this connection again.
    c.request_ctx = ctx;
    c.hangup = false;
  }
  cv_.notify_all();  // wakes the monitor

  // The connection closes after the answer when the message does not ask to keep it, or when the
  // server is stopping.
  ConnWriter w(*this, c, !msg.keep_alive() || stopping_);
  bool keep = true;
  try {
    handler_(w, req);
  } catch (...) {
    // The middleware answers crashes; this is the last line for one that escapes it.
    if (logger_) logger_->Error("http handler crashed");
    // True means nothing went out yet, and Finish sends the bare 500 as a normal answer.
    keep = w.FailInternal();
  }
  {
    std::lock_guard lk(c.mu);
    // Unpublished before the cancel, so Monitor never acts on a finished request.
    c.request_ctx.reset();
  }
  ctx.Cancel();
  // The connection is kept only if Finish succeeded, close_ was not set and no committed answer
  // was cut off by a crash.
  return w.Finish() && keep;
}

// Each pass reaps ended threads, collects the connections with a running request not yet marked
// hung up, and polls them for up to 100 ms, so a new request is watched within about 100 ms.
void HTTPServer::Monitor() {
  std::vector<std::shared_ptr<Conn>> watched;
  std::vector<pollfd> fds;
  for (;;) {
    // An ended thread keeps its stack until it is joined.
    Reap();
    watched.clear();
    {
      std::unique_lock lk(mu_);
      if (monitor_stop_) return;
      for (const auto& c : conns_) {
        std::lock_guard ck(c->mu);
        if (c->request_ctx && !c->hangup) watched.push_back(c);
      }
      if (watched.empty()) {
        // Woken early by the notify in ServeOne or RunConn.
        cv_.wait_for(lk, milliseconds(100));
        continue;
      }
    }
    fds.clear();
    for (const auto& c : watched) fds.push_back({c->fd, POLLRDHUP, 0});
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      // POLLRDHUP reports that the peer has shut down its sending side; POLLHUP and POLLERR are
      // reported without being asked for.
      if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      std::lock_guard ck(watched[i]->mu);
      watched[i]->hangup = true;
      // request_ctx may have been reset since it was collected, so it is checked again under c.mu.
      if (watched[i]->request_ctx) watched[i]->request_ctx->Cancel();
    }
  }
}

}  // namespace pevrax::web
