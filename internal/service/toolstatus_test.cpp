// Tool status against the real PostgreSQL and MariaDB servers and the real client
// programs; stand-in programs only where a version this machine lacks is needed.
#include "internal/service/toolstatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/engine/tool_shims.h"
#include "internal/service/verify_test_util.h"
#include "internal/util/dburl.h"
#include "internal/util/strings.h"
#include "tests/testenv/testenv.h"

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pevrax::service {
namespace {

using test_util::Ctx;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The major version of the real server, as the checks print it.
std::string ServerMajor() {
  auto v = testenv::Query(testenv::Postgres(), "", "SHOW server_version");
  EXPECT_TRUE(v) << v.error().message();
  return v ? v->substr(0, v->find('.')) : "";
}

class ToolStatusTest : public test_util::StoreTest {
 protected:
  ToolStatusService Service() const { return {repo_, nullptr, engine::NewTools}; }

  model::Target Add(model::Target t) {
    auto st = repo_->Create(t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }

  const CompatibilityCheck& Compat(const ToolStatusResult& r, const std::string& label) {
    for (const auto& c : r.Compatibility)
      if (c.URLLabel == label) return c;
    ADD_FAILURE() << "no check for " << label;
    static const CompatibilityCheck none;
    return none;
  }
};

TEST_F(ToolStatusTest, SourceOnly) {
  auto db = testenv::TempDatabase::Postgres("toolstatus");
  Add({.Name = "shop", .DBType = "postgres", .SrcURL = db.Url()});
  auto r = Service().CheckToolStatusByName(Ctx(), "shop");
  ASSERT_TRUE(r) << r.error().message();

  ASSERT_EQ(r->Tools.size(), 3u);
  const char* names[] = {"pg_dump", "pg_restore", "psql"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r->Tools[i].Name, names[i]);
    EXPECT_TRUE(r->Tools[i].Found);
    EXPECT_THAT(r->Tools[i].Version, StartsWith(ServerMajor() + "."));
  }

  ASSERT_EQ(r->Servers.size(), 1u);
  const auto& src = r->Servers[0];
  EXPECT_EQ(src.Label, "src_url");
  EXPECT_TRUE(src.OK) << src.Error;
  EXPECT_THAT(src.Version, StartsWith(ServerMajor() + "."));
  EXPECT_THAT(src.URL, HasSubstr(":****@"));
  EXPECT_THAT(src.URL, Not(HasSubstr(db.server().password)));

  ASSERT_EQ(r->Compatibility.size(), 3u);
  EXPECT_EQ(r->Compatibility[0].Tool, "pg_dump");
  EXPECT_EQ(r->Compatibility[0].URLLabel, "src_url");
  EXPECT_TRUE(r->Compatibility[0].Compatible);
  EXPECT_EQ(r->Compatibility[0].Status, "compatible");
  const std::string major = ServerMajor();
  EXPECT_EQ(r->Compatibility[0].Detail, "pg_dump " + major + " >= server " + major);
  for (size_t i : {1, 2}) {
    EXPECT_EQ(r->Compatibility[i].Tool, "pg_restore");
    EXPECT_FALSE(r->Compatibility[i].Compatible);
    EXPECT_EQ(r->Compatibility[i].Status, "n/a");
    EXPECT_EQ(r->Compatibility[i].Detail, "URL not configured");
  }
  EXPECT_EQ(r->Compatibility[1].URLLabel, "dst_url");
  EXPECT_EQ(r->Compatibility[2].URLLabel, "sanitize_dst_url");
}

TEST_F(ToolStatusTest, AllThreeUrlsOneUnreachable) {
  auto db = testenv::TempDatabase::Postgres("toolstatus");
  const auto& pg = testenv::Postgres();
  // The source is down, the destination works and the sanitize destination does not exist
  // yet (its server still answers through the maintenance database).
  std::string down =
      "postgres://postgres:secret@127.0.0.1:" + std::to_string(testenv::ClosedPort()) + "/x";
  auto t = Add({.Name = "full",
                .DBType = "postgresql",
                .SrcURL = down,
                .DstURL = db.Url(),
                .SanitizeDstURL = pg.Url("no_such_db_toolstatus")});
  auto r = Service().CheckToolStatus(Ctx(), t.ID);
  ASSERT_TRUE(r) << r.error().message();

  ASSERT_EQ(r->Servers.size(), 3u);
  EXPECT_EQ(r->Servers[0].Label, "src_url");
  EXPECT_EQ(r->Servers[1].Label, "dst_url");
  EXPECT_EQ(r->Servers[2].Label, "sanitize_dst_url");
  EXPECT_FALSE(r->Servers[0].OK);
  EXPECT_EQ(r->Servers[0].Version, "");
  EXPECT_THAT(r->Servers[0].Error, StartsWith("querying server version: "));
  EXPECT_EQ(r->Servers[0].URL, util::MaskURL(down));
  EXPECT_THAT(r->Servers[0].URL, Not(HasSubstr("secret")));
  EXPECT_TRUE(r->Servers[1].OK) << r->Servers[1].Error;
  EXPECT_TRUE(r->Servers[2].OK) << r->Servers[2].Error;
  EXPECT_EQ(r->Servers[2].Error, "");

  EXPECT_EQ(Compat(*r, "src_url").Status, "unknown");
  EXPECT_EQ(Compat(*r, "src_url").Detail, "version information unavailable");
  EXPECT_FALSE(Compat(*r, "src_url").Compatible);
  EXPECT_EQ(Compat(*r, "dst_url").Status, "compatible");
  EXPECT_EQ(Compat(*r, "sanitize_dst_url").Status, "compatible");
  EXPECT_THAT(Compat(*r, "sanitize_dst_url").Detail, StartsWith("pg_restore "));
}

// Stand-ins report versions that this machine's programs do not have; the server is real.
TEST_F(ToolStatusTest, VersionRulesWithStandInPrograms) {
  auto db = testenv::TempDatabase::Postgres("toolstatus");
  Add({.Name = "shim", .DBType = "postgres", .SrcURL = db.Url(), .DstURL = db.Url()});
  const std::string major = ServerMajor();
  const std::string older = std::to_string(std::stoi(major) - 1);
  const std::string newer = std::to_string(std::stoi(major) + 1);
  struct Case {
    std::string program;
    std::string answer;  // what it prints for everything it is asked
    std::string check_label;
    std::string status;
    std::string detail;  // prefix
    std::string tool_version;
  };
  const std::vector<Case> cases = {
      {"pg_dump", "pg_dump (PostgreSQL) " + older + ".9\n", "src_url", "incompatible",
       "pg_dump " + older + " < server " + major, older + ".9"},
      {"pg_restore", "pg_restore (PostgreSQL) " + newer + ".0\n", "dst_url", "compatible",
       "pg_restore " + newer + " >= server " + major, newer + ".0"},
      {"pg_dump", "pg_dump (PostgreSQL) 17beta1\n", "src_url", "unknown",
       "error comparing versions: parsing tool version: parsing major version from \"17beta1\"",
       "17beta1"},
      // A psql that answers the server-version question with a non-numeric version.
      {"psql", "devel\n", "src_url", "unknown",
       "error comparing versions: parsing server version: parsing major version from "
       "\"devel\"",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.answer);
    engine::testing::Shims shims({c.program});
    shims.Answer(c.program, c.answer, 0);
    auto r = Service().CheckToolStatusByName(Ctx(), "shim");
    ASSERT_TRUE(r) << r.error().message();
    const auto& check = Compat(*r, c.check_label);
    EXPECT_EQ(check.Status, c.status);
    EXPECT_THAT(check.Detail, StartsWith(c.detail));
    EXPECT_EQ(check.Compatible, c.status == "compatible");
    for (const auto& tool : r->Tools) {
      if (tool.Name != c.program) continue;
      EXPECT_EQ(tool.Version, c.tool_version);
      EXPECT_EQ(tool.Found, !c.tool_version.empty());
    }
  }
}

// A MySQL target's rows are the programs it runs, with the versions the real clients give;
// their checks have no version rule to apply.
TEST_F(ToolStatusTest, MySQLTarget) {
  auto db = testenv::TempDatabase::MariaDB("toolstatus");
  auto version = testenv::Query(db.server(), "", "SELECT VERSION()");
  ASSERT_TRUE(version) << version.error().message();
  // "10.11.19-MariaDB-0+deb12u1": the clients of the same package carry the same number.
  const std::string number = util::TrimSpace(version->substr(0, version->find('-')));
  for (const char* type : {"mariadb", "mysql"}) {
    SCOPED_TRACE(type);
    const std::string name = std::string("maria_") + type;
    Add({.Name = name, .DBType = type, .SrcURL = db.Url(), .DstURL = db.Url()});
    auto r = Service().CheckToolStatusByName(Ctx(), name);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Tools.size(), 2u);
    EXPECT_EQ(r->Tools[0].Name, "mysqldump");
    EXPECT_EQ(r->Tools[1].Name, "mysql");
    for (const auto& tool : r->Tools) {
      EXPECT_TRUE(tool.Found) << tool.Name;
      EXPECT_EQ(tool.Version, number) << tool.Name;
    }
    ASSERT_EQ(r->Servers.size(), 2u);
    for (const auto& s : r->Servers) {
      EXPECT_TRUE(s.OK) << s.Error;
      EXPECT_EQ(s.Version, number);
    }
    ASSERT_EQ(r->Compatibility.size(), 3u);
    EXPECT_EQ(r->Compatibility[0].Tool, "mysqldump");
    EXPECT_EQ(r->Compatibility[1].Tool, "mysql");
    EXPECT_EQ(r->Compatibility[2].Tool, "mysql");
    for (const char* label : {"src_url", "dst_url"}) {
      EXPECT_EQ(Compat(*r, label).Status, "unknown") << label;
      EXPECT_EQ(Compat(*r, label).Detail, "no version rule for MySQL client programs") << label;
      EXPECT_FALSE(Compat(*r, label).Compatible) << label;
    }
    EXPECT_EQ(Compat(*r, "sanitize_dst_url").Status, "n/a");
  }
}

TEST_F(ToolStatusTest, Failures) {
  auto t = Add({.Name = "odd", .DBType = "sqlite", .SrcURL = "sqlite:///tmp/x.db"});
  struct Case {
    const char* what;
    util::Result<ToolStatusResult> result;
    std::string message;
  };
  const Case cases[] = {
      {"by name, unsupported type", Service().CheckToolStatusByName(Ctx(), "odd"),
       "creating database tools: unsupported database type: sqlite"},
      {"by id, unsupported type", Service().CheckToolStatus(Ctx(), t.ID),
       "creating database tools: unsupported database type: sqlite"},
      {"unknown name", Service().CheckToolStatusByName(Ctx(), "nope"),
       "target \"nope\" not found: target not found"},
      {"unknown id", Service().CheckToolStatus(Ctx(), "no-such-id"),
       "target not found: target not found"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().message(), c.message) << c.what;
  }
  // A target with no URLs still reports the tools.
  auto empty = Service().checkForTarget(Ctx(), {.Name = "bare", .DBType = "postgres"});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->Tools.size(), 3u);
  EXPECT_TRUE(empty->Servers.empty());
  for (const auto& c : empty->Compatibility) EXPECT_EQ(c.Status, "n/a");
}

