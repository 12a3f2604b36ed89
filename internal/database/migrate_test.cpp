/*
 * Tests the migration runner on a store file in a fresh temporary directory per test, driving it
 * with either the executable's own embedded files or small inline file sets. The tests cover the
 * full schema a fresh store receives (tables, column types, defaults, keys, indexes, foreign
 * keys), upgrading a store built from a partial set, refusing a skipped lower number, rolling back
 * one failing migration, leaving a store above the newest file unchanged, the loader's ordering
 * and rejections, and the delete effects the foreign keys give. Reopen swaps in a new handle on
 * the same file, so later runs start from what the earlier ones wrote.
 */
#include "internal/database/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pevrax::embedded {
// The executable's embedded migration files, read by Real and by LoadMigrationsTest under the
// directory "migrations".
const util::EmbeddedFS& migrations();
}  // namespace pevrax::embedded

namespace pevrax::database {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// One of the executable's own migration files, for building partial sets.
std::pair<const std::string, std::string_view> Real(const std::string& file) {
  std::string path = "migrations/" + file;
  auto data = embedded::migrations().Read(path);
  // EXPECT rather than ASSERT because the function returns a value; a missing file records a
  // failure and yields empty text, which the loader then rejects as having no up section.
  EXPECT_TRUE(data) << path;
  return {path, data.value_or("")};
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so every test gets
    // its own store file; writing through tmpl.data() is allowed since C++17.
    std::string tmpl = (fs::path(::testing::TempDir()) / "pevrax-migrate-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // db_ is still null here, so Reopen only opens.
    db_ = Reopen();
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    // The close status is ignored so the directory is removed whatever happens.
    if (db_) (void)db_->Close();
    fs::remove_all(dir_);
  }

  // Closes the current handle before opening the same file again, so a second Migrate works on a
  // new connection, e.g. the applied_at values of the first run must survive it. On failure it
  // records a non-fatal failure and returns nullptr, so callers ASSERT on the result.
  std::shared_ptr<DB> Reopen() {
    if (db_) (void)db_->Close();
    auto db = Open((dir_ / "pevrax.db").string());
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }

  // An ASSERT inside a void helper ends only the helper; the calling test keeps running after a
  // failed statement.
  void MustExec(const std::string& sql) {
    auto n = db_->Exec(sql);
    ASSERT_TRUE(n) << sql << ": " << n.error().message();
  }

  // Every value of the first column, as text ("NULL" for NULL).
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto st = db_->Query(sql, {}, [&](const Row& r) -> util::Status {
      // A placeholder is pushed first so Scan can write into out.back(); for NULL the Scan is
      // skipped and the literal "NULL" stays, e.g. a column cleared by ON DELETE SET NULL reads
      // back as "NULL".
      out.push_back(r[0].IsNull() ? "NULL" : "");
      if (!r[0].IsNull()) PEVRAX_TRY(r.Scan(out.back()));
      return util::Ok();
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return out;
  }

  std::vector<std::string> Versions() {
    // Versions come back as text, and StoreAboveNewestIsLeftAlone expects "10" after "9", which
    // holds only because the ordering is numeric.
    return Column("SELECT version FROM schema_migrations ORDER BY version");
  }

  fs::path dir_;
  std::shared_ptr<DB> db_;
};

struct ColumnInfo {
  std::string name, type;
  bool not_null;
  std::optional<std::string> default_value;
  bool pk = false;
  bool operator==(const ColumnInfo&) const = default;
};

// gtest calls PrintTo to show mismatched columns readably, e.g. "bucket TEXT NOT NULL".
void PrintTo(const ColumnInfo& c, std::ostream* os) {
  *os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "")
      << (c.default_value ? " DEFAULT " + *c.default_value : "") << (c.pk ? " PK" : "");
}

const std::optional<std::string> kNone;
const std::string kEmpty = "''";
const std::string kNow = "CURRENT_TIMESTAMP";

const std::map<std::string, std::vector<ColumnInfo>>& WantSchema() {
  // Allocated once and never freed, so the map outlives static destruction.
  static const auto* schema = new std::map<std::string, std::vector<ColumnInfo>>{
      {"storage_profiles",
       {
           {"id", "TEXT", false, kNone, true},
           {"name", "TEXT", true, kNone},
           {"provider", "TEXT", true, kNone},
           {"awscli_profile", "TEXT", false, kEmpty},
           {"access_key", "TEXT", false, kEmpty},
           {"secret_key", "TEXT", false, kEmpty},
           {"region", "TEXT", false, kEmpty},
           {"account_id", "TEXT", false, kEmpty},
           {"endpoint", "TEXT", false, kEmpty},
           {"bucket", "TEXT", true, kNone},
           {"prefix", "TEXT", false, kEmpty},
           {"created_at", "DATETIME", false, kNow},
           {"updated_at", "DATETIME", false, kNow},
       }},
      {"targets",
       {
           {"id", "TEXT", false, kNone, true},
           {"name", "TEXT", true, kNone},
           {"db_type", "TEXT", true, "'postgres'"},
           {"src_url", "TEXT", true, kNone},
           {"dst_url", "TEXT", false, kEmpty},
           {"sanitize_dst_url", "TEXT", false, kEmpty},
           {"sanitize_query_file", "TEXT", false, kEmpty},
           {"storage_profile_id", "TEXT", false, "NULL"},
           {"dump_jobs", "INTEGER", false, "4"},
           {"restore_jobs", "INTEGER", false, "4"},
           {"created_at", "DATETIME", false, kNow},
           {"updated_at", "DATETIME", false, kNow},
           {"read_only", "INTEGER", false, "0"},
           {"src_schema_include", "TEXT", false, kEmpty},
           {"src_schema_exclude", "TEXT", false, kEmpty},
           {"dst_schema_include", "TEXT", false, kEmpty},
           {"dst_schema_exclude", "TEXT", false, kEmpty},
           {"sanitized_storage_profile_id", "TEXT", false, "NULL"},
           {"table_include", "TEXT", false, kEmpty},
           {"table_exclude", "TEXT", false, kEmpty},
           {"row_filters", "TEXT", false, kEmpty},
           {"row_limits", "TEXT", false, kEmpty},
       }},
      {"snapshots",
       {
           {"id", "TEXT", false, kNone, true},
           {"target_id", "TEXT", true, kNone},
           {"name", "TEXT", true, kNone},
           {"snapshot_type", "TEXT", true, "'original'"},
           {"filename", "TEXT", true, kNone},
           {"size", "INTEGER", false, "0"},
           {"created_at", "DATETIME", false, kNow},
           {"checksum", "TEXT", false, kEmpty},
       }},
      {"sanitize_analyses",
       {
           {"id", "TEXT", false, kNone, true},
           {"target_id", "TEXT", true, kNone},
           {"version", "INTEGER", true, "1"},
           {"model", "TEXT", true, kEmpty},
           {"include_samples", "INTEGER", true, "1"},
           {"schema_metadata", "TEXT", true, kEmpty},
           {"column_analysis", "TEXT", true, kEmpty},
           {"status", "TEXT", true, "'pending'"},
           {"error_message", "TEXT", true, kEmpty},
           {"created_at", "TIMESTAMP", true, kNow},
       }},
      {"sanitize_queries",
       {
           {"id", "TEXT", false, kNone, true},
           {"target_id", "TEXT", true, kNone},
           {"analysis_id", "TEXT", false, "NULL"},
           {"version", "INTEGER", true, "1"},
           {"query_sql", "TEXT", true, kEmpty},
           {"is_active", "INTEGER", true, "0"},
           {"source", "TEXT", true, "'generated'"},
           {"created_at", "TIMESTAMP", true, kNow},
       }},
      {"ephemeral_runs",
       {
           {"id", "TEXT", false, kNone, true},
           {"target_id", "TEXT", true, kNone},
           {"status", "TEXT", true, "'pending'"},
           {"current_step", "TEXT", true, kEmpty},
           {"fast_mode", "INTEGER", true, "0"},
           {"source_snapshot_id", "TEXT", false, kNone},
           {"sanitized_snapshot_id", "TEXT", false, kNone},
           {"sanitize_query_id", "TEXT", false, kNone},
           {"docker_image", "TEXT", true, kEmpty},
           {"container_id", "TEXT", true, kEmpty},
           {"container_port", "INTEGER", true, "0"},
           {"steps", "TEXT", true, "'[]'"},
           {"error_message", "TEXT", true, kEmpty},
           {"debug_suggestion", "TEXT", true, kEmpty},
           {"created_at", "DATETIME", true, kNow},
           {"updated_at", "DATETIME", true, kNow},
           {"owner", "TEXT", true, kEmpty},
           {"container_left", "TEXT", true, kEmpty},
       }},
  };
  return *schema;
}

TEST_F(MigrateTest, FreshStoreGetsTheWholeSchema) {
  ASSERT_TRUE(Migrate(*db_));

  // sqlite_master also lists the runner's own schema_migrations, so seven names are expected: six
  // application tables plus that one.
  EXPECT_THAT(Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              ElementsAre("ephemeral_runs", "sanitize_analyses", "sanitize_queries",
                          "schema_migrations", "snapshots", "storage_profiles", "targets"));
  // Vector equality is order sensitive, so each table's columns must be listed in the order the
  // table holds them, which puts columns added by later migrations after the original ones.
  for (const auto& [table, want] : WantSchema()) {
    std::vector<ColumnInfo> got;
    auto st = db_->Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                         {table}, [&](const Row& r) -> util::Status {
                           ColumnInfo c;
                           int64_t pk = 0;
                           PEVRAX_TRY(r.Scan(c.name, c.type, c.not_null, c.default_value, pk));
                           c.pk = pk != 0;
                           got.push_back(c);
                           return util::Ok();
                         });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got, want) << table;
  }

  // Only indexes named idx% are checked, which leaves out the ones SQLite creates on its own for
  // keys and UNIQUE constraints; each line joins index name, table and indexed column.
  EXPECT_THAT(
      Column("SELECT m.name || ' ' || m.tbl_name || '(' || i.name || ')' FROM sqlite_master m, "
             "pragma_index_info(m.name) i WHERE m.type = 'index' AND m.name LIKE 'idx%'"),
      UnorderedElementsAre("idx_storage_profiles_name storage_profiles(name)",
                           "idx_targets_name targets(name)",
                           "idx_snapshots_target_id snapshots(target_id)",
                           "idx_sanitize_analyses_target_id sanitize_analyses(target_id)",
                           "idx_sanitize_queries_target_id sanitize_queries(target_id)",
                           "idx_sanitize_queries_analysis_id sanitize_queries(analysis_id)",
                           "idx_ephemeral_runs_target_id ephemeral_runs(target_id)"));
  EXPECT_THAT(
      Column("SELECT m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '(' || f.\"to\" || "
             "') ' || f.on_delete FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
             "WHERE m.type = 'table'"),
      UnorderedElementsAre("targets.storage_profile_id -> storage_profiles(id) NO ACTION",
                           "snapshots.target_id -> targets(id) CASCADE",
                           "sanitize_analyses.target_id -> targets(id) CASCADE",
                           "sanitize_queries.target_id -> targets(id) CASCADE",
                           "sanitize_queries.analysis_id -> sanitize_analyses(id) SET NULL",
                           "ephemeral_runs.target_id -> targets(id) CASCADE",
                           "ephemeral_runs.source_snapshot_id -> snapshots(id) SET NULL",
                           "ephemeral_runs.sanitized_snapshot_id -> snapshots(id) SET NULL",
                           "ephemeral_runs.sanitize_query_id -> sanitize_queries(id) SET NULL"));
  // Nine files give versions 1 through 9.
  EXPECT_THAT(Versions(), ElementsAre("1", "2", "3", "4", "5", "6", "7", "8", "9"));

  // Opening again applies nothing.
  auto applied_at = Column("SELECT applied_at FROM schema_migrations ORDER BY version");
  db_ = Reopen();
  ASSERT_TRUE(db_);
  ASSERT_TRUE(Migrate(*db_));
  EXPECT_EQ(Column("SELECT applied_at FROM schema_migrations ORDER BY version"), applied_at);
}

