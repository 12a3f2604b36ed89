/*
 * Tests the subset planner's Plan against an in-memory Fetcher, checking both the plans it returns
 * and the fetches it makes. MemFetcher serves rows from maps keyed by a table's text form,
 * understands only a tiny condition language, and records every call, so tests can assert
 * batching, combined conditions and limits. Shop bundles a schema, the graph built from it and a
 * fetcher with fixed rows; any test that changes the schema calls BuildGraph again before
 * planning. The helpers reduce a plan to first key values per table, table order and SelectedBy
 * lines. A randomized test over many seeds checks closure, ordering, SelectedBy exactness and
 * determinism.
 */
#include "internal/subset/planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "internal/subset/subset_test_util.h"
#include "internal/util/strings.h"

namespace pevrax::subset {
namespace {

using namespace testing;  // NOLINT: the schema record and value builders

// Tables of rows in memory. Conditions are the forms "COL <= N" and "COL = N", joined by
// CombineWhere; anything else fails the fetch like an SQL error would.
class MemFetcher : public Fetcher {
 public:
  // One recorded fetch. For by-key calls `where` holds extra_where and limit is 0; for root calls
  // `tuples` is 0 and `key_columns` is empty, which is how KeyCalls tells the two kinds apart.
  struct Call {
    std::string table;
    std::vector<std::string> key_columns;  // empty for a root fetch
    size_t tuples = 0;
    std::string where;
    int64_t limit = 0;
  };

  // Keyed by TableRef::String(), for example "public.orders"; rows keep stored order, and every
  // fetch returns matches in that order.
  std::map<std::string, std::vector<Row>> tables;
  std::vector<Call> calls;
  std::string fail_table;  // fetches of this table fail

  // Collects the wanted tuples as TupleKey strings, so duplicate tuples collapse, then scans the
  // table through Select. A row matches only when ExtractTuple yields a tuple for its key columns
  // and that tuple is wanted; extra_where is checked before the key match, so a bad condition
  // fails the call.
  util::Result<RowSet> FetchByKeys(const util::Context&, const TableRef& table,
                                   const std::vector<std::string>& columns,
                                   const std::vector<std::string>& key_columns,
                                   const std::vector<Tuple>& tuples,
                                   const std::string& extra_where) override {
    // Recorded before any work, so a fetch that then fails still appears in `calls`.
    calls.push_back({table.String(), key_columns, tuples.size(), extra_where, 0});
    std::set<std::string> wanted;
    for (const auto& t : tuples) wanted.insert(TupleKey(t));
    return Select(table, columns, extra_where, 0, [&](const Row& r) {
      auto t = ExtractTuple(r, key_columns);
      return t && wanted.count(TupleKey(*t)) != 0;
    });
  }

  util::Result<RowSet> FetchRoot(const util::Context&, const TableRef& table,
                                 const std::vector<std::string>& columns, const std::string& where,
                                 int64_t limit) override {
    // A root call records no key columns and no tuples; `where` and `limit` are kept so tests can
    // check what the planner combined.
    calls.push_back({table.String(), {}, 0, where, limit});
    return Select(table, columns, where, limit, [](const Row&) { return true; });
  }

  // By-key calls for one table, in call order; tests use the count as the number of batches and
  // `tuples` as the batch size.
  std::vector<Call> KeyCalls(const std::string& table) const {
    std::vector<Call> out;
    for (const auto& c : calls) {
      if (c.table == table && !c.key_columns.empty()) out.push_back(c);
    }
    return out;
  }

