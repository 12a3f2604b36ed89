// SnapshotRepo keeps the records of snapshot archives in the `snapshots` table; it never
// touches the archive files.
//
// Lists are newest first by the real instant of creation: the stored time texts carry the
// writer's UTC offset, and rows written under different offsets (a daylight-saving change, a
// moved machine) are ordered by what they denote, not by their wall-clock text. Records with
// the same instant come in no fixed order. Position 0 is what snapshot references by index
// rely on.
//
// Errors: lookups of a missing record fail with exactly "snapshot not found", UpdateChecksum
// and Delete with "snapshot not found: <id>" (kind kNotFound).
//
// Stateless apart from the handle; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/db.h"
#include "internal/model/snapshot.h"
#include "internal/util/error.h"

namespace pevrax::database {

class SnapshotRepo {
 public:
  explicit SnapshotRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Fills ID and an empty SnapshotType ("original"); sets CreatedAt. A target id that does
  // not exist fails inside "inserting snapshot: %w".
  util::Status Create(model::Snapshot& snapshot) const;
  util::Result<model::Snapshot> GetByID(std::string_view id) const;
  // The target's records, newest first; none give an empty list.
  util::Result<std::vector<model::Snapshot>> GetByTargetID(std::string_view target_id) const;
  // The first record of GetByTargetID, or "snapshot not found".
  util::Result<model::Snapshot> GetLatestByTargetID(std::string_view target_id) const;
  util::Status UpdateChecksum(std::string_view id, std::string_view checksum) const;
  // Deletes the record, not the archive; runs that referenced it keep an empty reference.
  util::Status Delete(std::string_view id) const;

 private:
  std::shared_ptr<DB> db_;
};

inline SnapshotRepo NewSnapshotRepo(std::shared_ptr<DB> db) { return SnapshotRepo(std::move(db)); }

}  // namespace pevrax::database
