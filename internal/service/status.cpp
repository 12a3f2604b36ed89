/*
 * Answers the status questions by building a storage backend from a stored profile and asking it,
 * under a fifteen-second limit of its own, for a listing or for one object's metadata. Backend is
 * the shared first step: it turns a profile into a config, refuses a filesystem base directory
 * that is absent, and uses the injected factory when one is set. A single snapshot's check sends
 * one metadata request. A target's list instead fills a per-profile cache of object keys first and
 * then matches each snapshot's key against that cache. Failures after the store reads become text
 * inside the records, and FailureText names a timeout of the check as such.
 */
#include "internal/service/status.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "internal/service/storage_rules.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace pevrax::service {
namespace {
namespace fs = std::filesystem;

// One listing of one profile for one target.
struct ProfileCache {
  // Object keys under the target's prefix; each snapshot's ObjectKey is looked up here.
  std::set<std::string> keys;
  // Non-empty means the listing failed: keys stay empty, and every snapshot resolved to this
  // profile gets kRemoteError with this text.
  std::string remoteErr;
};

// A storage that does not answer holds a listing up no longer than this.
constexpr auto kCheckTimeout = std::chrono::seconds(15);

// Why a check failed; the check's own time limit is named as such.
std::string FailureText(const util::Context& caller, const util::Context& check,
                        const util::Error& err) {
  // The HTTP layer may end a call at the check's deadline a moment before the Context says
  // it has passed.
  if (!caller.Done() && (check.Done() || err.Is(util::ErrorKind::kDeadlineExceeded))) {
    // Only while the caller itself is still live, so a cancelled caller gets the plain message and
    // the check's limit is not blamed. For example, 15 s without an answer gives "no answer within
    // 15 seconds (<message>)".
    return fmt::format("no answer within {} seconds ({})", kCheckTimeout.count(), err.message());
  }
  return err.message();
}

}  // namespace

