// subset: a thin adapter over the subset workflow.
#include "internal/service/subset.h"

#include <fmt/format.h>

#include <memory>

#include "cmd/root.h"
#include "internal/database/target_repo.h"
#include "internal/output/writer.h"
#include "internal/util/strings.h"

namespace pevrax::cmd {
namespace {

// Trims the text, then splits it at the one allowed dot. "public.users" gives {public, users}, and
// "users" gives an empty schema with name users. "a.b.c", ".users" and "public." are refused, each
// with a message that quotes the input.
util::Result<subset::TableRef> ParseTableRef(const std::string& text) {
  std::string t = util::TrimSpace(text);
  if (t.empty()) return util::Fail("table name is empty");
  size_t dot = t.find('.');
  if (dot == std::string::npos) return subset::TableRef{"", t};
  if (t.find('.', dot + 1) != std::string::npos) {
    return util::Failf("expected at most one '.' (schema.table), got {}", util::Quote(t));
  }
  subset::TableRef ref{t.substr(0, dot), t.substr(dot + 1)};
  if (ref.Schema.empty() || ref.Name.empty()) {
    return util::Failf("expected schema.table, got {}", util::Quote(t));
  }
  return ref;
}

// Checks flag combinations before any database work, then builds SubsetOptions and runs the
// service. Afterwards it prints warnings about cycles and dangling references, followed by
// per-table row counts unless the run was schema-only.
util::Status RunSubset(Command& cmd, const std::string& targetName) {
  auto& a = GetApp();
  const std::vector<std::string>& roots = cmd.LookupFlag("root")->list;
  const std::vector<std::string>& filters = cmd.LookupFlag("filter")->list;
  const int limit = cmd.LookupFlag("limit")->integer;
  if (cmd.LookupFlag("schema-only")->boolean && cmd.LookupFlag("data-only")->boolean) {
    return util::Fail("--schema-only and --data-only are mutually exclusive");
  }
  // Filters pair with roots by position, so an extra filter would have no root to attach to. Fewer
  // filters than roots is fine: the remaining roots get no filter.
  if (filters.size() > roots.size()) {
    return util::Failf("more --filter values ({}) than --root values ({})", filters.size(),
                       roots.size());
  }
  // A nonzero --limit is allowed only with exactly one root, since there is no rule for sharing
  // one limit among several roots.
  if (limit != 0 && roots.size() != 1) {
    return util::Fail(
        "--limit applies to a single root; specify exactly one --root or use per-table limits "
        "in the target config");
  }

  service::SubsetOptions opts;
  for (size_t i = 0; i < roots.size(); ++i) {
    auto ref = ParseTableRef(roots[i]);
    if (!ref) return util::Wrapf(ref.error(), "invalid --root {}", util::Quote(roots[i]));
    opts.Roots.push_back(
        {*ref, i < filters.size() ? filters[i] : "", roots.size() == 1 ? limit : 0});
  }
  // The lists are copied only when the flag was given. Otherwise SubsetOptions keeps its own
  // default, leaving the choice of lists to the service.
  if (cmd.Changed("include")) opts.Include = cmd.LookupFlag("include")->list;
  if (cmd.Changed("exclude")) opts.Exclude = cmd.LookupFlag("exclude")->list;
  opts.FollowDependents = cmd.LookupFlag("with-dependents")->boolean;
  opts.OutputPath = cmd.LookupFlag("output")->str;
  opts.SchemaOnly = cmd.LookupFlag("schema-only")->boolean;
  opts.DataOnly = cmd.LookupFlag("data-only")->boolean;

  service::SubsetService svc;
  svc.targetRepo = std::make_shared<database::TargetRepo>(a.DB, a.Config.SecretKey);
  svc.workingDir = WorkingDir();
  svc.logger = a.Logger;
  svc.ioFactory = service::NewSubsetIO;
  svc.introspectFn = service::introspectSchema;
  auto result = svc.Subset(cmd.context(), targetName, opts);
  if (!result) return std::unexpected(result.error());

  a.Output->Success("Subset written: {}", result->OutputPath);
  // A cycle is only a warning; as the message says, constraints are created after the data loads.
  if (!result->Cycles.empty()) {
    a.Output->Warn(
        "Schema has {} foreign-key cycle edge(s); constraints are created after data loads.",
        result->Cycles.size());
  }
  for (const std::string& line : result->OrphanedRefs) {
    a.Output->Warn(
        "Dangling reference (parent pruned by include/exclude): {} \u2014 the artifact may not "
        "load on PostgreSQL.",
        line);
  }
  for (const std::string& line : result->FilteredRefs) {
    a.Output->Warn(
        "Dangling reference (parent removed by a row filter): {} \u2014 the artifact will not "
        "load on PostgreSQL, and MySQL loads it with these references broken.",
        line);
  }
  // Returns before the row table, since a schema-only run writes no rows to count.
  if (opts.SchemaOnly) {
    a.Output->Info("Schema only: no rows written.");
    return util::Ok();
  }
  // An empty Tables list is a warning, not an error; the file was still written.
  if (result->Tables.empty()) {
    a.Output->Warn("Subset selected no rows.");
    return util::Ok();
  }
  a.Output->Println();
  auto table = a.Output->Table({"Table", "Rows"});
  for (const service::TableSubsetCount& t : result->Tables) {
    auto appended =
        table.Append({t.Table, t.Rows == 0 ? std::string("(filter)") : std::to_string(t.Rows)});
    // Unlike the other tables in these commands, a failed append here aborts the command with an
    // error.
    if (!appended) return util::Wrap(appended.error(), "rendering table row");
  }
  PEVRAX_TRY_WRAP(table.Render(), "rendering table");
  a.Output->Info("Total rows: {} across {} tables", result->TotalRows, result->Tables.size());
  return util::Ok();
}

}  // namespace

void RegisterSubsetCommand(Command& root) {
  auto c = std::make_unique<Command>(
      "subset <target>", "Extract a referentially-consistent subset of a database", ExactArgs(1),
      [](Command& cmd, const std::vector<std::string>& args) { return RunSubset(cmd, args[0]); });
  c->long_desc =
      "Extract a subset of a target's source database by selecting rows from one or\n"
      "more root tables and following foreign keys outward to every referenced parent\n"
      "row, producing a SQL file that loads into a fresh database with referential\n"
      "integrity intact.\n\n"
      "Roots are given as repeated --root/--filter pairs (matched by position). For\n"
      "example, to grab five customers and everything they reference:\n\n"
      "  pevrax subset mydb --root customer --filter \"customer_id <= 5\"\n\n"
      "Add --with-dependents to also pull child rows that reference the selected rows\n"
      "(e.g. each customer's orders), not just their parents.";
  c->StringArray("root",
                 "root table to seed the subset (repeatable; pairs with --filter by position)");
  // --root is the only required flag; it seeds every subset.
  c->MarkRequired("root");
  c->StringArray("filter", "WHERE filter for the corresponding --root (repeatable)");
  c->Int("limit", 0, "LIMIT applied to a single root selection");
  c->Bool("with-dependents", "also follow inbound foreign keys (pull child rows)");
  c->StringArray("include",
                 "restrict subsetting to this table (repeatable; overrides target config)");
  c->StringArray("exclude",
                 "exclude this table from subsetting (repeatable; overrides target config)");
  c->String("output", "", "output .sql path (default: working dir)");
  c->Bool("schema-only", "emit schema DDL only (no row data)");
  c->Bool("data-only", "emit row data only (no schema DDL)");
  root.AddCommand(std::move(c));
}

}  // namespace pevrax::cmd
