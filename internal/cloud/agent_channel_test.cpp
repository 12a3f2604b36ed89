// The agent channel and heartbeat against the stand-in hosted service over real ws and wss
// sockets: the first frame, what reaches the handler, acknowledgements from several tasks,
// every fault that must end in a reconnect with the back-off, TLS refusals before any header,
// and the close on shutdown.
#include "internal/cloud/agent_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <sstream>
#include <thread>

#include "internal/cloud/client.h"
#include "internal/cloud/heartbeat.h"
#include "tests/cloudenv/cloudenv.h"

namespace pevrax::cloud {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using cloudenv::Account;
using cloudenv::Json;

// Handler messages and back-off waits, as the loop produced them.
struct Recorder {
  // Guards both vectors. cv is notified on every push, so WaitMessages and WaitWaits can block
  // with a deadline instead of polling.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<shared::WSMessage> messages;
  std::vector<std::chrono::nanoseconds> waits;

  // The channel's reading task calls this handler, so each message is copied under mu, and the
  // test thread reads `messages` only under the same lock.
  MessageHandler Handler() {
    return [this](const shared::WSMessage& m) {
      std::lock_guard lock(mu);
      messages.push_back(m);
      cv.notify_all();
    };
  }
  // Records the wait and returns at once, so back-off tests take no time.
  SleepFunc Sleep() {
    // Each call records the back-off it was asked for, then actually sleeps only 1 ms on the
    // context. The result is false once ctx_ is cancelled, so the loop stops rather than dialling
    // again.
    return [this](const util::Context& ctx, std::chrono::nanoseconds d) {
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
        cv.notify_all();
      }
      return ctx.SleepFor(1ms);
    };
  }
  // True once at least n messages have arrived; false if they have not after 10 s.
  bool WaitMessages(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return messages.size() >= n; });
  }
  // The wait is 20 s because each back-off follows a fault, a detection (up to the idle time-out)
  // and a new dial.
  bool WaitWaits(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return waits.size() >= n; });
  }
  // Truncates each recorded wait to whole seconds, so 1500 ms would read as 1.
  std::vector<long> WaitSeconds() {
    std::lock_guard lock(mu);
    std::vector<long> out;
    for (auto d : waits) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers a fresh agent and keeps its id, which every channel made by Channel() dials with.
    account_.emplace("agentws");
    agent_id_ = account_->RegisterAgent("ws-agent");
    // wss to the stand-in's certificate, signed by the test CA.
    setenv("SSL_CERT_FILE", account_->ca_file().c_str(), 1);
    // Logs at debug level into log_, so tests can search the text through Logged().
    logger_ = std::make_shared<const util::Logger>(util::LogLevel::kDebug, false, &log_);
  }
  void TearDown() override { Stop(); }

  std::shared_ptr<AgentChannel> Channel(const std::string& base, ChannelOptions opts = {}) {
    // Keeps a sleep the caller set and otherwise uses the recorder's. The fixed host name makes
    // the payload of the first frame predictable.
    if (!opts.sleep) opts.sleep = rec_.Sleep();
    opts.hostname = "test-host";
    // The credentials are captured by value, so every dial of this channel reads the same base,
    // key and id.
    std::string key = account_->api_key(), id = agent_id_;
    return std::make_shared<AgentChannel>(
        [base, key, id] {
          return ChannelCredentials{base, key, id};
        },
        logger_, opts);
  }

  // Runs the loop on a task of its own until Stop.
  void Run(std::shared_ptr<AgentChannel> ch) {
    // The loop thread captures ch by value, so the channel outlives anything the test drops while
    // the loop runs. channel_ lets sender threads reach it.
    channel_ = ch;
    loop_ = std::thread([this, ch] { ch->ConnectWebSocket(ctx_, "1.2.3", rec_.Handler()); });
  }
  void Stop() {
    // Cancelling ends the loop, including a recorder sleep in progress. Joining only when joinable
    // lets both a test and TearDown call this.
    ctx_.Cancel();
    if (loop_.joinable()) loop_.join();
  }
  std::string Logged() { return log_.str(); }

  std::optional<Account> account_;
  std::string agent_id_;
  std::ostringstream log_;
  std::shared_ptr<const util::Logger> logger_;
  Recorder rec_;
  // The first test replaces this context on each pass, because a cancelled context stays done.
  util::Context ctx_ = util::Context::Background().WithCancel();
  std::shared_ptr<AgentChannel> channel_;
  std::thread loop_;
};

