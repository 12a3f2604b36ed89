// The factory and the two guarding wrappers. The wrapped tools record what reached them, so
// a refusal can be shown to have started nothing.
#include "internal/engine/guards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/factory.h"
#include "internal/engine/mysqlengine/mysqltools.h"
#include "internal/engine/pgengine/pgtools.h"

namespace pevrax::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RecordingTools final : public DatabaseTools {
 public:
  mutable std::vector<std::string> calls;
  // What IdentifyServer answers per URL; any other URL does not answer.
  std::map<std::string, ServerIdentity> identities;

  util::Result<ServerIdentity> IdentifyServer(const util::Context&,
                                              const std::string& url) const override {
    auto it = identities.find(url);
    if (it == identities.end()) return util::Fail("connection refused");
    return it->second;
  }

  util::Status CheckDependencies(const util::Context&) const override {
    return Record("CheckDependencies", "");
  }
  util::Status DropAndCreate(const util::Context&, const std::string& url) const override {
    return Record("DropAndCreate", url);
  }
  util::Status Dump(const util::Context&, const std::string& url, const std::string&, int,
                    const DumpOptions*) const override {
    return Record("Dump", url);
  }
  util::Status Ping(const util::Context&, const std::string& url) const override {
    return Record("Ping", url);
  }
  QueryOutput Query(const util::Context&, const std::string& url,
                    const std::vector<std::string>&) const override {
    return {"rows", Record("Query", url)};
  }
  util::Status Restore(const util::Context&, const std::string& url, const std::string&, int,
                       const RestoreOptions*) const override {
    return Record("Restore", url);
  }
  util::Result<std::string> ServerVersion(const util::Context&,
                                          const std::string& url) const override {
    PEVRAX_TRY(Record("ServerVersion", url));
    return "15.4";
  }
  util::Result<std::map<std::string, std::string>> ToolVersions(
      const util::Context&) const override {
    PEVRAX_TRY(Record("ToolVersions", ""));
    return std::map<std::string, std::string>{{"psql", "15.4"}};
  }

 private:
  util::Status Record(std::string op, const std::string& url) const {
    calls.push_back(url.empty() ? op : op + " " + url);
    return util::Ok();
  }
};

// Runs the three writes against `tools` and returns their errors ("" for success).
std::vector<std::string> Writes(const DatabaseTools& tools, const std::string& url) {
  auto ctx = util::Context::Background();
  auto text = [](const util::Status& st) { return st ? std::string() : st.error().message(); };
  std::vector<std::string> out;
  out.push_back(text(tools.Restore(ctx, url, "/tmp/dump", 2, nullptr)));
  QueryOutput q = tools.Query(ctx, url, {"SELECT 1"});
  out.push_back(text(q.status));
  if (!q.ok()) {
    EXPECT_EQ(q.output, "");
  }
  out.push_back(text(tools.DropAndCreate(ctx, url)));
  return out;
}

// The three writes to `url` are all refused, with nothing reaching `inner`, or all pass.
void ExpectWrites(const DatabaseTools& tools, const RecordingTools& inner, const std::string& url,
                  bool refused) {
  std::vector<std::string> errors = Writes(tools, url);
  if (refused) {
    const std::string tail = " blocked: target URL matches a protected source database URL";
    EXPECT_THAT(errors,
                ElementsAre("write operation Restore" + tail, "write operation Query" + tail,
                            "write operation DropAndCreate" + tail));
    EXPECT_THAT(inner.calls, IsEmpty());
  } else {
    EXPECT_THAT(errors, ElementsAre("", "", ""));
    EXPECT_THAT(inner.calls, ElementsAre("Restore " + url, "Query " + url, "DropAndCreate " + url));
  }
}

