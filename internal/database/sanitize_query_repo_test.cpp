// Sanitize analyses and queries through a real store file: per-target versions, the single
// active query, and what deletions leave behind.
#include "internal/database/sanitize_query_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/repo_test_util.h"
#include "internal/database/sanitize_analysis_repo.h"
#include "internal/database/target_repo.h"

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::database {
namespace {

using repo_test::StoreTest;
using ::testing::ElementsAre;

// Fixture over a fresh store from StoreTest with two targets, so each case can check that versions
// and the active flag stay within one target.
class SanitizeRepoTest : public StoreTest {
 protected:
  // Both targets must exist before any query or analysis is created, since target ids are foreign
  // keys. The ASSERTs stop the case if the base setup or either insert fails.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    for (model::Target* t : {&first_, &second_}) {
      t->Name = t == &first_ ? "first" : "second";
      ASSERT_TRUE(TargetRepo(db_, "").Create(*t));
    }
  }

  // Each call builds a new repo over the shared handle. The repos hold nothing but the handle, so
  // nothing carries over between calls.
  SanitizeAnalysisRepo analyses() { return SanitizeAnalysisRepo(db_); }
  SanitizeQueryRepo queries() { return SanitizeQueryRepo(db_); }

  // Returns the query with the ID, Version and Source that Create filled in. A failed Create is
  // only recorded with EXPECT, because ASSERT cannot be used in a function returning a value, and
  // the partly filled record is still returned.
  model::SanitizeQuery NewQuery(const model::Target& t, bool active = false) {
    model::SanitizeQuery q{
        .TargetID = t.ID, .QuerySQL = "UPDATE t SET x = NULL", .IsActive = active};
    auto st = queries().Create(q);
    EXPECT_TRUE(st) << st.error().message();
    return q;
  }
  // Versions of the target's queries, highest first, with "*" marking the active ones.
  std::vector<std::string> QueryVersions(const model::Target& t) {
    std::vector<std::string> out;
    auto list = queries().GetByTargetID(t.ID);
    EXPECT_TRUE(list) << list.error().message();
    // On a failed list the EXPECT above has already marked the case, and value_or yields an empty
    // vector, so the caller's match fails instead of reading an error.
    for (const auto& q : list.value_or(std::vector<model::SanitizeQuery>{})) {
      out.push_back(std::to_string(q.Version) + (q.IsActive ? "*" : ""));
    }
    return out;
  }

  model::Target first_, second_;
};

// Analyses get a 36-character UUID text, status "pending" and, as the first of their target,
// version 1. A given Status is kept, and numbering runs per target: b is 2 on first_, other is 1
// on second_.
TEST_F(SanitizeRepoTest, AnalysesRoundTripAndNumberPerTarget) {
  model::SanitizeAnalysis a{.TargetID = first_.ID,
                            .Model = "gpt-x",
                            .IncludeSamples = true,
                            .SchemaMetadata = R"({"tables":[]})",
                            .ColumnAnalysis = R"([{"column":"email"}])"};
  ASSERT_TRUE(analyses().Create(a));
  EXPECT_EQ(a.ID.size(), 36u);
  EXPECT_EQ(a.Status, "pending");
  EXPECT_EQ(a.Version, 1);
  auto got = analyses().GetByID(a.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, a);

  model::SanitizeAnalysis b{.TargetID = first_.ID, .Status = "running"};
  model::SanitizeAnalysis other{.TargetID = second_.ID};
  ASSERT_TRUE(analyses().Create(b));
  ASSERT_TRUE(analyses().Create(other));
  EXPECT_EQ(b.Version, 2);
  EXPECT_EQ(b.Status, "running");
  EXPECT_EQ(other.Version, 1);
  // Listing is highest version first, so b (version 2) comes before a (version 1).
  auto list = analyses().GetByTargetID(first_.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, b.ID);
  EXPECT_EQ((*list)[1].ID, a.ID);

  // UpdateStatus writes status and error message. The later Update rewrites the other fields too,
  // including clearing ErrorMessage, and the whole record must round-trip.
  ASSERT_TRUE(analyses().UpdateStatus(a.ID, "failed", "model refused"));
  got = analyses().GetByID(a.ID);
  EXPECT_EQ(got->Status, "failed");
  EXPECT_EQ(got->ErrorMessage, "model refused");
  a.Model = "other-model";
  a.IncludeSamples = false;
  a.ColumnAnalysis = "[]";
  a.Status = "completed";
  a.ErrorMessage = "";
  ASSERT_TRUE(analyses().Update(a));
  EXPECT_EQ(*analyses().GetByID(a.ID), a);

  // GetByID fails with the bare text, while the operations by id append the id.
  EXPECT_EQ(analyses().GetByID("ghost").error().message(), "sanitize analysis not found");
  EXPECT_EQ(analyses().UpdateStatus("ghost", "failed", "").error().message(),
            "sanitize analysis not found: ghost");
  model::SanitizeAnalysis ghost{.ID = "ghost"};
  EXPECT_EQ(analyses().Update(ghost).error().message(), "sanitize analysis not found: ghost");
  EXPECT_EQ(analyses().Delete("ghost").error().message(), "sanitize analysis not found: ghost");
  // A nonexistent target is rejected by the foreign key, and the store error is wrapped under
  // "inserting sanitize analysis".
  model::SanitizeAnalysis orphan{.TargetID = "no-target"};
  EXPECT_EQ(analyses().Create(orphan).error().message(),
            "inserting sanitize analysis: FOREIGN KEY constraint failed");
}