// The frame id and the payload's command_id are the same, so a test can find a given ack on the
// service by its id.
shared::WSMessage Ack(const std::string& id) {
  shared::WSMessage m;
  m.Type = "command_ack";
  m.ID = id;
  m.Timestamp = std::chrono::system_clock::now();
  m.Payload = {{"command_id", id}, {"status", "running"}};
  return m;
}

TEST_F(ChannelTest, FirstFrameMessagesAcksAndCloseOnShutdown) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    // The previous pass's Stop cancelled ctx_, so each pass gets a new context. Messages are
    // cleared while no loop runs, so counts start at zero.
    ctx_ = util::Context::Background().WithCancel();
    rec_.messages.clear();
    // Marks the service's event log, so frames and closes from the ws pass are not counted in the
    // wss pass.
    long after = account_->WsLast();
    Run(Channel(tls ? account_->https_url() : account_->url()));
    Json hb = account_->WaitFrame("heartbeat", after);
    EXPECT_EQ(hb["json"]["payload"],
              Json({{"agent_id", agent_id_}, {"version", "1.2.3"}, {"hostname", "test-host"}}));
    EXPECT_FALSE(hb["json"].contains("id"));
    EXPECT_EQ(hb["data"].get<std::string>().back(), '\n');

    // A pong never reaches the handler; a command and any other type do, in order.
    account_->WsPong();
    Json cmd = account_->WsCommand("snapshot.build", {{"target_name", "app"}});
    account_->WsSend({{"type", "whatever"}, {"timestamp", "2026-01-01T00:00:00Z"}});
    // An empty type and a timestamp with a numeric offset must still be accepted and passed on;
    // this is the third message.
    account_->WsSendText(R"({"type":"","timestamp":"2026-01-01T00:00:00+02:00"})", true);
    ASSERT_TRUE(rec_.WaitMessages(3));
    {
      std::lock_guard lock(rec_.mu);
      ASSERT_EQ(rec_.messages.size(), 3u);
      EXPECT_EQ(rec_.messages[0].Type, "command");
      EXPECT_EQ(rec_.messages[0].ID, cmd["id"].get<std::string>());
      EXPECT_EQ(rec_.messages[0].Payload["params"]["target_name"], "app");
      EXPECT_EQ(rec_.messages[1].Type, "whatever");
      EXPECT_EQ(rec_.messages[2].Type, "");
    }

    // Acknowledgements from several tasks arrive as whole frames.
    for (int i = 0; i < 200 && !channel_->Connected(); ++i) std::this_thread::sleep_for(5ms);
    std::vector<std::thread> senders;
    // Six tasks each send ten acks, all at once on one connection. A count of exactly 60 shows
    // that no two frames were merged or split.
    for (int t = 0; t < 6; ++t) {
      senders.emplace_back([this, t] {
        for (int i = 0; i < 10; ++i) {
          auto st = channel_->SendWSMessage(util::Context::Background(),
                                            Ack("t" + std::to_string(t) + "-" + std::to_string(i)));
          EXPECT_TRUE(st) << st.error().message();
        }
      });
    }
    for (auto& s : senders) s.join();
    // All senders have returned, but the service may still be receiving, so the test waits for one
    // ack, "t5-9", to be recorded before counting.
    ASSERT_TRUE(account_->WaitWs({{"after", std::to_string(after)}, {"id", "t5-9"}}, 10s));
    Json acks = account_->WsEvents(
        {{"after", std::to_string(after)}, {"kind", "in"}, {"type", "command_ack"}});
    EXPECT_EQ(acks.size(), 60u);

    // A shutdown is not a loss: the agent closes with 1000 "closing", logs no "connection lost",
    // and clears the connection, so a later send finds none.
    Stop();
    EXPECT_FALSE(channel_->Connected());
    auto closed = account_->WaitWs({{"after", std::to_string(after)}, {"kind", "close"}}, 10s);
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1000);
    EXPECT_EQ((*closed)["reason"], "closing");
    EXPECT_THAT(Logged(), Not(HasSubstr("connection lost")));
    auto st = channel_->SendWSMessage(util::Context::Background(), Ack("late"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "websocket not connected");
  }
}