TEST(NewTools, TypeWordsAreExact) {
  struct Case {
    std::string word;
    bool postgres, mysql;
  };
  const Case cases[] = {
      {"postgres", true, false},  {"postgresql", true, false},  {"mysql", false, true},
      {"mariadb", false, true},   {"PostgreSQL", false, false}, {"MySQL", false, false},
      {"Postgres", false, false}, {"", false, false},           {"sqlite", false, false},
      {" mysql", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    auto tools = NewTools(c.word);
    if (!c.postgres && !c.mysql) {
      ASSERT_FALSE(tools);
      EXPECT_EQ(tools.error().message(), "unsupported database type: " + c.word);
      continue;
    }
    ASSERT_TRUE(tools);
    EXPECT_EQ(dynamic_cast<const pgengine::PGTools*>(tools->get()) != nullptr, c.postgres);
    EXPECT_EQ(dynamic_cast<const mysqlengine::MySQLTools*>(tools->get()) != nullptr, c.mysql);
  }
}

TEST(ReadOnlyTools, RefusesEveryWriteAndPassesReads) {
  auto inner = std::make_shared<RecordingTools>();
  auto tools = NewReadOnlyTools(inner);
  // Even a plain SELECT, and a URL that has nothing to do with any source, or none at all.
  for (const std::string url : {"postgres://elsewhere/scratch", "not a url", ""}) {
    EXPECT_THAT(Writes(*tools, url),
                ElementsAre("write operation Restore blocked: tools are in read-only mode",
                            "write operation Query blocked: tools are in read-only mode",
                            "write operation DropAndCreate blocked: tools are in read-only mode"));
  }
  EXPECT_THAT(inner->calls, IsEmpty());

  auto ctx = util::Context::Background();
  const std::string src = "postgres://db/src";
  EXPECT_TRUE(tools->CheckDependencies(ctx));
  EXPECT_TRUE(tools->Dump(ctx, src, "/tmp/d", 4, nullptr));
  EXPECT_TRUE(tools->Ping(ctx, src));
  EXPECT_EQ(tools->ServerVersion(ctx, src).value(), "15.4");
  EXPECT_EQ(tools->ToolVersions(ctx).value().at("psql"), "15.4");
  EXPECT_THAT(inner->calls, ElementsAre("CheckDependencies", "Dump " + src, "Ping " + src,
                                        "ServerVersion " + src, "ToolVersions"));
}

TEST(SafeTools, ProtectsEverySpellingOfTheSource) {
  struct Case {
    std::string source, target;
    bool is_protected;
  };
  const Case cases[] = {
      {"postgres://u:p@db.example.com:5432/shop", "postgres://u:p@db.example.com:5432/shop", true},
      {"postgres://db.example.com/shop", "postgresql://db.example.com/shop", true},
      {"postgres://db.example.com/shop", "postgres://DB.Example.COM/shop", true},
      {"postgres://db.example.com/shop", "postgres://db.example.com:5432/shop", true},
      {"postgres://db.example.com/shop", "postgres://db.example.com/shop/", true},
      {"postgres://admin:secret@db.example.com/shop",
       "postgres://other:pw@db.example.com/shop?sslmode=require", true},
      {"postgres://localhost/shop", "postgres://127.0.0.1/shop", true},
      {"postgres://localhost/shop", "postgres://[::1]:5432/shop", true},
      {"postgres://db.example.com/shop", "postgres://db.example.com/other?dbname=shop", true},
      {"mysql://root@db.example.com/shop", "mariadb://app:pw@db.example.com:3306/shop", true},
      {"mysql://db.example.com/Shop", "mysql://db.example.com/shop", true},
      // Different databases.
      {"postgres://db.example.com/shop", "postgres://db.example.com/shop_copy", false},
      {"postgres://db.example.com/shop", "postgres://db.example.com:5433/shop", false},
      {"postgres://db.example.com/shop", "postgres://replica.example.com/shop", false},
      {"postgres://db.example.com/shop", "mysql://db.example.com/shop", false},
      {"postgres://localhost/shop", "postgres://localhost/scratch", false},
      // An empty source protects nothing.
      {"", "postgres://db.example.com/shop", false},
      // What cannot be normalised counts as protected, on either side.
      {"postgres://db.example.com/shop", "postgres://db.example.com:port/scratch", true},
      {"postgres://db.example.com/shop", "no scheme at all", true},
      {"postgres://db.example.com:x/shop", "postgres://elsewhere/scratch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    auto inner = std::make_shared<RecordingTools>();
    auto tools = NewSafeTools(inner, {c.source});
    EXPECT_EQ(tools->isProtected(c.target), c.is_protected);
    ExpectWrites(*tools, *inner, c.target, c.is_protected);
  }
}

TEST(SafeTools, ReadsOfTheSourcePassAndEveryProtectedURLCounts) {
  const std::string src = "postgres://db.example.com/shop";
  auto inner = std::make_shared<RecordingTools>();
  auto tools = NewSafeTools(inner, {"", "postgres://other.example.com/keep", src});
  auto ctx = util::Context::Background();
  EXPECT_TRUE(tools->Dump(ctx, src, "/tmp/d", 1, nullptr));
  EXPECT_TRUE(tools->Ping(ctx, src));
  EXPECT_TRUE(tools->ServerVersion(ctx, src));
  EXPECT_TRUE(tools->CheckDependencies(ctx));
  EXPECT_TRUE(tools->ToolVersions(ctx));
  EXPECT_TRUE(tools->isProtected("postgres://other.example.com:5432/keep"));
  EXPECT_TRUE(tools->isProtected(src));
  EXPECT_FALSE(tools->isProtected("postgres://db.example.com/scratch"));
  QueryOutput q = tools->Query(ctx, "postgres://db.example.com/scratch", {"SELECT 1"});
  EXPECT_TRUE(q.ok());
  EXPECT_EQ(q.output, "rows");
  EXPECT_THAT(inner->calls,
              ElementsAre("Dump " + src, "Ping " + src, "ServerVersion " + src, "CheckDependencies",
                          "ToolVersions", "Query postgres://db.example.com/scratch"));
}

TEST(SafeTools, AnotherSpellingOfTheSourceHostIsSettledByTheServers) {
  const std::string src = "postgres://db.example.com/shop";
  const std::string alias = "postgres://db-alias.example.com/shop";
  const ServerIdentity primary{"5432", {"sysid:7301", "datadir:/srv/pg", "addr:localhost"}};
  struct Case {
    std::string name;
    std::optional<ServerIdentity> dst, source;
    bool refused;
  };
  const Case cases[] = {
      {"one server", primary, primary, true},
      {"another server", ServerIdentity{"5432", {"sysid:9999", "addr:localhost"}}, primary, false},
      {"another port", ServerIdentity{"5433", {"sysid:7301"}}, primary, false},
      // A login that may not read the system identifier: the data directory tells.
      {"weaker facts", ServerIdentity{"5432", {"datadir:/srv/pg", "addr:10.0.0.1"}}, primary, true},
      {"nothing in common", ServerIdentity{"5432", {"uuid:x"}}, primary, true},
      // A laptop loading a copy named like production: the source is out of reach.
      {"source unreachable", primary, std::nullopt, false},
      // The write then meets the same failure on its own.
      {"neither answers", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<RecordingTools>();
    if (c.dst) inner->identities[alias] = *c.dst;
    if (c.source) inner->identities[src] = *c.source;
    auto tools = NewSafeTools(inner, {src});
    EXPECT_FALSE(tools->isProtected(alias));  // the URLs alone cannot tell
    ExpectWrites(*tools, *inner, alias, c.refused);
  }
}

}  // namespace
}  // namespace pevrax::engine
