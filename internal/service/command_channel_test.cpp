// The command channel: acknowledgements for every situation, one command at a time, the
// limits a remote caller cannot lift, and builds and loads of real PostgreSQL and MariaDB
// targets.
#include "internal/service/command_channel.h"

#include <condition_variable>

#include "internal/service/archive_test_util.h"
#include "internal/util/json.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::service {
namespace {

using archive_test::Bg;
using archive_test::WorkflowTest;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One recorded acknowledgement: the frame's id, the payload's command id, status and error, and
// whether the payload had a "result" key.
struct Ack {
  std::string id, command_id, status, error;
  bool has_result = false;
};

// Records every acknowledgement; optionally fails every send.
class RecordingSender final : public ackSender {
 public:
  // Each ack is checked to go out as a "command_ack" frame, on a context that is not done, with a
  // payload that decodes.
  util::Status SendWSMessage(const util::Context& ctx, const shared::WSMessage& msg) override {
    EXPECT_FALSE(ctx.Done()) << "an ack must go out on a live context";
    EXPECT_EQ(msg.Type, "command_ack");
    auto payload = util::FromJSON<shared::WSCommandAckPayload>(msg.Payload);
    EXPECT_TRUE(payload);
    std::lock_guard lock(mu_);
    acks_.push_back({msg.ID, payload->CommandID, payload->Status, payload->Error,
                     msg.Payload.contains("result")});
    cv_.notify_all();
    // The failure is returned only after the ack was recorded and waiters were woken, so WaitFor
    // still counts acks that were lost; LostAcksDoNotKeepItBusy depends on this.
    if (fail) return util::Fail("websocket not connected");
    return util::Ok();
  }

  // Waits until `n` acks have arrived (bounded) and returns them.
  std::vector<Ack> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Bounded at 60 s. On a timeout it returns what has arrived, so callers compare the size
    // themselves instead of hanging.
    cv_.wait_for(lock, 60s, [&] { return acks_.size() >= n; });
    return acks_;
  }
  std::vector<Ack> Now() {
    std::lock_guard lock(mu_);
    return acks_;
  }

  // Atomic because the test thread sets it while dispatcher tasks read it inside SendWSMessage.
  std::atomic<bool> fail{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ack> acks_;
};

// Blocks each command until released or until its context ends.
class GateExecutor final : public CommandExecutorInterface {
 public:
  // Each call counts a start, then polls every 5 ms until Open. If the context ends first, its
  // error is returned wrapped as "build failed", so a 50 ms cmdTimeout gives "build failed:
  // context deadline exceeded".
  util::Status Execute(const util::Context& ctx, const std::string& action,
                       const shared::CommandParams&) const override {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    // Nothing notifies cv_ when the context ends, so the 5 ms timed wait is what lets ctx.Err be
    // seen.
    while (!open_) {
      if (auto err = ctx.Err()) return util::Wrap(*err, "build failed");
      cv_.wait_for(lock, 5ms);
    }
    if (action == "fail") return util::Fail("it broke");
    return util::Ok();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Lets a test know a command is really inside Execute before it sends a second command or calls
  // Shutdown.
  void WaitStarted(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return started_ >= n; });
  }

 private:
  // Mutable because the const Execute and WaitStarted change them; open_ is changed only by the
  // non-const Open.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int started_ = 0;
  bool open_ = false;
};

shared::WSMessage Command(const std::string& msgID, shared::WSCommandPayload p) {
  shared::WSMessage m;
  m.Type = "command";
  m.ID = msgID;
  m.Timestamp = std::chrono::system_clock::now();
  m.Payload = p;
  return m;
}

// Unlike Command, Raw sets no timestamp and takes any JSON as the payload, which reaches the
// payload-parsing failures.
shared::WSMessage Raw(const std::string& type, const std::string& msgID,
                      util::OrderedJSON payload) {
  shared::WSMessage m;
  m.Type = type;
  m.ID = msgID;
  m.Payload = std::move(payload);
  return m;
}

