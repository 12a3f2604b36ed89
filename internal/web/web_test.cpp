// The HTTP layer, router, middleware and page serving, over real sockets on loopback with
// libcurl as the client.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "internal/web/httpserver.h"
#include "internal/web/middleware.h"
#include "internal/web/router.h"
#include "internal/web/server.h"
#include "tests/web/http_client.h"

namespace pevrax::web {
namespace {

using testing::Get;
using ::testing::HasSubstr;
using testing::HTTPRequest;
using ::testing::Not;
using namespace std::chrono_literals;

// One HTTP server on a free loopback port for the life of the object.
class Running {
 public:
  // Listens on loopback and serves on a thread of its own for the object's life. The logger writes
  // only errors into `log_`, so the tests' output stays quiet.
  explicit Running(Handler h, HTTPOptions opts = {})
      : server_(std::move(h), opts,
                std::make_shared<util::Logger>(util::LogLevel::kError, false, &log_)) {
    // Port 0 lets the system pick a free port; `URL` and `port` read the real one back through
    // `Port()`.
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().message();
    // Serve blocks until shutdown, so it needs its own thread; its status is dropped here because
    // `Stop` reports the shutdown's.
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  // A test that called `Stop` itself is not stopped twice; otherwise open requests get one second.
  ~Running() {
    if (!stopped_) Stop(1s);
  }
  // Shutdown's status is what the tests check. The serving thread is joined before `Abort`, so
  // `Serve` has returned by then.
  util::Status Stop(std::chrono::milliseconds grace) {
    stopped_ = true;
    auto st = server_.Shutdown(grace);
    thread_.join();
    server_.Abort();
    return st;
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }
  int port() const { return server_.Port(); }

 private:
  // Declared before `server_`, so it is built first and destroyed last: the server's logger writes
  // into it for the server's whole life.
  std::ostringstream log_;
  HTTPServer server_;
  std::thread thread_;
  bool stopped_ = false;
};

// A bare TCP connection with no HTTP client, so a test can send half a request or nothing at all.
// A failed connect is reported but the descriptor is still returned.
int RawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Whether the peer closes `fd` within `limit`.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  // Polls in 50 ms slices and throws away any data that arrives; `recv` returning 0 (orderly
  // close) or an error counts as closed.
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// Traces the routing cases: "/targets/abc" has no extension and names no file, so it gets
// index.html, while "/missing.js" has one and is a 404. "/api/v1/nothing" is a 404 too, not the
// page, because the API mount keeps its misses. The literal "statuses" route wins over "{id}",
// which gives the body "statuses:" with an empty id. PATCH on a known path and POST on "/" are
// 405.
TEST(Web, RoutesPagesAndAPIMisses) {
  util::EmbeddedFS tree{
      {"index.html", "<html>app</html>"}, {"assets/app.css", "body{}"}, {"assets/app.js", "run()"}};
  Router root;
  Router& api = root.Mount("/api/v1");
  // Each handler writes its name and its "id" parameter, so the body shows which route matched and
  // what it captured.
  auto named = [](const char* name) {
    return
        [name](ResponseWriter& w, Request& r) { w.Write(std::string(name) + ":" + r.Param("id")); };
  };
  api.Handle("GET", "/storage-profiles/{id}", named("get"));
  api.Handle("GET", "/storage-profiles/statuses", named("statuses"));
  api.Handle("PUT", "/targets/{id}", named("put"));
  serveSPA(root, tree);
  Running srv(root.Build());

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    // An empty prefix matches any header, so those cases don't check the type.
    const char* type;  // expected Content-Type prefix, or ""
  } cases[] = {
      {"GET", "/", 200, "<html>app</html>", "text/html"},
      {"GET", "/targets/abc", 200, "<html>app</html>", "text/html"},
      {"GET", "/settings", 200, "<html>app</html>", "text/html"},
      {"GET", "/assets/app.css", 200, "body{}", "text/css"},
      {"GET", "/assets/app.js", 200, "run()", "text/javascript"},
      {"GET", "/missing.js", 404, "404 page not found\n", "text/plain"},
      {"GET", "/assets/", 200, "<html>app</html>", "text/html"},
      {"GET", "/api/v1/nothing", 404, "404 page not found\n", "text/plain"},
      {"GET", "/api/v1/storage-profiles/statuses", 200, "statuses:", ""},
      {"GET", "/api/v1/storage-profiles/p1", 200, "get:p1", ""},
      {"PATCH", "/api/v1/targets/t1", 405, "", ""},
      {"POST", "/", 405, "", ""},
  };
  for (const auto& c : cases) {
    HTTPRequest req;
    req.method = c.method;
    req.url = srv.URL(c.path);
    auto res = testing::Do(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    EXPECT_THAT(res.Header("content-type"), ::testing::StartsWith(c.type)) << c.path;
  }
}

// The handler sets a header and writes text before it throws. The client must still get a bare 500
// with none of it, and the server must go on answering. The request log added before the recoverer
// must record the 500.
TEST(Web, CrashIsAnswered500WithoutItsTextAndServingGoesOn) {
  std::ostringstream log;
  auto logger = std::make_shared<util::Logger>(util::LogLevel::kInfo, false, &log);
  Router root;
  root.Use(RequestLog(logger));
  root.Use(Recoverer(logger));
  root.Handle("GET", "/boom", [](ResponseWriter& w, Request&) {
    SetHeader(w.Header(), "X-Detail", "partial");
    w.Write("half an answer");
    throw std::runtime_error("secret-detail /home/user/.pevrax");
  });
  root.Handle("GET", "/ok", [](ResponseWriter& w, Request&) { w.Write("fine"); });
  Running srv(root.Build());

  auto res = Get(srv.URL("/boom"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  // No header value may carry the exception's text, and the handler's own header must be gone.
  for (const auto& [name, value] : res.headers) {
    EXPECT_THAT(value, Not(HasSubstr("secret-detail"))) << name;
    EXPECT_NE(name, "x-detail");
  }
  EXPECT_EQ(Get(srv.URL("/ok")).body, "fine");
  EXPECT_THAT(log.str(), HasSubstr("path=/boom status=500"));
}

// The handler flushes the first frame and then waits up to 5 s for the client to report it. The
// second frame records whether that report came, so "acked":true proves the flush reached the
// client while the handler still ran. The request log wraps the router to show that it lets
// flushes through.
TEST(Web, EachEventFrameArrivesBeforeTheNextIsWritten) {
  std::promise<void> first_seen;
  auto seen = first_seen.get_future().share();
  Router root;
  root.Handle("GET", "/stream", [seen](ResponseWriter& w, Request&) {
    SetHeader(w.Header(), "Content-Type", "text/event-stream");
    w.Write("event: one\ndata: {}\n\n");
    w.Flush();
    // The client acknowledges the first frame before the second exists.
    bool acked = seen.wait_for(5s) == std::future_status::ready;
    w.Write(acked ? "event: two\ndata: {\"acked\":true}\n\n" : "event: two\ndata: {}\n\n");
  });
  Running srv(
      RequestLog(std::make_shared<util::Logger>(util::LogLevel::kError, false))(root.Build()));

  HTTPRequest req;
  req.url = srv.URL("/stream");
  bool told = false;
  // The promise is set only once, because a second `set_value` would throw; returning true keeps
  // the transfer going.
  req.on_data = [&](const std::string& piece) {
    if (!told && piece.find("event: one") != std::string::npos) {
      told = true;
      first_seen.set_value();
    }
    return true;
  };
  auto res = testing::Do(req);
  EXPECT_EQ(res.status, 200);
  auto events = testing::ParseEvents(res.body);
  ASSERT_EQ(events.size(), 2u) << res.body;
  EXPECT_EQ(events[1].second, "{\"acked\":true}");
}

// `SleepFor` returns false when the context ends early. Curl's 300 ms timeout closes the
// connection, and the handler must see its context end within 5 s rather than sleep the full 10 s.
TEST(Web, ClientThatHangsUpEndsTheRequestContext) {
  std::promise<bool> ended;
  Router root;
  root.Handle("GET", "/long", [&](ResponseWriter&, Request& r) {
    bool gone = !r.ctx.SleepFor(10s);
    ended.set_value(gone);
  });
  Running srv(root.Build());
  HTTPRequest req;
  req.url = srv.URL("/long");
  req.timeout = 300ms;  // curl gives up and closes the connection
  (void)testing::Do(req);
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// One connection sends nothing and the other sends 18 bytes, one line plus two letters of a
// header. Both must be closed once the 300 ms header limit passes; 5 s is only an upper bound for
// slow machines.
TEST(Web, ConnectionThatSendsNoWholeHeaderIsClosed) {
  HTTPOptions opts;
  opts.read_header_timeout = 300ms;
  Router root;
  root.Handle("GET", "/", [](ResponseWriter& w, Request&) { w.Write("x"); });
  Running srv(root.Build(), opts);
  int idle = RawConnect(srv.port());
  int slow = RawConnect(srv.port());
  ASSERT_GT(::send(slow, "GET / HTTP/1.1\r\nHo", 18, 0), 0);
  EXPECT_TRUE(ClosedWithin(idle, 5s));
  EXPECT_TRUE(ClosedWithin(slow, 5s));
  ::close(idle);
  ::close(slow);
}

// One whole answer on `fd` (headers and a Content-Length body); "" when none comes in `limit`.
std::string ReadAnswer(int fd, std::chrono::milliseconds limit) {
  // Reads until the blank line that ends the headers, then waits for the body that
  // "Content-Length: " announces (16 characters, digits parsed after them). With "Content-Length:
  // 1" it returns once it holds end + 4 + 1 bytes. A missing header counts as length 0, and a
  // close or error gives "".
  auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = got.find("Content-Length: ");
      size_t len = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= end + 4 + len) return got;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<size_t>(n));
  }
  return "";
}

// A kept-alive connection waits for its next request for the time its answers announce, far
// beyond the time a request's headers are given, so a client that reuses it within that time
// is answered; a request begun on it must still bring its headers in time, and once the idle
// time has passed the server closes it.
TEST(Web, AKeptConnectionWaitsTheIdleTimeItAnnounces) {
  Router root;
  root.Handle("GET", "/", [](ResponseWriter& w, Request&) { w.Write("x"); });
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Sends one whole request and waits up to 30 s for one whole answer.
  auto ask = [&](int fd) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    return ReadAnswer(fd, 30s);
  };