// Each fault ends the connection; the loop waits its back-off (never reset) and dials again,
// and the new connection starts with a "heartbeat" frame.
TEST_F(ChannelTest, FaultsEndInAReconnectWithTheBackoff) {
  ChannelOptions opts;
  // A short idle time-out means the "no pongs" fault is caught in under a second, with pings after
  // 400 ms of quiet.
  opts.idleTimeout = 800ms;
  Run(Channel(account_->url(), opts));
  long after = account_->WsLast();
  account_->WaitFrame("heartbeat", after);
  struct Fault {
    const char* name;
    std::function<void()> cause;
    int close_code;  // the code the agent closes with; 0: not checked
  } faults[] = {
      {"drop", [&] { account_->WsDrop(); }, 0},
      {"reset", [&] { account_->WsDrop(true); }, 0},
      {"invalid json", [&] { account_->WsSendText("{not json"); }, 1007},
      {"not an object", [&] { account_->WsSendText("[1,2]"); }, 1007},
      {"bad timestamp",
       [&] { account_->WsSendText(R"({"type":"command","timestamp":"yesterday"})"); }, 1007},
      {"oversize",
       [&] {
         // 40000 bytes is over the 32768-byte read limit, so the agent closes with 1009.
         account_->WsSend({{"type", "x"}}, 40000);
       },
       1009},
      {"peer closes", [&] { account_->WsClose(4000, "bye"); }, 0},
      {"no pongs", [&] { account_->WsAnswerPings(false); }, 0},
  };
  // Each fault must add exactly one back-off wait, so n is the count expected after the current
  // fault.
  size_t n = 0;
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    long before = account_->WsLast();
    f.cause();
    ASSERT_TRUE(rec_.WaitWaits(++n));
    // The reconnect is proven by a new first frame recorded after this fault's marker.
    account_->WaitFrame("heartbeat", before, 15s);
    if (f.close_code) {
      Json closes = account_->WsEvents({{"after", std::to_string(before)}, {"kind", "close"}});
      ASSERT_FALSE(closes.empty());
      EXPECT_EQ(closes[0]["code"], f.close_code);
    }
    // Pongs are restored, so the connection made after this fault stays up.
    if (std::string(f.name) == "no pongs") account_->WsAnswerPings(true);
  }
  // Eight faults give eight waits: the back-off doubles 1, 2, 4, 8, 16, 32, and the next would be
  // 64, capped at 60. It is never reset by a successful reconnect.
  EXPECT_THAT(rec_.WaitSeconds(), ElementsAre(1, 2, 4, 8, 16, 32, 60, 60));
  EXPECT_THAT(Logged(), HasSubstr("websocket: connection lost, reconnecting"));
  EXPECT_THAT(Logged(), HasSubstr("failed to unmarshal JSON"));
}

TEST_F(ChannelTest, RefusedUpgradesBackOffToSixtySeconds) {
  // Every upgrade is refused with 401, so no connection ever comes up and each dial adds a wait.
  account_->WsUpgrade("refuse", 401);
  Run(Channel(account_->url()));
  ASSERT_TRUE(rec_.WaitWaits(9));
  Stop();
  auto waits = rec_.WaitSeconds();
  // More waits may be recorded before Stop takes effect, so only the first nine are compared. The
  // last three show the cap holds.
  waits.resize(9);
  EXPECT_THAT(waits, ElementsAre(1, 2, 4, 8, 16, 32, 60, 60, 60));
  EXPECT_THAT(Logged(), HasSubstr("websocket dial: bad handshake: status 401"));
  EXPECT_TRUE(account_->WsConns().empty());
}

