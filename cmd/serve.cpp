// serve: the local web server until an interrupt or termination signal.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "cmd/root.h"
#include "internal/web/server.h"

namespace pevrax::cmd {
namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  (void)!::write(g_signal_pipe[1], "s", 1);
  errno = saved;
}

// A context that ends at the first SIGINT or SIGTERM; the previous dispositions come back
// when this goes away.
class SignalContext {
 public:
  SignalContext() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, &old_pipe_);
    installed_ = true;
    watcher_ = std::thread([this] {
      for (;;) {
        pollfd pfd{g_signal_pipe[0], POLLIN, 0};
        if (::poll(&pfd, 1, 100) > 0) {
          char c;
          if (::read(g_signal_pipe[0], &c, 1) == 1) ctx_.Cancel();
        }
        if (stop_) return;
      }
    });
  }
  ~SignalContext() {
    if (!installed_) return;
    stop_ = true;
    watcher_.join();
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
  }
  const util::Context& ctx() const { return ctx_; }

 private:
  util::Context ctx_ = util::Context::Background().WithCancel();
  bool installed_ = false;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  struct sigaction old_int_ {
  }, old_term_{}, old_pipe_{};
};

util::Status RunServe(Command&, const std::vector<std::string>&) {
  auto& a = GetApp();
  SignalContext signals;
  web::Deps deps;
  deps.DB = a.DB;
  deps.Config = a.Config;
  deps.Logger = a.Logger;
  deps.Version = a.Version.Version;
  deps.SecretKey = a.Config.SecretKey;
  deps.UIAssets = UIAssets();
  auto server = web::NewServer(std::move(deps));
  a.Output->Info("Pevrax web UI: http://{}:{}", a.Config.Server.Host, a.Config.Server.Port);
  return server->Start(signals.ctx());
}

}  // namespace

void RegisterServeCommand(Command& root) {
  auto cmd = std::make_unique<Command>("serve", "Start the web UI server", AnyArgs(), RunServe);
  cmd->long_desc = "Starts an HTTP server that serves the Pevrax web UI and API.";
  Flag* host = cmd->String("host", "", "host to bind to (default from config)");
  Flag* port = cmd->Int("port", 0, "port to listen on (default from config)");
  ConfigStore().BindFlag("server.host", [host]() -> std::optional<std::string> {
    if (!host->changed) return std::nullopt;
    return host->str;
  });
  ConfigStore().BindFlag("server.port", [port]() -> std::optional<std::string> {
    if (!port->changed) return std::nullopt;
    return std::to_string(port->integer);
  });
  root.AddCommand(std::move(cmd));
}

}  // namespace pevrax::cmd
