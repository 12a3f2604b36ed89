#include "internal/subset/planner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace pevrax::subset {
namespace {

// Entries with a "." match a table's text form, the others its bare name.
struct NameMatcher {
  std::unordered_set<std::string> full;
  std::unordered_set<std::string> names;

  explicit NameMatcher(const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      std::string t = util::TrimSpace(e);
      if (t.empty()) continue;
      (t.find('.') != std::string::npos ? full : names).insert(t);
    }
  }
  bool Empty() const { return full.empty() && names.empty(); }
  bool Matches(const TableRef& t) const {
    return full.count(t.String()) != 0 || names.count(t.Name) != 0;
  }
};

struct PendingFetch {
  TableRef table;
  std::vector<std::string> cols;
  PackedTuples tuples;
  std::string extra_where;
  bool primary = false;
};

// table text form -> column list joined with "," -> batch; std::map walks both by bytes.
using Queue = std::map<std::string, std::map<std::string, PendingFetch>>;

// Either condition alone selects its rows, so a blank one selects every row.
std::string CombineOr(std::string_view a, std::string_view b) {
  std::string x = util::TrimSpace(a);
  std::string y = util::TrimSpace(b);
  if (x.empty() || y.empty()) return "";
  return "(" + x + ") OR (" + y + ")";
}

Tuple Copy(ValueRefs values) {
  Tuple out;
  out.reserve(values.size());
  for (const Value* v : values) out.push_back(*v);
  return out;
}

class Planner {
 public:
  Planner(const Graph& g, Fetcher& fetcher, const PlanRequest& req)
      : g_(g), fetcher_(fetcher), req_(req), include_(req.Include), exclude_(req.Exclude) {}

