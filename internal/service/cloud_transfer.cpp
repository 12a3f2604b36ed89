/*
 * Moves snapshot archives between this machine and the hosted service through presigned URLs the
 * service hands out. Pushing resolves a local snapshot, may hash it, asks for an upload URL,
 * uploads with retries, confirms with the service and stores the hash on the local record. Pulling
 * resolves a possibly shortened cloud id and asks for a download URL. It then takes a file name
 * from the object key and downloads into a guarded temporary file under a directory lock. After
 * checking the size, it hands the file to PlacePulledArchive and records a new snapshot. The
 * anonymous-namespace helpers only shape names and remove the temporary file.
 */
#include "internal/service/cloud_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/service/archive.h"
#include "internal/service/storage_rules.h"
#include "internal/storage/transfer.h"
#include "internal/util/checksum.h"
#include "internal/util/files.h"
#include "internal/util/idprefix.h"
#include "internal/util/strings.h"
#include "internal/util/timefmt.h"

namespace pevrax::service {
namespace {

// The length of a canonical UUID, as record ids are written.
constexpr size_t kFullIDLength = 36;

// The last element of a slash path as the service's keys are read: trailing slashes
// dropped, "." for an empty key, "/" for slashes only.
std::string KeyBase(const std::string& key) {
  if (key.empty()) return ".";
  // Trailing slashes are stripped down to one character, so "a/b//" becomes "a/b" and gives "b",
  // while "///" shrinks to "/" and is returned as it is.
  std::string k = key;
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  if (k == "/") return "/";
  auto slash = k.find_last_of('/');
  return slash == std::string::npos ? k : k.substr(slash + 1);
}

// The name without its last extension: "101_app.san.zip" gives "101_app.san".
std::string WithoutExtension(const std::string& base) {
  // Only the last dot counts: a name with no dot comes back whole, and ".zip" gives an empty
  // string.
  auto dot = base.find_last_of('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// Removes the file when it goes out of scope, unless kept.
struct FileGuard {
  std::string path;
  bool keep = false;
  // unlink's result is ignored, so a path that was never created causes no error.
  ~FileGuard() {
    if (!keep) ::unlink(path.c_str());
  }
};

}  // namespace

util::Status PushToCloud(const util::Context& ctx, const database::TargetRepo& targetRepo,
                         const database::SnapshotRepo& snapRepo, const cloud::Client& client,
                         std::shared_ptr<const util::Logger> logger, const std::string& targetName,
                         bool checksum, const std::string& ref,
                         std::chrono::nanoseconds retryBase) {
  auto log = util::OrDiscard(std::move(logger));
  auto target = targetRepo.GetByName(targetName);
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(targetName));
  PEVRAX_TRY_ASSIGN(
      auto snap, ResolveLatestOrIndex(snapRepo, *target, ref,
                                      [](const std::string& r) -> util::Result<model::Snapshot> {
                                        return util::Failf(
                                            "invalid snapshot reference {}: expected index number",
                                            util::Quote(r));
                                      }));
  // Size and hash are taken from the file on disk before the upload URL is requested, so the
  // service is told what will actually be sent.
  if (!util::FileExists(snap.Filename)) {
    return util::Failf("snapshot file not found: {}", snap.Filename);
  }
  auto size = util::FileSize(snap.Filename);
  if (!size) return util::Wrap(size.error(), "getting file size");
  std::string sum;
  // Without checksum the sum stays empty: the service gets an empty hash and the local record is
  // not touched afterwards.
  if (checksum) {
    auto s = util::SHA256File(snap.Filename);
    if (!s) return util::Wrap(s.error(), "computing checksum");
    sum = *s;
    log->Debug("computed local checksum", {{"checksum", sum}});
  }

  auto upload = client.RequestUpload(ctx, target->Name, snap.Name, snap.SnapshotType, *size, sum);
  if (!upload) return util::Wrap(upload.error(), "requesting upload URL");
  log->Info("pushing snapshot to cloud", {{"target", targetName},
                                          {"snapshot", snap.Name},
                                          {"size", util::FormatBytes(*size)},
                                          {"object_key", upload->ObjectKey}});
  // The timing covers the URL check and the upload with all its retries.
  auto start = std::chrono::steady_clock::now();
  PEVRAX_TRY_WRAP(cloud::ValidateSecureURL(upload->UploadURL), "cloud push failed");
  storage::PresignedTransfer transfer(retryBase);
  PEVRAX_TRY_WRAP(
      transfer.UploadWithRetry(ctx, snap.Filename, upload->UploadURL, kCloudTransferAttempts),
      "cloud push failed");
  auto elapsed = std::chrono::steady_clock::now() - start;
  log->Info("upload complete",
            {{"duration", util::DurationText(elapsed)}, {"speed", transferSpeed(*size, elapsed)}});
  // The checksum reaches the local record only after the service confirmed the upload, and a
  // failed local update is only logged; the push still succeeds.
  PEVRAX_TRY_WRAP(client.ConfirmUpload(ctx, upload->SnapshotID, *size, sum), "confirming upload");
  if (!sum.empty()) {
    if (auto st = snapRepo.UpdateChecksum(snap.ID, sum); !st) {
      log->Warn("failed to update local snapshot checksum", {{"error", st.error().message()}});
    }
  }
  return util::Ok();
}

util::Result<std::string> ResolveCloudSnapshotID(const util::Context& ctx,
                                                 const cloud::Client& client,
                                                 const std::string& ref) {
  // Any ref of 36 or more characters is taken as a whole id and returned without calling the
  // service.
  if (ref.size() >= kFullIDLength) return ref;  // a whole id needs no listing
  auto snapshots = client.ListSnapshots(ctx);
  if (!snapshots) {
    return util::Wrapf(snapshots.error(), "looking up snapshot id {}", util::Quote(ref));
  }
  std::vector<std::string> ids;
  for (const auto& s : *snapshots) ids.push_back(s.ID);
  // The result is an optional that is empty when no listed id matches; ref itself is then
  // returned.
  auto id = util::ResolveIDPrefix(ref, ids, "cloud snapshot");
  if (!id) return std::unexpected(id.error());
  // One the listing does not hold is the service's to judge.
  return id->value_or(ref);
}

util::Status PullFromCloud(const util::Context& ctx, const database::TargetRepo& targetRepo,
                           const database::SnapshotRepo& snapRepo, const cloud::Client& client,
                           const std::string& workingDir,
                           std::shared_ptr<const util::Logger> logger, bool verify,
                           const std::string& targetName, const std::string& snapshotID,
                           std::chrono::nanoseconds retryBase) {
  auto log = util::OrDiscard(std::move(logger));
  // The download is requested before the local target is looked up, so an unresolvable cloud id
  // fails first even when the target is also unknown.
  auto id = ResolveCloudSnapshotID(ctx, client, snapshotID);
  if (!id) return std::unexpected(id.error());
  auto download = client.RequestDownload(ctx, *id);
  if (!download) return util::Wrap(download.error(), "requesting download URL");
  auto target = targetRepo.GetByName(targetName);
  if (!target) {
    return util::Wrapf(target.error(), "target {} not found locally", util::Quote(targetName));
  }
  std::string dir = util::CleanPath(TargetDir(workingDir, target->Name));
  PEVRAX_TRY_WRAP(MakeTargetDir(dir), "creating target directory");

  std::string base = KeyBase(download->ObjectKey);
  if (base == "." || base == ".." || base == "/") {
    return util::Failf("invalid object key from server: {}", util::Quote(download->ObjectKey));
  }
  // The prefix test needs the joined path to lie inside dir, e.g. dir "/w/app" and base
  // "1_app.zip" give "/w/app/1_app.zip".
  std::string local = util::CleanPath(dir + "/" + base);
  if (!util::StartsWith(local, dir + "/")) {
    return util::Failf("path traversal detected in object key: {}",
                       util::Quote(download->ObjectKey));
  }
  log->Info("pulling snapshot from cloud", {{"target", targetName},
                                            {"snapshot_id", snapshotID},
                                            {"size", util::FormatBytes(download->Size)},
                                            {"object_key", download->ObjectKey}});

  auto start = std::chrono::steady_clock::now();
  PEVRAX_TRY_WRAP(cloud::ValidateSecureURL(download->DownloadURL), "cloud pull failed");
  // From here to the record, no other pull runs into this directory.
  auto lock = TargetDirLock::Take(ctx, dir, *log);
  if (!lock) return util::Wrap(lock.error(), "locking target directory");
  // Partial downloads of this base left by earlier runs are removed while the lock is held.
  SweepPartialDownloads(dir, base);
  // The temporary file is unlinked on every early return below until keep is set.
  FileGuard tmp{storage::DownloadTempPath(local)};
  storage::PresignedTransfer transfer(retryBase);
  PEVRAX_TRY_WRAP(
      transfer.DownloadWithRetry(ctx, download->DownloadURL, tmp.path, kCloudTransferAttempts,
                                 verify ? download->Checksum : ""),
      "cloud pull failed");
  // A file shorter or longer than announced is no snapshot the service holds. A service that
  // reports no size (0) leaves the decision to the checksum.
  auto size = util::FileSize(tmp.path);
  if (!size) return util::Wrap(size.error(), "getting downloaded file size");
  // Example: the service reports 1000 bytes and 999 arrive, so the pull is refused; a reported 0
  // skips this check.
  if (download->Size > 0 && *size != download->Size) {
    return util::Failf("downloaded {} bytes but the service reported {}", *size, download->Size);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  log->Info("download complete",
            {{"duration", util::DurationText(elapsed)}, {"speed", transferSpeed(*size, elapsed)}});

  // Never replace an archive of the same name that holds something else.
  std::string name = WithoutExtension(base);
  // The record name is the file name without its last extension. A failed listing counts as no
  // existing record.
  auto records = snapRepo.GetByTargetID(target->ID);
  const model::Snapshot* existing = nullptr;
  if (records) {
    for (const auto& s : *records) {
      if (s.Name == name) {
        existing = &s;
        break;
      }
    }
  }
  tmp.keep = true;  // PlacePulledArchive places or removes it
  // The existing record's checksum is passed along, so a same-named archive can be compared before
  // placement; with verify off no service checksum is passed.
  PEVRAX_TRY(PlacePulledArchive(ctx, tmp.path, local, name, existing ? existing->Checksum : "",
                                verify ? download->Checksum : ""));
  // A record of that name already exists, so no second one is made.
  if (existing) return util::Ok();

  model::Snapshot snap;
  snap.TargetID = target->ID;
  snap.Name = name;
  snap.SnapshotType = model::kSnapshotTypeOriginal;
  snap.Filename = local;
  snap.Size = *size;
  snap.Checksum = download->Checksum;
  // The archive is already in place, so a failed insert is only logged and the pull still
  // succeeds. The record keeps the service's checksum even when verify was off.
  if (auto st = snapRepo.Create(snap); !st) {
    log->Warn("failed to record pulled snapshot", {{"error", st.error().message()}});
  }
  return util::Ok();
}

}  // namespace pevrax::service
