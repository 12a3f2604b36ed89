// The record of one snapshot archive of a target. The archive file itself belongs to the
// workflows; database::SnapshotRepo stores only this record.
#pragma once

#include <cstdint>
#include <string>

#include "internal/util/timefmt.h"

namespace pevrax::model {

inline constexpr const char* kSnapshotTypeOriginal = "original";
inline constexpr const char* kSnapshotTypeSanitized = "sanitized";

struct Snapshot {
  std::string ID;
  std::string TargetID;
  std::string Name;
  // "original" (a dump of the source) or "sanitized".
  std::string SnapshotType;
  // Path of the archive file.
  std::string Filename;
  int64_t Size = 0;
  // SHA-256 of the archive in lower-case hex; empty until a push or pull records it.
  std::string Checksum;
  util::TimePoint CreatedAt{};

  bool operator==(const Snapshot&) const = default;
};

}  // namespace pevrax::model
