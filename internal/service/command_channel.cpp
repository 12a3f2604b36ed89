/*
 * Runs commands the hosted service sends over the message channel, one at a time, and reports
 * their progress with acknowledgements. Handle decodes a command message and refuses bad payloads,
 * overlong ids and any command while another is busy. It then starts a thread that calls run. run
 * sends a running ack, has CommandExecutor check the action and the target and dispatch to build,
 * load, push or pull, then sends a succeeded or failed ack. mu guards the busy and stopped flags,
 * the running count and the task thread, and Shutdown cancels the stop context and waits on cv_
 * for the count to reach zero.
 */
#include "internal/service/command_channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "internal/service/build.h"
#include "internal/service/load.h"
#include "internal/util/json.h"
#include "internal/util/strings.h"

namespace pevrax::service {

namespace {

// Digits only: "" and "-1" are rejected, "007" is accepted.
bool isDecimalIndex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// At most `n` bytes of `text`, without splitting a UTF-8 sequence.
std::string cutUTF8(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

util::Status checkJobs(int jobs) {
  // Only an upper bound is enforced here.
  if (jobs > kMaxRemoteJobs)
    return util::Failf("jobs {} exceeds the limit of {}", jobs, kMaxRemoteJobs);
  return util::Ok();
}

util::Result<shared::WSCommandPayload> decodeCommandPayload(const shared::WSMessage& msg) {
  // Null and objects go on to decoding, and arrays, strings and numbers are refused here. The
  // payload is serialized again and decoded into the typed struct, and an empty action is refused
  // after that.
  if (!msg.Payload.is_null() && !msg.Payload.is_object())
    return util::Fail("unmarshaling payload: json: a command payload must be an object");
  std::string text = util::MarshalJSON(msg.Payload);
  auto payload = util::UnmarshalJSON<shared::WSCommandPayload>(text);
  if (!payload) return util::Wrap(payload.error(), "unmarshaling payload");
  if (payload->Action.empty()) return util::Fail("missing action");
  return payload;
}

}  // namespace

util::Status CommandExecutor::Execute(const util::Context& ctx, const std::string& action,
                                      const shared::CommandParams& params) const {
  // The checks run in a fixed order: a known action, not the status-report action, a target name,
  // then a local target. Only after all of them is the command logged and dispatched.
  if (!shared::IsValidCommandAction(action))
    return util::Failf("unknown command action: {}", util::Quote(action));
  if (action == shared::kActionStatusReport)
    return util::Failf("action {} is not yet supported", util::Quote(action));
  if (params.TargetName.empty())
    return util::Failf("target_name is required for action {}", util::Quote(action));
  auto target = targetRepo->GetByName(params.TargetName);
  if (!target)
    return util::Wrapf(target.error(), "target {} not found locally",
                       util::Quote(params.TargetName));
  log().Info("command: executing", {{"action", action}, {"target", params.TargetName}});
  if (action == shared::kActionSnapshotBuild) return runBuild(ctx, params);
  if (action == shared::kActionSnapshotLoad) return runLoad(ctx, params);
  if (action == shared::kActionSnapshotPush) return runPush(ctx, params);
  // Any other action that passed the checks goes to pull.
  return runPull(ctx, params);
}

util::Status CommandExecutor::runBuild(const util::Context& ctx,
                                       const shared::CommandParams& p) const {
  PEVRAX_TRY(checkJobs(p.Jobs));
  // A fresh BuildService for each command, sharing this executor's repositories, directory, logger
  // and tools factory; the clock is left at its default.
  BuildService build;
  build.targetRepo = targetRepo;
  build.snapRepo = snapRepo;
  build.workingDir = workingDir;
  build.logger = logger;
  build.toolsFactory = toolsFactory;
  auto snap = build.Build(ctx, p.TargetName, p.Jobs);
  // Only success is reported back; the snapshot itself is not.
  if (!snap) return util::Wrap(snap.error(), "build failed");
  return util::Ok();
}

util::Status CommandExecutor::runLoad(const util::Context& ctx,
                                      const shared::CommandParams& p) const {
  if (p.SnapshotRef.empty()) return util::Fail("snapshot_ref is required for remote load");
  // A path would let the service run any SQL file of this machine against the destination.
  if (!isDecimalIndex(p.SnapshotRef))
    return util::Failf("invalid snapshot reference {}: a remote load takes a snapshot index",
                       util::Quote(p.SnapshotRef));
  PEVRAX_TRY(checkJobs(p.Jobs));
  // Unlike the build, LoadService gets no working directory.
  LoadService load;
  load.targetRepo = targetRepo;
  load.snapRepo = snapRepo;
  load.logger = logger;
  load.toolsFactory = toolsFactory;
  PEVRAX_TRY_WRAP(load.Load(ctx, p.TargetName, p.SnapshotRef, p.Jobs), "load failed");
  return util::Ok();
}

util::Status CommandExecutor::runPush(const util::Context& ctx,
                                      const shared::CommandParams& p) const {
  if (p.SnapshotRef.empty()) return util::Fail("snapshot_ref is required for remote push");
  // Push needs both callbacks set and cloudConfigured to return true at call time; NoVerify is
  // inverted into the checksum flag.
  if (!cloudConfigured || !cloudConfigured() || !pushToCloud)
    return util::Fail("cloud not configured: cannot push remotely");
  PEVRAX_TRY_WRAP(pushToCloud(ctx, p.TargetName, !p.NoVerify, p.SnapshotRef), "push failed");
  return util::Ok();
}

util::Status CommandExecutor::runPull(const util::Context& ctx,
                                      const shared::CommandParams& p) const {
  // Pull checks the configuration before snapshot_id, the reverse of push's order.
  if (!cloudConfigured || !cloudConfigured() || !pullFromCloud)
    return util::Fail("cloud not configured: cannot pull remotely");
  if (p.SnapshotID.empty()) return util::Fail("snapshot_id is required for pull");
  PEVRAX_TRY_WRAP(pullFromCloud(ctx, workingDir, !p.NoVerify, p.TargetName, p.SnapshotID),
                  "pull failed");
  return util::Ok();
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandExecutorInterface> executor,
                                     std::shared_ptr<ackSender> sender,
                                     std::shared_ptr<const util::Logger> logger,
                                     std::chrono::milliseconds timeout)
    : executor_(std::move(executor)),
      sender_(std::move(sender)),
      logger_(std::move(logger)),
      cmdTimeout(timeout) {}

CommandDispatcher::~CommandDispatcher() {
  // The last owner may be the command's own task, which cannot join itself.
  if (task_.joinable()) {
    // join on the calling thread's own std::thread throws std::system_error
    // (resource_deadlock_would_occur), so that case detaches.
    if (task_.get_id() == std::this_thread::get_id()) {
      task_.detach();
    } else {
      task_.join();
    }
  }
}

bool CommandDispatcher::Busy() const {
  std::lock_guard lock(mu);
  return busy;
}

bool CommandDispatcher::tryAcquire() {
  std::lock_guard lock(mu);
  // Once Shutdown has set stopped_ this refuses, so no command starts after shutdown began.
  if (busy || stopped_) return false;
  busy = true;
  return true;
}

void CommandDispatcher::release() {
  std::lock_guard lock(mu);
  busy = false;
}

void CommandDispatcher::Handle(const util::Context& ctx, const shared::WSMessage& msg) {
  if (msg.Type != shared::kMessageCommand) return;
  auto payload = decodeCommandPayload(msg);
  // Acks sent from Handle get a deadline derived from the caller's context; the acks sent from run
  // get a fresh background one.
  auto ackCtx = ctx.WithTimeout(kAckTimeout);
  if (!payload) {
    log().Warn("command: invalid command payload",
               {{"msg_id", msg.ID}, {"error", payload.error().message()}});
    sendAck(ackCtx, msg.ID, shared::kAckFailed,
            "invalid command payload: " + payload.error().message());
    return;
  }
  // The payload's command id wins, and the message id is only a fallback.
  std::string id = payload->CommandID.empty() ? msg.ID : payload->CommandID;
  if (id.size() > kMaxCommandIDBytes) {
    // Echoed twice in every acknowledgement, it would not fit a frame.
    log().Warn("command: invalid command payload", {{"error", "command id too long"}});
    sendAck(ackCtx, id, shared::kAckFailed,
            fmt::format("invalid command payload: command id longer than {} bytes",
                        kMaxCommandIDBytes));
    return;
  }
  log().Info(
      "command: received",
      {{"command_id", id}, {"action", payload->Action}, {"target", payload->Params.TargetName}});
  if (!tryAcquire()) {
    log().Warn("command: rejected, agent busy", {{"command_id", id}});
    sendAck(ackCtx, id, shared::kAckFailed, "agent busy: another command is in progress");
    return;
  }
  // The old thread is taken out under the lock and joined outside it, because its end takes mu to
  // decrement running_; joining while holding mu would wait forever.
  std::thread previous;
  {
    std::lock_guard lock(mu);
    previous = std::move(task_);
    // running_ is raised before the thread exists, so Shutdown also waits for a command that is
    // just starting; the catch below undoes both this and busy.
    ++running_;
  }
  // The previous command has released the flag; its task is at its very end.
  if (previous.joinable()) previous.join();
  // The thread holds a shared reference, so the dispatcher lives until run returns;
  // shared_from_this requires the dispatcher to be owned by a shared_ptr.
  auto self = shared_from_this();
  std::thread t;
  try {
    t = std::thread([self, id, p = std::move(*payload)]() mutable { self->run(id, std::move(p)); });
  } catch (const std::system_error& e) {
    // Out of threads: this command fails, the channel goes on.
    {
      std::lock_guard lock(mu);
      busy = false;
      --running_;
    }
    cv_.notify_all();
    log().Warn("command: cannot start", {{"command_id", id}, {"error", e.what()}});
    sendAck(ackCtx, id, shared::kAckFailed, std::string("cannot start command: ") + e.what());
    return;
  }
  std::lock_guard lock(mu);
  task_ = std::move(t);
}

void CommandDispatcher::run(std::string commandID, shared::WSCommandPayload payload) {
  {
    // Not derived from serve's context: only Shutdown and the limit end a command.
    util::Context ctx = stop_.WithTimeout(cmdTimeout);
    // Each ack gets its own deadline from the background context, so a cancelled or expired
    // command still reports its outcome.
    auto freshAck = [] { return util::Context::Background().WithTimeout(kAckTimeout); };
    sendAck(freshAck(), commandID, shared::kAckRunning, "");
    auto st = executor_->Execute(ctx, payload.Action, payload.Params);
    ctx.Cancel();
    if (!st) {
      log().Warn(
          "command: failed",
          {{"command_id", commandID}, {"action", payload.Action}, {"error", st.error().message()}});
      sendAck(freshAck(), commandID, shared::kAckFailed, st.error().message());
    } else {
      log().Info("command: succeeded", {{"command_id", commandID}, {"action", payload.Action}});
      sendAck(freshAck(), commandID, shared::kAckSucceeded, "");
    }
    // busy is cleared only after the final ack, so a new command is accepted once this one has
    // reported; running_ drops after that, at the very end.
    release();
  }
  std::lock_guard lock(mu);
  --running_;
  cv_.notify_all();
}

void CommandDispatcher::sendAck(const util::Context& ctx, const std::string& commandID,
                                const std::string& status, const std::string& error) {
  shared::WSCommandAckPayload ack;
  // Both bounded so that the frame fits the channel's limit: the id (refused above that
  // length) and the error, which may quote what the service sent.
  ack.CommandID = cutUTF8(commandID, kMaxCommandIDBytes);
  ack.Status = status;
  ack.Error = error;
  shared::WSMessage msg;
  msg.Type = shared::kMessageCommandAck;
  msg.ID = ack.CommandID;
  msg.Timestamp = std::chrono::system_clock::now();
  msg.Payload = ack;
  for (;;) {
    // The whole marshalled frame plus the line feed is measured. Example with a limit of 1000 and
    // a frame of 1100: over is 103, the error loses 103 bytes and gains "..." (3), so the frame
    // shrinks by 100 to 1000. The loop repeats if the UTF-8 back-off or JSON escaping keeps it
    // over, and stops once the error is 3 bytes or less.
    size_t size = util::MarshalJSON(util::OrderedJSON(msg)).size() + 1;  // and the line feed
    if (size <= shared::kMaxMessageBytes || ack.Error.size() <= 3) break;
    size_t over = size - shared::kMaxMessageBytes + 3;
    ack.Error = cutUTF8(ack.Error, ack.Error.size() > over ? ack.Error.size() - over : 0) + "...";
    msg.Payload = ack;
  }
  // A failed send is only logged; the command's result is unaffected.
  if (auto st = sender_->SendWSMessage(ctx, msg); !st) {
    log().Warn("command: failed to send ack",
               {{"command_id", commandID}, {"status", status}, {"error", st.error().message()}});
  }
}

// Sets stopped_ so no new command is accepted and cancels stop_, from which every command's
// context derives. It then waits up to limit for running_ to reach zero. It returns false only
// when the wait ran out while a task thread was held, and that thread is then detached.
bool CommandDispatcher::Shutdown(std::chrono::milliseconds limit) {
  std::thread t;
  bool finished = false;
  {
    std::unique_lock lock(mu);
    stopped_ = true;
    stop_.Cancel();
    finished = cv_.wait_for(lock, limit, [this] { return running_ == 0; });
    t = std::move(task_);
  }
  if (!t.joinable()) return true;
  if (finished) {
    t.join();
  } else {
    // It holds its own reference to the dispatcher; the process is about to end.
    t.detach();
  }
  return finished;
}

}  // namespace pevrax::service
