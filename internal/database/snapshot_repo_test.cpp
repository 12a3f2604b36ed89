// Snapshots and ephemeral runs through a real store file, including lists ordered by the real
// instant of creation across UTC offsets.
#include "internal/database/snapshot_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/ephemeral_run_repo.h"
#include "internal/database/repo_test_util.h"
#include "internal/database/sanitize_query_repo.h"
#include "internal/database/target_repo.h"
#include "tests/testenv/testenv.h"

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::database {
namespace {

namespace fs = std::filesystem;
using repo_test::StoreTest;
using ::testing::ElementsAre;
using ::testing::EndsWith;

using testenv::ScopedTZ;

// Fixture with one target over a fresh store. Snapshots and ephemeral runs both refer to it, so
// their foreign keys are satisfied.
class SnapshotRepoTest : public StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    target_.Name = "shop";
    target_.SrcURL = "postgres://localhost/shop";
    ASSERT_TRUE(TargetRepo(db_, "0123456789abcdef").Create(target_));
  }

  // Creates a snapshot whose file name is derived from its name. A failed Create is only recorded,
  // and the record is returned as Create left it.
  model::Snapshot NewSnapshot(const std::string& name) {
    model::Snapshot s{.TargetID = target_.ID, .Name = name, .Filename = "/tmp/" + name + ".zip"};
    EXPECT_TRUE(snapshots_().Create(s));
    return s;
  }
  SnapshotRepo snapshots_() { return SnapshotRepo(db_); }
  EphemeralRunRepo runs_() { return EphemeralRunRepo(db_); }

  // Returns the first column of each row as text, or "NULL" for a SQL NULL. Scanning into a Value
  // first allows the null check before scanning into a string.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows) << sql;
    for (const Row& r : rows.value_or(Rows{})) {
      Value v;
      EXPECT_TRUE(r.Scan(v));
      std::string s = "NULL";
      if (!v.IsNull()) {
        EXPECT_TRUE(r.Scan(s));
      }
      out.push_back(s);
    }
    return out;
  }

  model::Target target_;
};

// The Size is 5 shifted left by 33 bits, 42,949,672,960, which is beyond 32 bits, so the round
// trip checks the full 64-bit width. Empty ID and SnapshotType get a 36-character UUID text and
// "original"; given ones are kept.
TEST_F(SnapshotRepoTest, SnapshotsRoundTripWithDefaults) {
  model::Snapshot plain{
      .TargetID = target_.ID, .Name = "a", .Filename = "/tmp/a.zip", .Size = int64_t{5} << 33};
  ASSERT_TRUE(snapshots_().Create(plain));
  EXPECT_EQ(plain.ID.size(), 36u);
  EXPECT_EQ(plain.SnapshotType, "original");
  model::Snapshot clean{.ID = "given-id",
                        .TargetID = target_.ID,
                        .Name = "b",
                        .SnapshotType = "sanitized",
                        .Filename = "/tmp/b.zip",
                        .Checksum = "ab"};
  ASSERT_TRUE(snapshots_().Create(clean));
  EXPECT_EQ(clean.ID, "given-id");
  EXPECT_EQ(clean.SnapshotType, "sanitized");

  for (const model::Snapshot* s : {&plain, &clean}) {
    auto got = snapshots_().GetByID(s->ID);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *s);
  }
  model::Snapshot orphan{.TargetID = "no-target", .Name = "x", .Filename = "x"};
  EXPECT_EQ(snapshots_().Create(orphan).error().message(),
            "inserting snapshot: FOREIGN KEY constraint failed");
}

// With no rows the list is empty rather than an error, while the latest lookup fails with the bare
// not-found text.
TEST_F(SnapshotRepoTest, ListsNewestFirstAndLatest) {
  auto none = snapshots_().GetByTargetID(target_.ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(snapshots_().GetLatestByTargetID(target_.ID).error().message(), "snapshot not found");

  std::vector<std::string> ids;
  for (const char* name : {"first", "second", "third"}) ids.push_back(NewSnapshot(name).ID);
  auto list = snapshots_().GetByTargetID(target_.ID);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& s : *list) names.push_back(s.Name);
  EXPECT_THAT(names, ElementsAre("third", "second", "first"));
  // GetLatestByTargetID must agree with position 0 of the list.
  auto latest = snapshots_().GetLatestByTargetID(target_.ID);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, list->front());
}

