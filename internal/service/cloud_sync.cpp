/*
 * Aligns targets between the local repository and the hosted service by exact name, sending or
 * taking only the name and database type. Pushing lists one or all local targets and fetches the
 * service's list once. Each target with the same name and type counts as unchanged, a matching
 * name gets its type updated, and any other is created. Pulling filters the service's list,
 * refuses names or types a local target could not hold, and creates only the local targets that
 * are missing. Failures on one target are logged and counted as skipped, and only the listing
 * steps end a call with an error.
 */
#include "internal/service/cloud_sync.h"

#include <map>

#include "internal/engine/factory.h"
#include "internal/model/target.h"
#include "internal/util/strings.h"

namespace pevrax::service {

util::Result<SyncResult> SyncTargetsToCloud(const util::Context& ctx,
                                            const database::TargetRepo& targetRepo,
                                            const cloud::Client& client,
                                            std::shared_ptr<const util::Logger> logger,
                                            const std::string& name) {
  auto log = util::OrDiscard(std::move(logger));
  std::vector<model::Target> locals;
  if (!name.empty()) {
    auto t = targetRepo.GetByName(name);
    if (!t) return util::Wrapf(t.error(), "target {} not found locally", util::Quote(name));
    locals.push_back(std::move(*t));
  } else {
    auto all = targetRepo.GetAll();
    if (!all) return util::Wrap(all.error(), "listing local targets");
    locals = std::move(*all);
  }
  SyncResult result;
  // With nothing local to push, the service is not called at all.
  if (locals.empty()) return result;
  auto remote = client.ListTargets(ctx);
  if (!remote) return util::Wrap(remote.error(), "listing cloud targets");
  std::map<std::string, cloud::CloudTarget> byName;
  for (const auto& t : *remote) byName[t.Name] = t;  // a later duplicate wins

  for (const auto& local : locals) {
    auto it = byName.find(local.Name);
    // Only the type is compared. On a name match with another type, the update goes to the remote
    // id with local.DBType, and the other string arguments are left empty.
    if (it != byName.end() && it->second.DBType == local.DBType) {
      ++result.Unchanged;
    } else if (it != byName.end()) {
      auto up = client.UpdateTarget(ctx, it->second.ID, "", local.DBType, "");
      if (up) {
        log->Info("updated cloud target", {{"name", local.Name}});
        ++result.Updated;
      } else {
        log->Warn("failed to update cloud target",
                  {{"name", local.Name}, {"error", up.error().message()}});
        ++result.Skipped;
      }
    } else {
      auto made = client.CreateTarget(ctx, local.Name, local.DBType, "");
      if (made) {
        log->Info("created cloud target", {{"name", local.Name}});
        ++result.Created;
      } else {
        log->Warn("failed to create cloud target",
                  {{"name", local.Name}, {"error", made.error().message()}});
        ++result.Skipped;
      }
    }
  }
  return result;
}

util::Result<SyncResult> PullTargetsFromCloud(const util::Context& ctx,
                                              const database::TargetRepo& targetRepo,
                                              const cloud::Client& client,
                                              std::shared_ptr<const util::Logger> logger,
                                              const std::string& name) {
  auto log = util::OrDiscard(std::move(logger));
  auto remote = client.ListTargets(ctx);
  if (!remote) return util::Wrap(remote.error(), "listing cloud targets");
  std::vector<cloud::CloudTarget> wanted;
  for (const auto& t : *remote) {
    if (name.empty() || t.Name == name) wanted.push_back(t);
  }
  // A named pull that the listing does not hold fails as not found, while an empty listing with no
  // name returns all counts at zero.
  if (!name.empty() && wanted.empty()) {
    return util::Failf(util::ErrorKind::kNotFound, "cloud target {} not found", util::Quote(name));
  }
  SyncResult result;
  for (const auto& t : wanted) {
    // Names become directories and keys; type words pick an engine.
    std::string dbType = t.DBType.empty() ? "postgres" : t.DBType;
    // A target passes only if its name validates and NewTools can build tools for its type word,
    // an empty type counting as postgres; a type with no engine is logged and skipped.
    util::Status valid = model::ValidateTargetName(t.Name);
    if (valid) {
      if (auto tools = engine::NewTools(dbType); !tools) valid = std::unexpected(tools.error());
    }
    if (!valid) {
      log->Warn("refused cloud target",
                {{"name", util::Quote(t.Name)}, {"error", valid.error().message()}});
      ++result.Skipped;
      continue;
    }
    // An existing local target is left as it is, even when its type differs. Only a not-found
    // lookup leads to creation; any other lookup error skips the target.
    auto local = targetRepo.GetByName(t.Name);
    if (local) {
      ++result.Unchanged;
    } else if (local.error().Is(util::ErrorKind::kNotFound)) {
      model::Target made;
      made.Name = t.Name;
      made.DBType = dbType;
      if (auto st = targetRepo.Create(made); st) {
        log->Info("imported cloud target", {{"name", t.Name}});
        ++result.Created;
      } else {
        log->Warn("failed to create local target",
                  {{"name", t.Name}, {"error", st.error().message()}});
        ++result.Skipped;
      }
    } else {
      log->Warn("failed to check local target",
                {{"name", t.Name}, {"error", local.error().message()}});
      ++result.Skipped;
    }
  }
  return result;
}

}  // namespace pevrax::service