TEST(ToolStatusConcurrency, AllServersAskedBeforeAnyIsAwaited) {
  ToolStatusService svc{nullptr, nullptr, [](const std::string&) -> util::Result<engine::ToolsPtr> {
                          return std::make_shared<const test_util::GatheringTools>(3);
                        }};
  auto r = svc.checkForTarget(Ctx(), {.DBType = "postgres",
                                      .SrcURL = "postgres://a/x",
                                      .DstURL = "postgres://b/y",
                                      .SanitizeDstURL = "postgres://c/z"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Servers.size(), 3u);
  for (const auto& s : r->Servers) EXPECT_TRUE(s.OK) << s.Label << ": " << s.Error;
}

TEST(ToolStatusJSON, KeysOrderAndOmittedError) {
  ToolStatusResult r;
  r.Tools = {{"pg_dump", "15.4", true}, {"psql", "", false}};
  r.Servers = {{"src_url", "postgres://u:****@h/db", "15.4", true, ""},
               {"dst_url", "postgres://h/d", "", false, "querying server version: boom"}};
  r.Compatibility = {{"pg_dump", "src_url", true, "compatible", "pg_dump 15 >= server 15"}};
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(),
            R"({"tools":[{"name":"pg_dump","version":"15.4","found":true},)"
            R"({"name":"psql","version":"","found":false}],)"
            R"("servers":[{"label":"src_url","url":"postgres://u:****@h/db","version":"15.4",)"
            R"("ok":true},{"label":"dst_url","url":"postgres://h/d","version":"","ok":false,)"
            R"("error":"querying server version: boom"}],)"
            R"("compatibility":[{"tool":"pg_dump","url_label":"src_url","compatible":true,)"
            R"("status":"compatible","detail":"pg_dump 15 >= server 15"}]})");
  nlohmann::ordered_json empty = ToolStatusResult{};
  EXPECT_EQ(empty.dump(), R"({"tools":[],"servers":[],"compatibility":[]})");
}

}  // namespace
}  // namespace pevrax::service