 private:
  // Parses "(A) AND (B)" by splitting at the first ") AND (": for "(id <= 5) AND (customer_id <=
  // 2)" the marker starts at index 8, giving substr(1, 7) = "id <= 5" and substr(15, 16) =
  // "customer_id <= 2". Otherwise the text must split on whitespace into exactly three fields, so
  // "id<=5" fails as a syntax error.
  static util::Result<bool> Holds(const Row& row, std::string cond) {
    cond = util::TrimSpace(cond);
    if (cond.empty()) return true;
    if (cond.front() == '(') {
      size_t mid = cond.find(") AND (");
      if (mid == std::string::npos || cond.back() != ')') return util::Fail("syntax error");
      auto a = Holds(row, cond.substr(1, mid - 1));
      auto b = Holds(row, cond.substr(mid + 7, cond.size() - mid - 8));
      if (!a || !b) return util::Fail("syntax error");
      return *a && *b;
    }
    auto parts = util::Fields(cond);
    if (parts.size() != 3 || (parts[1] != "<=" && parts[1] != "=")) {
      return util::Fail("syntax error at or near " + util::Quote(cond));
    }
    auto it = row.find(parts[0]);
    // A column missing from the row fails the fetch, as an unknown column would in SQL.
    if (it == row.end()) return util::Fail("column " + parts[0] + " does not exist");
    // A NULL value satisfies neither operator, so such rows are never selected by a condition on
    // that column.
    if (it->second.Null) return false;
    int64_t have = std::stoll(it->second.Text), want = std::stoll(parts[2]);
    return parts[1] == "<=" ? have <= want : have == want;
  }

  // Shared scan for both fetch kinds. The condition is evaluated row by row and its first error is
  // returned, so a malformed condition on a table with no rows still succeeds. Only requested
  // columns the row actually has are copied; a limit above 0 stops the scan once that many rows
  // are kept, and 0 or below keeps all.
  util::Result<RowSet> Select(const TableRef& table, const std::vector<std::string>& columns,
                              const std::string& where, int64_t limit,
                              const std::function<bool(const Row&)>& match) {
    if (table.String() == fail_table) return util::Fail("server closed the connection");
    std::vector<Row> out;
    // An unknown table name gets an empty entry through operator[], so it yields no rows rather
    // than an error.
    for (const Row& r : tables[table.String()]) {
      auto ok = Holds(r, where);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok || !match(r)) continue;
      Row projected;
      for (const auto& c : columns) {
        if (auto v = r.find(c); v != r.end()) projected[c] = v->second;
      }
      out.push_back(std::move(projected));
      if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    }
    return RowSet::Of(columns, out);
  }
};

// customers <- orders -> (self) ; order_lines (composite key) -> orders; notes without key.
struct Shop {
  // Customers and public.orders have primary keys on id, notes has none and so can only be written
  // by condition, and audit.orders shares the name "orders" with public.orders in another schema
  // and has no foreign keys; include and exclude tests rely on that.
  sch::SchemaInfo schema{
      {Table("public", "customers", {"id", "name"}),
       Table("public", "orders", {"id", "customer_id"}),
       Table("public", "notes", {"customer_id", "body"}), Table("audit", "orders", {"id"})},
      {PK("public", "customers", "id"), PK("public", "orders", "id"), PK("audit", "orders", "id"),
       FK("public", "orders", "orders_customer_fk", "customer_id", "", "customers", "id"),
       FK("public", "notes", "notes_customer_fk", "customer_id", "", "customers", "id")}};
  // Declared after `schema`, so the schema is complete when the graph is built from it.
  Graph g = BuildGraph(&schema);
  MemFetcher f;

  Shop() {
    for (int i = 1; i <= 4; ++i) f.tables["public.customers"].push_back({{"id", Num(i)}});
    // Orders 1..8: customer (i % 3) + 1, order 8 without a customer.
    for (int i = 1; i <= 8; ++i) {
      // With i % 3 + 1, orders 1,4,7 belong to customer 2, orders 2,5 to customer 3 and orders 3,6
      // to customer 1; customer 4 has no keyed order.
      f.tables["public.orders"].push_back(
          {{"id", Num(i)}, {"customer_id", i == 8 ? Null() : Num(i % 3 + 1)}});
    }
    // Only this keyless row names customer 4, so tests can show that a row without its key pulls
    // in no parent.
    f.tables["public.orders"].push_back({{"id", Null()}, {"customer_id", Num(4)}});
    f.tables["public.notes"].push_back({{"customer_id", Num(4)}});
    f.tables["public.notes"].push_back({{"customer_id", Num(2)}});
  }

  // Every run shares the one fetcher, so `calls` keeps growing across runs in the same Shop; tests
  // that read `calls.at(0)` run once.
  util::Result<Plan> Run(PlanRequest req) { return g.Plan(util::Context::Background(), f, req); }

