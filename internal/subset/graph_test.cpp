/*
 * Checks BuildGraph, Key, TopoSort and ResolveTable against small schemas made with the record
 * builders from subset_test_util.h. The table-driven cases print their name or input when they
 * fail.
 */
#include "internal/subset/graph.h"

#include <gtest/gtest.h>

#include "internal/subset/subset_test_util.h"

namespace pevrax::subset {
namespace {

using namespace testing;  // NOLINT: the schema record builders

// Text forms turn orders into plain strings for comparison.
std::vector<std::string> Names(const std::vector<TableRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.String());
  return out;
}

std::vector<std::string> FKNames(const std::vector<ForeignKey>& fks) {
  std::vector<std::string> out;
  for (const auto& f : fks) out.push_back(f.Name);
  return out;
}

TEST(BuildGraph, AbsentOrEmptySchemaGivesEmptyGraph) {
  sch::SchemaInfo empty;
  // A null schema and an empty schema must behave alike, down to TopoSort returning nothing.
  for (const Graph& g : {BuildGraph(nullptr), BuildGraph(&empty)}) {
    EXPECT_TRUE(g.Tables().empty());
    EXPECT_TRUE(g.ForeignKeys().empty());
    auto [order, cycles] = g.TopoSort();
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(cycles.empty());
  }
}

TEST(BuildGraph, KeyChoice) {
  struct Case {
    const char* name;
    std::vector<sch::Constraint> constraints;
    std::vector<std::string> want;
  };
  // Traces: "fewest columns" has u1={b,c}, u2={a}, u3={a,d}, so u2 wins. In the tie case, {a,z}
  // beats {b,c} because "a,z" sorts first. The CHECK row is ignored, so that table has no key.
  const std::vector<Case> cases = {
      {"primary key wins over a shorter unique key",
       {Key(sch::kUnique, "s", "t", "u1", "a"), PK("s", "t", "x"), PK("s", "t", "y")},
       {"x", "y"}},
      {"fewest columns",
       {Key(sch::kUnique, "s", "t", "u1", "b"), Key(sch::kUnique, "s", "t", "u1", "c"),
        Key(sch::kUnique, "s", "t", "u2", "a"), Key(sch::kUnique, "s", "t", "u3", "a"),
        Key(sch::kUnique, "s", "t", "u3", "d")},
       {"a"}},
      {"tie goes to the smallest joined list",
       {Key(sch::kUnique, "s", "t", "u1", "b"), Key(sch::kUnique, "s", "t", "u1", "c"),
        Key(sch::kUnique, "s", "t", "u2", "a"), Key(sch::kUnique, "s", "t", "u2", "z")},
       {"a", "z"}},
      {"primary-key rows of several names form one key, each column once",
       {PK("s", "t", "a"), Key(sch::kPrimaryKey, "s", "t", "other", "b"), PK("s", "t", "a")},
       {"a", "b"}},
      {"no key", {Key("CHECK", "s", "t", "c1", "a")}, {}},
  };
  for (const Case& c : cases) {
    // One table with fixed columns is used throughout; only the constraints change, since Key
    // never looks at columns.
    sch::SchemaInfo schema{{Table("s", "t", {"a", "b", "c", "d", "x", "y", "z"})}, c.constraints};
    EXPECT_EQ(BuildGraph(&schema).Key({"s", "t"}), c.want) << c.name;
  }
}

TEST(BuildGraph, ForeignKeysColumnsAndTablesKnownOnlyFromConstraints) {
  sch::SchemaInfo schema{
      {Table("s", "child", {"id", "p1", "p2"}, {"gen"}), Table("s", "allgen", {}, {"g"})},
      {
          // A composite key whose rows arrive twice; the second row's parent is ignored.
          FK("s", "child", "fk_p", "p1", "", "parent", "a"),
          FK("s", "child", "fk_p", "p2", "other", "elsewhere", "b"),
          FK("s", "child", "fk_p", "p1", "", "parent", "a"),
          FK("s", "child", "fk_bad", "", "", "parent", "a"),
          FK("s", "child", "fk_bad2", "p1", "", "", "a"),
          FK("s", "child", "fk_bad3", "p1", "", "parent", ""),
          Key(sch::kUnique, "s", "uniq_only", "u", "k"),
      }};
  Graph g = BuildGraph(&schema);
  // fk_p's second row keeps the first row's parent, and its repeated p1 row is dropped. Each
  // fk_bad lacks a column, a foreign table or a foreign column, so it is skipped. That leaves one
  // key.
  ASSERT_EQ(g.ForeignKeys().size(), 1u);
  const ForeignKey& fk = g.ForeignKeys()[0];
  EXPECT_EQ(fk.Parent, (TableRef{"s", "parent"}));  // empty foreign schema: the child's
  EXPECT_EQ(fk.ChildColumns, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(fk.ParentColumns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g.Outbound({"s", "child"}), g.ForeignKeys());
  EXPECT_EQ(g.Inbound({"s", "parent"}), g.ForeignKeys());
  EXPECT_EQ(g.Columns({"s", "child"}), (std::vector<std::string>{"id", "p1", "p2"}));
  EXPECT_TRUE(g.Columns({"s", "allgen"}).empty());
  EXPECT_TRUE(g.Columns({"s", "parent"}).empty());
  // The order is the std::map's byte order. It includes parent, known only from the foreign key,
  // and uniq_only, known only from its unique key.
  EXPECT_EQ(Names([&] {
              std::vector<TableRef> v;
              for (const auto& [k, t] : g.Tables()) v.push_back(t);
              return v;
            }()),
            (std::vector<std::string>{"s.allgen", "s.child", "s.parent", "s.uniq_only"}));
  EXPECT_EQ(g.Key({"s", "uniq_only"}), std::vector<std::string>{"k"});
}

TEST(TopoSort, OrdersParentsFirstAndBreaksCycles) {
  struct Case {
    const char* name;
    std::vector<sch::Constraint> fks;
    std::vector<std::string> order;
    std::vector<std::string> cycles;
  };
  // In the two-table cycle, a and b each wait on one parent; a sorts first and is forced, so a_b
  // is reported. In the tail case, b is forced, then c frees up, then a.
  const std::vector<Case> cases = {
      {"parent sorted after its child is still placed first",
       {FK("public", "orders", "o_c", "customer_id", "", "customers", "id")},
       {"public.customers", "public.orders"},
       {}},
      {"a child sorted before its parent waits for a later pass",
       {FK("public", "a", "a_b", "b_id", "", "b", "id")},
       {"public.b", "public.a"},
       {}},
      {"self-reference neither delays nor cycles",
       {FK("public", "a", "a_a", "parent_id", "", "a", "id")},
       {"public.a"},
       {}},
      {"two-table cycle: the first in order is chosen",
       {FK("public", "b", "b_a", "a_id", "", "a", "id"),
        FK("public", "a", "a_b", "b_id", "", "b", "id")},
       {"public.a", "public.b"},
       {"a_b"}},
      {"cycle with a tail: the smallest in-degree is chosen",
       {FK("public", "a", "a_b", "b_id", "", "b", "id"),
        FK("public", "a", "a_c", "c_id", "", "c", "id"),
        FK("public", "b", "b_a", "a_id", "", "a", "id"),
        FK("public", "c", "c_b", "b_id", "", "b", "id")},
       {"public.b", "public.c", "public.a"},
       {"b_a"}},
  };
  for (const Case& c : cases) {
    // There are no table records, so every table in these cases comes from a foreign key.
    sch::SchemaInfo schema{{}, c.fks};
    auto [order, cycles] = BuildGraph(&schema).TopoSort();
    EXPECT_EQ(Names(order), c.order) << c.name;
    EXPECT_EQ(FKNames(cycles), c.cycles) << c.name;
  }
}

TEST(ResolveTable, BareNamesMustBeUnique) {
  sch::SchemaInfo schema{
      {Table("a", "orders", {"id"}), Table("b", "orders", {"id"}), Table("a", "Items", {"id"})},
      {}};
  Graph g = BuildGraph(&schema);
  struct Case {
    TableRef ref;
    bool found;
  };
  // Bare "orders" exists in two schemas and is refused. "items" and schema "A" fail because
  // matching is case-sensitive.
  for (const Case& c : std::vector<Case>{{{"", "orders"}, false},
                                         {{"b", "orders"}, true},
                                         {{"", "Items"}, true},
                                         {{"", "items"}, false},
                                         {{"A", "Items"}, false},
                                         {{"c", "orders"}, false}}) {
    auto [ref, found] = g.ResolveTable(c.ref);
    EXPECT_EQ(found, c.found) << c.ref.String();
    if (found) {
      EXPECT_EQ(ref.Name, c.ref.Name);
    }
  }
  // A bare name resolves to the graph's reference, which carries the schema.
  EXPECT_EQ(g.ResolveTable({"", "Items"}).first, (TableRef{"a", "Items"}));
}

}  // namespace
}  // namespace pevrax::subset
