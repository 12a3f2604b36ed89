// Which server and database a URL names, with the client programs' environment defaults,
// and the refusal of URLs that name something twice.
#include "internal/util/dbaddress.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/util/strings.h"

namespace pevrax::util {
namespace {

// Sets PGUSER to "login" unless the case gives its own, so the name fallback stops there and never
// reads the real login name.
EnvLookup Env(std::map<std::string, std::string> vars) {
  vars.emplace("PGUSER", "login");
  // The map is captured by value, so the lookup outlives this call.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// "host:port,host:port/database" for a resolved address.
std::string Where(const DatabaseAddress& a) {
  // Hosts keep their resolved form, so the default socket shows as nothing before the colon, as in
  // ":5432/shop".
  std::vector<std::string> eps;
  for (const auto& e : a.endpoints) eps.push_back(e.host + ":" + e.port);
  return Join(eps, ",") + "/" + a.database;
}

TEST(ResolveDatabaseURL, NamesWhatTheClientProgramsReach) {
  // 63 bytes is the server's limit, so adding "_copy" shows the cut.
  const std::string long_name(63, 'a');
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string where;
  };
  // In the 62 'a' plus %C3%A9x case, the two-byte character would end at byte 64, so all of it is
  // dropped and 62 bytes remain.
  const Case cases[] = {
      {"postgres://db/shop", {}, "db:5432/shop"},
      // Query values override the URL's parts only where they agree; otherwise refused below.
      {"postgres://db/shop?dbname=shop&port=5433", {}, "db:5433/shop"},
      {"postgres:///?host=/run/pg&dbname=shop", {}, "/run/pg:5432/shop"},
      {"postgres://db/?dbname=a+b", {}, "db:5432/a+b"},
      // The environment fills in what the URL leaves out, and only that.
      {"postgres://db/shop", {{"PGPORT", "6543"}}, "db:6543/shop"},
      {"postgres://db:5433/shop", {{"PGPORT", "6543"}}, "db:5433/shop"},
      {"postgres:///shop", {{"PGHOST", "pg.internal"}}, "pg.internal:5432/shop"},
      {"postgres:///shop", {}, ":5432/shop"},
      {"postgres://db/", {{"PGDATABASE", "envdb"}}, "db:5432/envdb"},
      {"postgres://app@db", {}, "db:5432/app"},
      {"postgres://db", {}, "db:5432/login"},
      {"postgres://db/shop?hostaddr=10.0.0.7", {}, "10.0.0.7:5432/shop"},
      {"postgres://db/shop", {{"PGHOSTADDR", "10.0.0.8"}}, "10.0.0.8:5432/shop"},
      {"postgres://h1,h2:5433/shop", {}, "h1:5432,h2:5433/shop"},
      {"postgres://h1,h2/shop?port=1,2", {}, "h1:1,h2:2/shop"},
      {"postgres://db:05432/shop/", {}, "db:5432/shop"},
      // The server keeps the first 63 bytes, and never half a character.
      {"postgres://db/" + long_name + "_copy", {}, "db:5432/" + long_name},
      {"postgres://db/" + std::string(62, 'a') + "%C3%A9x", {}, "db:5432/" + std::string(62, 'a')},
      {"mysql://db/Shop", {}, "db:3306/Shop"},
      {"mysql:///shop", {}, "127.0.0.1:3306/shop"},
      {"mysql:///shop",
       {{"MYSQL_HOST", "my.internal"}, {"MYSQL_TCP_PORT", "3307"}},
       "my.internal:3307/shop"},
      {"mariadb://db:3310/shop", {{"MYSQL_TCP_PORT", "3307"}}, "db:3310/shop"},
  };
  for (const auto& c : cases) {
    auto a = ResolveDatabaseURL(c.url, Env(c.env));
    // Prints the resolver's message on failure, so a broken case explains itself.
    ASSERT_TRUE(a) << c.url << ": " << a.error().message();
    EXPECT_EQ(Where(*a), c.where) << c.url;
  }
}

// The query password replaces "userpw", keeps "+" literal and decodes %26 to "&". sslpassword goes
// to secrets decoded, and the other pairs stay raw in query order.
TEST(ResolveDatabaseURL, SecretsAndOptionsAreKeptApart) {
  auto a = ResolveDatabaseURL(
      "postgresql://app:userpw@db/shop?sslmode=require&password=q%26x+y&sslpassword=k%20y"
      "&options=-c%20a%3Db",
      Env({}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->password, "q&x+y");  // the query wins, as in libpq; "+" is no blank there
  EXPECT_EQ(a->secrets, (std::vector<std::pair<std::string, std::string>>{{"sslpassword", "k y"}}));
  EXPECT_EQ(a->options, (std::vector<std::string>{"sslmode=require", "options=-c%20a%3Db"}));
  EXPECT_EQ(a->user, "app");
}

// Each URL must fail with exactly this message, never resolve to a guess.
TEST(ResolveDatabaseURL, RefusesWhatNamesTwoThingsOrHidesThem) {
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"postgres://db/Victim?dbname=Shop-Copy",
       "ambiguous database URL: its path and its \"dbname\" value name two databases"},
      {"postgres://db/shop?dbname=a&dbname=b",
       "ambiguous database URL: \"dbname\" given twice with different values"},
      {"postgres://db/shop?host=other",
       "ambiguous database URL: its host and its \"host\" value "
       "differ"},
      {"postgres://db:5433/shop?port=5434",
       "ambiguous database URL: its port and its \"port\" value differ"},
      {"postgres://app@db/?user=other",
       "ambiguous database URL: its user and its \"user\" value "
       "differ"},
      {"postgres://db/shop?service=prod",
       "ambiguous database URL: a connection service hides the server it names"},
      {"postgres://h1,h2,h3/shop?port=1,2", "the URL names a different number of hosts and ports"},
      {"postgres://db/shop?port=99999", "the URL's port is not a number from 1 to 65535"},
      {"postgres://db/shop?sslmode", "the URL's query has a part without \"=\""},
      {"postgres:shop", "parsing connection URL: \"//\" must follow the scheme"},
      {"oracle://db/shop", "unsupported database URL scheme \"oracle\""},
      {"mysql://a,b/shop", "a MySQL URL names one host"},
  };
  for (const auto& c : cases) {
    auto a = ResolveDatabaseURL(c.url, Env({}));
    ASSERT_FALSE(a) << c.url;
    EXPECT_EQ(a.error().message(), c.error) << c.url;
  }
}

// Loopback spellings and the empty host all compare as localhost, and names over 63 bytes compare
// after the server's cut. PostgreSQL names keep their case while MySQL names fold. A host the code
// cannot equate, or a different port, gives kSameNameOtherHost.
TEST(CompareAddresses, AsTheServersSeeNames) {
  const std::string long_name(63, 'x');
  struct Case {
    std::string a, b;
    AddressMatch want;
  };
  const Case cases[] = {
      {"postgres://localhost/shop", "postgresql://127.0.0.1:5432/shop", AddressMatch::kSame},
      {"postgres://[::1]/shop", "postgres:///shop", AddressMatch::kSame},
      {"postgres://db/" + long_name, "postgres://db/" + long_name + "_copy", AddressMatch::kSame},
      {"postgres://h1,db/shop", "postgres://DB./shop", AddressMatch::kSame},
      {"postgres://db/Shop", "postgres://db/shop", AddressMatch::kDifferent},
      {"mysql://db/Shop", "mysql://db:3306/shop", AddressMatch::kSame},
      {"postgres://db/shop", "postgres://db/shop2", AddressMatch::kDifferent},
      {"postgres://db/shop", "mysql://db/shop", AddressMatch::kDifferent},
      {"postgres://db/shop", "postgres://alias-of-db/shop", AddressMatch::kSameNameOtherHost},
      {"postgres://db/shop", "postgres://db:5433/shop", AddressMatch::kSameNameOtherHost},
  };
  for (const auto& c : cases) {
    auto a = ResolveDatabaseURL(c.a, Env({}));
    auto b = ResolveDatabaseURL(c.b, Env({}));
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(CompareAddresses(*a, *b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace pevrax::util
