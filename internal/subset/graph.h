// The foreign-key graph of a schema: which tables exist, the key that identifies each
// table's rows, the foreign keys between them, and the order that writes parents before
// children. Built once from introspection's records and never changed afterwards, so one
// Graph may be read from any number of threads.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/subset/rows.h"
#include "internal/util/context.h"
#include "shared/schema/schema.h"

namespace pevrax::subset {

struct ForeignKey {
  std::string Name{};
  TableRef Child{};  // the referencing table
  std::vector<std::string> ChildColumns{};
  TableRef Parent{};  // the referenced table
  // The n-th child column references the n-th parent column.
  std::vector<std::string> ParentColumns{};

  bool operator==(const ForeignKey&) const = default;
};

struct Plan;
struct PlanRequest;
class Fetcher;

class Graph {
 public:
  // Every map is keyed by the table's text form (TableRef::String).
  const std::map<std::string, TableRef>& Tables() const { return tables_; }
  const std::vector<ForeignKey>& ForeignKeys() const { return fks_; }

  // The primary key; else the unique key with the fewest columns (ties: the smallest list
  // joined with ","); else empty: the table's rows cannot be addressed one by one.
  std::vector<std::string> Key(const TableRef& table) const;
  // Non-generated columns in introspection order; empty for a table known only from keys.
  const std::vector<std::string>& Columns(const TableRef& table) const;
  const std::vector<ForeignKey>& Outbound(const TableRef& table) const;
  const std::vector<ForeignKey>& Inbound(const TableRef& table) const;

  // The graph's own reference for a root the user named: by text form when it has a schema,
  // else by bare name, which must match exactly one table (case-sensitive both ways).
  std::pair<TableRef, bool> ResolveTable(const TableRef& ref) const;

  // Every table once, parents before children where cycles allow, and the foreign keys the
  // order does not honour. Self-references never delay a table.
  std::pair<std::vector<TableRef>, std::vector<ForeignKey>> TopoSort() const;

  // Plans a subset (planner.cpp). Fails with the fetcher's wrapped error or the planner's own.
  util::Result<subset::Plan> Plan(const util::Context& ctx, Fetcher& fetcher,
                                  const PlanRequest& request) const;

 private:
  friend Graph BuildGraph(const shared::schema::SchemaInfo* schema);

  std::map<std::string, TableRef> tables_{};
  std::map<std::string, std::vector<std::string>> primary_keys_;
  std::map<std::string, std::vector<std::vector<std::string>>> unique_keys_;
  std::map<std::string, std::vector<std::string>> columns_;
  std::map<std::string, std::vector<ForeignKey>> outbound_{};
  std::map<std::string, std::vector<ForeignKey>> inbound_{};
  std::vector<ForeignKey> fks_{};
};

// The graph of a schema; null gives an empty graph.
Graph BuildGraph(const shared::schema::SchemaInfo* schema);

}  // namespace pevrax::subset
