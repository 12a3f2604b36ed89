#include "shared/wire.h"

#include <algorithm>
#include <array>

#include "internal/util/json.h"

namespace pevrax::shared {

using nlohmann::ordered_json;
using util::ReadMember;

bool IsValidCommandAction(std::string_view action) {
  static constexpr std::array<std::string_view, 5> kActions = {
      kActionSnapshotBuild, kActionSnapshotLoad, kActionSnapshotPull, kActionSnapshotPush,
      kActionStatusReport};
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

void to_json(ordered_json& j, const WSMessage& v) {
  j = ordered_json::object();
  j["type"] = v.Type;
  if (!v.ID.empty()) j["id"] = v.ID;
  j["timestamp"] = util::FormatWireTime(v.Timestamp);
  if (!v.Payload.is_null()) j["payload"] = v.Payload;
}

void from_json(const ordered_json& j, WSMessage& v) {
  ReadMember(j, "type", v.Type);
  ReadMember(j, "id", v.ID);
  ReadMember(j, "timestamp", v.Timestamp);
  ReadMember(j, "payload", v.Payload);
}

void to_json(ordered_json& j, const WSHeartbeatPayload& v) {
  j = ordered_json::object();
  j["agent_id"] = v.AgentID;
  j["version"] = v.Version;
  if (!v.Hostname.empty()) j["hostname"] = v.Hostname;
}

void from_json(const ordered_json& j, WSHeartbeatPayload& v) {
  ReadMember(j, "agent_id", v.AgentID);
  ReadMember(j, "version", v.Version);
  ReadMember(j, "hostname", v.Hostname);
}

void to_json(ordered_json& j, const CommandParams& v) {
  j = ordered_json::object();
  j["target_name"] = v.TargetName;
  if (!v.SnapshotRef.empty()) j["snapshot_ref"] = v.SnapshotRef;
  if (!v.SnapshotID.empty()) j["snapshot_id"] = v.SnapshotID;
  if (v.Jobs != 0) j["jobs"] = v.Jobs;
  if (!v.SnapshotType.empty()) j["snapshot_type"] = v.SnapshotType;
  if (v.NoVerify) j["no_verify"] = true;
}

void from_json(const ordered_json& j, CommandParams& v) {
  ReadMember(j, "target_name", v.TargetName);
  ReadMember(j, "snapshot_ref", v.SnapshotRef);
  ReadMember(j, "snapshot_id", v.SnapshotID);
  ReadMember(j, "jobs", v.Jobs);
  ReadMember(j, "snapshot_type", v.SnapshotType);
  ReadMember(j, "no_verify", v.NoVerify);
}

void to_json(ordered_json& j, const WSCommandPayload& v) {
  j = ordered_json::object();
  j["command_id"] = v.CommandID;
  j["action"] = v.Action;
  j["params"] = v.Params;
}

void from_json(const ordered_json& j, WSCommandPayload& v) {
  ReadMember(j, "command_id", v.CommandID);
  ReadMember(j, "action", v.Action);
  ReadMember(j, "params", v.Params);
}

void to_json(ordered_json& j, const WSCommandAckPayload& v) {
  j = ordered_json::object();
  j["command_id"] = v.CommandID;
  j["status"] = v.Status;
  if (!v.Result.is_null()) j["result"] = v.Result;
  if (!v.Error.empty()) j["error"] = v.Error;
}

void from_json(const ordered_json& j, WSCommandAckPayload& v) {
  ReadMember(j, "command_id", v.CommandID);
  ReadMember(j, "status", v.Status);
  ReadMember(j, "result", v.Result);
  ReadMember(j, "error", v.Error);
}

}  // namespace pevrax::shared