// Each invalid payload gets one "failed" ack, with the message id as both the frame id and the
// command id. Other types, including empty and "Command" spelled with a capital letter, get no ack
// at all.
TEST(CommandDispatcher, InvalidPayloadsAndOtherTypes) {
  auto sender = std::make_shared<RecordingSender>();
  auto exec = std::make_shared<GateExecutor>();
  exec->Open();
  auto d = std::make_shared<CommandDispatcher>(exec, sender, nullptr, 1h);
  struct Case {
    shared::WSMessage msg;
    std::string error;  // empty: no acknowledgement at all
  } cases[] = {
      {Raw("command", "m1", {{"command_id", "c1"}, {"params", {{"target_name", "x"}}}}),
       "invalid command payload: missing action"},
      {Raw("command", "m2", nullptr), "invalid command payload: missing action"},
      {Raw("command", "m3", "snapshot.build"), "invalid command payload: unmarshaling payload"},
      {Raw("command", "m4", {{"action", 7}}), "invalid command payload: unmarshaling payload"},
      {Raw("heartbeat", "m5", {{"action", "snapshot.build"}}), ""},
      {Raw("", "m6", {{"action", "snapshot.build"}}), ""},
      {Raw("Command", "m7", {{"action", "snapshot.build"}}), ""},
  };
  // want grows only for cases that expect an error, so WaitFor(++want) waits for the ack of the
  // case just handled.
  size_t want = 0;
  for (const auto& c : cases) {
    d->Handle(Bg(), c.msg);
    if (c.error.empty()) continue;
    auto acks = sender->WaitFor(++want);
    ASSERT_EQ(acks.size(), want);
    EXPECT_EQ(acks.back().id, c.msg.ID);
    EXPECT_EQ(acks.back().command_id, c.msg.ID) << "answered under the message's id";
    EXPECT_EQ(acks.back().status, "failed");
    EXPECT_THAT(acks.back().error, HasSubstr(c.error));
  }
  // The final count shows the ignored types sent nothing, and the dispatcher never took the busy
  // flag.
  EXPECT_EQ(sender->Now().size(), want);
  EXPECT_FALSE(d->Busy());
}

TEST(CommandDispatcher, OneCommandAtATime) {
  auto sender = std::make_shared<RecordingSender>();
  auto exec = std::make_shared<GateExecutor>();
  auto d = std::make_shared<CommandDispatcher>(exec, sender, nullptr, 1h);
  // Without command_id the message's id names the command.
  d->Handle(Bg(), Command("msg-1", {.Action = "snapshot.build", .Params = {.TargetName = "a"}}));
  // Waiting for the start makes sure msg-1 holds the busy flag before msg-2 arrives.
  exec->WaitStarted(1);
  d->Handle(Bg(), Command("msg-2", {.CommandID = "c2", .Action = "snapshot.build"}));
  auto acks = sender->WaitFor(2);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].command_id, "msg-1");
  EXPECT_EQ(acks[0].status, "running");
  EXPECT_EQ(acks[0].error, "");
  EXPECT_FALSE(acks[0].has_result);
  EXPECT_EQ(acks[1].command_id, "c2");
  EXPECT_EQ(acks[1].status, "failed");
  // The refused command is answered under its own command_id, while the first one keeps running.
  EXPECT_EQ(acks[1].error, "agent busy: another command is in progress");
  EXPECT_TRUE(d->Busy());

  exec->Open();
  acks = sender->WaitFor(3);
  EXPECT_EQ(acks[2].command_id, "msg-1");
  EXPECT_EQ(acks[2].status, "succeeded");
  // The flag is cleared after the last ack; a third command runs.
  for (int i = 0; i < 500 && d->Busy(); ++i) std::this_thread::sleep_for(2ms);
  d->Handle(Bg(), Command("m3", {.CommandID = "c3", .Action = "fail"}));
  acks = sender->WaitFor(5);
  ASSERT_EQ(acks.size(), 5u);
  EXPECT_EQ(acks[3].status, "running");
  EXPECT_EQ(acks[4].status, "failed");
  EXPECT_EQ(acks[4].error, "it broke");
  EXPECT_TRUE(d->Shutdown(10s));
}

TEST(CommandDispatcher, TimedOutCommandStillReportsFailed) {
  auto sender = std::make_shared<RecordingSender>();
  auto exec = std::make_shared<GateExecutor>();
  // The gate is never opened, so only the 50 ms limit ends the command; RecordingSender also
  // checks that the final ack's context is live.
  auto d = std::make_shared<CommandDispatcher>(exec, sender, nullptr, 50ms);
  d->Handle(Bg(), Command("m", {.CommandID = "c", .Action = "snapshot.build"}));
  auto acks = sender->WaitFor(2);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].status, "failed");
  EXPECT_EQ(acks[1].error, "build failed: context deadline exceeded");
  EXPECT_TRUE(d->Shutdown(10s));
}

