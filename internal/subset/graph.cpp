/*
 * Turns introspection's table and constraint records into a foreign-key graph that is read-only
 * once built, then answers key, column, reference and ordering queries from it. BuildGraph makes
 * one pass over the tables and three over the constraints: primary keys, unique keys, then foreign
 * keys. Rows that share a table and constraint name are merged into one key, column by column. A
 * table named only by a constraint is still added, with no columns. Unknown tables get shared
 * empty vectors, so accessors can always return references.
 */
#include "internal/subset/graph.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/util/strings.h"

namespace pevrax::subset {
namespace {

namespace sch = shared::schema;

// Static empties let Columns, Outbound and Inbound return a const reference for a table the graph
// does not know.
const std::vector<std::string> kNoColumns;
const std::vector<ForeignKey> kNoForeignKeys;

// Keeps the order in which groups were first seen.
template <class Group>
struct Grouped {
  std::unordered_map<std::string, size_t> index;
  std::vector<Group> groups;

  // The reference is valid only until a later Get creates a group, because the vector may grow.
  // `created` tells the caller to fill in the new group.
  Group& Get(const std::string& key, bool* created) {
    auto [it, inserted] = index.emplace(key, groups.size());
    if (inserted) groups.emplace_back();
    *created = inserted;
    return groups[it->second];
  }
};

// One unique constraint's columns in the order their rows arrived; `seen` keeps each column once.
struct UniqueAccum {
  TableRef table;
  std::vector<std::string> columns;
  std::unordered_set<std::string> seen;
};

// `seen` holds (child column, parent column) pairs, so a repeated constraint row adds nothing.
struct FKAccum {
  ForeignKey fk;
  std::set<std::pair<std::string, std::string>> seen;
};

template <class V>
const V& Lookup(const std::map<std::string, V>& m, const std::string& key, const V& none) {
  auto it = m.find(key);
  return it == m.end() ? none : it->second;
}

}  // namespace

Graph BuildGraph(const sch::SchemaInfo* schema) {
  Graph g;
  if (schema == nullptr) return g;
  // Registers a table named by a constraint without replacing an existing entry, and returns its
  // text-form key.
  auto add_table = [&](const std::string& schema_name, const std::string& name) {
    TableRef ref{schema_name, name};
    g.tables_.try_emplace(ref.String(), ref);
    return ref.String();
  };

  for (const sch::TableInfo& t : schema->Tables) {
    TableRef ref{t.Schema, t.Name};
    g.tables_[ref.String()] = ref;
    std::vector<std::string>& cols = g.columns_[ref.String()];
    // If the same table appears twice, the later record's columns replace the earlier ones.
    // Generated columns are left out.
    cols.clear();
    for (const sch::ColumnInfo& c : t.Columns) {
      if (!c.Generated) cols.push_back(c.Name);
    }
  }

  for (const sch::Constraint& c : schema->Constraints) {
    if (c.Type != sch::kPrimaryKey || c.Column.empty()) continue;
    std::string key = add_table(c.Schema, c.Table);
    auto& pk = g.primary_keys_[key];
    // Primary-key rows of every constraint name on one table merge into a single key, each column
    // once.
    if (std::find(pk.begin(), pk.end(), c.Column) == pk.end()) pk.push_back(c.Column);
  }

  Grouped<UniqueAccum> uniques;
  for (const sch::Constraint& c : schema->Constraints) {
    if (c.Type != sch::kUnique || c.Column.empty()) continue;
    std::string table = TableRef{c.Schema, c.Table}.String();
    bool created = false;
    // The NUL separates the table from the constraint name, so same-named constraints on different
    // tables stay apart.
    UniqueAccum& u = uniques.Get(table + '\0' + c.Name, &created);
    if (created) u.table = TableRef{c.Schema, c.Table};
    if (u.seen.insert(c.Column).second) u.columns.push_back(c.Column);
  }
  for (const UniqueAccum& u : uniques.groups) {
    g.unique_keys_[add_table(u.table.Schema, u.table.Name)].push_back(u.columns);
  }

  Grouped<FKAccum> fks;
  for (const sch::Constraint& c : schema->Constraints) {
    if (c.Type != sch::kForeignKey || c.ForeignTable.empty() || c.Column.empty() ||
        c.ForeignColumn.empty()) {
      continue;
    }
    TableRef child{c.Schema, c.Table};
    bool created = false;
    FKAccum& f = fks.Get(child.String() + '\0' + c.Name, &created);
    if (created) {
      f.fk.Name = c.Name;
      f.fk.Child = child;
      // The parent is set only from a constraint's first row, so later rows cannot move it. An
      // empty foreign schema falls back to the child's schema.
      f.fk.Parent = TableRef{c.ForeignSchema.empty() ? c.Schema : c.ForeignSchema, c.ForeignTable};
    }
    if (f.seen.emplace(c.Column, c.ForeignColumn).second) {
      f.fk.ChildColumns.push_back(c.Column);
      f.fk.ParentColumns.push_back(c.ForeignColumn);
    }
  }
  // Each foreign key is copied three times: into the full list, under its child for Outbound, and
  // under its parent for Inbound.
  for (FKAccum& f : fks.groups) {
    add_table(f.fk.Child.Schema, f.fk.Child.Name);
    add_table(f.fk.Parent.Schema, f.fk.Parent.Name);
    g.fks_.push_back(f.fk);
    g.outbound_[f.fk.Child.String()].push_back(f.fk);
    g.inbound_[f.fk.Parent.String()].push_back(f.fk);
  }

  return g;
}

std::vector<std::string> Graph::Key(const TableRef& table) const {
  const std::string key = table.String();
  if (auto it = primary_keys_.find(key); it != primary_keys_.end() && !it->second.empty()) {
    return it->second;
  }
  auto it = unique_keys_.find(key);
  if (it == unique_keys_.end() || it->second.empty()) return {};
  // Example: unique keys {b,c} and {a,z} both have two columns; "a,z" sorts before "b,c", so {a,z}
  // is chosen.
  const std::vector<std::string>* best = &it->second.front();
  std::string best_joined = util::Join(*best, ",");
  for (size_t i = 1; i < it->second.size(); ++i) {
    const auto& candidate = it->second[i];
    std::string joined = util::Join(candidate, ",");
    if (candidate.size() < best->size() ||
        (candidate.size() == best->size() && joined < best_joined)) {
      best = &candidate;
      best_joined = std::move(joined);
    }
  }
  return *best;
}

const std::vector<std::string>& Graph::Columns(const TableRef& table) const {
  return Lookup(columns_, table.String(), kNoColumns);
}

const std::vector<ForeignKey>& Graph::Outbound(const TableRef& table) const {
  return Lookup(outbound_, table.String(), kNoForeignKeys);
}

const std::vector<ForeignKey>& Graph::Inbound(const TableRef& table) const {
  return Lookup(inbound_, table.String(), kNoForeignKeys);
}

std::pair<TableRef, bool> Graph::ResolveTable(const TableRef& ref) const {
  if (!ref.Schema.empty()) {
    auto it = tables_.find(ref.String());
    if (it == tables_.end()) return {TableRef{}, false};
    return {it->second, true};
  }
  const TableRef* found = nullptr;
  // Without a schema, every table is scanned. A second table with the same name makes the lookup
  // fail rather than pick one.
  for (const auto& [key, t] : tables_) {
    if (t.Name != ref.Name) continue;
    if (found != nullptr) return {TableRef{}, false};
    found = &t;
  }
  if (found == nullptr) return {TableRef{}, false};
  return {*found, true};
}

std::pair<std::vector<TableRef>, std::vector<ForeignKey>> Graph::TopoSort() const {
  std::vector<std::string> keys;
  keys.reserve(tables_.size());
  for (const auto& [key, t] : tables_) keys.push_back(key);  // a std::map: already by bytes

  std::map<std::string, std::set<std::string>> depends_on;
  std::map<std::string, std::vector<std::string>> dependents;
  for (const ForeignKey& fk : fks_) {
    std::string child = fk.Child.String();
    std::string parent = fk.Parent.String();
    // Self-references add no dependency, so they never hold a table back.
    if (child == parent) continue;
    // The set counts a parent once however many foreign keys point to it, so in_degree is the
    // number of distinct other parents.
    if (depends_on[child].insert(parent).second) dependents[parent].push_back(child);
  }
  std::map<std::string, size_t> in_degree;
  for (const auto& key : keys) in_degree[key] = depends_on[key].size();

  std::vector<TableRef> order;
  std::vector<ForeignKey> cycles;
  std::unordered_set<std::string> placed;
  // Placing a table lowers the count of each unplaced dependent once. The erase guards against
  // lowering it twice for the same edge.
  auto place = [&](const std::string& key) {
    placed.insert(key);
    order.push_back(tables_.at(key));
    auto& deps = dependents[key];
    std::sort(deps.begin(), deps.end());
    for (const auto& d : deps) {
      if (placed.count(d) == 0 && depends_on[d].erase(key) > 0) --in_degree[d];
    }
  };

  // Each pass places every ready table in byte order. A table that becomes ready during a pass is
  // still placed in that pass if it sorts after the table that freed it.
  while (placed.size() < keys.size()) {
    bool progress = false;
    for (const auto& key : keys) {
      if (placed.count(key) == 0 && in_degree[key] == 0) {
        place(key);
        progress = true;
      }
    }
    if (progress) continue;
    // No table is ready, so the rest sit in or behind a cycle. The unplaced table with the
    // smallest count is chosen, and ties go to the earlier key. Example: a→b, a→c, b→a, c→b gives
    // counts a=2, b=1, c=1, so b is chosen and b→a is reported.
    const std::string* chosen = nullptr;
    for (const auto& key : keys) {
      if (placed.count(key) != 0) continue;
      if (chosen == nullptr || in_degree[key] < in_degree[*chosen]) chosen = &key;
    }
    // Only the chosen table's references to other still-unplaced parents are broken; these go into
    // the cycles list.
    for (const ForeignKey& fk : fks_) {
      std::string parent = fk.Parent.String();
      if (fk.Child.String() == *chosen && parent != *chosen && placed.count(parent) == 0) {
        cycles.push_back(fk);
      }
    }
    in_degree[*chosen] = 0;
    depends_on[*chosen].clear();
    place(*chosen);
  }
  return {std::move(order), std::move(cycles)};
}

}  // namespace pevrax::subset
