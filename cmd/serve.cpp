// serve: the local web server until an interrupt or termination signal.
#include <functional>

#include "cmd/agent_tasks.h"
#include "cmd/root.h"
#include "internal/util/paths.h"
#include "internal/util/strings.h"
#include "internal/web/server.h"

namespace pevrax::cmd {
namespace {

util::Status RunServe(Command& cmd, const std::vector<std::string>&) {
  auto& a = GetApp();
  // Requests cut at the stop are a failure of serve, not a cancelled command.
  StopSignalIsNormalEnd();
  // An empty host from any layer means the default, never every address.
  if (util::TrimSpace(a.Config.Server.Host).empty()) {
    for (const auto& key : config::Keys()) {
      if (std::string_view(key.key) == "server.host") a.Config.Server.Host = key.default_value;
    }
  }
  web::Deps deps;
  deps.DB = a.DB;
  deps.Config = a.Config;
  deps.Logger = a.Logger;
  deps.Version = a.Version.Version;
  deps.SecretKey = a.Config.SecretKey;
  deps.UIAssets = UIAssets();
  deps.CloudClient = a.CloudClient;
  deps.ConfigStore = &ConfigStore();
  auto server = web::NewServer(std::move(deps));
  // On a registered machine: the heartbeat and the command channel beside the server.
  AgentDeps agent;
  agent.client = a.CloudClient;
  agent.db = a.DB;
  agent.secretKey = a.Config.SecretKey;
  agent.workingDir = util::AbsolutePath(a.Config.WorkingDirectory);
  agent.version = a.Version.Version;
  agent.logger = a.Logger;
  auto tasks = AgentTasks::Start(cmd.context(), std::move(agent));
  // Runs of a serve or ephemeral that was killed are ended beside the start, so that a slow
  // engine does not hold up the listener; done before the store closes.
  auto reconciling = StartReconcilingEphemeralRuns(cmd.context());
  std::function<void(int)> banner = [&](int port) {
    a.Output->Info("Pevrax web UI: http://{}:{}", a.Config.Server.Host, port);
  };
  // Port 0 lets the system choose: the banner then waits for the port actually bound.
  if (a.Config.Server.Port != 0) banner(a.Config.Server.Port);
  auto st = server->Start(cmd.context(), a.Config.Server.Port == 0 ? banner : nullptr);
  if (reconciling.joinable()) reconciling.join();
  // A running command ends and cleans up before the store closes.
  if (tasks) tasks->Stop();
  return st;
}

}  // namespace

void RegisterServeCommand(Command& root) {
  auto cmd = std::make_unique<Command>("serve", "Start the web UI server", AnyArgs(), RunServe);
  cmd->long_desc = "Starts an HTTP server that serves the Pevrax web UI and API.";
  Flag* host = cmd->String("host", "", "host to bind to (default from config)");
  Flag* port = cmd->Int("port", 0, "port to listen on (default from config)");
  ConfigStore().BindFlag("server.host", [host]() -> std::optional<std::string> {
    // Empty (an unset variable in a script) means the default, never every address.
    if (!host->changed || util::TrimSpace(host->str).empty()) return std::nullopt;
    return host->str;
  });
  ConfigStore().BindFlag("server.port", [port]() -> std::optional<std::string> {
    if (!port->changed) return std::nullopt;
    return std::to_string(port->integer);
  });
  root.AddCommand(std::move(cmd));
}

}  // namespace pevrax::cmd
