/*
 * Starts the agent's background work beside serve on three threads: a heartbeat loop, the command
 * channel's WebSocket loop, and a stopper that waits for the tasks' context to end. Each frame the
 * channel receives goes to a CommandDispatcher. The dispatcher runs commands through a
 * CommandExecutor wired to the store's target and snapshot repositories and to the cloud client,
 * and it answers back over the same channel through ChannelSender. Two contexts split the
 * shutdown: ctx_ stops the heartbeat and wakes the stopper, while channelCtx_ is cancelled only
 * after the dispatcher has shut down. Stop cancels ctx_, waits for that drain, then joins the
 * other threads.
 */
#include "cmd/agent_tasks.h"

#include "internal/cloud/heartbeat.h"
#include "internal/database/snapshot_repo.h"
#include "internal/database/target_repo.h"
#include "internal/service/cloud_transfer.h"

namespace pevrax::cmd {

namespace {

// The channel answers for the client: acknowledgements are frames on its connection.
class ChannelSender final : public service::ackSender {
 public:
  // Shares ownership of the channel with AgentTasks and the channel thread, so the sender can
  // still reach it during the dispatcher's shutdown.
  explicit ChannelSender(std::shared_ptr<cloud::AgentChannel> channel)
      : channel_(std::move(channel)) {}
  util::Status SendWSMessage(const util::Context& ctx, const shared::WSMessage& msg) override {
    return channel_->SendWSMessage(ctx, msg);
  }

 private:
  std::shared_ptr<cloud::AgentChannel> channel_;
};

}  // namespace

std::unique_ptr<AgentTasks> AgentTasks::Start(const util::Context& ctx, AgentDeps deps) {
  const auto& client = deps.client;
  // Starts no thread when any credential is empty; the caller then runs serve without agent tasks.
  if (!client || client->BaseURL().empty() || client->APIKey().empty() || client->AgentID().empty())
    return nullptr;
  std::unique_ptr<AgentTasks> tasks(new AgentTasks());
  // A child of serve's context, so that Stop also ends the tasks when the server failed.
  tasks->ctx_ = ctx.WithCancel();

  // Every lambda below captures this shared pointer by value, so the client outlives AgentTasks
  // for as long as a thread or callback still holds it.
  std::shared_ptr<cloud::Client> c = client;
  // The heartbeat runs on ctx_, so it ends as soon as serve's context or Stop cancels it, before
  // any command is drained.
  tasks->heartbeat_ = std::thread([c, ctx = tasks->ctx_, deps] {
    cloud::HeartbeatLoop loop;
    // Asks the client for the id on each call rather than fixing it at start.
    loop.agentID = [c] { return c->AgentID(); };
    loop.send = [c](const util::Context& x, const std::string& version) {
      return c->Heartbeat(x, version);
    };
    // A raw pointer, kept valid because the lambda holds its own copy of deps and with it the
    // logger.
    loop.logger = deps.logger.get();
    loop.Run(ctx, deps.version, deps.heartbeatInterval);
  });

  auto exec = std::make_shared<service::CommandExecutor>();
  exec->targetRepo = std::make_shared<database::TargetRepo>(deps.db, deps.secretKey);
  exec->snapRepo = std::make_shared<database::SnapshotRepo>(deps.db);
  exec->workingDir = deps.workingDir;
  exec->logger = deps.logger;
  exec->cloudConfigured = [c] { return c->IsConfigured(); };
  // Const views of the repositories, shared with the executor, for the push and pull callbacks to
  // capture.
  std::shared_ptr<const database::TargetRepo> targets = exec->targetRepo;
  std::shared_ptr<const database::SnapshotRepo> snaps = exec->snapRepo;
  std::shared_ptr<const util::Logger> logger = deps.logger;
  exec->pushToCloud = [c, targets, snaps, logger](const util::Context& x, const std::string& target,
                                                  bool checksum, const std::string& ref) {
    return service::PushToCloud(x, *targets, *snaps, *c, logger, target, checksum, ref);
  };
  exec->pullFromCloud = [c, targets, snaps, logger](const util::Context& x, const std::string& dir,
                                                    bool verify, const std::string& target,
                                                    const std::string& id) {
    return service::PullFromCloud(x, *targets, *snaps, *c, dir, logger, verify, target, id);
  };

  // Credentials are read from the client each time the channel asks for them, not copied once
  // here.
  tasks->channel_ = std::make_shared<cloud::AgentChannel>(
      [c] {
        return cloud::ChannelCredentials{c->BaseURL(), c->APIKey(), c->AgentID()};
      },
      deps.logger);
  tasks->dispatcher_ = std::make_shared<service::CommandDispatcher>(
      exec, std::make_shared<ChannelSender>(tasks->channel_), deps.logger, deps.cmdTimeout);
  // The channel thread is given channelCtx_, not ctx_, so the connection stays open while a
  // cancelled command finishes and sends its acknowledgements; the handler passes that same
  // context to the dispatcher.
  tasks->channelTask_ = std::thread(
      [channel = tasks->channel_, dispatcher = tasks->dispatcher_, ctx = tasks->channelCtx_, deps] {
        channel->ConnectWebSocket(
            ctx, deps.version, [&](const shared::WSMessage& msg) { dispatcher->Handle(ctx, msg); });
      });
  tasks->stopGrace_ = deps.stopGrace;
  // Captures the raw AgentTasks pointer; the destructor calls Stop, which joins this thread before
  // the object goes away.
  tasks->stopper_ = std::thread([t = tasks.get()] {
    // SleepFor is used only as a wait on ctx_; the hourly wake-ups just loop until the context has
    // ended.
    while (t->ctx_.SleepFor(std::chrono::hours(1))) {
    }
    t->drain();
  });
  return tasks;
}

AgentTasks::~AgentTasks() { Stop(); }

void AgentTasks::drain() {
  // A command still running after the grace holds its own references; the process ends.
  if (dispatcher_) (void)dispatcher_->Shutdown(stopGrace_);
  // Cancelled only after Shutdown returns, so the acknowledgements of a cancelled command still
  // have a connection.
  channelCtx_.Cancel();
}

void AgentTasks::Stop() {
  ctx_.Cancel();
  // Start always creates the stopper, so it is only not joinable on a repeated Stop, and then
  // drain runs again directly.
  if (stopper_.joinable()) {
    stopper_.join();
  } else {
    drain();
  }
  // Joined after the drain, when both contexts have been cancelled, so neither join can wait on a
  // live context.
  if (heartbeat_.joinable()) heartbeat_.join();
  if (channelTask_.joinable()) channelTask_.join();
}

}  // namespace pevrax::cmd
