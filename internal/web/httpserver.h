// The HTTP/1.1 listener under the web server: one thread per connection (so a long build or
// an open event stream never holds up other requests), requests parsed by Boost.Beast's
// parser, and a graceful stop.
//
// Limits: the request line and headers must arrive within `read_header_timeout` of the
// connection's start, and on a kept-alive connection of the request's first byte; a kept-alive
// connection waits `idle_timeout` for that byte, which its answers announce ("Keep-Alive:
// timeout=N"), so a client drops it before the server does; a body above `max_body_bytes` is
// answered 413 and the connection closed. Nothing else is timed: a handler, a slow body or an
// event stream may take as long as it needs.
//
// Request contexts derive from the server's own context and end when the client closes its
// side of the connection, so a cancelled request stops its child programs.
//
// No request, however formed, ends the process: a header field too large for the parser is
// answered 431, anything else it cannot take 400, and the connection closed.
//
// Threads: each connection's thread is kept and joined once it has ended, so none outlives
// the server; a connection whose thread cannot be started (a process or cgroup limit) is
// closed at once and serving goes on.
//
// Thread-safety: Listen, Serve and Shutdown are called by the owner (Serve on a thread of its
// own); Port and BaseContext from anywhere. The destructor stops everything and waits for
// every connection thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"
#include "internal/web/http.h"

namespace pevrax::web {

struct HTTPOptions {
  std::chrono::milliseconds read_header_timeout{10000};
  // Whole seconds: the announcement has no finer unit.
  std::chrono::seconds idle_timeout{120};
  size_t max_body_bytes = 4 << 20;
  size_t max_header_bytes = 1 << 20;
  // Connections beyond this are closed as soon as they are accepted.
  int max_connections = 4096;
  // Headers every answer carries, whatever its handler set (the parser's refusals too).
  Headers fixed_headers;
};

class HTTPServer {
 public:
  HTTPServer(Handler handler, HTTPOptions options, std::shared_ptr<const util::Logger> logger);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Opens the listener on "host:port" (an IPv6 host in brackets). Errors read
  // "listen tcp <addr>: <reason>".
  util::Status Listen(const std::string& addr);
  // Accepts connections until Shutdown; an accept failure ends it with an error.
  util::Status Serve();
  // Closes the listener at once (new connections are refused), closes idle connections and
  // waits up to `grace` for the open requests. "context deadline exceeded" when some are
  // still running then; they are not stopped (see Abort).
  util::Status Shutdown(std::chrono::milliseconds grace);
  // Ends the contexts of the requests still running and waits for their connections to end
  // and their threads to be joined (warning every 30 s while some are left).
  void Abort();

  int Port() const { return port_; }
  // The context every request context and background task derives from; Abort ends it.
  const util::Context& BaseContext() const { return base_; }

 private:
  struct Conn;
  class ConnWriter;

  void RunConn(const std::shared_ptr<Conn>& conn);
  // `kept`: an earlier request was answered on this connection.
  bool ServeOne(Conn& conn, bool kept);
  // Joins the threads of connections that have ended.
  void Reap();
  void Monitor();
  bool SendAll(Conn& conn, std::string_view data);
  void Finish(Conn& conn);

  Handler handler_;
  HTTPOptions options_;
  std::shared_ptr<const util::Logger> logger_;
  util::Context base_ = util::Context::Background().WithCancel();

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::string addr_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> aborting_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool listener_closed_ = false;
  std::vector<std::shared_ptr<Conn>> conns_;
  // Connections whose thread has ended and is still to be joined; guarded by mu_.
  std::vector<std::shared_ptr<Conn>> ended_;
  std::thread monitor_;
  bool monitor_stop_ = false;
};

}  // namespace pevrax::web