  // items, referencing an order (i_o) and a customer (i_c) each; no rows yet.
  void AddItems() {
    schema.Tables.push_back(Table("public", "items", {"id", "order_id", "customer_id"}));
    schema.Constraints.push_back(PK("public", "items", "id"));
    schema.Constraints.push_back(FK("public", "items", "i_o", "order_id", "", "orders", "id"));
    schema.Constraints.push_back(
        FK("public", "items", "i_c", "customer_id", "", "customers", "id"));
    g = BuildGraph(&schema);
  }
};

// Every planned table gets an entry, even one with no keys, so count() tells whether a table is in
// the plan at all.
std::map<std::string, std::vector<std::string>> KeysByTable(const Plan& plan) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& t : plan.Tables) {
    auto& keys = out[t.Table.String()];
    for (const auto& k : t.Keys) keys.push_back(k.at(0).Text);
  }
  return out;
}

std::vector<std::string> TableOrder(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& t : plan.Tables) out.push_back(t.Table.String());
  return out;
}

// The empty condition and the limit of 0 mean every row and the target's limit, as RootSpec
// defines them.
RootSpec Root(std::string schema, std::string table, std::string where = "", int64_t limit = 0) {
  return RootSpec{{std::move(schema), std::move(table)}, std::move(where), limit};
}

TEST(Plan, RootPullsItsParentsInOneBatch) {
  Shop s;
  auto plan = s.Run({.Roots = {Root("public", "orders", "id <= 5")}});
  ASSERT_TRUE(plan) << plan.error().message();
  // Orders 1–5 name customers 2,3,1,2,3; the single customer fetch returns them in stored order,
  // which is why the keys read 1,2,3.
  EXPECT_EQ(TableOrder(*plan), (std::vector<std::string>{"public.customers", "public.orders"}));
  auto keys = KeysByTable(*plan);
  EXPECT_EQ(keys["public.orders"], (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(keys["public.customers"], (std::vector<std::string>{"1", "2", "3"}));
  auto batches = s.f.KeyCalls("public.customers");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].tuples, 3u);  // the distinct customer ids
  EXPECT_EQ(batches[0].key_columns, std::vector<std::string>{"id"});
  EXPECT_TRUE(s.f.KeyCalls("public.orders").empty());  // parents do not pull dependents
  // AllColumns lists the table's schema columns, not the columns a fetch returned.
  EXPECT_EQ(plan->Tables[0].AllColumns, (std::vector<std::string>{"id", "name"}));
}

TEST(Plan, NullReferencesAndNullKeysContributeNothing) {
  Shop s;
  // Order 8 has no customer; the last order row has no id.
  auto plan = s.Run({.Roots = {Root("public", "orders", "customer_id <= 4")}});
  ASSERT_TRUE(plan) << plan.error().message();
  auto keys = KeysByTable(*plan);
  EXPECT_EQ(keys["public.orders"].size(), 7u);
  EXPECT_EQ(keys["public.customers"], (std::vector<std::string>{"1", "2", "3"}));  // not 4
}

TEST(Plan, DependentsArePulledFromPrimaryRowsOnly) {
  Shop s;
  s.AddItems();
  // Item 1 belongs to order 1 (customer 2) but names customer 3: customer 3 is then only a
  // parent and its orders stay out.
  s.f.tables["public.items"] = {{{"id", Num(1)}, {"order_id", Num(1)}, {"customer_id", Num(3)}}};
  // Notes is excluded because following dependents from customers would otherwise reach it, and it
  // has no key (see UnkeyedTableReachedByKeysFails).
  auto plan = s.Run({.Roots = {Root("public", "customers", "id = 2")},
                     .Exclude = {"notes"},
                     .FollowDependents = true});
  ASSERT_TRUE(plan) << plan.error().message();
  auto keys = KeysByTable(*plan);
  EXPECT_EQ(keys["public.customers"], (std::vector<std::string>{"2", "3"}));
  // Orders 1, 4 and 7 are customer 2's orders; orders 2 and 5 of customer 3 stay out because
  // customer 3 came in only as a parent.
  EXPECT_EQ(keys["public.orders"], (std::vector<std::string>{"1", "4", "7"}));
  EXPECT_EQ(keys["public.items"], (std::vector<std::string>{"1"}));
  // The customer's orders come by customer_id; order 1 comes again by id, as the item's
  // parent, and is not selected twice.
  auto order_batches = s.f.KeyCalls("public.orders");
  ASSERT_EQ(order_batches.size(), 2u);
  EXPECT_EQ(order_batches[0].key_columns, std::vector<std::string>{"customer_id"});
  EXPECT_EQ(order_batches[1].key_columns, std::vector<std::string>{"id"});
}

