// storage-profile (sp), push and pull: thin adapters over the storage workflows.
#include <map>
#include <memory>

#include "cmd/root.h"
#include "internal/database/snapshot_repo.h"
#include "internal/database/storage_profile_repo.h"
#include "internal/database/target_repo.h"
#include "internal/output/writer.h"
#include "internal/service/cloud_transfer.h"
#include "internal/service/push.h"
#include "internal/service/status.h"
#include "internal/service/storage_rules.h"
#include "internal/storage/storage.h"
#include "internal/util/paths.h"
#include "internal/util/strings.h"

namespace pevrax::cmd {
namespace {

// Help text shared by the --cloud flag of both push and pull.
const char* kCloudHelp =
    "use Pevrax Cloud presigned URLs instead of local storage profile (requires cloud config)";

// Lists every storage profile, prints plain-HTTP warnings first, then a table with a reachability
// column, and then one error line per failing profile. Only cancellation aborts the command; a
// failed check is logged and the listing goes on.
util::Status RunListProfiles(Command& cmd, const std::vector<std::string>&) {
  auto& a = GetApp();
  auto repo = Profiles();
  auto all = repo->GetAll();
  if (!all) return util::Wrap(all.error(), "listing storage profiles");
  if (all->empty()) {
    a.Output->Info("No storage profiles configured.");
    return util::Ok();
  }
  std::map<std::string, service::StorageProfileStatus> found;
  // Ctrl-C ends the checks at once; each has a bounded time of its own.
  auto statuses = NewStatusService().CheckAllStorageProfiles(cmd.context());
  // Checked before the result so that Ctrl-C ends the command instead of showing every profile as
  // failed.
  if (auto err = cmd.context().Err()) return std::unexpected(*err);
  if (!statuses) {
    a.Logger->Warn("failed to check storage profile statuses",
                   {{"error", statuses.error().message()}});
  } else {
    // Indexed by profile id so each profile row can look up its check result below.
    for (const auto& s : *statuses) found[s.ProfileID] = s;
  }
  for (const auto& p : *all) {
    // Printed before the table so these warnings are not buried under it.
    if (auto w = storage::PlainHTTPWarning(service::storageConfigFromProfile(p)); !w.empty()) {
      a.Output->Warn("Storage profile {}: {}", util::Quote(p.Name), w);
    }
  }
  auto table = a.Output->Table({"Name", "Provider", "Bucket", "Region", "Prefix", "Status"});
  // found[p.ID] inserts a default-built status for any profile missing from the results, including
  // all profiles when the check itself failed. Such a row shows whatever OK value a default status
  // holds.
  for (const auto& p : *all) {
    (void)table.Append({p.Name, p.Provider, p.Bucket, p.Region, p.Prefix,
                        found[p.ID].OK ? output::StatusOK() : output::StatusFailed()});
  }
  PEVRAX_TRY(table.Render());
  // Only failing profiles that carry a message get a line. A failure with an empty Error is
  // visible only in the table.
  for (const auto& p : *all) {
    if (const auto& st = found[p.ID]; !st.OK && !st.Error.empty())
      a.Output->Warn("{}: {}", p.Name, st.Error);
  }
  return util::Ok();
}

// Copies every flag into a new profile. Here the code itself checks only the name. The bucket's
// presence is left to MarkRequired at registration.
util::Status RunAddProfile(Command& cmd, const std::vector<std::string>&) {
  auto str = [&](const char* name) { return cmd.LookupFlag(name)->str; };
  model::StorageProfile p;
  p.Name = str("name");
  p.Provider = str("provider");
  p.AWSCLIProfile = str("awscli-profile");
  p.AccessKey = str("access-key");
  p.SecretKey = str("secret-key");
  p.Region = str("region");
  p.AccountID = str("account-id");
  p.Endpoint = str("endpoint");
  p.Bucket = str("bucket");
  p.Prefix = str("prefix");
  // A name of only whitespace is refused. A name that passes is stored as typed, without trimming.
  if (util::TrimSpace(p.Name).empty()) return util::Fail("--name cannot be empty");
  // A directory is stored absolute: relative, it would mean another place from elsewhere.
  if (storage::IsFilesystemProvider(p.Provider)) p.Bucket = util::AbsolutePath(p.Bucket);
  // The profile is created before the plain-HTTP check, so that warning never blocks creation; it
  // only follows the success line.
  PEVRAX_TRY_WRAP(Profiles()->Create(p), "creating storage profile");
  GetApp().Output->Success("Storage profile {} created successfully.", util::Quote(p.Name));
  if (auto w = storage::PlainHTTPWarning(service::storageConfigFromProfile(p)); !w.empty()) {
    GetApp().Output->Warn("Storage profile {}: {}", util::Quote(p.Name), w);
  }
  return util::Ok();
}

// The quoted names of the targets that keep `profileID` as one of their profiles.
std::vector<std::string> ProfileUsers(const std::string& profileID) {
  // Collects the target names so the caller can list them all in one refusal message.
  std::vector<std::string> names;
  auto targets = Targets()->GetAll();
  if (!targets) return names;  // the store's own refusal then says what it can
  for (const auto& t : *targets) {
    // Both the original and the sanitized profile slot count. A target that uses the profile in
    // both slots is still listed only once.
    if (t.StorageProfileID == profileID || t.SanitizedStorageProfileID == profileID)
      names.push_back(util::Quote(t.Name));
  }
  return names;
}

// Refuses to delete a profile that any target still references, and tells the user which flags
// release it. It looks up the profile by name, then checks its users, then deletes it.
util::Status RunRemoveProfile(Command&, const std::vector<std::string>& args) {
  auto repo = Profiles();
  auto p = repo->GetByName(args[0]);
  if (!p) return util::Wrapf(p.error(), "storage profile {} not found", util::Quote(args[0]));
  if (auto users = ProfileUsers(p->ID); !users.empty()) {
    return util::Failf(
        "storage profile {} is used by target(s) {}; release it first with 'pevrax targets "
        "update NAME --storage-profile \"\"' (or --sanitized-storage-profile \"\")",
        util::Quote(args[0]), util::Join(users, ", "));
  }
  PEVRAX_TRY_WRAP(repo->Delete(p->ID), "removing storage profile");
  GetApp().Output->Success("Storage profile {} removed.", util::Quote(args[0]));
  return util::Ok();
}

// Shared by cloud push and pull, which both stop here when no cloud client is configured.
constexpr const char* kCloudNotConfigured =
    "cloud not configured; set cloud.url and cloud.api_key in config";

// Pushes through the configured cloud client instead of a storage profile. The repositories are
// built on the stack over the shared database for just this call.
util::Status RunCloudPush(Command& cmd, const std::vector<std::string>& args) {
  auto& a = GetApp();
  // Checked first, because the client is dereferenced in the call below.
  if (!cloud::IsConfigured(a.CloudClient)) return util::Fail(kCloudNotConfigured);
  database::TargetRepo targets(a.DB, a.Config.SecretKey);
  database::SnapshotRepo snaps(a.DB);
  // Verification is the inverse of --no-verify. An empty string is passed when no snapshot index
  // is given.
  PEVRAX_TRY(service::PushToCloud(cmd.context(), targets, snaps, *a.CloudClient, a.Logger, args[0],
                                  !cmd.LookupFlag("no-verify")->boolean,
                                  args.size() > 1 ? args[1] : ""));
  a.Output->Success("Cloud push complete.");
  return util::Ok();
}

util::Status RunCloudPull(Command& cmd, const std::vector<std::string>& args) {
  auto& a = GetApp();
  if (!cloud::IsConfigured(a.CloudClient)) return util::Fail(kCloudNotConfigured);
  // A cloud pull picks the remote snapshot by --snapshot-id, so on this path args[1] is never
  // read.
  const std::string& id = cmd.LookupFlag("snapshot-id")->str;
  // Enforced here rather than with MarkRequired, because a local pull does not use this flag at
  // all.
  if (id.empty()) return util::Fail("--snapshot-id is required for cloud pull");
  database::TargetRepo targets(a.DB, a.Config.SecretKey);
  database::SnapshotRepo snaps(a.DB);
  PEVRAX_TRY(service::PullFromCloud(cmd.context(), targets, snaps, *a.CloudClient, WorkingDir(),
                                    a.Logger, !cmd.LookupFlag("no-verify")->boolean, args[0], id));
  a.Output->Success("Cloud pull complete.");
  return util::Ok();
}

util::Status RunPush(Command& cmd, const std::vector<std::string>& args) {
  // --cloud takes a separate path before any local push service is built.
  if (cmd.LookupFlag("cloud")->boolean) return RunCloudPush(cmd, args);
  auto& a = GetApp();
  auto svc = NewPushService();
  PEVRAX_TRY(svc.Push(cmd.context(), args[0], args.size() > 1 ? args[1] : "",
                      !cmd.LookupFlag("no-verify")->boolean));
  a.Output->Success("Push complete.");
  return util::Ok();
}

util::Status RunPull(Command& cmd, const std::vector<std::string>& args) {
  if (cmd.LookupFlag("cloud")->boolean) return RunCloudPull(cmd, args);
  // An empty --type is allowed and passed through. Otherwise only the two named types pass:
  // "--type raw" fails here, before the pull service is wired.
  if (const auto& type = cmd.LookupFlag("type")->str;
      !type.empty() && type != "original" && type != "sanitized") {
    return util::Failf("invalid --type {}: expected original or sanitized", util::Quote(type));
  }
  auto& a = GetApp();
  service::PullService svc;
  svc.targetRepo = Targets();
  // Each call makes a new snapshot repository over the shared database handle.
  svc.snapRepo = std::make_shared<database::SnapshotRepo>(a.DB);
  svc.spRepo = Profiles();
  svc.workingDir = WorkingDir();
  svc.logger = a.Logger;
  PEVRAX_TRY(svc.Pull(cmd.context(), args[0], args.size() > 1 ? args[1] : "",
                      !cmd.LookupFlag("no-verify")->boolean, cmd.LookupFlag("type")->str));
  a.Output->Success("Pull complete.");
  return util::Ok();
}

}  // namespace

// Factory for the push service, shared by push and by build's auto-push, so both use the same
// wiring.
service::PushService NewPushService() {
  auto& a = GetApp();
  service::PushService svc;
  svc.targetRepo = Targets();
  svc.snapRepo = std::make_shared<database::SnapshotRepo>(a.DB);
  svc.spRepo = Profiles();
  svc.logger = a.Logger;
  return svc;
}

// Factory for the status service, used by both the profile listing and the snapshot listing.
service::StatusService NewStatusService() {
  auto& a = GetApp();
  service::StatusService svc;
  svc.targetRepo = Targets();
  svc.snapRepo = std::make_shared<database::SnapshotRepo>(a.DB);
  svc.spRepo = Profiles();
  svc.logger = a.Logger;
  return svc;
}

// Running storage-profile, or its alias sp, with no subcommand lists the profiles. add and remove
// hang under it, while push and pull sit on the root.
void RegisterStorageCommands(Command& root) {
  auto sp = std::make_unique<Command>("storage-profile", "Manage storage profiles", AnyArgs(),
                                      RunListProfiles);
  sp->aliases = {"sp"};
  auto add =
      std::make_unique<Command>("add", "Add a new storage profile", AnyArgs(), RunAddProfile);
  add->String("name", "", "storage profile name (required)");
  add->String("provider", "s3", "storage provider (s3, r2, filesystem)");
  add->String("awscli-profile", "", "AWS CLI profile name");
  add->String("access-key", "", "access key");
  add->String("secret-key", "", "secret key");
  add->String("region", "", "region");
  add->String("account-id", "", "account ID (for R2)");
  add->String("endpoint", "", "custom endpoint URL");
  add->String("bucket", "", "bucket name (required)");
  add->String("prefix", "", "object key prefix");
  // Name and bucket are the two flags add cannot run without. The rest default to empty, except
  // provider, which defaults to s3.
  add->MarkRequired("name");
  add->MarkRequired("bucket");
  sp->AddCommand(std::move(add));
  sp->AddCommand(std::make_unique<Command>("remove <name>", "Remove a storage profile",
                                           ExactArgs(1), RunRemoveProfile));
  root.AddCommand(std::move(sp));

  auto push = std::make_unique<Command>(
      "push <target> [snapshot_index]",
      "Push a snapshot to remote storage (local storage profile by default)", RangeArgs(1, 2),
      RunPush);
  push->Bool("no-verify", "skip checksum verification");
  push->Bool("cloud", kCloudHelp);
  root.AddCommand(std::move(push));

  auto pull = std::make_unique<Command>(
      "pull <target> [snapshot_index]",
      "Pull a snapshot from remote storage (local storage profile by default)", RangeArgs(1, 2),
      RunPull);
  pull->Bool("no-verify", "skip checksum verification");
  pull->String("type", "", "snapshot type to pull (original, sanitized)");
  pull->Bool("cloud", kCloudHelp);
  // Required only with --cloud; RunCloudPull checks it, since a profile-based pull ignores it.
  pull->String("snapshot-id", "", "cloud snapshot ID to download (required with --cloud)");
  root.AddCommand(std::move(pull));
}

}  // namespace pevrax::cmd
