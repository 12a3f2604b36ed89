// The agent tasks of serve: on a machine registered with the hosted service, the heartbeat
// and the command channel run beside the web server until serve's context ends.
//
// Shutdown order (Stop): a running command is cancelled and its clean-up awaited (bounded),
// then the heartbeat and the channel, which have seen the context end, are joined; only then
// may the caller close the store.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "internal/cloud/agent_channel.h"
#include "internal/cloud/client.h"
#include "internal/database/db.h"
#include "internal/service/command_channel.h"
#include "internal/util/context.h"
#include "internal/util/log.h"

namespace pevrax::cmd {

struct AgentDeps {
  std::shared_ptr<cloud::Client> client;
  std::shared_ptr<database::DB> db;
  std::string secretKey;
  // "~/" already expanded.
  std::string workingDir;
  std::string version;
  std::shared_ptr<const util::Logger> logger;
  std::chrono::nanoseconds heartbeatInterval = std::chrono::seconds(60);
  std::chrono::milliseconds cmdTimeout = std::chrono::hours(6);
  // How long Stop waits for a cancelled command to clean up.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(30);
};

class AgentTasks {
 public:
  // Null when the client is missing or lacks a base URL, an API key or an agent id.
  static std::unique_ptr<AgentTasks> Start(const util::Context& ctx, AgentDeps deps);
  ~AgentTasks();

  // Idempotent; see the shutdown order above. Returns once every task has ended.
  void Stop();

 private:
  AgentTasks() = default;

  std::shared_ptr<cloud::AgentChannel> channel_;
  std::shared_ptr<service::CommandDispatcher> dispatcher_;
  util::Context ctx_ = util::Context::Background();
  std::chrono::milliseconds stopGrace_{0};
  std::thread heartbeat_;
  std::thread channelTask_;
};

}  // namespace pevrax::cmd