// "columns: first values of the tuples" for each fetch that found a table's rows.
std::vector<std::string> SelectedBy(const Plan& plan, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& t : plan.Tables) {
    if (t.Table.String() != table) continue;
    for (const Selection& s : t.SelectedBy) {
      std::string line = util::Join(s.Columns, ",") + ":";
      for (const Tuple& tuple : s.Tuples) line += " " + tuple.at(0).Text;
      out.push_back(line);
    }
  }
  return out;
}

// A table's rows may be written by the fetches that found them only when those fetches
// select nothing else: not for roots, rows through a row filter, or rows left out for
// having no key.
TEST(Plan, SelectedByNamesTheFetchesThatFoundTheRows) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> row_filters;
    bool order_without_id;  // customer 2 has an order without an id
    std::vector<std::string> orders, items;
  };
  for (const Case& c : std::vector<Case>{
           // Order 1 is asked for again by id, as item 1's parent, and adds nothing.
           {"plain", {}, false, {"customer_id: 2"}, {"customer_id: 2", "order_id: 1 4 7"}},
           {"filtered", {{"public.items", "id <= 3"}}, false, {"customer_id: 2"}, {}},
           {"keyless row", {}, true, {}, {"customer_id: 2", "order_id: 1 4 7"}},
       }) {
    // Traced for "plain": root customer 2 pulls orders 1,4,7 by customer_id, then items by
    // customer_id = 2 (items 1,3) and by order_id in 1,4,7 (items 1,2), three items in all. The
    // parent fetches for orders 7 and 4 find rows already selected and add no orders line.
    SCOPED_TRACE(c.name);
    Shop s;
    s.AddItems();
    // Item 1 is found by its customer and by its order, 2 only by its order, 3 only by its
    // customer.
    s.f.tables["public.items"] = {
        {{"id", Num(1)}, {"order_id", Num(7)}, {"customer_id", Num(2)}},
        {{"id", Num(2)}, {"order_id", Num(4)}, {"customer_id", Num(3)}},
        {{"id", Num(3)}, {"order_id", Null()}, {"customer_id", Num(2)}},
    };
    if (c.order_without_id) {
      // This keyless order matches customer_id = 2 but cannot be kept, so the orders line
      // disappears while the items lines remain.
      s.f.tables["public.orders"].push_back({{"id", Null()}, {"customer_id", Num(2)}});
    }
    auto plan = s.Run({.Roots = {Root("public", "customers", "id = 2")},
                       .RowFilters = c.row_filters,
                       .Exclude = {"notes"},
                       .FollowDependents = true});
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(KeysByTable(*plan)["public.items"].size(), 3u);
    EXPECT_EQ(SelectedBy(*plan, "public.customers"), std::vector<std::string>{});
    EXPECT_EQ(SelectedBy(*plan, "public.orders"), c.orders);
    EXPECT_EQ(SelectedBy(*plan, "public.items"), c.items);
  }
}

TEST(Plan, RootLimits) {
  struct Case {
    int64_t root_limit;
    std::map<std::string, int64_t> target_limits;
    int64_t want_fetch_limit;
  };
  // Cases: a 0 root limit takes the target's 3; a positive root limit wins; -1 fetches everything;
  // a target limit given as a bare "orders" does not match the key "public.orders", so nothing
  // limits the fetch.
  for (const Case& c : std::vector<Case>{{0, {{"public.orders", 3}}, 3},
                                         {2, {{"public.orders", 3}}, 2},
                                         {-1, {{"public.orders", 3}}, -1},
                                         {0, {{"orders", 3}}, 0}}) {
    Shop s;
    auto plan = s.Run(
        {.Roots = {Root("public", "orders", "", c.root_limit)}, .RowLimits = c.target_limits});
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(s.f.calls.at(0).limit, c.want_fetch_limit) << c.root_limit;
    // The keyless order row is not counted: it cannot be a key, so an unlimited fetch yields 8
    // keys.
    size_t want_rows = c.want_fetch_limit > 0 ? c.want_fetch_limit : 8;  // 8 keyed orders
    EXPECT_EQ(KeysByTable(*plan)["public.orders"].size(), want_rows) << c.root_limit;
  }
}

