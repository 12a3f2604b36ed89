// Targets and storage profiles through a real store file: encrypted columns, JSON columns,
// references, name rules and the deletion effects of the schema.
#include "internal/database/target_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/database/ephemeral_run_repo.h"
#include "internal/database/repo_test_util.h"
#include "internal/database/sanitize_analysis_repo.h"
#include "internal/database/sanitize_query_repo.h"
#include "internal/database/snapshot_repo.h"
#include "internal/database/storage_profile_repo.h"
#include "internal/util/strings.h"

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::database {
namespace {

using repo_test::StoreTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

class TargetRepoTest : public StoreTest {
 protected:
  // One column of one row as stored, "NULL" for NULL.
  std::string Raw(const std::string& sql, const std::string& id) {
    auto row = db_->QueryRow(sql, {id});
    EXPECT_TRUE(row && row->has_value()) << sql;
    if (!row || !row->has_value()) return "";
    Value v;
    EXPECT_TRUE((*row)->Scan(v));
    if (v.IsNull()) return "NULL";
    std::string s;
    EXPECT_TRUE((*row)->Scan(s));
    return s;
  }
  int64_t Count(const std::string& table) {
    auto row = db_->QueryRow("SELECT COUNT(*) FROM " + table);
    int64_t n = -1;
    EXPECT_TRUE(row && row->has_value() && (*row)->Scan(n));
    return n;
  }

  model::Target Minimal(const std::string& name) {
    model::Target t;
    t.Name = name;
    t.DBType = "postgres";
    t.SrcURL = "postgres://app:pw@localhost:5432/" + name;
    t.DumpJobs = 4;
    t.RestoreJobs = 4;
    return t;
  }
};

TEST_F(TargetRepoTest, FullTargetRoundTripsAndIsStoredEncryptedAndCompact) {
  StorageProfileRepo profiles(db_, kKey);
  model::StorageProfile push{.Name = "push", .Provider = "filesystem", .Bucket = "/srv/a"};
  model::StorageProfile sanitized{.Name = "clean", .Provider = "filesystem", .Bucket = "/srv/b"};
  ASSERT_TRUE(profiles.Create(push));
  ASSERT_TRUE(profiles.Create(sanitized));

  TargetRepo repo(db_, kKey);
  model::Target t{
      .ID = "",
      .Name = "shop",
      .DBType = "mysql",
      .SrcURL = "mysql://root:s3cret@db:3306/shop",
      .DstURL = "mysql://root:x@localhost:3306/shop_copy",
      .SanitizeDstURL = "mysql://root:y@localhost:3306/shop_clean",
      .SanitizeQueryFile = "/etc/pevrax/shop.sql",
      .StorageProfileID = push.ID,
      .SanitizedStorageProfileID = sanitized.ID,
      .DumpJobs = 2,
      .RestoreJobs = 8,
      .ReadOnly = true,
      .SrcSchemaInclude = {"public", "sales"},
      .SrcSchemaExclude = {"audit"},
      .DstSchemaInclude = {"public"},
      .DstSchemaExclude = {"tmp"},
      .TableInclude = {"orders", "customers"},
      .TableExclude = {"logs"},
      .RowFilters = {{"b", "id > 10 & x < 3"}, {"a", "created_at > now()"}},
      .RowLimits = {{"orders", 500}, {"big", int64_t{1} << 40}},
  };
  ASSERT_TRUE(repo.Create(t));
  EXPECT_EQ(t.ID.size(), 36u);
  EXPECT_EQ(t.SrcURL, "mysql://root:s3cret@db:3306/shop");  // the caller's record stays plain
  EXPECT_EQ(t.CreatedAt, t.UpdatedAt);

  auto got = repo.GetByID(t.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, t);
  auto by_name = repo.GetByName("shop");
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ(*by_name, t);

  for (const char* column : {"src_url", "dst_url", "sanitize_dst_url"}) {
    std::string stored = Raw(std::string("SELECT ") + column + " FROM targets WHERE id = ?", t.ID);
    EXPECT_THAT(stored, StartsWith("$aes$")) << column;
    EXPECT_THAT(stored, Not(HasSubstr("s3cret"))) << column;
  }
  const std::pair<const char*, const char*> json_columns[] = {
      {"src_schema_include", R"(["public","sales"])"},
      {"src_schema_exclude", R"(["audit"])"},
      {"table_include", R"(["orders","customers"])"},
      {"row_filters", R"j({"a":"created_at \u003e now()","b":"id \u003e 10 \u0026 x \u003c 3"})j"},
      {"row_limits", R"({"big":1099511627776,"orders":500})"},
  };
  for (const auto& [column, want] : json_columns) {
    EXPECT_EQ(Raw(std::string("SELECT ") + column + " FROM targets WHERE id = ?", t.ID), want)
        << column;
  }
}

TEST_F(TargetRepoTest, EmptyValuesAreStoredAsEmptyTextAndNull) {
  TargetRepo repo(db_, kKey);
  model::Target t = Minimal("bare");
  t.ID = "11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(repo.Create(t));
  EXPECT_EQ(t.ID, "11111111-2222-4333-8444-555555555555");  // a given id is kept

  for (const char* column : {"dst_url", "sanitize_dst_url", "src_schema_include",
                             "src_schema_exclude", "dst_schema_include", "dst_schema_exclude",
                             "table_include", "table_exclude", "row_filters", "row_limits"}) {
    EXPECT_EQ(Raw(std::string("SELECT ") + column + " FROM targets WHERE id = ?", t.ID), "")
        << column;
  }
  for (const char* column : {"storage_profile_id", "sanitized_storage_profile_id"}) {
    EXPECT_EQ(Raw(std::string("SELECT ") + column + " FROM targets WHERE id = ?", t.ID), "NULL")
        << column;
  }
  auto got = repo.GetByID(t.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, t);
  EXPECT_TRUE(got->RowLimits.empty());
  EXPECT_TRUE(got->SrcSchemaInclude.empty());
}

TEST_F(TargetRepoTest, DamagedJsonColumnsReadAsAbsent) {
  TargetRepo repo(db_, kKey);
  model::Target t = Minimal("damaged");
  t.TableInclude = {"keep"};
  ASSERT_TRUE(repo.Create(t));
  const std::pair<const char*, const char*> damage[] = {
      {"row_limits", R"({"orders":"many"})"},
      {"row_filters", R"({"a":1})"},
      {"src_schema_include", "{not json"},
      {"dst_schema_include", R"(["a",1])"},
      {"table_exclude", "null"},
  };
  for (const auto& [column, text] : damage) {
    ASSERT_TRUE(db_->Exec(std::string("UPDATE targets SET ") + column + " = ?", {text}));
  }
  auto got = repo.GetByID(t.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->RowLimits.empty());
  EXPECT_TRUE(got->RowFilters.empty());
  EXPECT_TRUE(got->SrcSchemaInclude.empty());
  EXPECT_TRUE(got->DstSchemaInclude.empty());
  EXPECT_TRUE(got->TableExclude.empty());
  EXPECT_EQ(got->TableInclude, std::vector<std::string>{"keep"});
}

TEST_F(TargetRepoTest, ListsInByteOrderOfNames) {
  TargetRepo repo(db_, kKey);
  for (const char* name : {"beta", "alpha", "Alpha"}) {
    model::Target t = Minimal(name);
    ASSERT_TRUE(repo.Create(t));
  }
  auto all = repo.GetAll();
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> names;
  for (const auto& t : *all) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  EXPECT_EQ((*all)[0].SrcURL, "postgres://app:pw@localhost:5432/Alpha");
}

TEST_F(TargetRepoTest, UpdateRewritesAndNotFoundTexts) {
  TargetRepo repo(db_, kKey);
  model::Target t = Minimal("orig");
  ASSERT_TRUE(repo.Create(t));
  auto created = t.CreatedAt;
  t.Name = "renamed";
  t.DstURL = "postgres://localhost/copy";
  t.RowLimits = {{"x", 1}};
  t.ReadOnly = true;
  ASSERT_TRUE(repo.Update(t));
  EXPECT_EQ(t.CreatedAt, created);
  EXPECT_GE(t.UpdatedAt, created);
  auto got = repo.GetByID(t.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, t);

  auto missing = repo.GetByID("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "target not found");
  EXPECT_TRUE(missing.error().Is(util::ErrorKind::kNotFound));
  EXPECT_EQ(repo.GetByName("orig").error().message(), "target not found");
  EXPECT_EQ(repo.GetByName("RENAMED").error().message(), "target not found");

  model::Target ghost = Minimal("ghost");
  ghost.ID = "no-such-id";
  EXPECT_EQ(repo.Update(ghost).error().message(), "target not found: no-such-id");
  EXPECT_EQ(repo.Delete("no-such-id").error().message(), "target not found: no-such-id");
  ASSERT_TRUE(repo.Delete(t.ID));
  EXPECT_EQ(repo.GetByID(t.ID).error().message(), "target not found");
}

TEST_F(TargetRepoTest, StoreConstraintsSurfaceWithContext) {
  TargetRepo repo(db_, kKey);
  model::Target a = Minimal("dup");
  ASSERT_TRUE(repo.Create(a));
  model::Target b = Minimal("dup");
  EXPECT_EQ(repo.Create(b).error().message(),
            "inserting target: UNIQUE constraint failed: targets.name");
  model::Target c = Minimal("other");
  ASSERT_TRUE(repo.Create(c));
  c.Name = "dup";
  EXPECT_EQ(repo.Update(c).error().message(),
            "updating target: UNIQUE constraint failed: targets.name");
  model::Target d = Minimal("dangling");
  d.StorageProfileID = "no-such-profile";
  EXPECT_EQ(repo.Create(d).error().message(), "inserting target: FOREIGN KEY constraint failed");
  d.StorageProfileID.clear();
  d.SanitizedStorageProfileID = "no-such-profile";  // not checked by the store
  EXPECT_TRUE(repo.Create(d));
}

TEST_F(TargetRepoTest, UnsafeNamesAreRefusedByCreateAndUpdate) {
  TargetRepo repo(db_, kKey);
  model::Target ok = Minimal("ok");
  ASSERT_TRUE(repo.Create(ok));
  const std::string bad[] = {"", ".", "..", "a/b", "..\\up", std::string("n\0ul", 4), "bell\a"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(util::Quote(name));
    model::Target t = Minimal("x");
    t.Name = name;
    auto created = repo.Create(t);
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error().message(), StartsWith("invalid target name"));
    model::Target renamed = ok;
    renamed.Name = name;
    auto updated = repo.Update(renamed);
    ASSERT_FALSE(updated);
    EXPECT_THAT(updated.error().message(), StartsWith("invalid target name"));
  }
  EXPECT_EQ(Count("targets"), 1);
  EXPECT_EQ(repo.GetByID(ok.ID)->Name, "ok");
}

TEST_F(TargetRepoTest, EncryptionRulesOnWriteAndRead) {
  TargetRepo keyless(db_, "");
  model::Target t = Minimal("nokey");
  auto st = keyless.Create(t);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("encrypting src_url: "));
  EXPECT_THAT(st.error().message(), HasSubstr("pevrax config init"));
  model::Target only_dst = Minimal("nokey");
  only_dst.SrcURL.clear();
  only_dst.DstURL = "postgres://localhost/copy";
  EXPECT_THAT(keyless.Create(only_dst).error().message(), StartsWith("encrypting dst_url: "));
  EXPECT_EQ(Count("targets"), 0);
  model::Target no_urls = Minimal("nourls");
  no_urls.SrcURL.clear();
  EXPECT_TRUE(keyless.Create(no_urls));

  TargetRepo repo(db_, kKey);
  model::Target marked = Minimal("marked");
  marked.SanitizeDstURL = "$aes$00";
  auto refused = repo.Create(marked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "encrypting sanitize_dst_url: data is already encrypted");
  EXPECT_TRUE(refused.error().Is(util::ErrorKind::kAlreadyEncrypted));

  model::Target plain = Minimal("plain");
  ASSERT_TRUE(repo.Create(plain));
  ASSERT_TRUE(
      db_->Exec("UPDATE targets SET src_url = ? WHERE id = ?", {"postgres://u:p@h/db", plain.ID}));
  auto read = repo.GetByID(plain.ID);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "decrypting src_url: data is not encrypted");
  EXPECT_TRUE(read.error().Is(util::ErrorKind::kNotEncrypted));
  EXPECT_EQ(repo.GetAll().error().message(), "decrypting src_url: data is not encrypted");

  model::Target other_key = Minimal("otherkey");
  ASSERT_TRUE(TargetRepo(db_, "fedcba9876543210").Create(other_key));
  EXPECT_EQ(repo.GetByName("otherkey").error().message(),
            "decrypting src_url: message authentication failed");
}

