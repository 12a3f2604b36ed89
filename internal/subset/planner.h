// The subset planner: from root selections it fetches rows through a Fetcher, follows
// foreign keys outward to every referenced parent (and, when asked, inward to dependents),
// and returns a Plan: per table the key tuples of the selected rows, or the condition that
// selects the rows of a table without a key, parents first. Also the two interfaces between
// the planner, the subset workflow and the engines: Fetcher and IO.
//
// One Plan call runs on the caller's thread, one fetch at a time; it keeps key tuples only,
// never whole rows, between waves. It never writes to the database.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/subset/graph.h"
#include "internal/subset/rows.h"
#include "internal/util/context.h"
#include "internal/util/error.h"

namespace pevrax::subset {

struct RootSpec {
  TableRef Table{};
  std::string Where{};  // empty selects all rows
  // At most this many root rows when above 0; 0 lets the target's limit apply; below 0
  // fetches every row.
  int64_t Limit = 0;
};

struct PlanRequest {
  std::vector<RootSpec> Roots{};
  std::map<std::string, std::string> RowFilters{};  // text form -> condition on every fetch
  std::map<std::string, int64_t> RowLimits{};       // text form -> limit for root fetches
  std::vector<std::string> Include{};               // empty: every table
  std::vector<std::string> Exclude{};               // wins over Include
  bool FollowDependents = false;
};

// Rows of a table fetched by keys: those whose Columns equal one of Tuples.
struct Selection {
  std::vector<std::string> Columns{};
  PackedTuples Tuples{};
};

struct TablePlan {
  TableRef Table{};
  std::vector<std::string> KeyColumns{};  // empty for a table written by condition
  PackedTuples Keys{};                    // in the order first selected
  std::string RawWhere{};                 // a table without a key: its rows' condition
  std::vector<std::string> AllColumns{};  // the columns the writer copies
  // The fetches by keys that found the rows of Keys, one per column list: as the source was
  // read, the rows matching any of them are the rows of Keys, so a writer may select by them
  // instead. Empty when they would not say the same: the rows came from a root or through a
  // row filter (conditions that need not select the same rows twice: RAND(), NOW()), or a
  // row without its key was left out.
  std::vector<Selection> SelectedBy{};

  int64_t RowCount() const { return static_cast<int64_t>(Keys.size()); }
};

// Selected rows whose parent row a row filter of the parent's table leaves out.
struct FilteredRef {
  ForeignKey FK{};
  int64_t Rows = 0;      // selected rows of FK.Child whose parent is missing
  std::string Filter{};  // the row filter of FK.Parent
};

struct Plan {
  std::vector<TablePlan> Tables{};          // parents first
  std::vector<ForeignKey> Cycles{};         // the schema's cycle edges
  std::vector<ForeignKey> OrphanedRefs{};   // into tables the filter removed, by Name
  std::vector<FilteredRef> FilteredRefs{};  // by foreign-key name, then child
};

struct SerializeOptions {
  std::vector<std::string> SchemaInclude{};  // PostgreSQL only
  std::vector<std::string> SchemaExclude{};  // PostgreSQL only
  bool IncludeSchema = true;
  bool IncludeData = true;
};

// What the planner reads rows through. The rows carry at least `columns` (a column they
// lack counts as NULL). Calls come one at a time, though not all from the thread that called
// Plan.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Rows whose key columns equal one of the tuples (values in key-column order), further
  // restricted by `extra_where` when it is not empty. All tuples in one call.
  virtual util::Result<RowSet> FetchByKeys(const util::Context& ctx, const TableRef& table,
                                           const std::vector<std::string>& columns,
                                           const std::vector<std::string>& key_columns,
                                           const std::vector<Tuple>& tuples,
                                           const std::string& extra_where) = 0;
  // Rows satisfying `where` (all when empty), at most `limit` when above 0.
  virtual util::Result<RowSet> FetchRoot(const util::Context& ctx, const TableRef& table,
                                         const std::vector<std::string>& columns,
                                         const std::string& where, int64_t limit) = 0;
};

// Where a script goes. Child programs may write into Fd() directly; a writer without a
// descriptor (Fd() < 0) is handed their output through Write.
class ScriptWriter {
 public:
  virtual ~ScriptWriter() = default;
  virtual util::Status Write(std::string_view text) = 0;
  virtual int Fd() const { return -1; }
};

// Writes to a descriptor it does not own, retrying short writes.
class FdScriptWriter final : public ScriptWriter {
 public:
  explicit FdScriptWriter(int fd) : fd_(fd) {}
  util::Status Write(std::string_view text) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// An engine's reader and writer, held by the subset workflow.
class IO : public Fetcher {
 public:
  // Releases the reader's connections; called once on every way out.
  virtual util::Status Close() = 0;
  // Writes the script for the plan. On failure what was written stays in the writer.
  virtual util::Status Serialize(const util::Context& ctx, ScriptWriter& out, const Plan& plan,
                                 const SerializeOptions& opts) = 0;
};

}  // namespace pevrax::subset
