/*
 * Push sends one local snapshot archive to the storage profile that applies to it and stores the
 * checksum the upload reports on the snapshot record. Pull picks a storage profile by snapshot
 * type, lists the target's remote objects, chooses the newest archive or the one at an index, and
 * downloads it into the target's directory. Both build their storage client through MakeBackend
 * and move data through a TransferManager that uses retryBaseDelay. Pull holds a directory lock
 * from before the download until the archive is placed and recorded, and adds a snapshot record
 * only when none with that name exists. ScanInteger parses Pull's index argument.
 */
#include "internal/service/push.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/service/archive.h"
#include "internal/service/storage_rules.h"
#include "internal/storage/transfer.h"
#include "internal/util/checksum.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"
#include "internal/util/timefmt.h"

namespace pevrax::service {
namespace {

// An injected factory replaces storage::New. Either one receives the config built from the
// profile, and a failure is wrapped as creating storage client.
util::Result<std::unique_ptr<storage::Storage>> MakeBackend(const storage::StorageFactory& f,
                                                            const util::Context& ctx,
                                                            const model::StorageProfile& p) {
  auto cfg = storageConfigFromProfile(p);
  auto s = f ? f(ctx, cfg) : storage::New(ctx, cfg);
  if (!s) return util::Wrap(s.error(), "creating storage client");
  return s;
}

std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::now() - t;
}

// The archive made last, by the second and attempt its name carries ("N_app-2.zip" lists
// before "N_app.zip" but was made after it); among equals, and when no name carries them,
// the last one listed.
const storage::ObjectInfo& Newest(const std::vector<storage::ObjectInfo>& listing,
                                  const std::string& targetName) {
  // The listing must not be empty, because back() is taken first. If no key yields an order, that
  // last entry is what is returned.
  const storage::ObjectInfo* newest = &listing.back();
  std::optional<std::pair<int64_t, int>> best;
  for (const auto& o : listing) {
    auto made = ArchiveMadeOrder(BaseName(o.Key), targetName);
    // Pairs compare by second first and attempt second. Using >= lets a later-listed archive with
    // an equal pair replace an earlier one.
    if (made && (!best || *made >= *best)) {
      best = made;
      newest = &o;
    }
  }
  return *newest;
}

}  // namespace

// Parses a leading integer after optional whitespace and sign. Parsing stops at the first
// character that is not a digit of the base, and anything after it is ignored. Examples: "42x"
// gives 42, " -0x1F" gives -31, "010" gives 8, "1_000" gives 1000, and "abc" or "" give no value.
std::optional<int64_t> ScanInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  int base = 10;
  bool digits = false;
  // A leading 0 already counts as a digit, so "0", "0x" and "0b" all parse as 0. It also lets an
  // underscore follow the prefix.
  if (i < text.size() && text[i] == '0') {
    digits = true;  // "0" alone, or the start of a base prefix
    ++i;
    char p =
        i < text.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      ++i;
    } else {
      base = 8;
    }
  }
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // An underscore is skipped only after a digit or a leading 0, so "_1" fails while "1_2" gives
    // 12.
    if (c == '_' && digits) continue;
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= base) break;
    // Checking before multiplying keeps v within int64; a value that would exceed INT64_MAX yields
    // no value rather than wrapping around.
    if (v > (INT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
    digits = true;
  }
  if (!digits) return std::nullopt;
  return neg ? -v : v;
}

util::Status PushService::Push(const util::Context& ctx, const std::string& targetName,
                               const std::string& ref, bool checksum) const {
  auto log = util::OrDiscard(logger);
  auto target = targetRepo->GetByName(targetName);
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(targetName));

  // Push accepts only "" for the newest snapshot or a decimal index. Any other reference,
  // including a path, fails with the invalid-reference message.
  auto snap = ResolveLatestOrIndex(
      *snapRepo, *target, ref, [](const std::string& r) -> util::Result<model::Snapshot> {
        return util::Failf("invalid snapshot reference {}: expected index number", util::Quote(r));
      });
  if (!snap) {
    // The record's name, not the argument, is what the newest-snapshot message names.
    return std::unexpected(snap.error());
  }
  return PushSnapshot(ctx, *target, *snap, checksum);
}