TEST_F(SnapshotRepoTest, ChecksumDeleteAndNotFoundTexts) {
  model::Snapshot s = NewSnapshot("s");
  // A file in the test directory sits beside the record, and after Delete it must still exist.
  std::ofstream(dir_ / "archive.zip") << "zip";
  ASSERT_TRUE(snapshots_().UpdateChecksum(s.ID, "deadbeef"));
  EXPECT_EQ(snapshots_().GetByID(s.ID)->Checksum, "deadbeef");
  // A checksum update on an unknown id fails and leaves the real record's checksum as it was.
  EXPECT_EQ(snapshots_().UpdateChecksum("ghost", "00").error().message(),
            "snapshot not found: ghost");
  EXPECT_EQ(snapshots_().GetByID(s.ID)->Checksum, "deadbeef");

  ASSERT_TRUE(snapshots_().Delete(s.ID));
  EXPECT_TRUE(fs::exists(dir_ / "archive.zip"));
  auto missing = snapshots_().GetByID(s.ID);
  EXPECT_EQ(missing.error().message(), "snapshot not found");
  EXPECT_TRUE(missing.error().Is(util::ErrorKind::kNotFound));
  // A second Delete of the same id affects no row, so it fails with the id appended.
  EXPECT_EQ(snapshots_().Delete(s.ID).error().message(), "snapshot not found: " + s.ID);
}

// In POSIX TZ form, "CEST-2" is two hours ahead of UTC and "CET-1" one hour. Writes at 00:10:00Z
// and 00:10:01Z read as 02:10 +0200 and 01:10 +0100, so text order puts the older first, while the
// list must put the later first.
TEST_F(SnapshotRepoTest, ListsFollowTheRealInstantAcrossUTCOffsets) {
  // Clocks set back between two writes: the later row's wall-clock text is the smaller one.
  model::Snapshot before, after;
  model::EphemeralRun run_before{.TargetID = target_.ID}, run_after{.TargetID = target_.ID};
  {
    ScopedTZ summer("CEST-2");
    before = NewSnapshot("before");
    ASSERT_TRUE(runs_().Create(run_before));
  }
  {
    ScopedTZ winter("CET-1");
    after = NewSnapshot("after");
    ASSERT_TRUE(runs_().Create(run_after));
  }
  // Ordering by the raw text directly shows the order that the repo must not rely on.
  auto texts = Column("SELECT created_at FROM snapshots ORDER BY created_at DESC");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], EndsWith("+0200 CEST"));  // text order puts the older row first
  EXPECT_THAT(texts[1], EndsWith("+0100 CET"));

  auto list = snapshots_().GetByTargetID(target_.ID);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, after.ID);
  EXPECT_EQ((*list)[1].ID, before.ID);
  EXPECT_EQ(snapshots_().GetLatestByTargetID(target_.ID)->ID, after.ID);

  // Ephemeral runs must follow the same instant order as snapshots.
  auto runs = runs_().GetByTargetID(target_.ID);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].ID, run_after.ID);
  EXPECT_EQ((*runs)[1].ID, run_before.ID);
}

// Rows are inserted with raw SQL, bypassing Create, to cover each stored text form, with its
// instant noted beside it. Newest first, those instants are 00:30:00.5, 00:30:00.25, 00:20, 00:15
// and 00:10, which is the expected order.
TEST_F(SnapshotRepoTest, StoredTimeFormsAllOrderByInstant) {
  struct Row {
    const char* name;
    const char* created_at;
  };
  const Row rows[] = {
      {"cest", "2026-10-25 02:10:00 +0200 CEST"},                  // 00:10:00Z
      {"cet", "2026-10-25 01:30:00.5 +0100 CET m=+12.000000001"},  // 00:30:00.5Z
      {"cet-same-second", "2026-10-25 01:30:00.25 +0100 CET"},     // 00:30:00.25Z
      {"sqlite-default", "2026-10-25 00:20:00"},                   // 00:20:00Z
      {"rfc3339", "2026-10-25T00:15:00Z"},                         // 00:15:00Z
  };
  // The same name serves as id in both tables, so the run order can be compared with the snapshot
  // names directly.
  for (const Row& r : rows) {
    ASSERT_TRUE(
        db_->Exec("INSERT INTO snapshots (id, target_id, name, filename, created_at) "
                  "VALUES (?, ?, ?, '', ?)",
                  {r.name, target_.ID, r.name, r.created_at}));
    ASSERT_TRUE(
        db_->Exec("INSERT INTO ephemeral_runs (id, target_id, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?)",
                  {r.name, target_.ID, r.created_at, r.created_at}));
  }
  auto list = snapshots_().GetByTargetID(target_.ID);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> order;
  for (const auto& s : *list) order.push_back(s.Name);
  // "cet" and "cet-same-second" fall in the same second and differ only in fractions, so parsing
  // must keep sub-second precision. "sqlite-default" carries no offset and is ordered as UTC.
  EXPECT_THAT(order, ElementsAre("cet", "cet-same-second", "sqlite-default", "rfc3339", "cest"));

  auto runs = runs_().GetByTargetID(target_.ID);
  ASSERT_TRUE(runs) << runs.error().message();
  std::vector<std::string> run_order;
  for (const auto& r : *runs) run_order.push_back(r.ID);
  EXPECT_EQ(run_order, order);
  // Reading never rewrites the stored text.
  EXPECT_EQ(Column("SELECT created_at FROM snapshots WHERE id = 'cet'")[0],
            "2026-10-25 01:30:00.5 +0100 CET m=+12.000000001");
}