TEST_F(TargetRepoTest, StorageProfilesRoundTripWithEncryptedKeys) {
  StorageProfileRepo repo(db_, kKey);
  model::StorageProfile s3{.Name = "s3-prod",
                           .Provider = "s3",
                           .AWSCLIProfile = "ops",
                           .AccessKey = "AKIAIOSFODNN7EXAMPLE",
                           .SecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                           .Region = "eu-west-1",
                           .AccountID = "acct",
                           .Endpoint = "http://127.0.0.1:9000",
                           .Bucket = "snapshots",
                           .Prefix = "team/"};
  ASSERT_TRUE(repo.Create(s3));
  EXPECT_EQ(s3.AccessKey, "AKIAIOSFODNN7EXAMPLE");
  auto got = repo.GetByID(s3.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, s3);
  EXPECT_THAT(Raw("SELECT access_key FROM storage_profiles WHERE id = ?", s3.ID),
              StartsWith("$aes$"));
  EXPECT_THAT(Raw("SELECT secret_key FROM storage_profiles WHERE id = ?", s3.ID),
              StartsWith("$aes$"));

  // A local profile needs no key at all.
  StorageProfileRepo keyless(db_, "");
  model::StorageProfile local{.Name = "Local", .Provider = "filesystem", .Bucket = "/var/snap"};
  ASSERT_TRUE(keyless.Create(local));
  auto local_got = keyless.GetByName("Local");
  ASSERT_TRUE(local_got) << local_got.error().message();
  EXPECT_EQ(*local_got, local);
  EXPECT_EQ(Raw("SELECT access_key FROM storage_profiles WHERE id = ?", local.ID), "");
  model::StorageProfile keyed = local;
  keyed.SecretKey = "s";
  EXPECT_THAT(keyless.Update(keyed).error().message(), StartsWith("encrypting secret_key: "));
  EXPECT_THAT(keyless.GetByID(s3.ID).error().message(),
              StartsWith("decrypting access_key: missing decryption key"));

  auto all = repo.GetAll();
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "Local");
  EXPECT_EQ((*all)[1].Name, "s3-prod");

  model::StorageProfile dup{.Name = "s3-prod", .Provider = "s3", .Bucket = "b"};
  EXPECT_EQ(repo.Create(dup).error().message(),
            "inserting storage profile: UNIQUE constraint failed: storage_profiles.name");
  s3.Region = "us-east-1";
  s3.AccessKey = "AKIANEW";
  ASSERT_TRUE(repo.Update(s3));
  EXPECT_EQ(*repo.GetByID(s3.ID), s3);

  ASSERT_TRUE(db_->Exec("UPDATE storage_profiles SET secret_key = 'plain' WHERE id = ?", {s3.ID}));
  EXPECT_EQ(repo.GetByID(s3.ID).error().message(), "decrypting secret_key: data is not encrypted");

  EXPECT_EQ(repo.GetByID("x").error().message(), "storage profile not found");
  EXPECT_EQ(repo.GetByName("x").error().message(), "storage profile not found");
  model::StorageProfile ghost{.ID = "ghost", .Name = "g", .Provider = "s3", .Bucket = "b"};
  EXPECT_EQ(repo.Update(ghost).error().message(), "storage profile not found: ghost");
  EXPECT_EQ(repo.Delete("ghost").error().message(), "storage profile not found: ghost");
}