TEST(Plan, RowFiltersApplyToRootsAndToEveryFetchByKeys) {
  Shop s;
  auto plan = s.Run(
      {.Roots = {Root("public", "orders", "id <= 5")},
       .RowFilters = {{"public.orders", "customer_id <= 2"}, {"public.customers", "id <= 2"}}});
  ASSERT_TRUE(plan) << plan.error().message();
  // The root condition and the row filter are each parenthesized and joined, the only compound
  // form MemFetcher accepts.
  EXPECT_EQ(s.f.calls.at(0).where, "(id <= 5) AND (customer_id <= 2)");
  // Orders 1, 3 and 4 survive the combined condition and name customers 2 and 1; their by-key
  // fetch carries the customers row filter alone, unparenthesized.
  EXPECT_EQ(s.f.KeyCalls("public.customers").at(0).where, "id <= 2");
  EXPECT_EQ(KeysByTable(*plan)["public.customers"], (std::vector<std::string>{"1", "2"}));
}

TEST(Plan, UnkeyedRootsAreWrittenByCondition) {
  Shop s;
  auto plan = s.Run({.Roots = {Root("public", "notes", "customer_id = 4"),
                               Root("public", "notes", "customer_id = 2")}});
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(TableOrder(*plan), (std::vector<std::string>{"public.customers", "public.notes"}));
  // Both roots' rows had their parents followed, so both conditions are written.
  EXPECT_EQ(plan->Tables[1].RawWhere, "(customer_id = 4) OR (customer_id = 2)");
  EXPECT_TRUE(plan->Tables[1].Keys.empty());
  EXPECT_EQ(plan->Tables[1].RowCount(), 0);
  EXPECT_EQ(KeysByTable(*plan)["public.customers"], (std::vector<std::string>{"2", "4"}));

  plan = s.Run({.Roots = {Root("public", "notes", "customer_id = 4"), Root("public", "notes")}});
  ASSERT_TRUE(plan);
  // An empty condition on either root means the table's whole contents, so no condition is
  // written.
  EXPECT_EQ(plan->Tables.back().RawWhere, "");  // one root takes every row
}

TEST(Plan, UnkeyedRootRefusesALimit) {
  // A positive limit on an unkeyed root is refused whether it comes from the root or from the
  // target's RowLimits, and the refusal comes before any fetch.
  for (PlanRequest req :
       {PlanRequest{.Roots = {Root("public", "notes", "", 1)}},
        PlanRequest{.Roots = {Root("public", "notes")}, .RowLimits = {{"public.notes", 1}}}}) {
    Shop s;
    auto plan = s.Run(req);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().Contains("cannot limit root table \"public.notes\""))
        << plan.error().message();
    EXPECT_TRUE(s.f.calls.empty());
  }
  Shop s;  // a negative limit lifts the target's limit
  EXPECT_TRUE(
      s.Run({.Roots = {Root("public", "notes", "", -1)}, .RowLimits = {{"public.notes", 1}}}));
}

TEST(Plan, UnkeyedTableReachedByKeysFails) {
  Shop s;
  // Following dependents from customer 2 reaches both orders and notes through their foreign keys;
  // notes has no key to record selected rows by.
  PlanRequest req{.Roots = {Root("public", "customers", "id = 2")}, .FollowDependents = true};
  auto plan = s.Run(req);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            "cannot subset table(s) public.notes reached via foreign key: no primary or unique "
            "key found (add a key, or --exclude the table)");
  req.Exclude = {"notes"};
  plan = s.Run(req);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(TableOrder(*plan), (std::vector<std::string>{"public.customers", "public.orders"}));
}