TEST_F(SanitizeRepoTest, QueriesRoundTripWithDefaultsAndNullReference) {
  model::SanitizeAnalysis analysis{.TargetID = first_.ID};
  ASSERT_TRUE(analyses().Create(analysis));
  model::SanitizeQuery generated{.TargetID = first_.ID,
                                 .AnalysisID = analysis.ID,
                                 .QuerySQL = "UPDATE users SET email = md5(email);"};
  // With no Source given, Create fills "generated". A given Source such as "imported" is kept, and
  // the second query of the target gets version 2.
  ASSERT_TRUE(queries().Create(generated));
  EXPECT_EQ(generated.Source, "generated");
  EXPECT_EQ(generated.Version, 1);
  model::SanitizeQuery imported{.TargetID = first_.ID, .QuerySQL = "-- none", .Source = "imported"};
  ASSERT_TRUE(queries().Create(imported));
  EXPECT_EQ(imported.Source, "imported");
  EXPECT_EQ(imported.Version, 2);
  // Reads the raw column, because a NULL analysis_id reads back as "" through the repo, so only
  // SQL shows that an empty AnalysisID was stored as NULL.
  auto raw =
      db_->QueryRow("SELECT analysis_id IS NULL FROM sanitize_queries WHERE id = ?", {imported.ID});
  bool is_null = false;
  ASSERT_TRUE(raw && raw->has_value() && (*raw)->Scan(is_null));
  EXPECT_TRUE(is_null);
  for (const model::SanitizeQuery* q : {&generated, &imported}) {
    auto got = queries().GetByID(q->ID);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *q);
  }

  // Update rewrites query_sql, analysis_id (now NULL, since it is empty) and source, and the
  // reread record must equal the edited one.
  generated.QuerySQL = "SELECT 1";
  generated.AnalysisID = "";
  generated.Source = "cloud";
  ASSERT_TRUE(queries().Update(generated));
  EXPECT_EQ(*queries().GetByID(generated.ID), generated);

  EXPECT_EQ(queries().GetByID("ghost").error().message(), "sanitize query not found");
  model::SanitizeQuery ghost{.ID = "ghost"};
  EXPECT_EQ(queries().Update(ghost).error().message(), "sanitize query not found: ghost");
  EXPECT_EQ(queries().Delete("ghost").error().message(), "sanitize query not found: ghost");
  // An analysis id that names no analysis fails the foreign key inside Create.
  model::SanitizeQuery bad_ref{.TargetID = first_.ID, .AnalysisID = "no-analysis"};
  EXPECT_EQ(queries().Create(bad_ref).error().message(),
            "inserting sanitize query: FOREIGN KEY constraint failed");
}

// Each version is the current highest plus 1, so gaps below the top stay. Queries 1, 2, 3 with 2
// deleted give 3 + 1 = 4 next. Deleting the top analysis (3 of three) makes the next one 2 + 1 =
// 3, reusing that number.
TEST_F(SanitizeRepoTest, VersionsReuseOnlyTheHighestDeletedNumber) {
  std::vector<model::SanitizeQuery> q;
  for (int i = 0; i < 3; ++i) q.push_back(NewQuery(first_));
  ASSERT_TRUE(queries().Delete(q[1].ID));
  EXPECT_EQ(NewQuery(first_).Version, 4);
  EXPECT_EQ(NewQuery(second_).Version, 1);

  std::vector<model::SanitizeAnalysis> a(3, model::SanitizeAnalysis{.TargetID = second_.ID});
  for (auto& x : a) ASSERT_TRUE(analyses().Create(x));
  ASSERT_TRUE(analyses().Delete(a[2].ID));
  model::SanitizeAnalysis next{.TargetID = second_.ID};
  ASSERT_TRUE(analyses().Create(next));
  EXPECT_EQ(next.Version, 3);
}

