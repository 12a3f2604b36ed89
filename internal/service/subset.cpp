/*
 * Runs one subset, from the target lookup to a finished script file. Subset checks its inputs
 * before touching the source, reads the schema through introspectSchema or the injected
 * introspectFn, builds the graph, and opens a subset IO that serves both Plan's fetches and
 * Serialize's output. The plan's warnings are logged. The script goes to a ".partial" file that is
 * renamed over the final path, and a SubsetResult is then assembled from the plan. A scope guard
 * closes the IO on every return after it opens.
 */
#include "internal/service/subset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/introspect/introspect.h"
#include "internal/subset/condition.h"
#include "internal/util/dburl.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace pevrax::service {
namespace {

// Any other type word is treated as PostgreSQL by this file.
bool IsMySQL(const std::string& db_type) { return db_type == "mysql" || db_type == "mariadb"; }

// Every condition is pasted into statements on the source, so each must be one expression
// before any of them is sent.
util::Status CheckFilters(const std::vector<subset::RootSpec>& roots,
                          const std::map<std::string, std::string>& row_filters) {
  // The roots' Where clauses and the target's row filters go through the same check; the first
  // failure ends Subset.
  auto check = [](const std::string& table, const std::string& condition) -> util::Status {
    auto st = subset::CheckCondition(condition);
    if (!st) {
      return util::Wrapf(st.error(), "row filter for table {} is not a single condition",
                         util::Quote(table));
    }
    return util::Ok();
  };
  for (const subset::RootSpec& root : roots) PEVRAX_TRY(check(root.Table.String(), root.Where));
  for (const auto& [table, condition] : row_filters) PEVRAX_TRY(check(table, condition));
  return util::Ok();
}

std::string OrphanLine(const subset::ForeignKey& fk) {
  // A multi-column key is joined by spaces inside the brackets, as in "[a b]".
  return fk.Child.String() + ".[" + util::Join(fk.ChildColumns, " ") + "] -> " + fk.Parent.String();
}

}  // namespace

util::Result<shared::schema::SchemaInfo> introspectSchema(
    const util::Context& ctx, const std::string& db_type, const std::string& url,
    std::shared_ptr<const util::Logger> logger) {
  const bool mysql = IsMySQL(db_type);
  // The query connection is closed right after introspection, whether or not it succeeded, so it
  // is gone before the subset IO opens its own.
  auto conn = mysql ? introspect::NewMySQLQueryFunc(url) : introspect::NewPGQueryFunc(url);
  if (!conn) return util::Wrap(conn.error(), "connecting to source database");
  auto schema =
      introspect::NewIntrospector(std::move(logger))
          .GetSchemaWithDialect(ctx, conn->query,
                                mysql ? introspect::MySQLDialect() : introspect::PostgresDialect());
  if (conn->close) conn->close();
  return schema;
}

util::Result<std::string> SubsetService::resolveOutputPath(const std::string& targetName,
                                                           const std::string& outputPath) const {
  // A caller-given path is used as is, and its directory is not created.
  if (!outputPath.empty()) return outputPath;
  const std::string dir = TargetDir(workingDir, targetName);
  PEVRAX_TRY_WRAP(util::MakeDirs(dir, 0750), "creating target directory");
  // The name comes from the injected clock, in whole seconds.
  return fmt::format("{}/subset_{}.sql", dir, UnixSeconds(clock));
}