TEST(Plan, RowFilterOnAParentCountsTheRowsItLeavesDangling) {
  Shop s;
  s.AddItems();
  // Item 1 names order 2 and customer 3, item 2 names order 5 and customer 1; orders 2 and 5 both
  // belong to customer 3.
  s.f.tables["public.items"] = {{{"id", Num(1)}, {"order_id", Num(2)}, {"customer_id", Num(3)}},
                                {{"id", Num(2)}, {"order_id", Num(5)}, {"customer_id", Num(1)}}};
  // Customer 3 is left out by the filter: item 1 names it, and so do orders 2 and 5, which
  // ask for it only after the fetch that found it missing.
  auto plan =
      s.Run({.Roots = {Root("public", "items")}, .RowFilters = {{"public.customers", "id <= 2"}}});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(KeysByTable(*plan)["public.customers"], std::vector<std::string>{"1"});
  // Customer 3 is missed once through i_c (item 1) and twice through orders_customer_fk (orders 2
  // and 5); the reports are sorted by foreign-key name.
  ASSERT_EQ(plan->FilteredRefs.size(), 2u);
  EXPECT_EQ(plan->FilteredRefs[0].FK.Name, "i_c");
  EXPECT_EQ(plan->FilteredRefs[0].Rows, 1);
  EXPECT_EQ(plan->FilteredRefs[0].Filter, "id <= 2");
  EXPECT_EQ(plan->FilteredRefs[1].FK.Name, "orders_customer_fk");
  EXPECT_EQ(plan->FilteredRefs[1].Rows, 2);
  // A filter that keeps every referenced parent reports nothing.
  plan =
      s.Run({.Roots = {Root("public", "items")}, .RowFilters = {{"public.customers", "id <= 3"}}});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->FilteredRefs.empty());
}

TEST(Plan, ExcludedParentIsAnOrphanedReferenceOnce) {
  Shop s;
  auto plan = s.Run({.Roots = {Root("public", "orders")}, .Exclude = {"public.customers"}});
  ASSERT_TRUE(plan) << plan.error().message();
  // All seven orders with a customer point into the excluded table, yet the foreign key is
  // reported once.
  ASSERT_EQ(plan->OrphanedRefs.size(), 1u);
  EXPECT_EQ(plan->OrphanedRefs[0].Name, "orders_customer_fk");
  EXPECT_EQ(TableOrder(*plan), std::vector<std::string>{"public.orders"});
  // Only the row without a customer: nothing dangles.
  plan = s.Run({.Roots = {Root("public", "orders", "id = 8")}, .Exclude = {"customers"}});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->OrphanedRefs.empty());
}

TEST(Plan, IncludeAndExcludeLists) {
  struct Case {
    std::vector<std::string> include, exclude;
    bool root_ok;
    bool customers_taken;
  };
  // A root outside the filters fails the whole plan; a parent table outside the include list is
  // simply not taken.
  for (const Case& c : std::vector<Case>{
           {{}, {}, true, true},
           {{" ", ""}, {}, true, true},                            // blanks only: every table
           {{"orders"}, {}, true, false},                          // bare name: any schema
           {{"audit.orders"}, {}, false, false},                   // with a schema: only that one
           {{"orders", "customers"}, {"customers"}, true, false},  // exclusion wins
           {{}, {"public.orders"}, false, false},
       }) {
    Shop s;
    auto plan = s.Run({.Roots = {Root("public", "orders", "id <= 2")},
                       .Include = c.include,
                       .Exclude = c.exclude});
    ASSERT_EQ(plan.has_value(), c.root_ok) << util::Join(c.include, ",");
    if (!plan) {
      EXPECT_EQ(plan.error().message(),
                "root table \"public.orders\" is excluded by include/exclude filters");
      continue;
    }
    EXPECT_EQ(KeysByTable(*plan).count("public.customers") == 1, c.customers_taken);
  }
}

TEST(Plan, FailuresNameTheTable) {
  Shop s;
  // An empty request fails before any fetch.
  EXPECT_EQ(s.Run({}).error().message(), "subset plan requires at least one root");
  auto plan = s.Run({.Roots = {Root("public", "orders", "no such syntax")}});
  ASSERT_FALSE(plan);
  // The fetcher's own error follows a prefix naming the root table.
  EXPECT_TRUE(util::StartsWith(plan.error().message(), "fetching root \"public.orders\": syntax"));
  s.f.fail_table = "public.customers";
  // The root fetch of orders succeeds; the first customers batch fails and the error names that
  // table and the fetch kind.
  plan = s.Run({.Roots = {Root("public", "orders")}});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            "fetching \"public.customers\" by keys: server closed the connection");
}