TEST(CommandDispatcher, LostAcksDoNotKeepItBusy) {
  auto sender = std::make_shared<RecordingSender>();
  // Every send fails; the running and final attempts are still recorded, and Busy must turn false
  // within about 1 s.
  sender->fail = true;
  auto exec = std::make_shared<GateExecutor>();
  exec->Open();
  auto d = std::make_shared<CommandDispatcher>(exec, sender, nullptr, 1h);
  d->Handle(Bg(), Command("m", {.CommandID = "c", .Action = "snapshot.build"}));
  sender->WaitFor(2);
  for (int i = 0; i < 500 && d->Busy(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(d->Busy());
  EXPECT_TRUE(d->Shutdown(10s));
}

TEST(CommandDispatcher, ShutdownCancelsTheRunningCommandAndRefusesNewOnes) {
  auto sender = std::make_shared<RecordingSender>();
  auto exec = std::make_shared<GateExecutor>();
  auto d = std::make_shared<CommandDispatcher>(exec, sender, nullptr, 1h);
  d->Handle(Bg(), Command("m", {.CommandID = "c", .Action = "snapshot.build"}));
  exec->WaitStarted(1);
  EXPECT_TRUE(d->Shutdown(10s));
  // Now, not WaitFor: the final ack must already be there when Shutdown returns.
  auto acks = sender->Now();
  ASSERT_EQ(acks.size(), 2u) << "the final ack goes out before Shutdown returns";
  EXPECT_EQ(acks[1].error, "build failed: context canceled");
  // After Shutdown, a new command is refused with the same busy text, not run.
  d->Handle(Bg(), Command("m2", {.CommandID = "c2", .Action = "snapshot.build"}));
  acks = sender->WaitFor(3);
  EXPECT_EQ(acks.back().error, "agent busy: another command is in progress");
}

// Several command tasks and the reading task acknowledging at once, for the thread checker.
TEST(CommandDispatcher, ManyDispatchersAckTogether) {
  // Four dispatchers share one sender and one open executor, each fed 20 commands from its own
  // thread. Commands that meet a running one are refused as busy, so only a non-empty status is
  // checked for each ack.
  auto sender = std::make_shared<RecordingSender>();
  auto exec = std::make_shared<GateExecutor>();
  exec->Open();
  std::vector<std::shared_ptr<CommandDispatcher>> ds;
  for (int i = 0; i < 4; ++i)
    ds.push_back(std::make_shared<CommandDispatcher>(exec, sender, nullptr, 1h));
  std::vector<std::thread> readers;
  for (auto& d : ds) {
    readers.emplace_back([d] {
      for (int i = 0; i < 20; ++i)
        d->Handle(Bg(), Command("m" + std::to_string(i), {.Action = "snapshot.build"}));
    });
  }
  for (auto& t : readers) t.join();
  for (auto& d : ds) EXPECT_TRUE(d->Shutdown(10s));
  for (const auto& a : sender->Now()) EXPECT_FALSE(a.status.empty());
}

// A real CommandExecutor is wired to the workflow fixture's repositories, working directory and
// logger, with the factory Recording() returns. The cloud functions stay empty, so push and pull
// count as not configured.
class CommandExecutorTest : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    exec_ = std::make_shared<CommandExecutor>();
    exec_->targetRepo = targets_;
    exec_->snapRepo = snapshots_;
    exec_->workingDir = work_dir_;
    exec_->logger = logger_;
    exec_->toolsFactory = Recording();
    sender_ = std::make_shared<RecordingSender>();
  }

  // Runs one command through a dispatcher and returns its final acknowledgement.
  Ack Run(shared::WSCommandPayload p, std::chrono::milliseconds limit = 1h) {
    // A fresh dispatcher is used for each command. The ack count taken first skips acks of earlier
    // runs; then exactly "running" followed by the final ack is expected, and Shutdown waits out
    // the command's task.
    auto d = std::make_shared<CommandDispatcher>(exec_, sender_, logger_, limit);
    size_t before = sender_->Now().size();
    d->Handle(Bg(), Command("msg", p));
    auto acks = sender_->WaitFor(before + 2);
    EXPECT_TRUE(d->Shutdown(60s));
    EXPECT_EQ(acks.size(), before + 2);
    // With too few acks an empty Ack is returned, so the caller's checks fail instead of reading
    // past the end.
    if (acks.size() < before + 2) return {};
    EXPECT_EQ(acks[before].status, "running");
    return acks[before + 1];
  }

  std::shared_ptr<CommandExecutor> exec_;
  std::shared_ptr<RecordingSender> sender_;
};