// Six threads each create four queries on one target. Since reading the highest version and
// inserting share one write transaction, all 24 versions must differ.
TEST_F(SanitizeRepoTest, ConcurrentCreatesGetDistinctVersions) {
  constexpr int kThreads = 6, kEach = 4;
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> versions(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        model::SanitizeQuery q{.TargetID = first_.ID};
        auto st = queries().Create(q);
        EXPECT_TRUE(st) << st.error().message();
        versions[t].push_back(q.Version);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> seen;
  for (const auto& v : versions) seen.insert(v.begin(), v.end());
  // 24 distinct values with minimum 1 and maximum 24 can only be exactly 1 through 24, so this
  // also proves there are no gaps.
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), kThreads * kEach);
}

TEST_F(SanitizeRepoTest, AtMostOneActiveQueryOnEveryPath) {
  EXPECT_EQ(queries().GetActiveByTargetID(first_.ID).error().message(), "sanitize query not found");
  model::SanitizeQuery v1 = NewQuery(first_);
  model::SanitizeQuery v2 = NewQuery(first_);
  // The active query on the second target must survive every operation on the first, showing that
  // activation clears only its own target.
  model::SanitizeQuery other = NewQuery(second_, /*active=*/true);
  EXPECT_THAT(QueryVersions(first_), ElementsAre("2", "1"));

  // "1*" marks version 1 as the active one, while version 2 stays plain.
  ASSERT_TRUE(queries().SetActive(first_.ID, v1.ID));
  EXPECT_THAT(QueryVersions(first_), ElementsAre("2", "1*"));
  EXPECT_EQ(queries().GetActiveByTargetID(first_.ID)->ID, v1.ID);

  // Creating an active query activates it in place of the old one.
  model::SanitizeQuery v3 = NewQuery(first_, /*active=*/true);
  EXPECT_THAT(QueryVersions(first_), ElementsAre("3*", "2", "1"));

  // Failures change nothing.
  struct Case {
    std::string target_id, query_id, want;
  };
  // Each case names a query that is not a query of the given target: another target's query, an
  // empty id, an unknown id, and first_'s v2 asked for under second_. Each must fail with
  // kNotFound and the id in the message.
  const Case cases[] = {
      {first_.ID, other.ID, "sanitize query not found: " + other.ID},
      {first_.ID, "", "sanitize query not found: "},
      {first_.ID, "ghost", "sanitize query not found: ghost"},
      {second_.ID, v2.ID, "sanitize query not found: " + v2.ID},
  };
  for (const Case& c : cases) {
    auto st = queries().SetActive(c.target_id, c.query_id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(st.error().Is(util::ErrorKind::kNotFound));
  }
  // This insert asks to be active but fails its foreign key. Since activation shares the insert's
  // transaction, v3 must still be the active one afterwards.
  model::SanitizeQuery failing{
      .TargetID = first_.ID, .AnalysisID = "no-analysis", .IsActive = true};
  EXPECT_FALSE(queries().Create(failing));
  EXPECT_THAT(QueryVersions(first_), ElementsAre("3*", "2", "1"));
  EXPECT_THAT(QueryVersions(second_), ElementsAre("1*"));

  // Update never touches the flag, whatever the record says.
  v2.IsActive = true;
  ASSERT_TRUE(queries().Update(v2));
  v3.IsActive = false;
  ASSERT_TRUE(queries().Update(v3));
  EXPECT_THAT(QueryVersions(first_), ElementsAre("3*", "2", "1"));

  // Deleting the active query leaves the target with none, so the active lookup fails with the
  // bare not-found text.
  ASSERT_TRUE(queries().Delete(v3.ID));
  EXPECT_EQ(queries().GetActiveByTargetID(first_.ID).error().message(), "sanitize query not found");
}

// Deleting an analysis keeps the queries that refer to it, and their AnalysisID reads back empty.
TEST_F(SanitizeRepoTest, DeletingAnAnalysisKeepsItsQueries) {
  model::SanitizeAnalysis analysis{.TargetID = first_.ID};
  ASSERT_TRUE(analyses().Create(analysis));
  model::SanitizeQuery q{.TargetID = first_.ID, .AnalysisID = analysis.ID};
  ASSERT_TRUE(queries().Create(q));
  ASSERT_TRUE(analyses().Delete(analysis.ID));
  auto got = queries().GetByID(q.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AnalysisID, "");
  EXPECT_EQ(analyses().GetByID(analysis.ID).error().message(), "sanitize analysis not found");
}

}  // namespace
}  // namespace pevrax::database
