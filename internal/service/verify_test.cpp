// URL verification against the real PostgreSQL and MariaDB servers and client programs.
#include "internal/service/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/service/verify_test_util.h"
#include "internal/util/dburl.h"
#include "tests/testenv/testenv.h"

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::service {
namespace {

using test_util::Ctx;
using ::testing::HasSubstr;
using ::testing::Not;

class VerifyTest : public test_util::StoreTest {
 protected:
  VerifyService Service() const { return {repo_, nullptr, engine::NewTools}; }
};

TEST_F(VerifyTest, PostgresTargetOkWarningError) {
  auto src = testenv::TempDatabase::Postgres("verify");
  const auto& pg = testenv::Postgres();
  std::string down =
      "postgres://postgres:secret@127.0.0.1:" + std::to_string(testenv::ClosedPort()) +
      "/x?sslmode=disable";
  model::Target t{.Name = "shop",
                  .DBType = "postgres",
                  .SrcURL = src.Url(),
                  .DstURL = pg.Url("verify_not_created_yet"),
                  .SanitizeDstURL = down};
  ASSERT_TRUE(repo_->Create(t));

  auto r = Service().Verify(Ctx(), "shop");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  const auto& dst = (*r)[0];
  const auto& san = (*r)[1];
  const auto& s = (*r)[2];

  EXPECT_EQ(dst.Label, "dst-url");
  EXPECT_EQ(dst.URL, t.DstURL);  // unmasked: the caller masks
  EXPECT_FALSE(dst.OK);
  EXPECT_TRUE(dst.Warning);
  EXPECT_EQ(dst.Status, "warning");
  EXPECT_EQ(dst.Message, "Database does not exist yet — it will be created during restore");
  ASSERT_TRUE(dst.Error.has_value());
  EXPECT_THAT(dst.Error->message(), HasSubstr("does not exist"));

  EXPECT_EQ(san.Label, "sanitize-dst-url");
  EXPECT_FALSE(san.OK);
  EXPECT_FALSE(san.Warning);
  EXPECT_EQ(san.Status, "error");
  ASSERT_TRUE(san.Error.has_value());
  EXPECT_EQ(san.Message, util::CleanPingError(san.Error->message()));
  EXPECT_THAT(san.Message, Not(HasSubstr("\n")));
  EXPECT_THAT(san.Message, HasSubstr("refused"));

  EXPECT_EQ(s.Label, "src-url");
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(s.Status, "ok");
  EXPECT_EQ(s.Message, "");
  EXPECT_FALSE(s.Error.has_value());
}

TEST_F(VerifyTest, MissingDatabaseIsAWarningOnlyForDestinations) {
  const std::pair<const char*, std::string> engines[] = {
      {"postgresql", testenv::Postgres().Url("verify_missing_db")},
      {"mariadb", testenv::MariaDB().Url("verify_missing_db")},
  };
  for (const auto& [db_type, missing] : engines) {
    SCOPED_TRACE(db_type);
    auto r = Service().VerifyURLs(Ctx(), db_type,
                                  {{"src-url", missing},
                                   {"dst-url", missing},
                                   {"sanitize-dst-url", missing},
                                   {"other", missing}});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 4u);
    const std::pair<const char*, const char*> want[] = {{"dst-url", "warning"},
                                                        {"other", "error"},
                                                        {"sanitize-dst-url", "warning"},
                                                        {"src-url", "error"}};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ((*r)[i].Label, want[i].first);
      EXPECT_EQ((*r)[i].Status, want[i].second) << want[i].first;
      EXPECT_EQ((*r)[i].Warning, std::string(want[i].second) == "warning");
    }
    EXPECT_THAT((*r)[3].Message, HasSubstr("does not exist"));
    EXPECT_THAT((*r)[3].Message, Not(HasSubstr("psql: error: ")));
    EXPECT_THAT((*r)[3].Message, Not(HasSubstr("\n")));
  }
}

TEST_F(VerifyTest, MariaDB) {
  auto db = testenv::TempDatabase::MariaDB("verify");
  const auto& maria = testenv::MariaDB();
  std::string bad_password = maria.Url(db.name());
  bad_password.replace(bad_password.find(maria.password), maria.password.size(), "wrong");
  auto r =
      Service().VerifyURLs(Ctx(), "mariadb", {{"src-url", db.Url()}, {"dst-url", bad_password}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Label, "dst-url");
  EXPECT_EQ((*r)[0].Status, "error");
  EXPECT_THAT((*r)[0].Message, HasSubstr("Access denied"));
  EXPECT_EQ((*r)[1].Status, "ok");
}

TEST_F(VerifyTest, EdgesAndFailures) {
  auto none = Service().VerifyURLs(Ctx(), "postgres", {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  model::Target bare{.Name = "bare", .DBType = "mysql"};
  ASSERT_TRUE(repo_->Create(bare));
  auto no_urls = Service().Verify(Ctx(), "bare");
  ASSERT_TRUE(no_urls) << no_urls.error().message();
  EXPECT_TRUE(no_urls->empty());

  model::Target odd{.Name = "odd", .DBType = "sqlite"};
  ASSERT_TRUE(repo_->Create(odd));
  auto unsupported = Service().Verify(Ctx(), "odd");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(),
            "creating database tools: unsupported database type: sqlite");

  auto missing = Service().Verify(Ctx(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "target \"nope\" not found: target not found");
}

TEST(VerifyConcurrency, AllPingsStartBeforeAnyIsAwaited) {
  VerifyService svc{nullptr, nullptr, [](const std::string&) -> util::Result<engine::ToolsPtr> {
                      return std::make_shared<const test_util::GatheringTools>(5);
                    }};
  std::map<std::string, std::string> urls;
  for (int i = 0; i < 5; ++i) urls["u" + std::to_string(i)] = "postgres://h/" + std::to_string(i);
  auto r = svc.VerifyURLs(Ctx(), "postgres", urls);
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& v : *r) EXPECT_EQ(v.Status, "ok") << v.Label << ": " << v.Message;
}

}  // namespace
}  // namespace pevrax::service