// A run created with only a target gets status "pending", steps "[]" and equal created and updated
// times. Its three empty references are stored as NULL, as the count query confirms.
TEST_F(SnapshotRepoTest, EphemeralRunsRoundTripWithDefaultsAndReferences) {
  model::EphemeralRun bare{.TargetID = target_.ID};
  ASSERT_TRUE(runs_().Create(bare));
  EXPECT_EQ(bare.Status, "pending");
  EXPECT_EQ(bare.Steps, "[]");
  EXPECT_EQ(bare.CreatedAt, bare.UpdatedAt);
  EXPECT_THAT(Column("SELECT COUNT(*) FROM ephemeral_runs WHERE source_snapshot_id IS NULL AND "
                     "sanitized_snapshot_id IS NULL AND sanitize_query_id IS NULL"),
              ElementsAre("1"));
  auto got_bare = runs_().GetByID(bare.ID);
  ASSERT_TRUE(got_bare) << got_bare.error().message();
  EXPECT_EQ(*got_bare, bare);
  EXPECT_TRUE(got_bare->GetSteps()->empty());

  model::Snapshot source = NewSnapshot("source");
  model::Snapshot produced = NewSnapshot("produced");
  model::SanitizeQuery query{.TargetID = target_.ID, .QuerySQL = "UPDATE users SET email = ''"};
  ASSERT_TRUE(SanitizeQueryRepo(db_).Create(query));
  // A fully filled run must round-trip. InitSteps fills the step list, which the test expects to
  // hold eight entries after Update.
  model::EphemeralRun run{.TargetID = target_.ID,
                          .Status = "running",
                          .CurrentStep = "wait_ready",
                          .FastMode = true,
                          .SourceSnapshotID = source.ID,
                          .SanitizeQueryID = query.ID,
                          .DockerImage = "postgres:16",
                          .ContainerID = "c0ffee",
                          .ContainerPort = 54321,
                          .DebugSuggestion = R"({"cause":"x"})"};
  run.InitSteps();
  ASSERT_TRUE(runs_().Create(run));
  EXPECT_EQ(*runs_().GetByID(run.ID), run);

  // Update must persist the new status, error message and sanitized snapshot reference, and the
  // reread run must equal the edited one.
  run.Status = "completed";
  run.SanitizedSnapshotID = produced.ID;
  run.ErrorMessage = "none";
  ASSERT_TRUE(runs_().Update(run));
  auto updated = runs_().GetByID(run.ID);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(*updated, run);
  EXPECT_EQ(updated->GetSteps()->size(), 8u);

  // Deleting what a run references leaves the reference empty, not the run broken.
  ASSERT_TRUE(snapshots_().Delete(source.ID));
  ASSERT_TRUE(SanitizeQueryRepo(db_).Delete(query.ID));
  auto after = runs_().GetByID(run.ID);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->SourceSnapshotID, "");
  EXPECT_EQ(after->SanitizeQueryID, "");
  EXPECT_EQ(after->SanitizedSnapshotID, produced.ID);

  // A damaged step list fails only GetSteps.
  ASSERT_TRUE(db_->Exec("UPDATE ephemeral_runs SET steps = '{' WHERE id = ?", {run.ID}));
  auto damaged = runs_().GetByID(run.ID);
  ASSERT_TRUE(damaged) << damaged.error().message();
  EXPECT_FALSE(damaged->GetSteps());
}

// Lookups fail with the bare text, and the operations by id append the id. A dangling snapshot
// reference fails the foreign key inside Create, and a successful Delete really removes the run.
TEST_F(SnapshotRepoTest, EphemeralRunErrors) {
  EXPECT_EQ(runs_().GetByID("ghost").error().message(), "ephemeral run not found");
  model::EphemeralRun ghost{.ID = "ghost", .TargetID = target_.ID};
  EXPECT_EQ(runs_().Update(ghost).error().message(), "ephemeral run not found: ghost");
  EXPECT_EQ(runs_().Delete("ghost").error().message(), "ephemeral run not found: ghost");
  model::EphemeralRun dangling{.TargetID = target_.ID, .SourceSnapshotID = "no-snapshot"};
  EXPECT_EQ(runs_().Create(dangling).error().message(),
            "inserting ephemeral run: FOREIGN KEY constraint failed");
  model::EphemeralRun ok{.TargetID = target_.ID};
  ASSERT_TRUE(runs_().Create(ok));
  ASSERT_TRUE(runs_().Delete(ok.ID));
  EXPECT_EQ(runs_().GetByID(ok.ID).error().message(), "ephemeral run not found");
}

}  // namespace
}  // namespace pevrax::database
