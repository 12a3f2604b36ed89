#include "internal/web/server.h"

#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/util/strings.h"
#include "internal/web/middleware.h"
#include "internal/web/routes.h"

namespace pevrax::web {
namespace {

constexpr int kMallocArenas = 2;

std::string ContentType(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  };
  std::string lower = util::ToLower(path);
  for (const auto& [ext, type] : kTypes)
    if (util::EndsWith(lower, ext)) return type;
  return "application/octet-stream";
}

}  // namespace

void serveSPA(Router& router, const util::EmbeddedFS& files) {
  auto tree = std::make_shared<util::EmbeddedFS>(files);
  router.Handle("GET", "/*", [tree](ResponseWriter& w, Request& r) {
    std::string lookup = r.path == "/" ? "/index.html" : r.path;
    auto file = tree->Read(std::string_view(lookup).substr(1));
    if (!file) {
      std::string last = lookup.substr(lookup.rfind('/') + 1);
      if (last.find('.') != std::string::npos) return PlainError(w, 404, "404 page not found");
      lookup = "/index.html";
      file = tree->Read("index.html");
      if (!file) return PlainError(w, 404, "404 page not found");
    }
    SetHeader(w.Header(), "Content-Type", ContentType(lookup));
    w.WriteHeader(200);
    w.Write(*file);
  });
}

std::unique_ptr<Server> NewServer(Deps deps) {
  // Every connection has a thread of its own, and the allocator gives threads arenas of their
  // own (up to eight per core) that keep what was freed: memory would rise with every burst
  // of connections. A few shared arenas keep it flat.
  (void)mallopt(M_ARENA_MAX, kMallocArenas);
  std::unique_ptr<Server> s(new Server());
  s->logger_ = deps.Logger;
  Router& router = s->router_;
  router.Use(RequestID());
  router.Use(RealIP());
  router.Use(RequestLog(deps.Logger));
  router.Use(Recoverer(deps.Logger));
  router.Use(refuseFraming());
  if (deps.Config.Env != "production") router.Use(CORS());

  s->tasks_ = std::make_shared<util::TaskGroup>(util::Context::Background());
  registerRoutes(router, deps, s->tasks_);
  if (deps.UIAssets && !deps.UIAssets->Empty()) serveSPA(router, *deps.UIAssets);
  HTTPOptions options;
  // No page of another site may frame the UI (clicks through an invisible frame).
  SetHeader(options.fixed_headers, "X-Frame-Options", "DENY");
  SetHeader(options.fixed_headers, "Content-Security-Policy", "frame-ancestors 'none'");
  s->http_ = std::make_unique<HTTPServer>(router.Build(), options, deps.Logger);

  s->addr_ = fmt::format("{}:{}", deps.Config.Server.Host, deps.Config.Server.Port);
  if (!isLoopbackHost(deps.Config.Server.Host)) {
    deps.Logger->Warn(
        "web server bound to a non-loopback address: the local API is unauthenticated and can "
        "trigger database operations and expose credentials to the network",
        {{"host", deps.Config.Server.Host}});
  }
  return s;
}

util::Status Server::Start(const util::Context& ctx,
                           const std::function<void(int port)>& listening) {
  logger_->Info("starting web server", {{"addr", addr_}});
  if (auto st = http_->Listen(addr_); !st) return util::Wrap(st.error(), "server error");
  if (listening) listening(http_->Port());

  std::mutex mu;
  std::condition_variable cv;
  std::optional<util::Error> serve_err;
  std::atomic<bool> serving_done{false};
  std::thread serving([&] {
    auto st = http_->Serve();
    std::lock_guard lk(mu);
    if (!st) serve_err = st.error();
    serving_done = true;
    cv.notify_all();
  });

  // Whichever comes first: the context ends, or the listener fails.
  while (!serving_done && ctx.SleepFor(std::chrono::milliseconds(50))) {
  }
  util::Status result = util::Ok();
  if (serving_done) {
    serving.join();
    http_->Abort();
    tasks_->CancelAndWait();
    if (serve_err) return util::Wrap(*serve_err, "server error");
    return util::Ok();
  }
  logger_->Info("shutting down web server");
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  result = http_->Shutdown(kShutdownGrace);
  serving.join();
  if (!tasks_->WaitUntil(deadline))
    logger_->Warn("cancelling background tasks still running at shutdown");
  // Past the grace whatever still runs is cancelled and waited for, so nothing outlives
  // the server and the store can be closed safely.
  http_->Abort();
  tasks_->CancelAndWait();
  return result;
}

}  // namespace pevrax::web
