// Database URL handling: masking, read-only rewriting, normalising for the write guard,
// naming, and the one-line reasons of connection failures.
#include "internal/util/dburl.h"

#include <gtest/gtest.h>

namespace pevrax::util {
namespace {

TEST(MaskURL, HidesEveryPassword) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"postgres://user:secret@db.example.com:5432/shop?sslmode=require",
       "postgres://user:****@db.example.com:5432/shop?sslmode=require"},
      {"postgres://user@h/db?sslmode=disable&password=secret",
       "postgres://user@h/db?password=%2A%2A%2A%2A&sslmode=disable"},
      {"postgres://u:p@h/db?sslpassword=x&password=y&password=z",
       "postgres://u:****@h/db?password=%2A%2A%2A%2A&sslpassword=%2A%2A%2A%2A"},
      {"postgres://u:p@h", "postgres://u:****@h/"},
      {"postgres://u:p@h/db#frag", "postgres://u:****@h/db"},
      {"postgres://u:@h/db", "postgres://u:****@h/db"},
      {"mysql://root:pa%40ss@127.0.0.1:3306/app", "mysql://root:****@127.0.0.1:3306/app"},
      {"postgres://us%20er:p@h/db", "postgres://us er:****@h/db"},
      // Without a password the URL comes back re-serialised, query untouched.
      {"postgres://u@H/db?b=1&a=2", "postgres://u@H/db?b=1&a=2"},
      {"POSTGRES://h/db", "postgres://h/db"},
      // Key names are exact.
      {"postgres://h/db?Password=x", "postgres://h/db?Password=x"},
      // A pair that does not decode might hide a password; it is dropped.
      {"postgres://h/db?password=a%zz", "postgres://h/db"},
      {"postgres:db", "<unparseable URL>"},
      {"postgres://u:p@h:abc/db", "<unparseable URL>"},
      {"user:secret@tcp(h:3306)/db", "<unparseable URL>"},
      {"host=h user=u password=secret dbname=d", "<unparseable URL>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskURL(c.in), c.out) << c.in;
  }
}

TEST(MaskAccessKey, ShowsOnlyTheEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"ABCDEFG", "****"},
      {"ABCDEFGH", "ABCD****EFGH"},
      {"AKIAIOSFODNN7EXAMPLE", "AKIA****MPLE"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskAccessKey(c.in), c.out) << c.in;
}

TEST(ReadOnlyURL, AppendsTheReadOnlyOption) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"postgres://u:p@h:5432/db",
       "postgres://u:p@h:5432/db?options=-c%20default_transaction_read_only%3Don"},
      {"postgres://u:p@h/db?sslmode=disable&options=-c%20search_path%3Dapp",
       "postgres://u:p@h/db?options=-c%20search_path%3Dapp%20-c%20default_transaction_read_only"
       "%3Don&sslmode=disable"},
      {"postgresql://h/db?options=&options=-c%20x%3D1",
       "postgresql://h/db?options=-c%20default_transaction_read_only%3Don"},
      {"POSTGRES://h/db?application_name=a%2Bb+c",
       "postgres://h/db?application_name=a%2Bb%20c&options=-c%20default_transaction_read_only"
       "%3Don"},
      {"postgres://h/db?", "postgres://h/db?options=-c%20default_transaction_read_only%3Don"},
  };
  for (const auto& c : cases) {
    auto out = ReadOnlyURL(c.in);
    ASSERT_TRUE(out) << c.in << ": " << out.error().message();
    EXPECT_EQ(*out, c.out) << c.in;
  }

  auto twice = ReadOnlyURL(*ReadOnlyURL("postgres://h/db"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice,
            "postgres://h/db?options=-c%20default_transaction_read_only%3Don%20-c%20default_"
            "transaction_read_only%3Don");
}

TEST(ReadOnlyURL, RefusesOtherSchemesAndBadURLs) {
  auto mysql = ReadOnlyURL("mysql://root@h/db");
  ASSERT_FALSE(mysql);
  EXPECT_EQ(mysql.error().message(),
            "ReadOnlyURL only supports PostgreSQL URLs, got scheme \"mysql\"");
  auto none = ReadOnlyURL("/just/a/path");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ReadOnlyURL only supports PostgreSQL URLs, got scheme \"\"");
  auto bad = ReadOnlyURL("postgres://u:secret@h:abc/db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "parsing URL for read-only: invalid port after host: not a number");
}

TEST(NormalizeURL, SameDatabaseNormalisesAlike) {
  // Each group reaches one database; every member must normalise to the group's text.
  struct Group {
    std::string want;
    std::vector<std::string> urls;
  };
  const Group groups[] = {
      {"postgresql://db.example.com:5432/shop",
       {"postgres://u:secret@DB.Example.com:5432/shop/", "postgresql://other@db.example.com/shop",
        "postgres://db.example.com/shop?sslmode=require&application_name=x",
        "postgres://db.example.com:05432/shop", "postgres://db.example.com./shop//",
        "postgres://elsewhere/other?host=db.example.com&dbname=shop",
        "postgres://db.example.com:6000/shop?port=5432"}},
      {"postgresql://localhost:5432/app",
       {"postgres://localhost/app", "postgres://127.0.0.1:5432/app", "postgres://[::1]/app",
        "postgresql://[0:0:0:0:0:0:0:1]:5432/app", "postgres://127.0.0.2/app",
        "postgres://0x7f.1/app", "postgres:///app", "postgres://x/app?host=/var/run/postgresql",
        "postgres://x/app?hostaddr=127.0.0.1&host=x", "postgres://LOCALHOST/app",
        "postgres://[::ffff:127.0.0.1]/app", "postgres://0.0.0.0/app"}},
      {"postgresql://h:5432/alice",
       {"postgres://alice@h", "postgres://bob:pw@h/alice", "postgres://h?user=alice"}},
      {"postgresql://[2001:db8::1]:5432/db",
       {"postgres://[2001:DB8::1]/db", "postgres://[2001:db8:0::1]:5432/db"}},
      {"mysql://localhost:3306/app",
       {"mysql://root:x@localhost:3306/app", "mariadb://u@127.0.0.1/app", "mysql://[::1]/App",
        "mysql:///app"}},
      {"postgresql://h1:5432,h2:5433/db", {"postgres://h1,H2:5433/db?sslmode=disable"}},
      {"sqlserver://h/db", {"sqlserver://u:p@H/db/?x=1"}},
  };
  for (const auto& g : groups) {
    for (const auto& url : g.urls) {
      auto n = NormalizeURL(url);
      ASSERT_TRUE(n) << url << ": " << n.error().message();
      EXPECT_EQ(*n, g.want) << url;
    }
  }
}