// Builds a store from files 1–5 only, as an older executable would have, then lets Migrate add 6–9
// on top of existing data.
TEST_F(MigrateTest, StoreAtFiveGainsTheRest) {
  util::EmbeddedFS upto5{Real("001_initial_schema.sql"), Real("002_add_snapshot_checksum.sql"),
                         Real("003_add_target_readonly.sql"),
                         Real("004_add_target_schema_filters.sql"),
                         Real("005_add_sanitized_storage_profile.sql")};
  ASSERT_TRUE(RunMigrations(*db_, upto5, "migrations"));
  EXPECT_THAT(Versions(), ElementsAre("1", "2", "3", "4", "5"));
  // A row inserted before migrations 6–9 checks the columns they add to existing rows: the four
  // subsetting columns take the '' default, so the concatenation reads "|||".
  MustExec("INSERT INTO targets (id, name, src_url) VALUES ('t1', 'old', 'x')");

  db_ = Reopen();
  ASSERT_TRUE(db_);
  ASSERT_TRUE(Migrate(*db_));
  EXPECT_THAT(Versions(), ElementsAre("1", "2", "3", "4", "5", "6", "7", "8", "9"));
  EXPECT_THAT(Column("SELECT table_include || '|' || table_exclude || '|' || row_filters || '|' || "
                     "row_limits FROM targets WHERE id = 't1'"),
              ElementsAre("|||"));
  // The query fails if any of the three tables is missing, so a result at all shows later
  // migrations created them; the cross join counts 0 because they are empty.
  EXPECT_THAT(Column("SELECT count(*) FROM sanitize_analyses, sanitize_queries, ephemeral_runs"),
              ElementsAre("0"));
}

