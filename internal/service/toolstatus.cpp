#include "internal/service/toolstatus.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "internal/engine/version.h"
#include "internal/service/verify_tasks.h"
#include "internal/util/dburl.h"
#include "internal/util/strings.h"

namespace pevrax::service {
namespace {

// The client programs an engine runs, in the order they are shown, and the two whose
// versions are checked against the servers. Only PostgreSQL's programs have a version rule
// (an older pg_dump refuses a newer server); MySQL's are listed without one.
struct EnginePrograms {
  std::vector<const char*> tools;
  const char* dump;
  const char* restore;
  bool versionRule;
};

const EnginePrograms& ProgramsFor(const std::string& db_type) {
  static const EnginePrograms kPostgres{
      {"pg_dump", "pg_restore", "psql"}, "pg_dump", "pg_restore", true};
  static const EnginePrograms kMySQL{{"mysqldump", "mysql"}, "mysqldump", "mysql", false};
  // The tools factory has refused every other word before this is asked.
  return db_type == "mysql" || db_type == "mariadb" ? kMySQL : kPostgres;
}

struct UrlSlot {
  const char* label;
  const std::string* url;
};

std::array<UrlSlot, 3> UrlSlots(const model::Target& target) {
  return {{{"src_url", &target.SrcURL},
           {"dst_url", &target.DstURL},
           {"sanitize_dst_url", &target.SanitizeDstURL}}};
}

const std::string& URLFor(const model::Target& target, const std::string& label) {
  static const std::string kNone;
  for (const auto& slot : UrlSlots(target))
    if (label == slot.label) return *slot.url;
  return kNone;
}

std::string Lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

CompatibilityCheck Check(const std::string& tool, const std::string& label, bool versionRule,
                         const model::Target& target,
                         const std::map<std::string, std::string>& tool_versions,
                         const std::vector<ServerVersionInfo>& servers) {
  CompatibilityCheck c;
  c.Tool = tool;
  c.URLLabel = label;
  if (URLFor(target, label).empty()) {
    c.Status = "n/a";
    c.Detail = "URL not configured";
    return c;
  }
  std::string tool_version = Lookup(tool_versions, tool);
  std::string server_version;
  for (const auto& s : servers) {
    if (s.Label == label && s.OK) {
      server_version = s.Version;
      break;
    }
  }
  if (tool_version.empty() || server_version.empty()) {
    c.Status = "unknown";
    c.Detail = "version information unavailable";
    return c;
  }
  if (!versionRule) {
    c.Status = "unknown";
    c.Detail = "no version rule for MySQL client programs";
    return c;
  }
  auto compatible = engine::IsCompatible(tool_version, server_version);
  if (!compatible) {
    c.Status = "unknown";
    c.Detail = fmt::format("error comparing versions: {}", compatible.error().message());
    return c;
  }
  // IsCompatible has parsed both, so the majors are there.
  int tool_major = engine::MajorVersion(tool_version).value_or(0);
  int server_major = engine::MajorVersion(server_version).value_or(0);
  c.Compatible = *compatible;
  if (*compatible) {
    c.Status = "compatible";
    c.Detail = fmt::format("{} {} >= server {}", tool, tool_major, server_major);
  } else {
    c.Status = "incompatible";
    c.Detail = fmt::format("{} {} < server {}", tool, tool_major, server_major);
  }
  return c;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ToolVersionInfo& v) {
  j = nlohmann::ordered_json{{"name", v.Name}, {"version", v.Version}, {"found", v.Found}};
}

void to_json(nlohmann::ordered_json& j, const ServerVersionInfo& v) {
  j = nlohmann::ordered_json{
      {"label", v.Label}, {"url", v.URL}, {"version", v.Version}, {"ok", v.OK}};
  if (!v.Error.empty()) j["error"] = v.Error;
}

void to_json(nlohmann::ordered_json& j, const CompatibilityCheck& v) {
  j = nlohmann::ordered_json{{"tool", v.Tool},
                             {"url_label", v.URLLabel},
                             {"compatible", v.Compatible},
                             {"status", v.Status},
                             {"detail", v.Detail}};
}

void to_json(nlohmann::ordered_json& j, const ToolStatusResult& v) {
  // Lists are always arrays, never null, so clients can iterate without a check.
  auto list = [](const auto& items) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& item : items) a.push_back(item);
    return a;
  };
  j = nlohmann::ordered_json{{"tools", list(v.Tools)},
                             {"servers", list(v.Servers)},
                             {"compatibility", list(v.Compatibility)}};
}

util::Result<ToolStatusResult> ToolStatusService::CheckToolStatus(
    const util::Context& ctx, const std::string& targetID) const {
  auto target = targetRepo->GetByID(targetID);
  if (!target) return util::Wrap(target.error(), "target not found");
  return checkForTarget(ctx, *target);
}

util::Result<ToolStatusResult> ToolStatusService::CheckToolStatusByName(
    const util::Context& ctx, const std::string& targetName) const {
  auto target = targetRepo->GetByName(targetName);
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(targetName));
  return checkForTarget(ctx, *target);
}

util::Result<ToolStatusResult> ToolStatusService::checkForTarget(
    const util::Context& ctx, const model::Target& target) const {
  auto tools = toolsFactory ? toolsFactory(target.DBType) : engine::NewTools(target.DBType);
  if (!tools) return util::Wrap(tools.error(), "creating database tools");

  auto versions = (*tools)->ToolVersions(ctx);
  if (!versions) return util::Wrap(versions.error(), "checking tool versions");

  const EnginePrograms& programs = ProgramsFor(target.DBType);
  ToolStatusResult result;
  for (const char* name : programs.tools) {
    std::string version = Lookup(*versions, name);
    result.Tools.push_back({name, version, !version.empty()});
  }

  std::vector<UrlSlot> slots;
  for (const auto& slot : UrlSlots(target))
    if (!slot.url->empty()) slots.push_back(slot);
  result.Servers.resize(slots.size());
  std::vector<std::function<void()>> tasks;
  const engine::ToolsPtr& db_tools = *tools;
  for (size_t i = 0; i < slots.size(); ++i) {
    tasks.emplace_back([&, i] {
      ServerVersionInfo& entry = result.Servers[i];
      entry.Label = slots[i].label;
      entry.URL = util::MaskURL(*slots[i].url);
      auto version = db_tools->ServerVersion(ctx, *slots[i].url);
      if (version) {
        entry.Version = *version;
        entry.OK = true;
      } else {
        entry.OK = false;
        entry.Error = version.error().message();
      }
    });
  }
  internal::RunConcurrently(tasks);

  const std::array<std::pair<const char*, const char*>, 3> pairs = {
      {{programs.dump, "src_url"},
       {programs.restore, "dst_url"},
       {programs.restore, "sanitize_dst_url"}}};
  for (const auto& [tool, label] : pairs)
    result.Compatibility.push_back(
        Check(tool, label, programs.versionRule, target, *versions, result.Servers));
  return result;
}

}  // namespace pevrax::service
