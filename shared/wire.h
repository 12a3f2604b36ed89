// The messages of the agent's WebSocket channel with the hosted service.
//
// JSON: members in field order; those marked "omitted when empty" are left out when empty,
// zero, false or absent. Times are RFC 3339 with the writer's offset. Decoding ignores
// unknown members and reads a missing member as the field's zero value. Encode with
// util::MarshalJSON(ordered_json(record)); decode with util::UnmarshalJSON<Record>(text),
// which returns failures as values (from_json itself throws on a mistyped member).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/util/timefmt.h"

namespace pevrax::shared {

inline constexpr const char* kMessageHeartbeat = "heartbeat";
inline constexpr const char* kMessageCommand = "command";
inline constexpr const char* kMessageCommandAck = "command_ack";
inline constexpr const char* kMessagePong = "pong";

inline constexpr const char* kActionSnapshotBuild = "snapshot.build";
inline constexpr const char* kActionSnapshotLoad = "snapshot.load";
inline constexpr const char* kActionSnapshotPull = "snapshot.pull";
inline constexpr const char* kActionSnapshotPush = "snapshot.push";
inline constexpr const char* kActionStatusReport = "status.report";

inline constexpr const char* kAckRunning = "running";
inline constexpr const char* kAckSucceeded = "succeeded";
inline constexpr const char* kAckFailed = "failed";

// The largest message either end of the channel takes, in bytes of the frame's text.
inline constexpr std::size_t kMaxMessageBytes = 32768;

// True for exactly the five command actions above (case-sensitive).
bool IsValidCommandAction(std::string_view action);

struct WSMessage {
  std::string Type{};                // "type"
  std::string ID{};                  // "id", omitted when empty
  util::TimePoint Timestamp{};       // "timestamp"
  nlohmann::ordered_json Payload{};  // "payload", omitted when null; decoded by its Type

  bool operator==(const WSMessage&) const = default;
};

struct WSHeartbeatPayload {
  std::string AgentID{};   // "agent_id"
  std::string Version{};   // "version"
  std::string Hostname{};  // "hostname", omitted when empty

  bool operator==(const WSHeartbeatPayload&) const = default;
};

struct CommandParams {
  std::string TargetName{};    // "target_name"
  std::string SnapshotRef{};   // "snapshot_ref", omitted when empty
  std::string SnapshotID{};    // "snapshot_id", omitted when empty
  int Jobs = 0;                // "jobs", omitted when zero
  std::string SnapshotType{};  // "snapshot_type", omitted when empty
  bool NoVerify = false;       // "no_verify", omitted when false

  bool operator==(const CommandParams&) const = default;
};

struct WSCommandPayload {
  std::string CommandID{};  // "command_id"
  std::string Action{};     // "action"
  CommandParams Params{};   // "params"

  bool operator==(const WSCommandPayload&) const = default;
};

struct WSCommandAckPayload {
  std::string CommandID{};          // "command_id"
  std::string Status{};             // "status": running, succeeded or failed
  nlohmann::ordered_json Result{};  // "result", omitted when null
  std::string Error{};              // "error", omitted when empty

  bool operator==(const WSCommandAckPayload&) const = default;
};

void to_json(nlohmann::ordered_json& j, const WSMessage& v);
void from_json(const nlohmann::ordered_json& j, WSMessage& v);
void to_json(nlohmann::ordered_json& j, const WSHeartbeatPayload& v);
void from_json(const nlohmann::ordered_json& j, WSHeartbeatPayload& v);
void to_json(nlohmann::ordered_json& j, const CommandParams& v);
void from_json(const nlohmann::ordered_json& j, CommandParams& v);
void to_json(nlohmann::ordered_json& j, const WSCommandPayload& v);
void from_json(const nlohmann::ordered_json& j, WSCommandPayload& v);
void to_json(nlohmann::ordered_json& j, const WSCommandAckPayload& v);
void from_json(const nlohmann::ordered_json& j, WSCommandAckPayload& v);

}  // namespace pevrax::shared