TEST(NormalizeURL, DifferentDatabasesStayApart) {
  struct Pair {
    std::string a, b;
  };
  const Pair pairs[] = {
      {"postgres://h:5433/db", "postgres://h/db"},
      {"postgres://h/db1", "postgres://h/db2"},
      {"postgres://h/Db", "postgres://h/db"},
      {"postgres://h1/db", "postgres://h2/db"},
      {"postgres://localhost:5433/db", "postgres://localhost/db"},
      {"mysql://h:3307/db", "mysql://h/db"},
      {"postgres://h:3306/db", "mysql://h:3306/db"},
      {"postgres://h/db", "postgres://h/other?dbname=db2"},
  };
  for (const auto& p : pairs) {
    auto a = NormalizeURL(p.a);
    auto b = NormalizeURL(p.b);
    ASSERT_TRUE(a && b) << p.a << " / " << p.b;
    EXPECT_NE(*a, *b) << p.a << " / " << p.b;
  }
}

TEST(NormalizeURL, UndecidableURLsAreErrors) {
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {"", "normalizing URL: missing scheme"},
      {"just-a-name", "normalizing URL: missing scheme"},
      {"postgres:db", "normalizing URL: missing \"//\" after the scheme"},
      {"postgres://u:secret@h:abc/db", "normalizing URL: invalid port after host: not a number"},
      {"postgres://h/db?service=prod",
       "normalizing URL: a connection service hides the server it names"},
      {"postgres://h/db?a=%zz",
       "normalizing URL: invalid URL escape in the query: \"%\" must start a "
       "two-digit hexadecimal code"},
  };
  for (const auto& c : cases) {
    auto n = NormalizeURL(c.in);
    ASSERT_FALSE(n) << c.in;
    EXPECT_EQ(n.error().message(), c.error) << c.in;
  }
}

TEST(DatabaseNameFromURL, NamesThePath) {
  struct Case {
    std::string in, name, error;
  };
  const Case cases[] = {
      {"mysql://u:p@h:3306/shop", "shop", ""},
      {"mariadb://h/app?charset=utf8", "app", ""},
      {"postgresql://h/my%20db", "my db", ""},
      {"pg://h/db", "db", ""},
      {"postgres://h", "", "no database name in URL"},
      {"postgres://h/", "", "no database name in URL"},
      {"postgres:shop", "", "no database name in URL"},
      {"ftp://h/x", "", "parsing URL: unknown database scheme"},
      {"h/db", "", "parsing URL: invalid database scheme"},
      {"postgres://h:x/db", "", "parsing URL: invalid port after host: not a number"},
  };
  for (const auto& c : cases) {
    auto n = DatabaseNameFromURL(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(n) << c.in << ": " << n.error().message();
      EXPECT_EQ(*n, c.name) << c.in;
    } else {
      ASSERT_FALSE(n) << c.in;
      EXPECT_EQ(n.error().message(), c.error) << c.in;
    }
  }
}

TEST(CleanPingError, PicksTheOneLineReason) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"ping failed: exit status 2\npsql: error: could not connect to server\nmore text",
       "could not connect to server"},
      {"ping failed: exit status 2\noutput: psql: error: connection to server at \"127.0.0.1\", "
       "port 1 failed: Connection refused\n\tIs the server running on that host?",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused"},
      {"x\n  output: psql: error: FATAL:  database \"nope\" does not exist  \n",
       "FATAL:  database \"nope\" does not exist"},
      {"dial tcp: lookup db.invalid: no such host", "dial tcp: lookup db.invalid: no such host"},
      {"output: i/o timeout", "i/o timeout"},
      // No line names a known reason: the whole text, trimmed, with at most one prefix off.
      {"  psql: error: something odd\nsecond line\n", "something odd\nsecond line"},
      {"output: psql: error: odd", "odd"},
      {"output: output: odd", "output: odd"},
      {"ping failed: exit status 1\noutput: ERROR 2002 (HY000): Can't reach",
       "ping failed: exit status 1\noutput: ERROR 2002 (HY000): Can't reach"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPingError(c.in), c.out) << c.in;
}

TEST(IsDatabaseNotExist, LooksForTheWords) {
  EXPECT_TRUE(IsDatabaseNotExist(Error("FATAL: database \"x\" does not exist")));
  EXPECT_FALSE(IsDatabaseNotExist(Error("connection refused")));
  EXPECT_FALSE(IsDatabaseNotExist(Error("Does Not Exist")));
}

}  // namespace
}  // namespace pevrax::util