TEST(Plan, CyclesAnywhereAreReportedAndSharedTuplesFetchedOnce) {
  Shop s;
  // Tables a and b reference each other but are unreachable from the root; the test expects the
  // cycle to be reported anyway, through just one of its two edges.
  s.schema.Tables.push_back(Table("x", "a", {"id", "b_id"}));
  s.schema.Tables.push_back(Table("x", "b", {"id", "a_id"}));
  s.schema.Constraints.push_back(FK("x", "a", "a_b", "b_id", "", "b", "id"));
  s.schema.Constraints.push_back(FK("x", "b", "b_a", "a_id", "", "a", "id"));
  // A second foreign key from orders to customers over the same column list.
  s.schema.Tables[1].Columns.push_back({"public", "orders", "payer_id", "int"});
  s.schema.Constraints.push_back(
      FK("public", "orders", "orders_payer_fk", "payer_id", "", "customers", "id"));
  s.g = BuildGraph(&s.schema);
  // Both foreign keys of this single order name customer 2 over the same parent column, so one
  // batch with one tuple must serve both.
  s.f.tables["public.orders"] = {{{"id", Num(1)}, {"customer_id", Num(2)}, {"payer_id", Num(2)}}};
  auto plan = s.Run({.Roots = {Root("public", "orders")}});
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Cycles.size(), 1u);
  EXPECT_EQ(plan->Cycles[0].Name, "a_b");
  auto batches = s.f.KeyCalls("public.customers");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].tuples, 1u);
}