nlohmann::ordered_json ToJSON(const StorageProfileStatus& s) {
  nlohmann::ordered_json j;
  j["profile_id"] = s.ProfileID;
  j["profile_name"] = s.ProfileName;
  j["ok"] = s.OK;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

nlohmann::ordered_json ToJSON(const SnapshotStatus& s) {
  nlohmann::ordered_json j;
  j["snapshot_id"] = s.SnapshotID;
  j["local_exists"] = s.LocalExists;
  j["remote_sync"] = s.RemoteSync;
  if (!s.RemoteError.empty()) j["remote_error"] = s.RemoteError;
  return j;
}

util::Result<std::unique_ptr<storage::Storage>> StatusService::Backend(
    const util::Context& ctx, const model::StorageProfile& p) const {
  auto cfg = storageConfigFromProfile(p);
  // A check changes nothing: the backend would make a missing base directory.
  if (storage::IsFilesystemProvider(cfg.Provider) && !cfg.Bucket.empty()) {
    std::error_code ec;
    // A relative bucket path resolves against the process's working directory.
    fs::path dir = fs::absolute(cfg.Bucket, ec);
    // ec covers both a failing absolute() and a failing stat; either one, or a path that is not a
    // directory, ends the check before any backend is built.
    if (ec || !fs::is_directory(dir, ec)) {
      return util::Failf("base directory {} does not exist", util::Quote(dir.string()));
    }
  }
  // A set storageFactory replaces storage::New for every check.
  return storageFactory ? storageFactory(ctx, cfg) : storage::New(ctx, cfg);
}

util::Result<StorageProfileStatus> StatusService::CheckStorageProfile(
    const util::Context& ctx, const std::string& profileID) const {
  auto profile = spRepo->GetByID(profileID);
  // Only a failed profile lookup is returned as an error; everything after it lands in st.Error,
  // with OK left false.
  if (!profile) return util::Wrap(profile.error(), "storage profile not found");
  StorageProfileStatus st{profile->ID, profile->Name, false, ""};
  // The limit is taken from ctx, so cancelling the caller also ends the check.
  util::Context check = ctx.WithTimeout(kCheckTimeout);
  auto backend = Backend(check, *profile);
  if (!backend) {
    st.Error = "creating client: " + FailureText(ctx, check, backend.error());
    return st;
  }
  // An empty prefix lists the whole profile; only success counts, and the objects themselves are
  // discarded.
  auto list = (*backend)->ListObjects(check, "");
  if (!list) {
    st.Error = FailureText(ctx, check, list.error());
    return st;
  }
  st.OK = true;
  return st;
}

util::Result<std::vector<StorageProfileStatus>> StatusService::CheckAllStorageProfiles(
    const util::Context& ctx) const {
  auto all = spRepo->GetAll();
  if (!all) return util::Wrap(all.error(), "listing storage profiles");
  std::vector<StorageProfileStatus> out;
  for (const auto& p : *all) {
    auto st = CheckStorageProfile(ctx, p.ID);
    // A failed lookup of one profile still yields a record with its message, so the output keeps
    // one entry per profile, in GetAll's order.
    out.push_back(st ? *st : StorageProfileStatus{p.ID, p.Name, false, st.error().message()});
  }
  return out;
}

util::Result<std::vector<SnapshotStatus>> StatusService::CheckSnapshotStatuses(
    const util::Context& ctx, const std::string& targetID) const {
  auto target = targetRepo->GetByID(targetID);
  if (!target) return util::Wrap(target.error(), "target not found");
  auto snaps = snapRepo->GetByTargetID(targetID);
  if (!snaps) return util::Wrap(snaps.error(), "listing snapshots");

  // Called at most once per distinct profile; a failure is stored in the cache entry instead of
  // ending the whole call.
  auto listRemoteKeys = [&](const std::string& profileID) {
    ProfileCache c;
    auto profile = spRepo->GetByID(profileID);
    if (!profile) {
      c.remoteErr = "storage profile not found: " + profile.error().message();
      return c;
    }
    // Each profile's listing gets its own fifteen-second limit, so two profiles can take up to 30
    // s in all.
    util::Context check = ctx.WithTimeout(kCheckTimeout);
    auto backend = Backend(check, *profile);
    if (!backend) {
      c.remoteErr = "creating client: " + FailureText(ctx, check, backend.error());
      return c;
    }
    // Lists only "<target name>/", the same prefix that ObjectKey builds keys under.
    auto list = (*backend)->ListObjects(check, TargetListPrefix(target->Name));
    if (!list) {
      c.remoteErr = FailureText(ctx, check, list.error());
      return c;
    }
    for (const auto& o : *list) c.keys.insert(o.Key);
    return c;
  };
  std::map<std::string, ProfileCache> cache;
  if (!target->StorageProfileID.empty()) {
    cache[target->StorageProfileID] = listRemoteKeys(target->StorageProfileID);
  }
  // A sanitized profile equal to the main one is not listed a second time.
  if (!target->SanitizedStorageProfileID.empty() &&
      target->SanitizedStorageProfileID != target->StorageProfileID) {
    cache[target->SanitizedStorageProfileID] = listRemoteKeys(target->SanitizedStorageProfileID);
  }

  std::vector<SnapshotStatus> out;
  for (const auto& s : *snaps) {
    SnapshotStatus st{s.ID, util::FileExists(s.Filename), kRemoteNA, ""};
    std::string profileID = resolveStorageProfileForSnapshot(*target, s);
    // An empty profile ID, meaning the target has no profile for this snapshot, leaves RemoteSync
    // at kRemoteNA.
    if (auto it = cache.find(profileID); !profileID.empty() && it != cache.end()) {
      if (!it->second.remoteErr.empty()) {
        st.RemoteSync = kRemoteError;
        st.RemoteError = it->second.remoteErr;
      } else {
        // Matching uses only the base name: for target "t", the snapshot file "/data/t/a.dump"
        // matches the object "t/a.dump", wherever the local file lives.
        st.RemoteSync = it->second.keys.count(ObjectKey(target->Name, s.Filename))
                            ? kRemoteSynced
                            : kRemoteNotSynced;
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

util::Result<SnapshotStatus> StatusService::CheckSnapshotStatus(
    const util::Context& ctx, const std::string& snapshotID) const {
  auto snap = snapRepo->GetByID(snapshotID);
  if (!snap) return util::Wrap(snap.error(), "snapshot not found");
  // LocalExists is filled before any remote step, so failure records carry it too.
  SnapshotStatus st{snap->ID, util::FileExists(snap->Filename), kRemoteNA, ""};
  // Returns a copy of st with the error fields set; the callers return it as a success, not as an
  // error.
  auto fail = [&](std::string why) {
    st.RemoteSync = kRemoteError;
    st.RemoteError = std::move(why);
    return st;
  };
  auto target = targetRepo->GetByID(snap->TargetID);
  if (!target) return fail("target not found: " + target.error().message());
  std::string profileID = resolveStorageProfileForSnapshot(*target, *snap);
  // No profile resolves for this snapshot: the result is "n/a" and no request is sent.
  if (profileID.empty()) return st;
  auto profile = spRepo->GetByID(profileID);
  if (!profile) return fail("storage profile not found: " + profile.error().message());
  util::Context check = ctx.WithTimeout(kCheckTimeout);
  auto backend = Backend(check, *profile);
  if (!backend) return fail("creating client: " + FailureText(ctx, check, backend.error()));
  auto head = (*backend)->HeadObject(check, ObjectKey(target->Name, snap->Filename));
  if (head) {
    st.RemoteSync = kRemoteSynced;
  } else if (head.error().Is(util::ErrorKind::kNotFound)) {
    st.RemoteSync = kRemoteNotSynced;
  } else {
    // A network or permission failure says nothing about the object.
    return fail(FailureText(ctx, check, head.error()));
  }
  return st;
}

}  // namespace pevrax::service