util::Status PushService::PushSnapshot(const util::Context& ctx, const model::Target& target,
                                       const model::Snapshot& snap, bool checksum) const {
  auto log = util::OrDiscard(logger);
  // The profile comes from the target together with the snapshot. An empty ID fails before the
  // local file is even checked.
  std::string profileID = resolveStorageProfileForSnapshot(target, snap);
  if (profileID.empty()) {
    return util::Failf("target {} has no storage profile configured", util::Quote(target.Name));
  }
  auto profile = spRepo->GetByID(profileID);
  if (!profile) return util::Wrap(profile.error(), "storage profile not found");
  if (!util::FileExists(snap.Filename)) {
    return util::Failf("snapshot file not found: {}", snap.Filename);
  }
  auto backend = MakeBackend(storageFactory, ctx, *profile);
  if (!backend) return std::unexpected(backend.error());

  std::string key = ObjectKey(target.Name, snap.Filename);
  auto start = std::chrono::steady_clock::now();
  // An unreadable size counts as 0. It is used only for the log and the speed figure.
  int64_t size = util::FileSize(snap.Filename).value_or(0);
  log->Info("pushing snapshot",
            {{"target", target.Name}, {"snapshot", snap.Name}, {"size", util::FormatBytes(size)}});
  storage::TransferManager tm(backend->get(), log, retryBaseDelay);
  auto sum = tm.Upload(ctx, snap.Filename, key, checksum);
  if (!sum) return util::Wrap(sum.error(), "push failed");
  auto elapsed = Since(start);
  log->Info("push complete",
            {{"duration", util::DurationText(elapsed)}, {"speed", transferSpeed(size, elapsed)}});
  // An empty checksum from Upload leaves the record unchanged. A failed update is only a warning,
  // because the object has already been uploaded.
  if (!sum->empty()) {
    if (auto st = snapRepo->UpdateChecksum(snap.ID, *sum); !st) {
      log->Warn("failed to update snapshot checksum", {{"error", st.error().message()}});
    }
  }
  return util::Ok();
}