TEST_F(MigrateTest, SkippedLowerNumberIsRefused) {
  util::EmbeddedFS gap{Real("001_initial_schema.sql"), Real("002_add_snapshot_checksum.sql"),
                       Real("004_add_target_schema_filters.sql")};
  // The fresh store accepts {1, 2, 4}; the highest applied number becomes 4 with 3 never recorded.
  ASSERT_TRUE(RunMigrations(*db_, gap, "migrations"));

  // The full set holds 3, below the highest applied 4 and never applied, so the run fails before
  // applying 5–9; that is why sanitize_analyses, created by one of those, is still absent.
  auto st = Migrate(*db_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "running migrations: migration \"003_add_target_readonly.sql\" was never applied, but "
            "the store is already at version 4");
  EXPECT_THAT(Versions(), ElementsAre("1", "2", "4"));
  EXPECT_THAT(Column("SELECT name FROM sqlite_master WHERE name = 'sanitize_analyses'"),
              ::testing::IsEmpty());
}

// 002 creates b and then fails on its INSERT; because a migration shares one transaction with
// recording its number, b is rolled back too, a from 001 stays, and 003 never runs.
TEST_F(MigrateTest, FailingMigrationRollsBackItselfOnly) {
  util::EmbeddedFS set{
      {"m/001_a.sql", "-- +migrate Up\nCREATE TABLE a (x);\n-- +migrate Down\nDROP TABLE a;\n"},
      {"m/002_b.sql", "-- +migrate Up\nCREATE TABLE b (x);\nINSERT INTO nope VALUES (1);\n"},
      {"m/003_c.sql", "-- +migrate Up\nCREATE TABLE c (x);\n"},
  };
  auto st = RunMigrations(*db_, set, "m");
  ASSERT_FALSE(st);
  // No "running migrations:" prefix here because RunMigrations is called directly rather than
  // through Migrate.
  EXPECT_EQ(st.error().message(), "applying 002_b.sql: no such table: nope");
  EXPECT_THAT(Versions(), ElementsAre("1"));
  EXPECT_THAT(Column("SELECT name FROM sqlite_master WHERE name IN ('a', 'b', 'c')"),
              ElementsAre("a"));
}

