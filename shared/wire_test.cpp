// Agent channel and login records: member names, order and omission in both directions.
#include "shared/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/util/json.h"
#include "shared/login.h"

namespace pevrax::shared {
namespace {

using nlohmann::ordered_json;

template <class T>
std::string Encode(const T& v) {
  return util::MarshalJSON(ordered_json(v));
}

template <class T>
T Decode(const std::string& text) {
  auto r = util::UnmarshalJSON<T>(text);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : T{};
}

util::TimePoint At(const std::string& rfc3339) { return *util::ParseWireTime(rfc3339); }

// Times are written in the writer's zone; the expected texts below are in UTC.
class UTCZone : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
const auto* const kUTC = ::testing::AddGlobalTestEnvironment(new UTCZone);

TEST(WireRecords, EncodeWithOmissions) {
  struct Case {
    std::string name, json;
  };
  WSMessage bare{.Type = "pong", .Timestamp = At("2024-05-06T07:08:09.123Z")};
  WSMessage full{.Type = kMessageCommand,
                 .ID = "m1",
                 .Timestamp = At("2024-05-06T07:08:09Z"),
                 .Payload = ordered_json(WSCommandPayload{
                     "c1", kActionSnapshotBuild, CommandParams{.TargetName = "shop", .Jobs = 4}})};
  const Case cases[] = {
      {Encode(bare), R"({"type":"pong","timestamp":"2024-05-06T07:08:09.123Z"})"},
      {Encode(full),
       R"({"type":"command","id":"m1","timestamp":"2024-05-06T07:08:09Z","payload":)"
       R"({"command_id":"c1","action":"snapshot.build","params":{"target_name":"shop","jobs":4}}})"},
      {Encode(CommandParams{.TargetName = "shop"}), R"({"target_name":"shop"})"},
      {Encode(CommandParams{}), R"({"target_name":""})"},
      {Encode(CommandParams{"t", "t@latest", "s1", 2, "sanitized", true}),
       R"({"target_name":"t","snapshot_ref":"t@latest","snapshot_id":"s1","jobs":2,)"
       R"("snapshot_type":"sanitized","no_verify":true})"},
      {Encode(WSCommandAckPayload{.CommandID = "c1", .Status = kAckRunning}),
       R"({"command_id":"c1","status":"running"})"},
      {Encode(WSCommandAckPayload{"c1", kAckFailed, ordered_json{{"n", 1}}, "dump <failed>"}),
       R"({"command_id":"c1","status":"failed","result":{"n":1},"error":"dump \u003cfailed\u003e"})"},
      {Encode(WSHeartbeatPayload{"a1", "1.2.3", ""}), R"({"agent_id":"a1","version":"1.2.3"})"},
      {Encode(WSHeartbeatPayload{"a1", "1.2.3", "box"}),
       R"({"agent_id":"a1","version":"1.2.3","hostname":"box"})"},
      {Encode(User{"u1", "a@b.c", "Ann", "", At("2024-01-02T03:04:05Z")}),
       R"({"id":"u1","email":"a@b.c","name":"Ann","created_at":"2024-01-02T03:04:05Z"})"},
      {Encode(LoginResponse{"at", "rt", 1700000000, User{}, "o1", "admin"}),
       R"({"access_token":"at","refresh_token":"rt","expires_at":1700000000,"user":{"id":"",)"
       R"("email":"","name":"","created_at":"0001-01-01T00:00:00Z"},"org_id":"o1","role":"admin"})"},
      {Encode(CloudAuthConfig{}),
       R"({"enabled":false,"auth_url":"","client_id":"","device_authorization_endpoint":"",)"
       R"("token_endpoint":""})"},
      {Encode(RefreshRequest{"r"}), R"({"refresh_token":"r"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, c.json);
}

TEST(WireRecords, RoundTrips) {
  WSMessage msg{.Type = kMessageCommandAck,
                .ID = "m2",
                .Timestamp = At("2024-05-06T09:08:09.5+02:00"),
                .Payload = ordered_json(WSCommandAckPayload{"c", kAckSucceeded, nullptr, ""})};
  EXPECT_EQ(Decode<WSMessage>(Encode(msg)), msg);

  WSCommandPayload cmd{"c9", kActionSnapshotPull,
                       CommandParams{"t", "t@2", "id", 3, "original", true}};
  EXPECT_EQ(Decode<WSCommandPayload>(Encode(cmd)), cmd);
  // A payload stays generic until decoded by its kind.
  auto generic =
      Decode<WSMessage>(Encode(WSMessage{.Type = "command", .Payload = ordered_json(cmd)}));
  EXPECT_EQ(util::FromJSON<WSCommandPayload>(generic.Payload), cmd);

  LoginResponse login{
      "at",  "rt",
      -1,    User{"u", "e", "n", "https://x/a.png", At("2024-01-02T03:04:05.000000001Z")},
      "org", "member"};
  EXPECT_EQ(Decode<LoginResponse>(Encode(login)), login);
  CloudAuthConfig auth{true, "https://auth", "cli", "https://auth/device", "https://auth/token"};
  EXPECT_EQ(Decode<CloudAuthConfig>(Encode(auth)), auth);
}

TEST(WireRecords, DecodingIsLenient) {
  auto msg = Decode<WSMessage>(
      R"({"type":"pong","payload":null,"unknown":{"x":1},"timestamp":"2024-05-06T07:08:09+05:30"})");
  EXPECT_EQ(msg.Type, "pong");
  EXPECT_TRUE(msg.Payload.is_null());
  EXPECT_EQ(util::FormatRFC3339(msg.Timestamp, 0), "2024-05-06T01:38:09Z");

  auto params = Decode<CommandParams>(R"({"target_name":"t","jobs":null})");
  EXPECT_EQ(params, CommandParams{.TargetName = "t"});

  EXPECT_FALSE(util::UnmarshalJSON<CommandParams>(R"({"jobs":"4"})"));
  EXPECT_FALSE(util::UnmarshalJSON<WSCommandPayload>(R"({"params":[]})"));
}

TEST(IsValidCommandAction, ExactlyTheFiveActions) {
  for (const char* a :
       {"snapshot.build", "snapshot.load", "snapshot.pull", "snapshot.push", "status.report"}) {
    EXPECT_TRUE(IsValidCommandAction(a)) << a;
  }
  for (const char* a : {"snapshot.Build", "snapshot.delete", "", "snapshot.build ", "status"}) {
    EXPECT_FALSE(IsValidCommandAction(a)) << a;
  }
}

}  // namespace
}  // namespace pevrax::shared