util::Status PullService::Pull(const util::Context& ctx, const std::string& targetName,
                               const std::string& ref, bool verify, const std::string& type) const {
  auto log = util::OrDiscard(logger);
  auto target = targetRepo->GetByName(targetName);
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(targetName));

  // With no type given, a target that has a sanitized profile pulls sanitized snapshots, and any
  // other target pulls originals.
  std::string effective = type;
  if (effective.empty()) {
    effective = target->SanitizedStorageProfileID.empty() ? model::kSnapshotTypeOriginal
                                                          : model::kSnapshotTypeSanitized;
  }
  // The sanitized profile is used only for the sanitized type when it is set. Any other case,
  // including "sanitized" with no such profile, uses StorageProfileID.
  std::string profileID =
      effective == model::kSnapshotTypeSanitized && !target->SanitizedStorageProfileID.empty()
          ? target->SanitizedStorageProfileID
          : target->StorageProfileID;
  if (profileID.empty()) {
    return util::Failf("target {} has no storage profile configured", util::Quote(targetName));
  }
  auto profile = spRepo->GetByID(profileID);
  if (!profile) return util::Wrap(profile.error(), "storage profile not found");
  auto backend = MakeBackend(storageFactory, ctx, *profile);
  if (!backend) return std::unexpected(backend.error());

  auto listing = (*backend)->ListObjects(ctx, TargetListPrefix(target->Name));
  if (!listing) return util::Wrap(listing.error(), "listing remote objects");
  if (listing->empty()) {
    // Which profile was listed, and the way to the other one when it was chosen by default.
    bool other =
        type.empty() && profileID != target->StorageProfileID && !target->StorageProfileID.empty();
    return util::Failf(
        "no remote snapshots found for target {} in storage profile {} ({} "
        "snapshots){}",
        util::Quote(targetName), util::Quote(profile->Name), effective,
        other ? "; to pull original snapshots, add --type original" : "");
  }
  std::string key;
  if (ref.empty()) {
    key = Newest(*listing, target->Name).Key;
  } else {
    // The index is a position in the listing as ListObjects returned it. With 3 objects, 0-2 are
    // valid, and "-1" or "3" fail with range 0-2.
    auto index = ScanInteger(ref);
    if (!index) return util::Failf("invalid snapshot reference {}", util::Quote(ref));
    auto count = static_cast<int64_t>(listing->size());
    if (*index < 0 || *index >= count) {
      return util::Failf("snapshot index {} out of range (0-{})", *index, count - 1);
    }
    key = (*listing)[static_cast<size_t>(*index)].Key;
  }

  std::string dir = TargetDir(workingDir, target->Name);
  PEVRAX_TRY_WRAP(MakeTargetDir(dir), "creating target directory");
  std::string base = BaseName(key);
  std::string local = dir + "/" + base;
  // Size and the stored SHA256 are read before the lock is taken and are used for the log and for
  // verification.
  auto info = (*backend)->HeadObject(ctx, key);
  if (!info) return util::Wrap(info.error(), "getting remote file info");

  // From here to the record, no other pull runs into this directory.
  auto lock = TargetDirLock::Take(ctx, dir, *log);
  if (!lock) return util::Wrap(lock.error(), "locking target directory");
  // Leftover partial downloads for this base name are removed only once the lock is held.
  SweepPartialDownloads(dir, base);

  auto records = snapRepo->GetByTargetID(target->ID);
  std::string recorded;
  // If reading the records fails, the pull continues with no recorded checksum and no existing
  // record.
  if (records) {
    for (const auto& s : *records) {
      if (BaseName(s.Filename) == base && !s.Checksum.empty()) {
        recorded = s.Checksum;
        break;
      }
    }
  }
  // The push stored the archive's checksum with the object: it holds on a first pull too.
  std::string expected;
  // Without verify, expected stays empty. With it, the checksum stored on the object is preferred
  // over the one recorded locally.
  if (verify) expected = !info->SHA256.empty() ? info->SHA256 : recorded;

  auto start = std::chrono::steady_clock::now();
  log->Info("pulling snapshot",
            {{"target", targetName}, {"object", key}, {"size", util::FormatBytes(info->Size)}});
  storage::TransferManager tm(backend->get(), log, retryBaseDelay);
  std::string downloaded = storage::DownloadTempPath(local);
  // The download lands on a temp path derived from local. PlacePulledArchive moves it into place
  // only after the transfer succeeds.
  PEVRAX_TRY_WRAP(tm.Download(ctx, key, downloaded, verify, expected), "pull failed");
  int64_t size = util::FileSize(downloaded).value_or(0);
  auto elapsed = Since(start);
  log->Info("pull complete",
            {{"duration", util::DurationText(elapsed)}, {"speed", transferSpeed(size, elapsed)}});

  // The record name is the base name without ".zip", so "3_app.zip" becomes "3_app", and it is
  // matched against existing record names.
  std::string name = base;
  if (util::EndsWith(name, ".zip")) name.resize(name.size() - 4);
  const model::Snapshot* existing = nullptr;
  if (records) {
    for (const auto& s : *records) {
      if (s.Name == name) {
        existing = &s;
        break;
      }
    }
  }
  // When verifying with no known checksum, the hash is computed from the download. Cancellation
  // deletes the temp file and fails. Any other hash failure leaves sum empty and the pull goes on.
  std::string sum = expected;
  if (sum.empty() && verify) {
    auto computed = util::SHA256File(ctx, downloaded);
    if (!computed && ctx.Err()) {
      ::unlink(downloaded.c_str());
      return util::Wrap(computed.error(), "pull failed");
    }
    sum = computed.value_or("");
  }
  // The existing record's checksum, if any, is passed along with the new one so placement can
  // compare them.
  PEVRAX_TRY(
      PlacePulledArchive(ctx, downloaded, local, name, existing ? existing->Checksum : "", sum));
  // A snapshot already recorded under this name is neither updated nor duplicated.
  if (existing) return util::Ok();
  model::Snapshot snap;
  snap.TargetID = target->ID;
  snap.Name = name;
  // Archive names of sanitized snapshots end in ".san" ("N_app.san", "N_app-2.san").
  snap.SnapshotType =
      util::EndsWith(name, ".san") ? model::kSnapshotTypeSanitized : model::kSnapshotTypeOriginal;
  snap.Filename = local;
  snap.Size = size;
  snap.Checksum = sum;
  // A failed insert is only a warning, and the archive stays in place in the target directory.
  if (auto st = snapRepo->Create(snap); !st) {
    log->Warn("failed to record pulled snapshot", {{"error", st.error().message()}});
  }
  return util::Ok();
}

}  // namespace pevrax::service