// After 1–9, a separate set records 10; the executable's own files top out at 9, all recorded, so
// Migrate neither applies nor refuses anything.
TEST_F(MigrateTest, StoreAboveNewestIsLeftAlone) {
  ASSERT_TRUE(Migrate(*db_));
  util::EmbeddedFS next{{"m/010_extra.sql", "-- +migrate Up\nCREATE TABLE extra (x);\n"}};
  ASSERT_TRUE(RunMigrations(*db_, next, "m"));
  EXPECT_THAT(Versions(), ElementsAre("1", "2", "3", "4", "5", "6", "7", "8", "9", "10"));

  ASSERT_TRUE(Migrate(*db_));
  EXPECT_THAT(Versions(), ElementsAre("1", "2", "3", "4", "5", "6", "7", "8", "9", "10"));
  EXPECT_THAT(Column("SELECT name FROM sqlite_master WHERE name = 'extra'"), ElementsAre("extra"));
}

TEST(LoadMigrationsTest, ReadsAndRejectsFiles) {
  auto real = LoadMigrations(embedded::migrations(), "migrations");
  ASSERT_TRUE(real) << real.error().message();
  ASSERT_EQ(real->size(), 9u);
  for (size_t i = 0; i < real->size(); ++i) {
    EXPECT_EQ((*real)[i].version, int64_t(i + 1));
    // The real up sections contain no DROP, so finding one would mean text of a down section ended
    // up in up.
    EXPECT_THAT((*real)[i].up, ::testing::Not(HasSubstr("DROP")));  // down sections left out
  }
  // Pinning the last two names catches a renamed or reordered file.
  EXPECT_EQ((*real)[7].file, "008_add_target_subsetting.sql");
  EXPECT_EQ((*real)[8].file, "009_add_ephemeral_run_owner.sql");

  // README lacks ".sql" and is skipped. By name "10_a.sql" sorts before "2_b.sql", but by number 2
  // < 10, so 2_b comes first.
  util::EmbeddedFS notes{{"m/README", "not a migration"},
                         {"m/2_b.sql", "-- +migrate Up\nB;\n"},
                         {"m/10_a.sql", "-- +migrate Up\nA;\n"}};
  auto ordered = LoadMigrations(notes, "m");
  ASSERT_TRUE(ordered);
  ASSERT_EQ(ordered->size(), 2u);
  EXPECT_EQ((*ordered)[0].file, "2_b.sql");  // by number, not by name
  // up is the text after the marker line, trailing newline included.
  EXPECT_EQ((*ordered)[1].up, "A;\n");

  struct Case {
    util::EmbeddedFS fs;
    std::string want;
  } cases[] = {
      {{{"m/x_a.sql", "-- +migrate Up\n"}}, "migration \"x_a.sql\": no leading number"},
      {{{"m/001_a.sql", "CREATE TABLE a (x);\n"}}, "migration \"001_a.sql\": no up section"},
      {{{"m/001_a.sql", "-- +migrate Down\n-- +migrate Up\n"}},
       "migration \"001_a.sql\": down section before the up section"},
      {{{"m/001_a.sql", "-- +migrate Up\n"}, {"m/1_b.sql", "-- +migrate Up\n"}},
       "migrations \"001_a.sql\" and \"1_b.sql\" share number 1"},
  };
  for (const auto& c : cases) {
    auto got = LoadMigrations(c.fs, "m");
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Deletions and the effects the foreign keys give them, step by step on one store.
TEST_F(MigrateTest, ForeignKeyEffects) {
  ASSERT_TRUE(Migrate(*db_));
  // Fixture: t1 refers to both profiles and t2 to none; r1 refers to s1, s2 and q2, and q1 to a1.
  MustExec(
      "INSERT INTO storage_profiles (id, name, provider, bucket) VALUES "
      "('p1', 'push', 'local', 'b'), ('p2', 'sanitized', 'local', 'b');"
      "INSERT INTO targets (id, name, src_url, storage_profile_id, sanitized_storage_profile_id) "
      "VALUES ('t1', 'one', 'x', 'p1', 'p2'), ('t2', 'two', 'x', NULL, NULL);"
      "INSERT INTO snapshots (id, target_id, name, filename) VALUES "
      "('s1', 't1', 'a', 'a.zip'), ('s2', 't1', 'b', 'b.zip'), ('s3', 't2', 'c', 'c.zip');"
      "INSERT INTO sanitize_analyses (id, target_id) VALUES ('a1', 't1'), ('a2', 't2');"
      "INSERT INTO sanitize_queries (id, target_id, analysis_id) VALUES "
      "('q1', 't1', 'a1'), ('q2', 't1', NULL), ('q3', 't2', 'a2');"
      "INSERT INTO ephemeral_runs (id, target_id, source_snapshot_id, sanitized_snapshot_id, "
      "sanitize_query_id) VALUES ('r1', 't1', 's1', 's2', 'q2'), ('r2', 't2', 's3', NULL, 'q3');");

  // p9 does not exist, and the rejection shows that this connection enforces foreign keys.
  auto bad_ref = db_->Exec(
      "INSERT INTO targets (id, name, src_url, storage_profile_id) VALUES ('t3', 'x', 'x', 'p9')");
  ASSERT_FALSE(bad_ref);
  EXPECT_EQ(bad_ref.error().message(), "FOREIGN KEY constraint failed");

  // The steps share one store and depend on order. Deleting s1 clears r1's source but keeps s2;
  // deleting a1 clears q1.analysis_id; deleting q2 clears r1's query. Deleting p1 is refused while
  // t1 still points at it. Deleting p2 succeeds and t1 keeps the dangling "p2" because that column
  // has no foreign key. Deleting t1 cascades, leaving only t2's rows. After that, p1 goes, and
  // with p2 already gone the count is 0.
  struct Step {
    std::string sql;
    std::string error;  // empty: must succeed
    std::string check;
    std::vector<std::string> want;
  } steps[] = {
      {"DELETE FROM snapshots WHERE id = 's1'",
       "",
       "SELECT ifnull(source_snapshot_id, 'NULL') || ' ' || sanitized_snapshot_id "
       "FROM ephemeral_runs WHERE id = 'r1'",
       {"NULL s2"}},
      {"DELETE FROM sanitize_analyses WHERE id = 'a1'",
       "",
       "SELECT analysis_id FROM sanitize_queries WHERE id = 'q1'",
       {"NULL"}},
      {"DELETE FROM sanitize_queries WHERE id = 'q2'",
       "",
       "SELECT sanitize_query_id FROM ephemeral_runs WHERE id = 'r1'",
       {"NULL"}},
      {"DELETE FROM storage_profiles WHERE id = 'p1'",
       "FOREIGN KEY constraint failed",
       "SELECT id FROM storage_profiles ORDER BY id",
       {"p1", "p2"}},
      {"DELETE FROM storage_profiles WHERE id = 'p2'",
       "",
       "SELECT sanitized_storage_profile_id FROM targets WHERE id = 't1'",
       {"p2"}},
      {"DELETE FROM targets WHERE id = 't1'",
       "",
       "SELECT id FROM snapshots UNION ALL SELECT id FROM sanitize_analyses UNION ALL "
       "SELECT id FROM sanitize_queries UNION ALL SELECT id FROM ephemeral_runs",
       {"s3", "a2", "q3", "r2"}},
      {"DELETE FROM storage_profiles WHERE id = 'p1'",
       "",
       "SELECT count(*) FROM storage_profiles",
       {"0"}},
  };
  for (const auto& s : steps) {
    auto n = db_->Exec(s.sql);
    if (s.error.empty()) {
      ASSERT_TRUE(n) << s.sql << ": " << n.error().message();
    } else {
      ASSERT_FALSE(n) << s.sql;
      EXPECT_EQ(n.error().message(), s.error) << s.sql;
    }
    // The check also runs after an expected failure, showing the refused statement changed
    // nothing, e.g. p1 still listed.
    EXPECT_EQ(Column(s.check), s.want) << s.sql;
  }
}

}  // namespace
}  // namespace pevrax::database
