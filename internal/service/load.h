// The load: replaces a target's destination database with a snapshot, or runs a SQL file
// against it. The destination is dropped and recreated first; writes go through SafeTools,
// so the target's source database can never be the one written.
//
// The destination is touched only after every local check has passed (the target's flags
// and URLs, the client programs, the reference, the archive's existence, reading the SQL
// file, unpacking the archive). From the drop on, a failure leaves it empty or partly
// restored; nothing is rolled back.
//
// Ownership: the callers fill the fields; the service keeps no other state and may serve
// several calls at once. Two loads into one destination at the same time are not prevented.
#pragma once

#include <memory>
#include <string>

#include "internal/database/snapshot_repo.h"
#include "internal/database/target_repo.h"
#include "internal/engine/factory.h"
#include "internal/model/snapshot.h"
#include "internal/model/target.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::service {

struct LoadService {
  std::shared_ptr<const database::TargetRepo> targetRepo;
  std::shared_ptr<const database::SnapshotRepo> snapRepo;
  // Null: nothing is logged.
  std::shared_ptr<const util::Logger> logger;
  // Empty: engine::NewTools.
  engine::ToolsFactory toolsFactory;

  // `ref`: "" for the newest snapshot, a decimal index (newest first), or a path ending in
  // ".sql" (lower case, longer than 3 characters) to run that file. `jobs` <= 0 means the
  // target's RestoreJobs. Failures, in order: "target %q not found: %w"; "target %q is
  // read-only; load operations are not permitted"; "target %q has no destination URL
  // configured"; the factory's and CheckDependencies' errors; then for a SQL file
  // "reading SQL file: %w" (also for a file larger than engine::kMaxScriptSize), "checking
  // SQL file: %w" (engine::CheckScript), "preparing destination database: %w", "executing
  // SQL: %w" (the file runs through QueryScript, whatever its size); for a
  // snapshot the reference's errors, "snapshot file not found: %s", "creating temp dir: %w",
  // "extracting snapshot: %w", "reading the snapshot's schemas: %w", "destination schema
  // include|exclude entry %q matches no schema in the snapshot (it holds ...)" (entries with
  // * and ? match the archive's schema names; the rest must name one), "preparing
  // destination database: %w", "restore failed: %w".
  util::Status Load(const util::Context& ctx, const std::string& targetName, const std::string& ref,
                    int jobs) const;

  // The load's reading of a reference: "" and a decimal index as resolveSnapshot
  // (archive.h); anything else fails with "invalid snapshot reference %q: expected index
  // number or .sql file path". Snapshot ids are not looked up.
  util::Result<model::Snapshot> resolveSnapshot(const model::Target& target,
                                                const std::string& ref) const;

 private:
  util::Status loadSQLFile(const util::Context& ctx, const engine::DatabaseTools& tools,
                           const model::Target& target, const std::string& path) const;
  // `reader` (the unguarded tools) only reads the unpacked archive.
  util::Status loadSnapshot(const util::Context& ctx, const engine::DatabaseTools& tools,
                            const engine::DatabaseTools& reader, const model::Target& target,
                            const model::Snapshot& snapshot, int jobs) const;
  const util::Logger& log() const { return logger ? *logger : util::DiscardLogger(); }
};

}  // namespace pevrax::service