util::Result<SubsetResult> SubsetService::Subset(const util::Context& ctx,
                                                 const std::string& targetName,
                                                 const SubsetOptions& options) const {
  // A null logger falls back to DiscardLogger, so the log calls below need no null checks.
  const util::Logger& log = logger ? *logger : util::DiscardLogger();
  if (options.Roots.empty()) {
    return util::Fail("at least one root selection is required (use --root)");
  }

  auto target = targetRepo->GetByName(targetName);
  if (!target) return util::Wrapf(target.error(), "target {} not found", util::Quote(targetName));
  if (target->SrcURL.empty()) {
    return util::Failf("target {} has no source URL configured", util::Quote(targetName));
  }
  // Runs before any connection, so a bad filter fails with nothing sent to the source.
  PEVRAX_TRY(CheckFilters(options.Roots, target->RowFilters));

  std::string url = target->SrcURL;
  // PostgreSQL gets a read-only URL; MySQL keeps the URL as stored.
  if (!IsMySQL(target->DBType)) {
    auto ro = util::ReadOnlyURL(target->SrcURL);
    if (!ro) return util::Wrap(ro.error(), "creating read-only URL");
    url = *ro;
  }

  // The same url, read-only for PostgreSQL, feeds both introspection and the IO.
  auto schema = introspectFn ? introspectFn(ctx, target->DBType, url, logger)
                             : introspectSchema(ctx, target->DBType, url, logger);
  if (!schema) return util::Wrap(schema.error(), "introspecting source schema");
  // The graph takes a pointer into schema, which stays in scope for the whole call.
  const subset::Graph graph = subset::BuildGraph(&*schema);

  auto io = ioFactory ? ioFactory(target->DBType, url) : NewSubsetIO(target->DBType, url);
  if (!io) return util::Wrap(io.error(), "opening subset connection");
  // Destroyed on every return below, success or failure; Close's status is dropped.
  struct Closer {
    subset::IO& io;
    ~Closer() { (void)io.Close(); }  // nothing to report once the script is decided
  } closer{**io};

  subset::PlanRequest req;
  req.Roots = options.Roots;
  req.FollowDependents = options.FollowDependents;
  req.RowFilters = target->RowFilters;
  req.RowLimits = target->RowLimits;
  // An Include or Exclude that is present, even an empty one, replaces the target's list.
  req.Include = options.Include ? *options.Include : target->TableInclude;
  req.Exclude = options.Exclude ? *options.Exclude : target->TableExclude;
  for (subset::RootSpec& root : req.Roots) {
    // Each root's table is replaced in req by its resolved form, so Plan sees only resolved names.
    auto [resolved, found] = graph.ResolveTable(root.Table);
    if (!found) {
      return util::Failf(
          "root table {} not found in source schema (or ambiguous); qualify it as schema.table",
          util::Quote(root.Table.String()));
    }
    root.Table = resolved;
  }

  log.Info("planning subset", {{"target", target->Name},
                               {"roots", req.Roots.size()},
                               {"follow_dependents", req.FollowDependents},
                               {"include", req.Include},
                               {"exclude", req.Exclude}});
  auto plan = graph.Plan(ctx, **io, req);
  if (!plan) return util::Wrap(plan.error(), "planning subset");

  // Cycles, orphaned references and filtered references only produce warnings; the run goes on,
  // and the same lists reach the result.
  if (!plan->Cycles.empty()) {
    log.Warn("schema contains foreign-key cycles; constraints are created after data loads",
             {{"broken_edges", plan->Cycles.size()}});
  }
  for (const subset::ForeignKey& fk : plan->OrphanedRefs) {
    log.Warn(
        "include/exclude prunes a referenced parent; the subset will contain dangling "
        "foreign-key references (PostgreSQL load will fail)",
        {{"fk", fk.Name}, {"child", fk.Child.String()}, {"parent", fk.Parent.String()}});
  }

  for (const subset::FilteredRef& ref : plan->FilteredRefs) {
    log.Warn(
        "a row filter leaves out referenced parents; the subset will contain dangling "
        "foreign-key references",
        {{"fk", ref.FK.Name},
         {"child", ref.FK.Child.String()},
         {"parent", ref.FK.Parent.String()},
         {"rows", ref.Rows},
         {"filter", ref.Filter}});
  }

  // The path is resolved only after planning, so a failed plan creates no directory.
  auto path = resolveOutputPath(target->Name, options.OutputPath);
  if (!path) return std::unexpected(path.error());
  const std::string partial = *path + ".partial";
  // The script holds the source's rows: readable by its owner only, as archives are.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // open's mode applies only when it creates the file; fchmod also sets 0600 on a ".partial" left
  // behind by an earlier run.
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return util::Wrap(util::PathError("open", partial, err), "creating output file");
  }
  subset::FdScriptWriter out(fd);
  subset::SerializeOptions sopts;
  sopts.IncludeSchema = !options.DataOnly;
  sopts.IncludeData = !options.SchemaOnly;
  // The IO writes through fd; on failure the partial file is removed, so nothing half-written
  // stays.
  auto written = (*io)->Serialize(ctx, out, *plan, sopts);
  if (!written) {
    ::close(fd);
    ::unlink(partial.c_str());
    return util::Wrap(written.error(), "serializing subset");
  }
  // close can report a delayed write error, so its result is checked before the rename.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return util::Wrap(util::PathError("close", partial, err), "closing output file");
  }
  // The rename keeps the ".partial" name's directory, so the script appears under its final name
  // only once complete.
  if (std::rename(partial.c_str(), path->c_str()) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return util::Wrap(util::PathError("rename", partial, err), "finalizing output file");
  }

  SubsetResult result;
  result.OutputPath = *path;
  result.Target = target->Name;
  // The counts tell what the script holds: no rows without its data part.
  for (const subset::TablePlan& t : plan->Tables) {
    // With SchemaOnly, Tables stays empty and TotalRows stays 0.
    if (options.SchemaOnly) break;
    // Two tables of 3 and 5 rows give a TotalRows of 8.
    result.Tables.push_back({t.Table.String(), t.RowCount()});
    result.TotalRows += t.RowCount();
  }
  result.Cycles = plan->Cycles;
  for (const subset::ForeignKey& fk : plan->OrphanedRefs) {
    result.OrphanedRefs.push_back(OrphanLine(fk));
  }
  for (const subset::FilteredRef& ref : plan->FilteredRefs) {
    result.FilteredRefs.push_back(
        fmt::format("{} row(s) of {}, whose row filter {} leaves their parents out", ref.Rows,
                    OrphanLine(ref.FK), util::Quote(ref.Filter)));
  }
  log.Info("subset complete", {{"output", result.OutputPath},
                               {"tables", result.Tables.size()},
                               {"rows", result.TotalRows}});
  return result;
}

}  // namespace pevrax::service