TEST_F(ChannelTest, OneConnectionFailures) {
  struct Case {
    const char* name;
    std::string base;
    std::string error;
    bool reaches_service;  // did any HTTP request get through?
  } cases[] = {
      {"self-signed", account_->self_signed_url(), "websocket dial: ", false},
      {"wrong host", account_->wrong_host_url(), "websocket dial: ", false},
      {"plain http to a non-loopback host", "http://10.255.255.1:9", "refusing to send credentials",
       false},
      {"nothing listening", "http://127.0.0.1:1", "websocket dial: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long before = account_->WsLast();
    // wsConnect makes one attempt with no loop and no back-off, and the handler is null. No case
    // may leave any websocket event on the service.
    auto st = Channel(c.base)->wsConnect(ctx_, "1.2.3", nullptr);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    Json events = account_->WsEvents({{"after", std::to_string(before)}});
    EXPECT_TRUE(events.empty()) << events.dump();
  }
  // Across all four cases not even one HTTP request reached the websocket path: TLS failed before
  // it, the credential guard refused, or nothing listened.
  EXPECT_TRUE(account_->Requests("/api/v1/agents/ws").empty()) << "no header was sent";

  // A stalled upgrade gives up after the dial limit.
  account_->WsUpgrade("stall", 0, 1);
  ChannelOptions opts;
  opts.dialTimeout = 500ms;
  auto st = Channel(account_->url(), opts)->wsConnect(ctx_, "1.2.3", nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("websocket dial: "));
}

TEST_F(ChannelTest, WriteToAPeerThatStopsReadingGivesUp) {
  ChannelOptions opts;
  // A 500 ms write limit with a 30 s idle time-out means the write time-out, not the idle
  // time-out, ends this connection.
  opts.writeTimeout = 500ms;
  opts.idleTimeout = 30s;
  Run(Channel(account_->url(), opts));
  long after = account_->WsLast();
  account_->WaitFrame("heartbeat", after);
  account_->WsReading(true);
  long mid = account_->WsLast();
  // Fill the socket buffers until a write cannot finish.
  std::string pad(30000, 'x');
  util::Status st = util::Ok();
  // Each ack carries 30000 bytes, under the 32768 limit. The loop stops at the first failed send,
  // or after 2000 sends.
  for (int i = 0; i < 2000 && st; ++i) {
    auto m = Ack("fill");
    m.Payload["result"] = pad;
    st = channel_->SendWSMessage(util::Context::Background(), m);
  }
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("websocket write timed out"));
  // The reading task saw the closed connection and dialled again.
  ASSERT_TRUE(rec_.WaitWaits(1));
  account_->WaitFrame("heartbeat", mid, 15s);
}

TEST_F(ChannelTest, NoAgentIDNoDial) {
  // The credentials carry an empty agent id. ConnectWebSocket returns on this thread without
  // dialling, so the service records no events.
  auto ch = std::make_shared<AgentChannel>(
      [this] {
        return ChannelCredentials{account_->url(), account_->api_key(), ""};
      },
      logger_);
  ch->ConnectWebSocket(ctx_, "1.2.3", nullptr);
  EXPECT_THAT(Logged(), HasSubstr("websocket: agent not registered, skipping"));
  EXPECT_TRUE(account_->WsEvents().empty());
}

// The agent id changes under a registration while the heartbeat and the channel read it.
TEST_F(ChannelTest, RegistrationWhileTheHeartbeatAndTheChannelRun) {
  // One client is shared by a heartbeat loop running every 20 ms, by the channel's credentials,
  // and by Register, which replaces the id while both of the others read it.
  auto client = NewClient(account_->url(), account_->api_key(), logger_);
  client->SetAgentID(agent_id_);
  HeartbeatLoop beat;
  beat.agentID = [client] { return client->AgentID(); };
  beat.send = [client](const util::Context& c, const std::string& v) {
    return client->Heartbeat(c, v);
  };
  beat.logger = logger_.get();
  std::thread beating([&] { beat.Run(ctx_, "1.2.3", std::chrono::milliseconds(20)); });
  ChannelOptions opts;
  opts.sleep = rec_.Sleep();
  Run(std::make_shared<AgentChannel>(
      [client] {
        return ChannelCredentials{client->BaseURL(), client->APIKey(), client->AgentID()};
      },
      logger_, opts));
  std::string last;
  long seen = 0;
  // Five rounds: wait for a first frame newer than the last one seen, register again to get a new
  // id, and drop the connection. The next dial then reads the new id.
  for (int i = 0; i < 5; ++i) {
    // Each connection starts with a heartbeat frame; drop it once it is up.
    auto hb =
        account_->WaitWs({{"kind", "in"}, {"type", "heartbeat"}, {"after", std::to_string(seen)}},
                         std::chrono::seconds(10));
    EXPECT_TRUE(hb);
    if (!hb) break;
    // The sequence number of this frame becomes the marker, so the next round waits for a later
    // frame.
    seen = (*hb)["seq"];
    auto reg = client->Register(util::Context::Background(), "again", "1.2.3", "host");
    EXPECT_TRUE(reg) << reg.error().message();
    if (!reg) break;
    last = reg->ID;
    account_->WsDrop();
  }
  Stop();
  beating.join();
  // The client ends with the id from the last registration, and at least one of the two ids
  // received a heartbeat PUT.
  EXPECT_EQ(client->AgentID(), last);
  EXPECT_FALSE(account_->Requests("/api/v1/agents/" + last + "/heartbeat", "PUT").empty() &&
               account_->Requests("/api/v1/agents/" + agent_id_ + "/heartbeat", "PUT").empty());
}

