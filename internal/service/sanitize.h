// Sanitize: a sanitized copy of a snapshot. The snapshot is restored into the target's
// sanitize-destination database, the target's sanitize query runs there, and the result is
// dumped, zipped and recorded as a "sanitized" snapshot (archive.h). Writes go through
// SafeTools, so the target's source database can never be the one written. The query runs
// as a login made for the run whose rights end at the sanitize destination
// (QueryScriptRestricted); when the URL's login cannot make one, it runs as that login and
// `warn` says so.
//
// Nothing is written before the temporary directories; the sanitize destination is first
// touched by its drop. When the restore or the sanitize query fails, the sanitize destination
// is dropped and recreated empty, so no unsanitized copy of the source stays in a database
// that users treat as sanitized; the error says so. The source snapshot and its archive are
// never changed.
//
// Ownership: the callers fill the fields; the service keeps no other state and may serve
// several calls at once. Two runs into one sanitize destination at once are not prevented.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/database/sanitize_query_repo.h"
#include "internal/database/snapshot_repo.h"
#include "internal/database/target_repo.h"
#include "internal/engine/factory.h"
#include "internal/model/snapshot.h"
#include "internal/model/target.h"
#include "internal/service/archive.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::service {

// The sanitize query a run uses.
struct ResolvedQuery {
  std::string sql;
  // "db (version %d, source: %s)" for a stored query, "file (%s)" for the query file.
  std::string description;
  // The stored query's id; empty when the text came from the file.
  std::string queryID;
};

// Picks the sanitize query of `target`, in this order:
//   1. `queryID` not empty and `queryRepo` present: that stored query. Failures: "query %q
//      not found: %w"; "query %q does not belong to target %q" when it is another target's.
//   2. `queryRepo` present: the target's active query, when it has one.
//   3. The target's SanitizeQueryFile when set: its text ("reading sanitize query file: %w").
//   4. Otherwise "target %q has no sanitize query configured (no active DB query and no query
//      file)".
// `queryRepo` may be null; a query id is then passed over.
util::Result<ResolvedQuery> resolveQuery(const database::SanitizeQueryRepo* queryRepo,
                                         const model::Target& target, const std::string& queryID);

struct SanitizeService {
  std::shared_ptr<const database::TargetRepo> targetRepo;
  std::shared_ptr<const database::SnapshotRepo> snapRepo;
  // Null: only the target's query file is used.
  std::shared_ptr<const database::SanitizeQueryRepo> queryRepo;
  // Archives go to workingDir/<target name>/.
  std::string workingDir;
  // Null: nothing is logged.
  std::shared_ptr<const util::Logger> logger;
  // Empty: engine::NewTools.
  engine::ToolsFactory toolsFactory;
  // Names archives; empty: the system clock.
  Clock clock;
  // Tells the user what they should know of a run that went on (the sanitize query ran as
  // the URL's own login, a restricted login stayed behind); empty: logged at warn.
  std::function<void(const std::string&)> warn;

  // `ref` as resolveSnapshot reads it (archive.h). Restores with the target's RestoreJobs and
  // dumps with its DumpJobs, without schema filters. Failures, in order: "target %q not
  // found: %w"; "target %q is read-only; sanitize operations are not permitted"; "target %q
  // has no sanitize destination URL configured"; the factory's and CheckDependencies'
  // errors; the reference's; "source snapshot file not found: %s"; resolveQuery's;
  // "checking sanitize query: %w" (engine::CheckScript: nothing has been touched); "creating
  // temp dir: %w"; "extracting source snapshot: %w"; "preparing sanitize destination
  // database: %w"; "restoring to sanitize destination (...): %w"; "executing sanitize query
  // (...): %w" (the parenthesis tells what became of the sanitize destination); "dumping
  // sanitized database: %w"; "creating target directory: %w"; "zipping sanitized snapshot:
  // %w"; "getting snapshot size: %w"; "recording sanitized snapshot: %w".
  util::Result<model::Snapshot> Sanitize(const util::Context& ctx, const std::string& targetName,
                                         const std::string& ref) const;
};

}  // namespace pevrax::service
