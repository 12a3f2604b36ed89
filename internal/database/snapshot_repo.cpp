/*
 * Maps snapshot records to rows of the snapshots table through the shared DB handle. One column
 * list drives the INSERT, both SELECTs and the Scan order in DecodeSnapshot, so all of them must
 * change together. GetByTargetID runs the SQL query and then re-sorts in memory by the parsed
 * CreatedAt, because the stored texts do not sort by instant. GetLatestByTargetID takes the first
 * entry of that list. UpdateChecksum and Delete detect a missing id from a zero affected-row
 * count.
 */
#include "internal/database/snapshot_repo.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "shared/encryption/uuid.h"

namespace pevrax::database {
namespace {

// The order must match DecodeSnapshot's Scan arguments and the eight values bound in Create.
constexpr const char* kSnapshotColumns =
    "id, target_id, name, snapshot_type, filename, size, checksum, created_at";

// A failed scan is wrapped under "scanning snapshot", the same prefix GetByID uses for a failed
// query.
util::Result<model::Snapshot> DecodeSnapshot(const Row& row) {
  model::Snapshot s;
  auto st = row.Scan(s.ID, s.TargetID, s.Name, s.SnapshotType, s.Filename, s.Size, s.Checksum,
                     s.CreatedAt);
  if (!st) return util::Wrap(st.error(), "scanning snapshot");
  return s;
}

}  // namespace

// Defaults go into the caller's record before the insert. If the insert fails, s keeps the new ID
// and the default type but not a CreatedAt.
util::Status SnapshotRepo::Create(model::Snapshot& s) const {
  if (s.ID.empty()) {
    auto id = encryption::NewUUID();
    if (!id) return util::Wrap(id.error(), "inserting snapshot");
    s.ID = *id;
  }
  if (s.SnapshotType.empty()) s.SnapshotType = model::kSnapshotTypeOriginal;
  // One clock reading is bound to the insert and then assigned to s, so the returned record
  // carries the time that was written.
  auto now = std::chrono::system_clock::now();
  auto n = db_->Exec(
      fmt::format("INSERT INTO snapshots ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", kSnapshotColumns),
      {s.ID, s.TargetID, s.Name, s.SnapshotType, s.Filename, s.Size, s.Checksum, now});
  if (!n) return util::Wrap(n.error(), "inserting snapshot");
  s.CreatedAt = now;
  return util::Ok();
}

util::Result<model::Snapshot> SnapshotRepo::GetByID(std::string_view id) const {
  auto row =
      db_->QueryRow(fmt::format("SELECT {} FROM snapshots WHERE id = ?", kSnapshotColumns), {id});
  if (!row) return util::Wrap(row.error(), "scanning snapshot");
  // A missing row is not a query error: it gets the exact text and kind kNotFound.
  if (!row->has_value()) return util::Fail("snapshot not found", util::ErrorKind::kNotFound);
  return DecodeSnapshot(**row);
}

util::Result<std::vector<model::Snapshot>> SnapshotRepo::GetByTargetID(
    std::string_view target_id) const {
  auto rows = db_->Query(
      fmt::format("SELECT {} FROM snapshots WHERE target_id = ? ORDER BY created_at DESC",
                  kSnapshotColumns),
      {target_id});
  if (!rows) return util::Wrap(rows.error(), "querying snapshots");
  std::vector<model::Snapshot> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto s = DecodeSnapshot(row);
    // The first row that fails to decode fails the whole list.
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  // The texts sort by wall clock; the parsed times by the instant they denote.
  std::stable_sort(out.begin(), out.end(), [](const model::Snapshot& a, const model::Snapshot& b) {
    return a.CreatedAt > b.CreatedAt;
  });
  return out;
}

util::Result<model::Snapshot> SnapshotRepo::GetLatestByTargetID(std::string_view target_id) const {
  // The newest instant cannot be had from an ORDER BY on the texts, so read the target's
  // records (an indexed lookup) and take the first.
  auto all = GetByTargetID(target_id);
  if (!all) return std::unexpected(std::move(all.error()));
  // An empty list becomes kNotFound with the same text that GetByID uses.
  if (all->empty()) return util::Fail("snapshot not found", util::ErrorKind::kNotFound);
  return std::move(all->front());
}

util::Status SnapshotRepo::UpdateChecksum(std::string_view id, std::string_view checksum) const {
  auto n = db_->Exec("UPDATE snapshots SET checksum = ? WHERE id = ?", {checksum, id});
  if (!n) return util::Wrap(n.error(), "updating checksum");
  // Zero affected rows means no row has this id. The checksum text itself is not inspected.
  if (*n == 0) return NotFoundWithID("snapshot", id);
  return util::Ok();
}

util::Status SnapshotRepo::Delete(std::string_view id) const {
  auto n = db_->Exec("DELETE FROM snapshots WHERE id = ?", {id});
  if (!n) return util::Wrap(n.error(), "deleting snapshot");
  if (*n == 0) return NotFoundWithID("snapshot", id);
  return util::Ok();
}

}  // namespace pevrax::database
