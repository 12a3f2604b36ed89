// A target: a database the system dumps, restores, sanitizes and subsets, with the settings
// for doing so. A plain value owned by its holder; database::TargetRepo stores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"
#include "internal/util/timefmt.h"

namespace pevrax::model {

struct Target {
  std::string ID;
  // Unique; also a directory name and an object-key segment, hence ValidateTargetName.
  std::string Name;
  // "postgres", "postgresql", "mysql" or "mariadb".
  std::string DBType;
  // Database URLs, always plain in the record (encrypted only in the store).
  std::string SrcURL;
  std::string DstURL;
  std::string SanitizeDstURL;
  // Sanitize SQL file used when the target has no active sanitize query.
  std::string SanitizeQueryFile;
  // Storage profiles for pushes and for sanitized snapshots; empty when unset.
  std::string StorageProfileID;
  std::string SanitizedStorageProfileID;
  int DumpJobs = 0;
  int RestoreJobs = 0;
  // Refuses load, sanitize and ephemeral runs.
  bool ReadOnly = false;
  std::vector<std::string> SrcSchemaInclude;
  std::vector<std::string> SrcSchemaExclude;
  std::vector<std::string> DstSchemaInclude;
  std::vector<std::string> DstSchemaExclude;
  // Subset settings: tables taking part or kept out, per-table root predicates and limits.
  std::vector<std::string> TableInclude;
  std::vector<std::string> TableExclude;
  std::map<std::string, std::string> RowFilters;
  std::map<std::string, int64_t> RowLimits;
  util::TimePoint CreatedAt{};
  util::TimePoint UpdatedAt{};

  bool operator==(const Target&) const = default;
};

inline constexpr size_t kMaxTargetNameBytes = 200;

// Target names become directory names and object keys, so a name must be non-empty, not
// blank, at most kMaxTargetNameBytes long, must not be "." or "..", and must not contain
// "/", "\", NUL or any other control character (C0, DEL or C1), nor invalid UTF-8. Errors (kind
// kInvalidArgument) name the offending name, e.g. `invalid target name "a/b": must not contain "/"
// or "\"`.
util::Status ValidateTargetName(std::string_view name);

}  // namespace pevrax::model
