// The hosted service's commands over the agent channel: CommandDispatcher takes every
// incoming message, accepts one command at a time, runs it on a task of its own and reports
// "running", then "succeeded" or "failed" in "command_ack" frames; CommandExecutor maps the
// command's action onto the build, load, push and pull workflows.
//
// Limits a remote caller cannot lift: a load takes only a decimal snapshot index (never a
// file path), a job count above 32 fails the command, every command ends after cmdTimeout.
// Acknowledgements go out on a fresh context of 10 s each, so a command that ran into its
// limit still reports "failed" and a peer that stops reading cannot hold the busy flag. Each
// fits one frame of the channel: a command id above 1024 bytes is refused, and an error text
// that would not fit is cut (ending in "...").
//
// Threads: Handle runs on the channel's reading task and never blocks on a command; `mu`
// guards only the busy flag, and no lock is held while a command runs or an ack is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/database/snapshot_repo.h"
#include "internal/database/target_repo.h"
#include "internal/engine/factory.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"
#include "shared/wire.h"

namespace pevrax::service {

inline constexpr int kMaxRemoteJobs = 32;
// A command whose identity is longer is refused; acknowledgements echo it twice.
inline constexpr size_t kMaxCommandIDBytes = 1024;
inline constexpr std::chrono::seconds kAckTimeout{10};

// Writes one frame to the hosted service; the client's channel implements it.
class ackSender {
 public:
  virtual ~ackSender() = default;
  virtual util::Status SendWSMessage(const util::Context& ctx, const shared::WSMessage& msg) = 0;
};

class CommandExecutorInterface {
 public:
  virtual ~CommandExecutorInterface() = default;
  virtual util::Status Execute(const util::Context& ctx, const std::string& action,
                               const shared::CommandParams& params) const = 0;
};

struct CommandExecutor : CommandExecutorInterface {
  std::shared_ptr<const database::TargetRepo> targetRepo;
  std::shared_ptr<const database::SnapshotRepo> snapRepo;
  // "~/" already expanded.
  std::string workingDir;
  std::shared_ptr<const util::Logger> logger;
  // Empty: engine::NewTools.
  engine::ToolsFactory toolsFactory;
  // The hosted-service side: whether the client has a base URL and a key, and the push and
  // pull through it. Empty functions count as not configured.
  std::function<bool()> cloudConfigured;
  std::function<util::Status(const util::Context&, const std::string& target, bool checksum,
                             const std::string& ref)>
      pushToCloud;
  std::function<util::Status(const util::Context&, const std::string& workingDir, bool verify,
                             const std::string& target, const std::string& snapshotID)>
      pullFromCloud;

  // Failures, in order: "unknown command action: %q"; "action %q is not yet supported";
  // "target_name is required for action %q"; "target %q not found locally: %w"; then the
  // action's own checks ("snapshot_ref is required for remote load|push", "invalid snapshot
  // reference %q: a remote load takes a snapshot index", "jobs %d exceeds the limit of 32",
  // "cloud not configured: cannot push|pull remotely", "snapshot_id is required for pull")
  // and its work ("build failed: %w", "load failed: %w", "push failed: %w", "pull failed: %w").
  util::Status Execute(const util::Context& ctx, const std::string& action,
                       const shared::CommandParams& params) const override;

 private:
  util::Status runBuild(const util::Context& ctx, const shared::CommandParams& p) const;
  util::Status runLoad(const util::Context& ctx, const shared::CommandParams& p) const;
  util::Status runPush(const util::Context& ctx, const shared::CommandParams& p) const;
  util::Status runPull(const util::Context& ctx, const shared::CommandParams& p) const;
  const util::Logger& log() const { return logger ? *logger : util::DiscardLogger(); }
};

class CommandDispatcher : public std::enable_shared_from_this<CommandDispatcher> {
 public:
  CommandDispatcher(std::shared_ptr<const CommandExecutorInterface> executor,
                    std::shared_ptr<ackSender> sender, std::shared_ptr<const util::Logger> logger,
                    std::chrono::milliseconds cmdTimeout);
  ~CommandDispatcher();

  // The channel's handler: ignores everything but "command", answers an invalid payload and
  // a busy agent at once, else starts the command on its own task and returns.
  void Handle(const util::Context& ctx, const shared::WSMessage& msg);

  // Cancels a running command and waits up to `limit` for it to end (its acks included).
  // Later commands are refused as busy. True when no command is left running.
  bool Shutdown(std::chrono::milliseconds limit);

  bool Busy() const;

 private:
  bool tryAcquire();
  void release();
  void run(std::string commandID, shared::WSCommandPayload payload);
  void sendAck(const util::Context& ctx, const std::string& commandID, const std::string& status,
               const std::string& error);
  const util::Logger& log() const { return logger_ ? *logger_ : util::DiscardLogger(); }

  std::shared_ptr<const CommandExecutorInterface> executor_;
  std::shared_ptr<ackSender> sender_;
  std::shared_ptr<const util::Logger> logger_;
  std::chrono::milliseconds cmdTimeout;
  // Parent of every command's context: only Shutdown cancels it.
  util::Context stop_ = util::Context::Background().WithCancel();

  mutable std::mutex mu;
  std::condition_variable cv_;
  bool busy = false;      // guarded by mu
  int running_ = 0;       // command tasks not yet finished; guarded by mu
  bool stopped_ = false;  // guarded by mu
  std::thread task_;      // touched by Handle (one reader task) and Shutdown
};

}  // namespace pevrax::service
