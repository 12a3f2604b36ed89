// The subset workflow: from a target and root selections to a subset script file. It reads
// the source's schema, builds the foreign-key graph, resolves the roots, plans (following
// foreign keys through the engine's reader) and writes the script to "<path>.partial",
// renamed into place only when complete. The source is only read: PostgreSQL through its
// read-only URL, MySQL through read-only sessions of the reader; row conditions are checked
// to be single expressions before any statement holds them.
//
// Ownership: the callers fill the fields; the service keeps no state between calls. At
// most one database connection is open at a time.
//
// What survives a failure: nothing under the script's name and no ".partial" file (only a
// crash can leave the latter); the target's directory once made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/target_repo.h"
#include "internal/service/archive.h"
#include "internal/service/subset_io.h"
#include "internal/subset/planner.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"
#include "shared/schema/schema.h"

namespace pevrax::service {

struct SubsetOptions {
  std::vector<subset::RootSpec> Roots{};  // tables possibly without a schema
  bool FollowDependents = false;
  // When present (even empty) they replace the target's TableInclude / TableExclude.
  std::optional<std::vector<std::string>> Include{};
  std::optional<std::vector<std::string>> Exclude{};
  std::string OutputPath{};  // empty: <workingDir>/<target>/subset_<unix seconds>.sql
  bool SchemaOnly = false;
  bool DataOnly = false;
};

struct TableSubsetCount {
  std::string Table{};  // text form
  int64_t Rows = 0;     // 0 for a table written by its condition
};

struct SubsetResult {
  std::string OutputPath{};
  std::string Target{};
  std::vector<TableSubsetCount> Tables{};  // plan order
  int64_t TotalRows = 0;
  std::vector<subset::ForeignKey> Cycles{};
  // "public.orders.[customer_id] -> public.customers", one per orphaned foreign key.
  std::vector<std::string> OrphanedRefs{};
  // "3 row(s) of public.orders.[customer_id] -> public.customers, whose row filter
  // \"id <> 2\" leaves their parents out", one per foreign key a row filter breaks.
  std::vector<std::string> FilteredRefs{};
};

using SubsetIOFactory =
    std::function<util::Result<SubsetIOPtr>(const std::string& db_type, const std::string& url)>;
using IntrospectFunc = std::function<util::Result<shared::schema::SchemaInfo>(
    const util::Context& ctx, const std::string& db_type, const std::string& url,
    std::shared_ptr<const util::Logger> logger)>;

// The source's schema through introspection: MySQL dialect and query function for "mysql"
// and "mariadb", PostgreSQL for every other word. Failure: "connecting to source database:
// %w" or the introspection's own error. The connection is closed before returning.
util::Result<shared::schema::SchemaInfo> introspectSchema(
    const util::Context& ctx, const std::string& db_type, const std::string& url,
    std::shared_ptr<const util::Logger> logger);

struct SubsetService {
  std::shared_ptr<const database::TargetRepo> targetRepo;
  std::string workingDir;                      // "~/" already expanded
  std::shared_ptr<const util::Logger> logger;  // null: nothing is logged
  SubsetIOFactory ioFactory;                   // empty: NewSubsetIO
  IntrospectFunc introspectFn;                 // empty: introspectSchema
  Clock clock;                                 // names default scripts; empty: system clock

  // Failures, in step order: "at least one root selection is required (use --root)";
  // "target %q not found: %w"; "target %q has no source URL configured"; "row filter for
  // table %q is not a single condition: %s" (a --filter or a target's row filter; nothing
  // has reached the source yet); "creating read-only URL: %w"; "introspecting source schema: %w";
  // "opening subset connection: %w"; "root table %q not found in source schema (or ambiguous);
  // qualify it as schema.table"; "planning subset: %w"; "creating target directory: %w"; "creating
  // output file: %w"; "serializing subset: %w"; "closing output file: %w"; "finalizing output file:
  // %w".
  util::Result<SubsetResult> Subset(const util::Context& ctx, const std::string& targetName,
                                    const SubsetOptions& options) const;

  // A non-empty `outputPath` as given; otherwise the default path, its directory created
  // with mode 0750.
  util::Result<std::string> resolveOutputPath(const std::string& targetName,
                                              const std::string& outputPath) const;
};

}  // namespace pevrax::service
