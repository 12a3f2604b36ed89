// `pevrax serve` as an agent of the stand-in hosted service, set up as a user would: the
// heartbeat call and the first frame at start, commands built against a real PostgreSQL
// server, the busy answer, and shutdown with and without a running command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "tests/cloudenv/cloudenv.h"
#include "tests/testenv/testenv.h"
#include "tests/web/serve_helper.h"

namespace pevrax::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using cloudenv::Account;
using cloudenv::Json;

class AgentServe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto init = home_.Run({"config", "init"});
    ASSERT_EQ(init.exit_code, 0) << init.err;
    agent_ = account_.RegisterAgent("serve-agent");
    src_.Exec("CREATE TABLE items (id int PRIMARY KEY); INSERT INTO items VALUES (1), (2);");
    auto add = home_.Run({"targets", "add", "--name", "app", "--src-url", src_.Url()});
    ASSERT_EQ(add.exit_code, 0) << add.err;
    add = home_.Run({"targets", "add", "--name", "app2", "--src-url", src_.Url()});
    ASSERT_EQ(add.exit_code, 0) << add.err;
    tmp_ = home_.home() + "/tmp";
    std::filesystem::create_directories(tmp_);
  }

  std::map<std::string, std::string> Env(bool withAgent = true) {
    return {{"PEVRAX_CLOUD__URL", account_.url()},
            {"PEVRAX_CLOUD__API_KEY", account_.api_key()},
            {"PEVRAX_CLOUD__AGENT_ID", withAgent ? agent_ : ""},
            {"TMPDIR", tmp_}};
  }

  Json Heartbeats() { return account_.Requests("/api/v1/agents/" + agent_ + "/heartbeat", "PUT"); }

  // The acknowledgement of `command_id` with `status`, from the agent.
  Json WaitAck(const std::string& commandID, const std::string& status,
               std::chrono::milliseconds limit = 60s) {
    auto ev = account_.WaitWs(
        {{"kind", "in"}, {"type", "command_ack"}, {"command_id", commandID}, {"status", status}},
        limit);
    EXPECT_TRUE(ev) << "no " << status << " ack for " << commandID << "; serve said:\n"
                    << (serve_ != nullptr ? serve_->Err() : std::string());
    return ev ? (*ev)["json"] : Json();
  }

  // The agent turns idle once it has sent a command's last acknowledgement, so a command
  // sent as that acknowledgement arrives may still be refused as busy: it is sent again,
  // as the service would.
  Json CommandOnceIdle(const std::string& action, const Json& params) {
    for (int attempt = 0;; ++attempt) {
      Json cmd = account_.WsCommand(action, params);
      auto first = account_.WaitWs({{"kind", "in"},
                                    {"type", "command_ack"},
                                    {"command_id", cmd["command_id"].get<std::string>()}},
                                   60s);
      if (!first || attempt == 50 ||
          (*first)["json"]["payload"].value("error", "") !=
              "agent busy: another command is in progress") {
        return cmd;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  const ServeProcess* serve_ = nullptr;  // whose output a failed wait shows

  CliHome home_;
  Account account_{"serve"};
  std::string agent_;
  std::string tmp_;
  testenv::TempDatabase src_ = testenv::TempDatabase::Postgres("agent_src");
};

TEST_F(AgentServe, HeartbeatFirstFrameCommandsAndCleanShutdown) {
  ServeProcess serve(home_, {}, Env());
  serve_ = &serve;
  ASSERT_TRUE(WaitFor([&] { return !Heartbeats().empty(); }, 20s)) << serve.Err();
  Json hb = account_.WaitFrame("heartbeat", 0, 20s);
  EXPECT_EQ(hb["json"]["payload"]["agent_id"], agent_);
  EXPECT_FALSE(hb["json"]["payload"]["version"].get<std::string>().empty());

  Json first = account_.WsCommand("snapshot.build", {{"target_name", "app"}});
  Json second = account_.WsCommand("snapshot.build", {{"target_name", "app"}});
  WaitAck(first["command_id"], "running");
  Json busy = WaitAck(second["command_id"], "failed");
  EXPECT_EQ(busy["payload"]["error"], "agent busy: another command is in progress");
  WaitAck(first["command_id"], "succeeded");
  auto snaps = home_.Run({"snapshots", "app"});
  EXPECT_THAT(snaps.out, HasSubstr("_app"));

  // Push through the stand-in's presigned URL, then pull that snapshot into another target.
  Json push = CommandOnceIdle("snapshot.push", {{"target_name", "app"}, {"snapshot_ref", "0"}});
  Json pushed = WaitAck(push["command_id"], "succeeded");
  ASSERT_FALSE(pushed.is_null());
  std::string cloudID, cloudName;
  Json state = account_.State();
  for (const auto& s : state["snapshots"]) {
    if (s.value("confirmed", false)) {
      cloudID = s["id"];
      cloudName = s["name"];
    }
  }
  ASSERT_FALSE(cloudID.empty()) << "the push reached the service";
  Json pull = CommandOnceIdle("snapshot.pull", {{"target_name", "app2"}, {"snapshot_id", cloudID}});
  WaitAck(pull["command_id"], "succeeded");
  EXPECT_THAT(home_.Run({"snapshots", "app2"}).out, HasSubstr(cloudName));

  // A third command runs once the first has finished; remote loads take only an index.
  Json third =
      CommandOnceIdle("snapshot.load", {{"target_name", "app"}, {"snapshot_ref", "x.sql"}});
  Json refused = WaitAck(third["command_id"], "failed");
  EXPECT_THAT(refused["payload"]["error"].get<std::string>(), HasSubstr("takes a snapshot index"));

  long before = account_.WsLast();
  size_t beats = Heartbeats().size();
  EXPECT_EQ(serve.Stop(SIGINT), 0) << serve.Err();
  auto closed = account_.WaitWs({{"after", std::to_string(before)}, {"kind", "close"}}, 10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1000);
  EXPECT_EQ((*closed)["reason"], "closing");
  EXPECT_EQ(Heartbeats().size(), beats) << "no heartbeat after the interrupt";
  EXPECT_THAT(serve.Err(), Not(HasSubstr("connection lost")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// The service may send ids and names of any length; every acknowledgement still fits the
// channel's message limit, and the channel stays open.
TEST_F(AgentServe, AcknowledgementsFitOneFrameWhateverTheCommandCarries) {
  ServeProcess serve(home_, {}, Env());
  serve_ = &serve;
  account_.WaitFrame("heartbeat", 0, 20s);
  const std::string longID(20000, 'c');
  // '<' is written as \u003c: six bytes in the answer for one in the command.
  const std::string angles(6000, '<');
  struct Case {
    const char* name;
    Json params;
    Json extra;
    std::string id;  // the identity the acknowledgement carries; "" for the stand-in's
    std::string error_start, error_end;
  } cases[] = {
      {"a command id above the bound",
       {{"target_name", "app"}},
       {{"command_id", longID}},
       longID.substr(0, 1024),
       "invalid command payload: command id longer than 1024 bytes",
       ""},
      {"a message id above the bound and no command id",
       {{"target_name", "app"}},
       {{"id", longID}, {"command_id", ""}},
       longID.substr(0, 1024),
       "invalid command payload: command id longer than 1024 bytes",
       ""},
      {"an error quoting a name that grows when written",
       {{"target_name", angles}},
       {},
       "",
       "target \"<<<",
       "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = std::to_string(account_.WsLast());
    Json sent = account_.WsCommand("snapshot.build", c.params, c.extra);
    auto ack = account_.WaitWs(
        {{"after", before}, {"kind", "in"}, {"type", "command_ack"}, {"status", "failed"}}, 20s);
    ASSERT_TRUE(ack) << serve.Err();
    EXPECT_LE((*ack)["size"].get<size_t>(), 32768u);
    const Json& payload = (*ack)["json"]["payload"];
    std::string id = c.id.empty() ? sent["command_id"].get<std::string>() : c.id;
    EXPECT_EQ(payload["command_id"], id);
    EXPECT_EQ((*ack)["json"]["id"], id);
    std::string error = payload["error"];
    EXPECT_THAT(error, ::testing::StartsWith(c.error_start));
    EXPECT_THAT(error, ::testing::EndsWith(c.error_end));
  }
  for (const auto& ev : account_.WsEvents({{"kind", "in"}}))
    EXPECT_LE(ev["size"].get<size_t>(), 32768u);
  EXPECT_TRUE(account_.WsEvents({{"kind", "close"}}).empty()) << "the channel stayed open";
  EXPECT_EQ(serve.Stop(SIGINT), 0) << serve.Err();
}

TEST_F(AgentServe, WithoutAgentIDNoHeartbeatAndNoDial) {
  ServeProcess serve(home_, {}, Env(false));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(serve.Stop(SIGINT), 0) << serve.Err();
  for (const auto& r : account_.Requests("/api/v1/agents/*"))
    EXPECT_EQ(r["path"].get<std::string>().find("heartbeat"), std::string::npos) << r.dump();
  EXPECT_TRUE(account_.WsEvents().empty());
}

TEST_F(AgentServe, InterruptDuringACommandEndsItBeforeTheStoreCloses) {
  // An exclusive lock on the source makes the build's dump wait.
  std::thread locker([&] {
    (void)testenv::Query(src_.server(), src_.name(),
                         "BEGIN; LOCK TABLE items IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60);");
  });
  auto count = [&](const std::string& where) {
    auto out = testenv::Query(
        src_.server(), "",
        "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + src_.name() + "' AND " + where);
    return out ? *out : std::string("?");
  };
  ASSERT_TRUE(WaitFor([&] { return count("query LIKE '%pg_sleep(60)%'") == "1\n"; }, 20s));
  {
    ServeProcess serve(home_, {}, Env());
    account_.WaitFrame("heartbeat", 0, 20s);
    Json cmd = account_.WsCommand("snapshot.build", {{"target_name", "app"}});
    WaitAck(cmd["command_id"], "running");
    ASSERT_TRUE(WaitFor([&] { return count("application_name = 'pg_dump'") != "0\n"; }, 20s));
    std::string before = std::to_string(account_.WsLast());
    EXPECT_EQ(serve.Stop(SIGINT, 30s), 0) << serve.Err();
    EXPECT_THAT(serve.Err(), HasSubstr("context canceled"));
    // The service hears how the command ended before the channel closes.
    auto failed = account_.WaitWs({{"after", before},
                                   {"kind", "in"},
                                   {"type", "command_ack"},
                                   {"command_id", cmd["command_id"].get<std::string>()},
                                   {"status", "failed"}},
                                  10s);
    auto closed = account_.WaitWs({{"after", before}, {"kind", "close"}}, 10s);
    ASSERT_TRUE(failed) << serve.Err();
    ASSERT_TRUE(closed);
    EXPECT_THAT((*failed)["json"]["payload"]["error"].get<std::string>(),
                HasSubstr("context canceled"));
    EXPECT_LT((*failed)["seq"], (*closed)["seq"]);
    EXPECT_EQ((*closed)["code"], 1000);
    EXPECT_THAT(serve.Err(), Not(HasSubstr("websocket not connected")));
  }
  EXPECT_TRUE(WaitFor([&] { return count("application_name = 'pg_dump'") == "0\n"; }, 10s))
      << "the dump ended with serve";
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "no temporary directory left";
  auto snaps = home_.Run({"snapshots", "app"});
  EXPECT_THAT(snaps.out + snaps.err, Not(HasSubstr("_app.zip")));
  (void)testenv::Query(src_.server(), "",
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                           src_.name() + "' AND query LIKE '%pg_sleep(60)%'");
  locker.join();
}

}  // namespace
}  // namespace pevrax::testing
