// cloud and its subcommands: the link to the hosted service from the terminal. Texts that
// come from the service are printed with control characters escaped.
#include <unistd.h>

#include <climits>

#include "cmd/root.h"
#include "internal/cloud/client.h"
#include "internal/cloud/login.h"
#include "internal/config/paths.h"
#include "internal/database/target_repo.h"
#include "internal/output/writer.h"
#include "internal/service/cloud_sync.h"

namespace pevrax::cmd {
namespace {

using cloud::EscapeControl;

const char* kCloudLong =
    "Pevrax Cloud is an optional SaaS extension that adds team collaboration,\n"
    "cross-device access, and snapshot sharing. These commands require cloud.url\n"
    "and cloud.api_key to be configured.\n\n"
    "Without cloud configuration, all core pevrax operations work standalone.";
const char* kPullTargetsLong =
    "Downloads target names and database types from Pevrax Cloud and creates local\n"
    "target entries. URLs are left empty — fill them in with:\n\n"
    "  pevrax targets update <name> --src-url <url>\n\n"
    "Only targets that don't already exist locally are imported.";
const char* kSyncLong =
    "Uploads local target names and database types to Pevrax Cloud so they can be\n"
    "accessed from other devices or agents. Sensitive fields (URLs, credentials)\n"
    "are NOT sent to the cloud.";

// Every cloud subcommand but status calls this first, so their handlers can dereference the cloud
// client.
util::Status requireCloudClient() {
  if (!cloud::IsConfigured(GetApp().CloudClient)) {
    return util::Fail("cloud not configured; set cloud.url and cloud.api_key in config");
  }
  return util::Ok();
}

std::string Hostname() {
  // The zeroed buffer and the size passed one short keep the last byte a terminator even when the
  // name is cut off.
  char buf[HOST_NAME_MAX + 1] = {0};
  // Returns an empty name on failure; callers fall back to something else.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The first eight characters; an id shorter than that is returned whole.
std::string Short(const std::string& id) { return id.substr(0, 8); }

// Works without a configured cloud: each row falls back to a placeholder, and Append's failures
// are ignored.
util::Status runCloudStatus(Command& cmd, const std::vector<std::string>&) {
  auto& a = GetApp();
  const auto& c = a.CloudClient;
  bool configured = cloud::IsConfigured(c);
  auto table = a.Output->Table({"Setting", "Value"});
  (void)table.Append({"Cloud URL", a.Config.Cloud.URL.empty() ? "(not set)" : a.Config.Cloud.URL});
  (void)table.Append({"API Key", configured ? c->APIKeyPrefix() : "(not set)"});
  // The client may be null, so the agent id is read only when one exists.
  std::string agent = c ? c->AgentID() : "";
  (void)table.Append({"Agent ID", agent.empty() ? "(not registered)" : agent});
  std::string conn = output::StatusFailed() + " not configured";
  if (configured) {
    // The connectivity row is the only one that calls the service; a failure shows its message in
    // place of an error return.
    auto st = c->Status(cmd.context());
    conn = st ? output::StatusOK() + " connected"
              : output::StatusFailed() + " " + st.error().message();
  }
  (void)table.Append({"Connectivity", conn});
  std::string login = "(not logged in)";
  // A missing or unreadable session both show as not logged in; an expired token is still shown
  // with its email and a hint to log in again.
  auto session = cloud::LoadSession(config::ConfigDir());
  if (session && *session) {
    const auto& s = **session;
    login = s.Email.empty() ? "(logged in)" : EscapeControl(s.Email);
    if (s.Expired()) login += " (token expired; run `pevrax login`)";
  }
  (void)table.Append({"Login", login});
  return table.Render();
}

// An empty --name pulls every target; the counts printed come from the service call's result.
util::Status runCloudPullTargets(Command& cmd, const std::vector<std::string>&) {
  PEVRAX_TRY(requireCloudClient());
  auto& a = GetApp();
  PEVRAX_TRY_ASSIGN(auto r, service::PullTargetsFromCloud(cmd.context(), *Targets(), *a.CloudClient,
                                                          a.Logger, cmd.LookupFlag("name")->str));
  a.Output->Success("Import complete: {} imported, {} already exist, {} skipped", r.Created,
                    r.Unchanged, r.Skipped);
  // The hint about filling in URLs appears only when at least one target was created.
  if (r.Created > 0) {
    a.Output->Info("");
    a.Output->Info("Fill in URLs for imported targets:");
    a.Output->Info("  pevrax targets update <name> --src-url <url>");
  }
  return util::Ok();
}

util::Status runCloudRegister(Command& cmd, const std::vector<std::string>&) {
  PEVRAX_TRY(requireCloudClient());
  auto& a = GetApp();
  auto& c = *a.CloudClient;
  // An existing agent id stops here unless --force is given, so a second run does not register
  // another agent.
  if (!c.AgentID().empty() && !cmd.LookupFlag("force")->boolean) {
    a.Output->Info("Agent already registered with ID: {}", EscapeControl(c.AgentID()));
    a.Output->Info("Use --force to re-register.");
    return util::Ok();
  }
  std::string name = cmd.LookupFlag("name")->str;
  if (name.empty()) name = Hostname();
  // The name is the flag, else the host name, else a fixed default.
  if (name.empty()) name = "pevrax-agent";
  auto r = c.Register(cmd.context(), name, a.Version.Version, Hostname());
  if (!r) return util::Wrap(r.error(), "registering agent");
  // The agent is already registered with the service at this point, so a failed config write is
  // only a warning with the id to set by hand, and the command still succeeds.
  if (auto st = ConfigStore().SetAndWrite({{"cloud.agent_id", r->ID}}); !st) {
    a.Output->Warn("Registered but failed to save agent ID to config: {}", st.error().message());
    a.Output->Warn("Manually set cloud.agent_id: {} in your config file.", EscapeControl(r->ID));
  }
  a.Output->Success("Agent registered successfully.");
  a.Output->Info("  Agent ID: {}", EscapeControl(r->ID));
  a.Output->Info("  Org ID:   {}", EscapeControl(r->OrgID));
  a.Output->Info("  Name:     {}", EscapeControl(r->Name));
  return util::Ok();
}

util::Status runCloudSnapshots(Command& cmd, const std::vector<std::string>&) {
  PEVRAX_TRY(requireCloudClient());
  auto& a = GetApp();
  auto snaps = a.CloudClient->ListSnapshots(cmd.context());
  if (!snaps) return util::Wrap(snaps.error(), "listing cloud snapshots");
  if (snaps->empty()) {
    a.Output->Info("No cloud snapshots found.");
    return util::Ok();
  }
  std::map<std::string, std::string> names;
  // Target names are looked up on a best-effort basis: when listing fails, the table shows the raw
  // target ids.
  if (auto targets = a.CloudClient->ListTargets(cmd.context())) {
    for (const auto& t : *targets) names[t.ID] = t.Name;
  }
  auto table = a.Output->Table({"ID", "Target", "Name", "Type", "Size", "Shared", "Created"});
  for (const auto& s : *snaps) {
    auto it = names.find(s.TargetID);
    // The service's readable size is used when present, else the byte count with a "B" suffix.
    std::string size = s.SizeHuman.empty() ? fmt::format("{} B", s.Size) : s.SizeHuman;
    (void)table.Append({EscapeControl(Short(s.ID)),
                        EscapeControl(it != names.end() ? it->second : s.TargetID),
                        EscapeControl(s.Name), EscapeControl(s.SnapshotType), EscapeControl(size),
                        s.Shared ? "Yes" : "No", EscapeControl(s.CreatedAt)});
  }
  return table.Render();
}

util::Status runCloudSync(Command& cmd, const std::vector<std::string>&) {
  PEVRAX_TRY(requireCloudClient());
  auto& a = GetApp();
  PEVRAX_TRY_ASSIGN(auto r, service::SyncTargetsToCloud(cmd.context(), *Targets(), *a.CloudClient,
                                                        a.Logger, cmd.LookupFlag("target")->str));
  a.Output->Success("Sync complete: {} created, {} updated, {} unchanged, {} skipped", r.Created,
                    r.Updated, r.Unchanged, r.Skipped);
  return util::Ok();
}

util::Status runCloudTargetsList(Command& cmd, const std::vector<std::string>&) {
  PEVRAX_TRY(requireCloudClient());
  auto& a = GetApp();
  auto targets = a.CloudClient->ListTargets(cmd.context());
  if (!targets) return util::Wrap(targets.error(), "listing cloud targets");
  if (targets->empty()) {
    a.Output->Info("No cloud targets found.");
    return util::Ok();
  }
  auto table = a.Output->Table({"ID", "Name", "DB Type", "Description", "Created"});
  for (const auto& t : *targets) {
    (void)table.Append({EscapeControl(Short(t.ID)), EscapeControl(t.Name), EscapeControl(t.DBType),
                        t.Description.empty() ? "-" : EscapeControl(t.Description),
                        EscapeControl(t.CreatedAt)});
  }
  return table.Render();
}

util::Status runCloudTargetsAdd(Command& cmd, const std::vector<std::string>& args) {
  PEVRAX_TRY(requireCloudClient());
  auto& a = GetApp();
  // The database type defaults to postgres through the flag below and is passed on without a local
  // check.
  auto t = a.CloudClient->CreateTarget(cmd.context(), args[0], cmd.LookupFlag("db-type")->str,
                                       cmd.LookupFlag("description")->str);
  if (!t) return util::Wrap(t.error(), "creating cloud target");
  a.Output->Success("Cloud target created.");
  a.Output->Info("  ID:      {}", EscapeControl(t->ID));
  a.Output->Info("  Name:    {}", EscapeControl(t->Name));
  a.Output->Info("  DB Type: {}", EscapeControl(t->DBType));
  return util::Ok();
}

}  // namespace

// Builds the cloud command tree; handlers declared with AnyArgs accept extra positional arguments
// and ignore them.
void RegisterCloudCommands(Command& root) {
  auto group =
      std::make_unique<Command>("cloud", "Manage optional Pevrax Cloud connection and resources");
  group->long_desc = kCloudLong;
  group->AddCommand(std::make_unique<Command>("status", "Show cloud connection status", AnyArgs(),
                                              runCloudStatus));
  auto pull =
      std::make_unique<Command>("pull-targets", "Import target definitions from Pevrax Cloud",
                                AnyArgs(), runCloudPullTargets);
  pull->long_desc = kPullTargetsLong;
  pull->String("name", "", "import a specific target (default: all)");
  group->AddCommand(std::move(pull));
  auto reg = std::make_unique<Command>("register", "Register this agent with Pevrax Cloud",
                                       AnyArgs(), runCloudRegister);
  reg->String("name", "", "agent name (default: hostname)");
  reg->Bool("force", "re-register even if already registered");
  group->AddCommand(std::move(reg));
  group->AddCommand(
      std::make_unique<Command>("snapshots", "List cloud snapshots", AnyArgs(), runCloudSnapshots));
  auto sync = std::make_unique<Command>("sync", "Sync local target definitions to Pevrax Cloud",
                                        AnyArgs(), runCloudSync);
  sync->long_desc = kSyncLong;
  sync->String("target", "", "sync a specific target (default: all)");
  group->AddCommand(std::move(sync));
  auto targets =
      std::make_unique<Command>("targets", "List cloud targets", AnyArgs(), runCloudTargetsList);
  // add sits under targets, so it is reached as cloud targets add.
  auto add = std::make_unique<Command>("add <name>", "Add a target to the cloud", ExactArgs(1),
                                       runCloudTargetsAdd);
  add->String("db-type", "postgres", "database type (postgres, mysql)");
  add->String("description", "", "target description");
  targets->AddCommand(std::move(add));
  group->AddCommand(std::move(targets));
  root.AddCommand(std::move(group));
}

}  // namespace pevrax::cmd
