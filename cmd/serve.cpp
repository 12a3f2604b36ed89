// serve: the local web server until an interrupt or termination signal.
#include <csignal>

#include "cmd/root.h"
#include "internal/web/server.h"

namespace pevrax::cmd {
namespace {

// A peer that hangs up must not end the process; the stop signals themselves are taken by
// the start-up's watcher, which cancels the command's context.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, &old_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  struct sigaction old_ {};
};

util::Status RunServe(Command& cmd, const std::vector<std::string>&) {
  auto& a = GetApp();
  IgnoreSigpipe no_sigpipe;
  web::Deps deps;
  deps.DB = a.DB;
  deps.Config = a.Config;
  deps.Logger = a.Logger;
  deps.Version = a.Version.Version;
  deps.SecretKey = a.Config.SecretKey;
  deps.UIAssets = UIAssets();
  auto server = web::NewServer(std::move(deps));
  a.Output->Info("Pevrax web UI: http://{}:{}", a.Config.Server.Host, a.Config.Server.Port);
  return server->Start(cmd.context());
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