TEST_F(CommandExecutorTest, RefusedCommands) {
  AddTarget({.Name = "app", .DBType = "postgres", .SrcURL = "postgres://u@127.0.0.1:1/a"});
  struct Case {
    std::string action;
    shared::CommandParams params;
    std::string error;
  } cases[] = {
      {"snapshot.delete", {.TargetName = "app"}, "unknown command action: \"snapshot.delete\""},
      {"Snapshot.build", {.TargetName = "app"}, "unknown command action: \"Snapshot.build\""},
      {"status.report", {}, "action \"status.report\" is not yet supported"},
      {"snapshot.build", {}, "target_name is required for action \"snapshot.build\""},
      {"snapshot.build", {.TargetName = "nope"}, "target \"nope\" not found locally: "},
      {"snapshot.build", {.TargetName = "app", .Jobs = 33}, "jobs 33 exceeds the limit of 32"},
      {"snapshot.load", {.TargetName = "app"}, "snapshot_ref is required for remote load"},
      {"snapshot.load",
       {.TargetName = "app", .SnapshotRef = "/etc/evil.sql"},
       "invalid snapshot reference \"/etc/evil.sql\": a remote load takes a snapshot index"},
      {"snapshot.load",
       {.TargetName = "app", .SnapshotRef = "-1"},
       "invalid snapshot reference \"-1\": a remote load takes a snapshot index"},
      {"snapshot.load",
       {.TargetName = "app", .SnapshotRef = "0", .Jobs = 64},
       "jobs 64 exceeds the limit of 32"},
      {"snapshot.push", {.TargetName = "app"}, "snapshot_ref is required for remote push"},
      {"snapshot.push",
       {.TargetName = "app", .SnapshotRef = "0"},
       "cloud not configured: cannot push remotely"},
      {"snapshot.pull", {.TargetName = "app"}, "cloud not configured: cannot pull remotely"},
  };
  // The cases follow the order of Execute's checks: the action first, then target_name, the local
  // target, and then the action's own checks.
  for (const auto& c : cases) {
    auto ack = Run({.CommandID = "c", .Action = c.action, .Params = c.params});
    EXPECT_EQ(ack.status, "failed") << c.action;
    EXPECT_THAT(ack.error, HasSubstr(c.error)) << c.action;
  }
  // Calls_ records the tool calls; no Dump shows that none of the refused commands reached a
  // database.
  EXPECT_TRUE(calls_->Of("Dump").empty()) << "no refused command reaches a database";
  // With the cloud configured, a pull without snapshot_id must fail before pullFromCloud is
  // called; the lambda reports a failure if it is called.
  exec_->cloudConfigured = [] { return true; };
  exec_->pullFromCloud = [](const util::Context&, const std::string&, bool, const std::string&,
                            const std::string&) -> util::Status {
    ADD_FAILURE() << "pulled without a snapshot id";
    return util::Ok();
  };
  auto ack = Run({.CommandID = "c", .Action = "snapshot.pull", .Params = {.TargetName = "app"}});
  EXPECT_EQ(ack.error, "snapshot_id is required for pull");
}

TEST_F(CommandExecutorTest, BuildAndLoadOnRealServers) {
  for (auto engine : {testenv::Engine::kPostgres, testenv::Engine::kMariaDB}) {
    SCOPED_TRACE(testenv::EngineName(engine));
    auto src = testenv::TempDatabase::Create(engine, "cmd_src");
    auto dst = testenv::TempDatabase::Create(engine, "cmd_dst");
    src.Exec(
        "CREATE TABLE items (id int PRIMARY KEY, label text);"
        "INSERT INTO items VALUES (1, 'one'), (2, 'two');");
    std::string name = std::string("app_") + testenv::EngineName(engine);
    // MariaDB targets use the "mysql" database type; each target has real source and destination
    // databases.
    auto t = AddTarget({.Name = name,
                        .DBType = engine == testenv::Engine::kPostgres ? "postgres" : "mysql",
                        .SrcURL = src.Url(),
                        .DstURL = dst.Url()});
    auto ack = Run({.CommandID = "b", .Action = "snapshot.build", .Params = {.TargetName = name}});
    EXPECT_EQ(ack.status, "succeeded") << ack.error;
    // The build must leave exactly one snapshot for the target, so index "0" names it in the load.
    ASSERT_EQ(SnapshotsOf(t).size(), 1u);
    ack = Run({.CommandID = "l",
               .Action = "snapshot.load",
               .Params = {.TargetName = name, .SnapshotRef = "0", .Jobs = 2}});
    EXPECT_EQ(ack.status, "succeeded") << ack.error;
    auto rows =
        testenv::Query(testenv::Server(engine), dst.name(), "SELECT label FROM items ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, "one\ntwo\n");
  }
}

TEST_F(CommandExecutorTest, BuildPastItsLimitFailsWithTheContextsError) {
  auto src = testenv::TempDatabase::Postgres("cmd_slow");
  AddTarget({.Name = "slow", .DBType = "postgres", .SrcURL = src.Url()});
  auto ack =
      Run({.CommandID = "s", .Action = "snapshot.build", .Params = {.TargetName = "slow"}}, 1ms);
  EXPECT_EQ(ack.status, "failed");
  EXPECT_THAT(ack.error, HasSubstr("context deadline exceeded"));
}

}  // namespace
}  // namespace pevrax::service
