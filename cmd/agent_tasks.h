// The agent tasks of serve: on a machine registered with the hosted service, the heartbeat
// and the command channel run beside the web server until serve's context ends.
//
// Shutdown order, started when serve's context ends (or by Stop): the heartbeat stops at
// once; a running command is cancelled and its clean-up and acknowledgements awaited
// (bounded), and only then is the channel closed, so the service hears how the command
// ended. Stop returns when every task has ended; only then may the caller close the store.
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
  // The running command's end and acknowledgements, then the channel's close.
  void drain();

  std::shared_ptr<cloud::AgentChannel> channel_;
  std::shared_ptr<service::CommandDispatcher> dispatcher_;
  // A child of serve's context: the heartbeat's, and the signal to stop.
  util::Context ctx_ = util::Context::Background();
  // The channel's: it ends after the running command has been acknowledged.
  util::Context channelCtx_ = util::Context::Background().WithCancel();
  std::chrono::milliseconds stopGrace_{0};
  std::thread heartbeat_;
  std::thread channelTask_;
  std::thread stopper_;
};

}  // namespace pevrax::cmd