  // Headers get 100 ms and idleness gets 60 s. The answer must announce timeout=60, and after 500
  // ms of silence, past the header limit but within the idle time, the same connection is still
  // answered.
  HTTPOptions brief_headers;
  brief_headers.read_header_timeout = 100ms;
  brief_headers.idle_timeout = 60s;
  Running reused(root.Build(), brief_headers);
  int fd = RawConnect(reused.port());
  std::string first = ask(fd);
  EXPECT_THAT(first, ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(first, HasSubstr("\r\nKeep-Alive: timeout=60\r\n"));
  std::this_thread::sleep_for(500ms);  // idle for five times the headers' limit
  std::string second = ask(fd);
  EXPECT_THAT(second, ::testing::StartsWith("HTTP/1.1 200 "));
  // The body is exactly the handler's "x".
  EXPECT_THAT(second, ::testing::EndsWith("\r\n\r\nx"));
  ASSERT_GT(::send(fd, "GET / HTTP/1.1\r\nHo", 18, 0), 0);
  EXPECT_TRUE(ClosedWithin(fd, 30s)) << "headers begun on a kept connection are timed too";
  ::close(fd);

  // With a 1 s idle time the server must close the connection, but not before 1 s has passed since
  // the request was sent.
  HTTPOptions brief_idle;
  brief_idle.idle_timeout = 1s;
  Running idle(root.Build(), brief_idle);
  fd = RawConnect(idle.port());
  auto asked = std::chrono::steady_clock::now();
  EXPECT_THAT(ask(fd), HasSubstr("\r\nKeep-Alive: timeout=1\r\n"));
  EXPECT_TRUE(ClosedWithin(fd, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s) << "closed before the time announced";
  ::close(fd);
}

TEST(Web, LongRequestsDoNotHoldUpOthers) {
  // Each of the 300 connections parks a handler. The counter reaching 300 proves they all run at
  // once, and "/health" must still be answered within 5 s.
  constexpr int kOpen = 300;
  std::atomic<int> waiting{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  Router root;
  root.Handle("GET", "/wait", [&](ResponseWriter& w, Request&) {
    ++waiting;
    // Bounded, so that a failed test can't leave handlers waiting for ever.
    released.wait_for(20s);
    w.Write("done");
  });
  root.Handle("GET", "/health", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  Running srv(root.Build());
  std::vector<int> fds;
  for (int i = 0; i < kOpen; ++i) {
    int fd = RawConnect(srv.port());
    const char req[] = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(::send(fd, req, sizeof req - 1, 0), 0);
    fds.push_back(fd);
  }
  // Waits at most 200 × 25 ms = 5 s for every handler to start.
  for (int i = 0; i < 200 && waiting < kOpen; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(waiting.load(), kOpen);
  HTTPRequest h;
  h.url = srv.URL("/health");
  h.timeout = 5s;
  EXPECT_EQ(testing::Do(h).body, "ok");
  // Released before the descriptors are closed, so the parked handlers end by writing their
  // answers.
  release.set_value();
  for (int fd : fds) ::close(fd);
}

// The handler sleeps up to 30 s on its context while `Stop(3s)` runs on another thread. The port
// must refuse connections at once, with the request still open and not cancelled. After the grace
// `Stop` must report the deadline and the request's context must have ended. 60 s catches a hang.
TEST(Web, ShutdownRefusesAtOnceAndWaitsOnlyTheGrace) {
  std::atomic<bool> in_handler{false};
  std::atomic<bool> cancelled{false};
  Router root;
  root.Handle("GET", "/long", [&](ResponseWriter& w, Request& r) {
    in_handler = true;
    cancelled = !r.ctx.SleepFor(30s);
    w.Write("late");
  });
  Running srv(root.Build());
  auto client = std::async(std::launch::async, [&] {
    HTTPRequest req;
    req.url = srv.URL("/long");
    return testing::Do(req);
  });
  for (int i = 0; i < 200 && !in_handler; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(in_handler);
  auto start = std::chrono::steady_clock::now();
  // A grace long enough that a loaded machine still looks at the refusal inside it.
  auto stopped = std::async(std::launch::async, [&] { return srv.Stop(3s); });
  bool refused = false;
  // Tries up to 100 times, 5 ms apart, about half a second, well inside the 3 s grace.
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !testing::CanConnect(srv.port());
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(cancelled) << "the grace does not cancel open requests";
  auto st = stopped.get();
  // The status is false because the request was still open when the grace ran out.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(cancelled) << "after the grace the request's context ends";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "a hang";
  (void)client.get();
}

// "/silent" writes nothing before its 100 ms run out and gets 504 with no body. "/answers" writes
// its own 500 after its context has ended, and that answer is kept. "/quick" answers 201 well in
// time, and the request log must see that status through the wrapper.
TEST(Web, TimeLimitAnswers504OnlyWhenTheHandlerWroteNothing) {
  std::ostringstream log;
  auto logger = std::make_shared<util::Logger>(util::LogLevel::kInfo, false, &log);
  Router root;
  root.Use(RequestLog(logger));
  root.Handle("GET", "/silent",
              WithTimeout(100ms, [](ResponseWriter&, Request& r) { (void)r.ctx.SleepFor(10s); }));
  root.Handle("GET", "/answers", WithTimeout(100ms, [](ResponseWriter& w, Request& r) {
                (void)r.ctx.SleepFor(10s);
                PlainError(w, 500, "build failed");
              }));
  root.Handle("GET", "/quick",
              WithTimeout(10s, [](ResponseWriter& w, Request&) { w.WriteHeader(201); }));
  Running srv(root.Build());
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {{"/silent", 504, ""}, {"/answers", 500, "build failed\n"}, {"/quick", 201, ""}};
  for (const auto& c : cases) {
    auto res = Get(srv.URL(c.path));
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
  EXPECT_THAT(log.str(), HasSubstr("path=/quick status=201"));
}

TEST(Web, LoopbackHostsAndDevelopmentOrigins) {
  for (const char* host : {"127.0.0.1", "localhost", "::1", "[::1]"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (const char* host : {"LOCALHOST", "0.0.0.0", "example.test", "127.0.0.2", ""})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  for (const char* o : {"http://localhost:5173", "http://127.0.0.1:1"})
    EXPECT_TRUE(isDevOrigin(o)) << o;
  for (const char* o : {"https://localhost:5173", "http://localhost", "http://localhost:80/x",
                        "http://localhost.evil.test:80", "null"})
    EXPECT_FALSE(isDevOrigin(o)) << o;
}

}  // namespace
}  // namespace pevrax::web
