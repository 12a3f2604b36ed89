// The build: a new "original" snapshot of a target's source database. The source is dumped
// through read-only tools (PostgreSQL sessions are also opened read-only), the dump is zipped
// into the target's directory (archive.h) and recorded. A dump of one file (MySQL's dump.sql)
// is deflated into the archive while it runs and never lands on disk; a directory dump's
// files are removed as soon as each is packed.
//
// Ownership: the callers fill the fields; the service keeps no other state, so one value may
// serve any number of builds at once, of different targets or of the same one (each gets its
// own temporary directory and archive name).
//
// What survives a failure: the target's directory once it has been made; never the
// temporary directory, never a partial archive, never an archive without its record.
#pragma once

#include <memory>
#include <string>

#include "internal/database/snapshot_repo.h"
#include "internal/database/target_repo.h"
#include "internal/engine/factory.h"
#include "internal/model/snapshot.h"
#include "internal/service/archive.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::service {

// What the web API's build route sees of the build.
class BuildServiceInterface {
 public:
  virtual ~BuildServiceInterface() = default;
  virtual util::Result<model::Snapshot> Build(const util::Context& ctx,
                                              const std::string& targetName, int jobs) const = 0;
};

struct BuildService : BuildServiceInterface {
  std::shared_ptr<const database::TargetRepo> targetRepo;
  std::shared_ptr<const database::SnapshotRepo> snapRepo;
  // Archives go to workingDir/<target name>/ ("~/" already expanded).
  std::string workingDir;
  // Null: nothing is logged. Source URLs are never logged (src_url is always "***").
  std::shared_ptr<const util::Logger> logger;
  // Empty: engine::NewTools.
  engine::ToolsFactory toolsFactory;
  // Names archives; empty: the system clock.
  Clock clock;

  // Dumps, zips and records; returns the record with the id and creation time the
  // repository gave it. `jobs` <= 0 means the target's DumpJobs. Failures, in step order:
  // "target %q not found: %w"; the factory's error ("unsupported database type: %s");
  // CheckDependencies' ("missing required PostgreSQL tools: %s"); "creating target
  // directory: %w"; "creating temp dir: %w"; "creating read-only URL: %w"; "dump failed: %w";
  // "zipping snapshot: %w"; "getting snapshot size: %w"; "recording snapshot: %w".
  util::Result<model::Snapshot> Build(const util::Context& ctx, const std::string& targetName,
                                      int jobs) const override;
};

}  // namespace pevrax::service