TEST(WsURL, SchemeFollowsTheParsedURL) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"https://cloud.example", "wss://cloud.example/api/v1/agents/ws"},
      {"HTTPS://cloud.example/p", "wss://cloud.example/p/api/v1/agents/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/v1/agents/ws"},
      {"Http://localhost/https://x", "ws://localhost/https://x/api/v1/agents/ws"},
  };
  for (const auto& c : cases) {
    auto got = wsURL(c.base);
    ASSERT_TRUE(got) << c.base;
    EXPECT_EQ(*got, c.want);
  }
  // Another scheme and text that does not parse both fail.
  EXPECT_FALSE(wsURL("ftp://x"));
  EXPECT_FALSE(wsURL("not a url"));
}

TEST(Heartbeat, FirstAtOnceThenEveryIntervalUntilTheContextEnds) {
  std::ostringstream log;
  util::Logger logger(util::LogLevel::kDebug, false, &log);
  auto ctx = util::Context::Background().WithCancel();
  // A clock that only the waits and the sends move, so the test reads the loop's schedule
  // rather than the machine's timing.
  constexpr auto interval = std::chrono::seconds(60);
  // The fake clock starts one hour after the epoch, and every time is taken relative to it.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto clock = start;
  std::vector<std::chrono::nanoseconds> sends;  // when each went out, from the start
  std::vector<std::chrono::nanoseconds> waits;
  HeartbeatLoop loop;
  loop.agentID = [] { return std::string("agent-1"); };
  loop.send = [&](const util::Context&, const std::string& version) -> util::Status {
    EXPECT_EQ(version, "9.9");
    sends.push_back(clock - start);
    // The second send fails. The loop logs the failure with its text and keeps its schedule.
    if (sends.size() == 2) return util::Fail("service down");
    // The third call outlasts two and a half ticks: the two that fell due are dropped.
    if (sends.size() == 3) clock += interval * 5 / 2;
    // The fifth send, at 360 s, cancels the context, so the loop stops with four recorded waits
    // and makes no fifth sleep.
    if (sends.size() == 5) ctx.Cancel();
    return util::Ok();
  };
  // Moves the fake clock by the requested wait and reports false once the context is cancelled.
  loop.sleep = [&](const util::Context& c, std::chrono::nanoseconds d) {
    waits.push_back(d);
    clock += d;
    return !c.Done();
  };
  loop.now = [&] { return clock; };
  loop.logger = &logger;
  loop.Run(ctx, "9.9", interval);

  using std::chrono::seconds;
  EXPECT_THAT(sends,
              ElementsAre(seconds(0), seconds(60), seconds(120), seconds(300), seconds(360)));
  EXPECT_THAT(waits, ElementsAre(seconds(60), seconds(60), seconds(30), seconds(60)));
  EXPECT_THAT(log.str(), HasSubstr("heartbeat: initial send ok"));
  EXPECT_THAT(log.str(), HasSubstr("heartbeat: send failed"));
  EXPECT_THAT(log.str(), HasSubstr("service down"));
  EXPECT_THAT(log.str(), HasSubstr("heartbeat: stopped"));

  // Without an agent id nothing is sent.
  std::ostringstream log2;
  util::Logger logger2(util::LogLevel::kDebug, false, &log2);
  bool sent = false;
  HeartbeatLoop none;
  none.agentID = [] { return std::string(); };
  none.send = [&](const util::Context&, const std::string&) {
    sent = true;
    return util::Ok();
  };
  none.logger = &logger2;
  // An empty id makes Run log the skip and return before any send.
  none.Run(util::Context::Background(), "9.9", 1ms);
  EXPECT_FALSE(sent);
  EXPECT_THAT(log2.str(), HasSubstr("heartbeat: agent not registered, skipping"));
}

}  // namespace
}  // namespace pevrax::cloud
