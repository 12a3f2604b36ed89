// Tool status of a target: the versions of its engine's client programs (pg_dump,
// pg_restore, psql; mysqldump, mysql), the server version behind each of the target's URLs,
// and whether pg_dump and pg_restore are new enough for those servers (MySQL's programs have
// no such rule: their checks read "unknown"). Read-only; uses the engine's tools unwrapped.
//
// Failures: only the target lookup ("target not found: %w" by id, "target %q not found: %w"
// by name), the tools factory ("creating database tools: %w") and the version map
// ("checking tool versions: %w") fail the call. A server that cannot be reached is reported
// in its entry.
//
// Threads: every URL is asked on a thread of its own, all started before any is joined;
// each writes only its own slot. The service itself is immutable once filled and may be
// used by several callers at once.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/database/target_repo.h"
#include "internal/engine/factory.h"
#include "internal/model/target.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::service {

struct ToolVersionInfo {
  std::string Name;
  std::string Version;  // "" when the program is missing or did not answer
  bool Found = false;   // Version is not empty
};

struct ServerVersionInfo {
  std::string Label;  // "src_url", "dst_url" or "sanitize_dst_url"
  std::string URL;    // masked
  std::string Version;
  bool OK = false;
  std::string Error;  // the failure's full text; left out of the JSON when empty
};

struct CompatibilityCheck {
  std::string Tool;
  std::string URLLabel;
  bool Compatible = false;
  std::string Status;  // "compatible", "incompatible", "unknown" or "n/a"
  std::string Detail;
};

struct ToolStatusResult {
  std::vector<ToolVersionInfo> Tools;
  std::vector<ServerVersionInfo> Servers;
  std::vector<CompatibilityCheck> Compatibility;
};

// JSON with the keys "name", "version", "found"; "label", "url", "version", "ok", "error";
// "tool", "url_label", "compatible", "status", "detail"; "tools", "servers", "compatibility".
void to_json(nlohmann::ordered_json& j, const ToolVersionInfo& v);
void to_json(nlohmann::ordered_json& j, const ServerVersionInfo& v);
void to_json(nlohmann::ordered_json& j, const CompatibilityCheck& v);
void to_json(nlohmann::ordered_json& j, const ToolStatusResult& v);

struct ToolStatusService {
  std::shared_ptr<const database::TargetRepo> targetRepo;
  std::shared_ptr<const util::Logger> logger;  // may be null
  engine::ToolsFactory toolsFactory;

  util::Result<ToolStatusResult> CheckToolStatus(const util::Context& ctx,
                                                 const std::string& targetID) const;
  util::Result<ToolStatusResult> CheckToolStatusByName(const util::Context& ctx,
                                                       const std::string& targetName) const;
  // The report for a target already loaded; the cancellation context reaches every
  // client program started.
  util::Result<ToolStatusResult> checkForTarget(const util::Context& ctx,
                                                const model::Target& target) const;
};

}  // namespace pevrax::service