// Random schemas and rows: every selected row's non-NULL references are selected, the fetches
// that describe a table's rows select those rows, and planning twice gives the same plan.
TEST(Plan, PropertyReferencesOfSelectedRowsAreSelected) {
  // Counts tables with a non-empty SelectedBy across all seeds, so the final check proves the
  // exactness assertion below actually ran.
  int described = 0;  // tables whose rows are described by their fetches
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int n_tables = pick(1, 7);
    sch::SchemaInfo schema;
    struct FKSpec {
      int child, parent;
      std::string col;
      bool by_code;  // references the parent's unique "code" instead of its id
    };
    std::vector<FKSpec> specs;
    for (int t = 0; t < n_tables; ++t) {
      std::string name = "t" + std::to_string(t);
      std::vector<std::string> cols = {"id", "code"};
      int n_fks = pick(0, 3);
      for (int k = 0; k < n_fks; ++k) {
        // The parent may be the table itself or one declared later; one foreign key in four
        // references the parent's unique code instead of its id.
        FKSpec fk{t, pick(0, n_tables - 1), "r" + std::to_string(k), pick(0, 3) == 0};
        cols.push_back(fk.col);
        schema.Constraints.push_back(FK("s", name, name + "_" + fk.col, fk.col, "",
                                        "t" + std::to_string(fk.parent),
                                        fk.by_code ? "code" : "id"));
        specs.push_back(fk);
      }
      schema.Tables.push_back(Table("s", name, cols));
      schema.Constraints.push_back(PK("s", name, "id"));
      // Each table has both a primary key on id and a unique key on code; the later assertion that
      // every KeyColumns is {"id"} expects the primary key to be chosen.
      schema.Constraints.push_back(Key(sch::kUnique, "s", name, name + "_code", "code"));
    }
    std::vector<int> sizes(n_tables);
    for (int& n : sizes) n = pick(1, 12);
    MemFetcher f;
    for (int t = 0; t < n_tables; ++t) {
      for (int id = 1; id <= sizes[t]; ++id) {
        Row r{{"id", Num(id)}, {"code", Str("c" + std::to_string(id))}};
        for (const FKSpec& fk : specs) {
          if (fk.child != t) continue;
          // 0 gives NULL; otherwise a row number of the parent, written as "c<n>" for code
          // references since codes mirror ids.
          int target = pick(0, sizes[fk.parent]);  // 0: NULL
          r[fk.col] = target == 0  ? Null()
                      : fk.by_code ? Str("c" + std::to_string(target))
                                   : Num(target);
        }
        f.tables["s.t" + std::to_string(t)].push_back(r);
      }
    }
    Graph g = BuildGraph(&schema);
    int root = pick(0, n_tables - 1);
    // The root takes ids up to a bound of 1–6, which may exceed the table's row count and then
    // selects all of it.
    PlanRequest req{
        .Roots = {Root("s", "t" + std::to_string(root), "id <= " + std::to_string(pick(1, 6)))},
        .FollowDependents = pick(0, 1) == 1};
    auto plan = g.Plan(util::Context::Background(), f, req);
    ASSERT_TRUE(plan) << "seed " << seed << ": " << plan.error().message();

    std::map<std::string, std::set<std::string>> selected;
    for (const auto& tp : plan->Tables) {
      ASSERT_EQ(tp.KeyColumns, std::vector<std::string>{"id"});
      for (const auto& k : tp.Keys) selected[tp.Table.String()].insert(k.at(0).Text);
    }
    // Recomputes the table order on each call and returns its size when the table is absent; the
    // guard below ensures both tables are present before comparing.
    auto position = [&](int t) {
      auto order = TableOrder(*plan);
      return std::find(order.begin(), order.end(), "s.t" + std::to_string(t)) - order.begin();
    };
    for (const FKSpec& fk : specs) {
      const std::string child = "s.t" + std::to_string(fk.child);
      for (const Row& r : f.tables[child]) {
        // Only selected rows with a non-NULL reference must have their parent selected; a code
        // value "c7" is turned back into id "7".
        if (selected[child].count(r.at("id").Text) == 0 || r.at(fk.col).Null) continue;
        std::string parent_id = r.at(fk.col).Text;
        if (fk.by_code) parent_id = parent_id.substr(1);
        EXPECT_EQ(selected["s.t" + std::to_string(fk.parent)].count(parent_id), 1u)
            << "seed " << seed << ": " << child << " row " << r.at("id").Text << " via " << fk.col;
      }
      const std::string parent = "s.t" + std::to_string(fk.parent);
      // Order is checked only between distinct tables that both have rows and when the schema has
      // no cycle, since a cycle leaves no parents-first order to check.
      if (fk.child != fk.parent && !selected[child].empty() && !selected[parent].empty() &&
          plan->Cycles.empty()) {
        EXPECT_LT(position(fk.parent), position(fk.child)) << "seed " << seed;
      }
    }
    if (req.FollowDependents) {
      // Every dependent of a root row is selected.
      const std::string root_name = "s.t" + std::to_string(root);
      for (const FKSpec& fk : specs) {
        if (fk.parent != root) continue;
        for (const Row& r : f.tables["s.t" + std::to_string(fk.child)]) {
          if (r.at(fk.col).Null) continue;
          std::string parent_id = r.at(fk.col).Text.substr(fk.by_code ? 1 : 0);
          // substr(6) drops "id <= " to recover the root bound; rows referencing a parent beyond
          // it do not depend on a root row.
          if (std::stoi(parent_id) > std::stoi(req.Roots[0].Where.substr(6))) continue;
          EXPECT_EQ(selected["s.t" + std::to_string(fk.child)].count(r.at("id").Text), 1u)
              << "seed " << seed << ": dependent of " << root_name;
        }
      }
    }
    // The rows the fetches that found a table's rows select are exactly its selected rows.
    for (const auto& tp : plan->Tables) {
      // Tables whose rows came from roots or were otherwise left without a description have no
      // SelectedBy to check.
      if (tp.SelectedBy.empty()) continue;
      ++described;
      std::set<std::string> matching;
      for (const Row& r : f.tables[tp.Table.String()]) {
        // A row counts if any one of the table's selections matches it, mirroring a writer that
        // selects by all of them.
        for (const Selection& sel : tp.SelectedBy) {
          auto tuple = ExtractTuple(r, sel.Columns);
          if (tuple &&
              std::find(sel.Tuples.begin(), sel.Tuples.end(), *tuple) != sel.Tuples.end()) {
            matching.insert(r.at("id").Text);
          }
        }
      }
      EXPECT_EQ(matching, selected[tp.Table.String()])
          << "seed " << seed << ": " << tp.Table.String();
    }
    // The second plan reuses the same fetcher and rows, so any difference in order or keys would
    // come from the planner itself.
    auto again = g.Plan(util::Context::Background(), f, req);
    ASSERT_TRUE(again);
    ASSERT_EQ(TableOrder(*again), TableOrder(*plan)) << "seed " << seed;
    for (size_t i = 0; i < plan->Tables.size(); ++i) {
      EXPECT_EQ(again->Tables[i].Keys, plan->Tables[i].Keys) << "seed " << seed;
    }
  }
  EXPECT_GT(described, 0);
}

}  // namespace
}  // namespace pevrax::subset