  util::Result<Plan> Run(const util::Context& ctx) {
    if (req_.Roots.empty()) return util::Fail("subset plan requires at least one root");
    for (const RootSpec& root : req_.Roots) PEVRAX_TRY(FetchRoot(ctx, root));
    while (!queue_.empty()) {
      Queue wave = std::move(queue_);
      queue_.clear();
      struct Step {
        const std::string& table;
        const std::string& batch_key;
        const PendingFetch& batch;
      };
      std::vector<Step> steps;
      for (const auto& [table, batches] : wave) {
        for (const auto& [batch_key, batch] : batches) steps.push_back({table, batch_key, batch});
      }
      auto fetch = [&](const Step& s) {
        std::vector<std::string> columns = NeededColumns(s.batch.table);
        for (const std::string& c : s.batch.cols) {
          if (std::find(columns.begin(), columns.end(), c) == columns.end()) columns.push_back(c);
        }
        return fetcher_.FetchByKeys(ctx, s.batch.table, columns, s.batch.cols,
                                    s.batch.tuples.Unpack(), s.batch.extra_where);
      };
      // The batches of a wave are fixed before it starts, so the next one is read while the
      // rows of one are taken in; the fetcher still has one call at a time.
      std::future<util::Result<RowSet>> next;
      if (!steps.empty()) next = std::async(std::launch::async, fetch, steps[0]);
      for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        auto rows = next.get();
        if (!rows) return util::Wrapf(rows.error(), "fetching {} by keys", util::Quote(s.table));
        if (i + 1 < steps.size()) next = std::async(std::launch::async, fetch, steps[i + 1]);
        if (!s.batch.extra_where.empty()) SettleReferences(s.table, s.batch_key, s.batch, *rows);
        const Absorbed got = Absorb(s.batch.table, *rows, s.batch.primary, /*root=*/false);
        Describe(s.table, got, [&](TableState& st) {
          if (!s.batch.extra_where.empty()) return false;
          auto [at, fresh] = st.by_columns.try_emplace(s.batch_key, st.selected_by.size());
          if (fresh) st.selected_by.push_back({s.batch.cols, {}});
          st.selected_by[at->second].second.Append(s.batch.tuples);
          return true;
        });
      }
    }
    if (!unkeyed_reached_.empty()) {
      std::vector<std::string> names(unkeyed_reached_.begin(), unkeyed_reached_.end());
      return util::Failf(
          "cannot subset table(s) {} reached via foreign key: no primary or unique key found "
          "(add a key, or --exclude the table)",
          util::Join(names, ", "));
    }
    return TakePlan();
  }

 private:
  // A keyed table's selected tuples, which of them were expanded, and the fetches that
  // found them.
  struct TableState {
    OrderedTupleSet selected;
    std::vector<bool> expanded;  // by position in `selected`
    bool describable = true;
    std::vector<std::pair<std::vector<std::string>, PackedTuples>> selected_by;
    std::map<std::string, size_t> by_columns;  // batch key -> its entry of selected_by
  };

  // What one fetch's rows did to their table.
  struct Absorbed {
    size_t added = 0;      // tuples selected now
    bool dropped = false;  // a row without its key (missing or NULL) was left out
  };

  bool TakesPart(const TableRef& t) const {
    if (exclude_.Matches(t)) return false;
    return include_.Empty() || include_.Matches(t);
  }

  template <class V>
  static V Entry(const std::map<std::string, V>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? V{} : it->second;
  }

  std::vector<std::string> NeededColumns(const TableRef& t) const {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::vector<std::string>& cols) {
      for (const auto& c : cols) {
        if (!c.empty() && seen.insert(c).second) out.push_back(c);
      }
    };
    add(g_.Key(t));
    for (const ForeignKey& fk : g_.Outbound(t)) add(fk.ChildColumns);
    if (req_.FollowDependents) {
      for (const ForeignKey& fk : g_.Inbound(t)) add(fk.ParentColumns);
    }
    return out;
  }

  util::Status FetchRoot(const util::Context& ctx, const RootSpec& root) {
    const std::string name = root.Table.String();
    if (!TakesPart(root.Table)) {
      return util::Failf("root table {} is excluded by include/exclude filters", util::Quote(name));
    }
    std::string where = CombineWhere(root.Where, Entry(req_.RowFilters, name));
    int64_t limit = root.Limit != 0 ? root.Limit : Entry(req_.RowLimits, name);
    const bool keyed = !g_.Key(root.Table).empty();
    // Rows of a table without a key are written by their condition, which a limit cannot
    // follow: the limited rows would not be the rows whose parents were fetched.
    if (!keyed && limit > 0) {
      return util::Failf(
          "cannot limit root table {}: it has no primary or unique key, so all rows matching "
          "its condition are written (drop the limit, pass --limit -1 to lift the target's row "
          "limit, or add a key)",
          util::Quote(name));
    }
    auto rows = fetcher_.FetchRoot(ctx, root.Table, NeededColumns(root.Table), where, limit);
    if (!rows) return util::Wrapf(rows.error(), "fetching root {}", util::Quote(name));
    if (!keyed) {
      // A later root on the same table adds its rows to the earlier one's.
      auto [it, inserted] = raw_where_.emplace(name, where);
      if (!inserted) it->second = CombineOr(it->second, where);
    }
    const Absorbed got = Absorb(root.Table, *rows, /*primary=*/true, /*root=*/true);
    if (keyed) Describe(name, got, [](TableState&) { return false; });
    return util::Ok();
  }

  // Adds a fetch that selected rows to its table's description (`add` tells whether the
  // fetch can be described), or gives the description up for good.
  template <class Add>
  void Describe(const std::string& name, const Absorbed& got, Add add) {
    auto it = tables_.find(name);
    if (it == tables_.end()) return;
    TableState& st = it->second;
    if (got.dropped) st.describable = false;
    if (st.describable && got.added > 0 && !add(st)) st.describable = false;
    if (!st.describable) {
      st.selected_by.clear();
      st.by_columns.clear();
    }
  }

  // Where the rows of one table lead along one foreign key, worked out once per fetch
  // instead of once per row.
  struct Edge {
    const ForeignKey* fk;
    const TableRef* table;                 // the table asked for
    const std::vector<std::string>* cols;  // its columns matched against the tuples
    bool takes_part = false;
    std::string name{}, batch_key{};
    bool filtered = false;  // the table has a row filter
    OrderedTupleSet* requested = nullptr;
    PendingFetch* batch = nullptr;  // the waiting batch, once known
  };

  Edge MakeEdge(const ForeignKey& fk, bool to_parent) {
    Edge e{&fk, to_parent ? &fk.Parent : &fk.Child,
           to_parent ? &fk.ParentColumns : &fk.ChildColumns};
    e.takes_part = TakesPart(*e.table);
    if (!e.takes_part) return e;
    e.name = e.table->String();
    e.batch_key = util::Join(*e.cols, ",");
    e.filtered = !Entry(req_.RowFilters, e.name).empty();
    e.requested = &requested_[e.name][e.batch_key];
    return e;
  }

  PendingFetch* Waiting(const std::string& name, const std::string& batch_key) {
    auto waiting = queue_.find(name);
    if (waiting == queue_.end()) return nullptr;
    auto b = waiting->second.find(batch_key);
    return b == waiting->second.end() ? nullptr : &b->second;
  }

  Absorbed Absorb(const TableRef& table, const RowSet& rows, bool primary, bool root) {
    Absorbed got;
    const std::string name = table.String();
    const std::vector<std::string> key = g_.Key(table);
    if (key.empty() && !root) unkeyed_reached_.insert(name);
    TableState* state = key.empty() ? nullptr : &tables_[name];
    if (state != nullptr) state->selected.Reserve(rows.Size());
    std::vector<Edge> parents, dependents;
    for (const ForeignKey& fk : g_.Outbound(table)) parents.push_back(MakeEdge(fk, true));
    const bool follow = req_.FollowDependents && primary;
    if (follow) {
      for (const ForeignKey& fk : g_.Inbound(table)) dependents.push_back(MakeEdge(fk, false));
    }
    // Where each list of columns is in the rows: the key, then each edge's.
    auto where = [&](const std::vector<std::string>& columns) {
      std::vector<size_t> at;
      for (const std::string& c : columns) at.push_back(rows.Column(c));
      return at;
    };
    const std::vector<size_t> key_at = where(key);
    std::vector<std::vector<size_t>> parent_at, dependent_at;
    for (const Edge& e : parents) parent_at.push_back(where(e.fk->ChildColumns));
    for (const Edge& e : dependents) dependent_at.push_back(where(e.fk->ParentColumns));
    std::vector<const Value*> values;
    // The row's values at `at`; false when one is missing or NULL.
    auto gather = [&](size_t r, const std::vector<size_t>& at) {
      values.clear();
      for (size_t c : at) {
        if (c == RowSet::npos || rows.At(r, c).Null) return false;
        values.push_back(&rows.At(r, c));
      }
      return true;
    };
    for (size_t r = 0; r < rows.Size(); ++r) {
      bool is_new = true;
      bool expand = primary;
      if (state != nullptr) {
        if (!gather(r, key_at)) {
          got.dropped = true;
          continue;
        }
        auto [at, added] = state->selected.Insert(values);
        is_new = added;
        got.added += added ? 1 : 0;
        if (primary) {
          if (state->expanded.size() <= at) state->expanded.resize(state->selected.Size());
          expand = !state->expanded[at];
          state->expanded[at] = true;
        }
      }
      if (is_new) {
        for (size_t i = 0; i < parents.size(); ++i) {
          if (!gather(r, parent_at[i])) continue;
          Edge& e = parents[i];
          if (e.takes_part) {
            Request(e, /*primary=*/false, values, /*counted=*/true);
          } else {
            orphaned_.try_emplace(RefKey(*e.fk), *e.fk);
          }
        }
      }
      if (follow && expand) {
        for (size_t i = 0; i < dependents.size(); ++i) {
          Edge& e = dependents[i];
          if (!e.takes_part || !gather(r, dependent_at[i])) continue;
          Request(e, /*primary=*/true, values, /*counted=*/false);
        }
      }
    }
    return got;
  }

  // `counted`: a child row asks for its parent along the edge's foreign key, and that
  // reference is counted against the parent's row filter.
  void Request(Edge& e, bool primary, ValueRefs values, bool counted) {
    if (counted && e.filtered) CountReference(*e.fk, Copy(values));
    // Another edge to the same table and columns may have queued the batch meanwhile.
    if (e.batch == nullptr) e.batch = Waiting(e.name, e.batch_key);
    if (e.batch != nullptr && primary) e.batch->primary = true;
    if (!e.requested->Insert(values).second) return;
    if (e.batch == nullptr) {
      e.batch = &queue_[e.name][e.batch_key];
      e.batch->table = *e.table;
      e.batch->cols = *e.cols;
      e.batch->extra_where = Entry(req_.RowFilters, e.name);
    }
    if (primary) e.batch->primary = true;
    e.batch->tuples.Add(values);
  }

  // References into a table with a row filter are counted per parent tuple until the fetch
  // tells whether the filter keeps the parent.
  static std::string RefKey(const ForeignKey& fk) { return fk.Name + '\0' + fk.Child.String(); }

  void CountReference(const ForeignKey& fk, const Tuple& tuple) {
    const std::string parent = fk.Parent.String();
    const std::string batch_key = util::Join(fk.ParentColumns, ",");
    const std::string tuple_key = TupleKey(tuple);
    if (missing_[parent][batch_key].count(tuple_key) != 0) {
      AddFiltered(fk, 1);
      return;
    }
    auto& pending = pending_refs_[parent][batch_key];
    auto it_pending = pending.find(tuple_key);
    std::vector<const Value*> values;
    for (const Value& v : tuple) values.push_back(&v);
    if (it_pending == pending.end() &&
        requested_[parent][batch_key].Find(values) != OrderedTupleSet::npos) {
      return;  // fetched already, and the filter kept it
    }
    auto& counts = it_pending != pending.end() ? it_pending->second : pending[tuple_key];
    auto [it, inserted] = counts.try_emplace(RefKey(fk), fk, 0);
    ++it->second.second;
  }

  void SettleReferences(const std::string& table, const std::string& batch_key,
                        const PendingFetch& batch, const RowSet& rows) {
    auto& pending = pending_refs_[table][batch_key];
    if (pending.empty()) return;
    std::unordered_set<std::string> found;
    std::vector<size_t> columns;
    for (const std::string& c : batch.cols) columns.push_back(rows.Column(c));
    // Rows without one of the columns hold none of the tuples.
    const bool complete = std::find(columns.begin(), columns.end(), RowSet::npos) == columns.end();
    for (size_t r = 0; complete && r < rows.Size(); ++r) {
      std::string tuple_key;
      bool present = true;
      for (size_t c : columns) {
        const Value& v = rows.At(r, c);
        present = present && !v.Null;
        tuple_key += v.Key();
      }
      if (present) found.insert(std::move(tuple_key));
    }
    for (const Tuple& tuple : batch.tuples.Unpack()) {
      const std::string tuple_key = TupleKey(tuple);
      auto it = pending.find(tuple_key);
      if (found.count(tuple_key) == 0) {
        missing_[table][batch_key].insert(tuple_key);
        if (it != pending.end()) {
          for (const auto& [key, counted] : it->second) AddFiltered(counted.first, counted.second);
        }
      }
      if (it != pending.end()) pending.erase(it);
    }
  }

  void AddFiltered(const ForeignKey& fk, int64_t rows) {
    auto [it, inserted] = filtered_.try_emplace(
        RefKey(fk), FilteredRef{fk, 0, Entry(req_.RowFilters, fk.Parent.String())});
    it->second.Rows += rows;
  }

  // Moves the selected tuples into the plan: the planner is done with them.
  Plan TakePlan() {
    Plan plan;
    auto [order, cycles] = g_.TopoSort();
    plan.Cycles = std::move(cycles);
    for (const TableRef& t : order) {
      const std::string name = t.String();
      auto st = tables_.find(name);
      if (st != tables_.end() && st->second.selected.Size() > 0) {
        std::vector<Selection> selected_by;
        for (auto& [columns, tuples] : st->second.selected_by) {
          selected_by.push_back(Selection{columns, std::move(tuples)});
        }
        plan.Tables.push_back(TablePlan{t, g_.Key(t), st->second.selected.TakeTuples(), "",
                                        g_.Columns(t), std::move(selected_by)});
      } else if (auto raw = raw_where_.find(name); raw != raw_where_.end()) {
        plan.Tables.push_back(TablePlan{t, {}, {}, raw->second, g_.Columns(t)});
      }
    }
    for (const auto& [key, fk] : orphaned_) plan.OrphanedRefs.push_back(fk);
    std::stable_sort(plan.OrphanedRefs.begin(), plan.OrphanedRefs.end(),
                     [](const ForeignKey& a, const ForeignKey& b) { return a.Name < b.Name; });
    for (const auto& [key, ref] : filtered_) plan.FilteredRefs.push_back(ref);
    return plan;
  }

  const Graph& g_;
  Fetcher& fetcher_;
  const PlanRequest& req_;
  NameMatcher include_;
  NameMatcher exclude_;

  std::unordered_map<std::string, TableState> tables_;  // keyed tables only
  std::map<std::string, std::string> raw_where_;
  std::set<std::string> unkeyed_reached_;
  std::map<std::string, ForeignKey> orphaned_;
  Queue queue_;
  // table -> column list joined with "," -> every tuple asked for
  std::unordered_map<std::string, std::unordered_map<std::string, OrderedTupleSet>> requested_;
  // parent table -> parent columns -> parent tuple -> RefKey -> (foreign key, child rows)
  std::unordered_map<
      std::string,
      std::unordered_map<
          std::string,
          std::unordered_map<std::string, std::map<std::string, std::pair<ForeignKey, int64_t>>>>>
      pending_refs_;
  // parent table -> parent columns -> tuples its row filter left out
  std::unordered_map<std::string, std::unordered_map<std::string, std::unordered_set<std::string>>>
      missing_;
  std::map<std::string, FilteredRef> filtered_;  // by RefKey
};

}  // namespace

util::Result<Plan> Graph::Plan(const util::Context& ctx, Fetcher& fetcher,
                               const PlanRequest& request) const {
  return Planner(*this, fetcher, request).Run(ctx);
}

util::Status FdScriptWriter::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Wrap(util::PathError("write", "script", errno), "writing script");
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return util::Ok();
}

}  // namespace pevrax::subset