TEST_F(TargetRepoTest, DeletingAProfileInUseFails) {
  StorageProfileRepo profiles(db_, kKey);
  model::StorageProfile used{.Name = "used", .Provider = "local", .Bucket = "/a"};
  model::StorageProfile sanitized_only{.Name = "san", .Provider = "local", .Bucket = "/b"};
  ASSERT_TRUE(profiles.Create(used));
  ASSERT_TRUE(profiles.Create(sanitized_only));
  TargetRepo targets(db_, kKey);
  model::Target t = Minimal("t");
  t.StorageProfileID = used.ID;
  t.SanitizedStorageProfileID = sanitized_only.ID;
  ASSERT_TRUE(targets.Create(t));

  EXPECT_EQ(profiles.Delete(used.ID).error().message(),
            "deleting storage profile: FOREIGN KEY constraint failed");
  ASSERT_TRUE(profiles.Delete(sanitized_only.ID));
  EXPECT_EQ(targets.GetByID(t.ID)->SanitizedStorageProfileID, sanitized_only.ID);  // stale id
  ASSERT_TRUE(targets.Delete(t.ID));
  EXPECT_TRUE(profiles.Delete(used.ID));
}

TEST_F(TargetRepoTest, DeletingATargetRemovesEverythingItOwns) {
  TargetRepo targets(db_, kKey);
  model::Target keep = Minimal("keep");
  model::Target gone = Minimal("gone");
  ASSERT_TRUE(targets.Create(keep));
  ASSERT_TRUE(targets.Create(gone));
  for (const model::Target* t : {&keep, &gone}) {
    model::Snapshot snap{.TargetID = t->ID, .Name = "s", .Filename = "/tmp/s.zip"};
    ASSERT_TRUE(SnapshotRepo(db_).Create(snap));
    model::SanitizeAnalysis analysis{.TargetID = t->ID};
    ASSERT_TRUE(SanitizeAnalysisRepo(db_).Create(analysis));
    model::SanitizeQuery query{.TargetID = t->ID, .AnalysisID = analysis.ID, .IsActive = true};
    ASSERT_TRUE(SanitizeQueryRepo(db_).Create(query));
    model::EphemeralRun run{
        .TargetID = t->ID, .SourceSnapshotID = snap.ID, .SanitizeQueryID = query.ID};
    ASSERT_TRUE(EphemeralRunRepo(db_).Create(run));
  }
  ASSERT_TRUE(targets.Delete(gone.ID));
  for (const char* table :
       {"snapshots", "sanitize_analyses", "sanitize_queries", "ephemeral_runs"}) {
    auto row =
        db_->QueryRow(std::string("SELECT COUNT(*), SUM(target_id = ?) FROM ") + table, {keep.ID});
    int64_t all = 0, kept = 0;
    ASSERT_TRUE(row && row->has_value() && (*row)->Scan(all, kept)) << table;
    EXPECT_EQ(all, 1) << table;
    EXPECT_EQ(kept, 1) << table;
  }
}

}  // namespace
}  // namespace pevrax::database
