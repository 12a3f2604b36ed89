// The URL parser and writer against the behaviour of Go's net/url, which the masked,
// read-only and normalised URLs must match byte for byte.
#include "internal/util/url.h"

#include <gtest/gtest.h>

namespace pevrax::util {
namespace {

TEST(ParseURL, PartsAndReserialisation) {
  struct Case {
    std::string in;
    std::string scheme, opaque, username, password, host, path, raw_query, fragment;
    bool has_user = false, password_set = false;
    std::string out;  // String(); empty means the input itself
  };
  const Case cases[] = {
      {"http://www.google.com", "http", "", "", "", "www.google.com", "", "", "", false, false, ""},
      {"http://www.google.com/file%20one%26two", "http", "", "", "", "www.google.com",
       "/file one&two", "", "", false, false, ""},
      {"http://www.google.com/a%2fb", "http", "", "", "", "www.google.com", "/a/b", "", "", false,
       false, ""},
      {"http://www.google.com/a b", "http", "", "", "", "www.google.com", "/a b", "", "", false,
       false, "http://www.google.com/a%20b"},
      {"http://user:password@google.com", "http", "", "user", "password", "google.com", "", "", "",
       true, true, ""},
      {"http://j@ne:password@google.com", "http", "", "j@ne", "password", "google.com", "", "", "",
       true, true, "http://j%40ne:password@google.com"},
      {"http://jane:p@ssword@google.com", "http", "", "jane", "p@ssword", "google.com", "", "", "",
       true, true, "http://jane:p%40ssword@google.com"},
      {"postgres://us%20er:p%3Ass@h/db", "postgres", "", "us er", "p:ss", "h", "/db", "", "", true,
       true, "postgres://us%20er:p%3Ass@h/db"},
      {"postgres://u:@h/db", "postgres", "", "u", "", "h", "/db", "", "", true, true, ""},
      {"http://www.google.com/?q=go+language#foo%26bar", "http", "", "", "", "www.google.com", "/",
       "q=go+language", "foo&bar", false, false, ""},
      {"HTTP://H/x", "http", "", "", "", "H", "/x", "", "", false, false, "http://H/x"},
      {"mailto:webmaster@golang.org", "mailto", "webmaster@golang.org", "", "", "", "", "", "",
       false, false, ""},
      {"postgres:db?sslmode=disable", "postgres", "db", "", "", "", "", "sslmode=disable", "",
       false, false, ""},
      {"http://[fe80::1%25en0]:8080/", "http", "", "", "", "[fe80::1%en0]:8080", "/", "", "", false,
       false, ""},
      {"file:///home/adg/rabbits", "file", "", "", "", "", "/home/adg/rabbits", "", "", false,
       false, ""},
      {"//foo/bar", "", "", "", "", "foo", "/bar", "", "", false, false, ""},
      {"a/b:c", "", "", "", "", "", "a/b:c", "", "", false, false, ""},
      {"mysql://root@localhost:3306/app?parseTime=true&loc=Local", "mysql", "", "root", "",
       "localhost:3306", "/app", "parseTime=true&loc=Local", "", true, false, ""},
      {"postgres://h1:5432,h2:5433/db", "postgres", "", "", "", "h1:5432,h2:5433", "/db", "", "",
       false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    ASSERT_EQ(u->user.has_value(), c.has_user);
    if (c.has_user) {
      EXPECT_EQ(u->user->username, c.username);
      EXPECT_EQ(u->user->password, c.password);
      EXPECT_EQ(u->user->password_set, c.password_set);
    }
    EXPECT_EQ(u->String(), c.out.empty() ? c.in : c.out);
  }
}

TEST(ParseURL, Errors) {
  const std::string kBadPathEscape =
      "invalid URL escape in the path: \"%\" must start a two-digit hexadecimal code";
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {"http://%41:8080/", "invalid URL escape in the host: only non-ASCII bytes may be encoded"},
      {"http://a b.com/", "invalid character in host name"},
      {"postgres://u:p@h:abc/db", "invalid port after host: not a number"},
      {"http://[::1/", "missing ']' in host"},
      {"http://x/%zz", kBadPathEscape},
      {"http://x/%4", kBadPathEscape},
      {"1http://x", "first path segment in URL cannot contain colon"},
      {":foo", "missing protocol scheme"},
      {"http://h/\x7f", "net/url: invalid control character in URL"},
      {"http://h/a\nb", "net/url: invalid control character in URL"},
      {"http://us er@h/", "net/url: invalid userinfo"},
      // The user part's text never shows; what is wrong and where does.
      {"postgres://u:S3CR3T#x@host/db",
       "the URL's password holds an unencoded '#'; percent-encode it"},
      {"postgres://u:S3/CR3T@host/db",
       "the URL's password holds an unencoded '/'; percent-encode it"},
      {"postgres://u:S3CR3T?x@host/db",
       "the URL's password holds an unencoded '?'; percent-encode it"},
      {"postgres://u:S3CR3T@host:5x/db", "invalid port after host: not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.error);
  }
}

TEST(ParseURL, HostnameAndPort) {
  struct Case {
    std::string in, hostname, port;
  };
  const Case cases[] = {
      {"postgres://h:5432/db", "h", "5432"},
      {"postgres://h/db", "h", ""},
      {"postgres://[::1]:5433/db", "::1", "5433"},
      {"postgres://[::1]/db", "::1", ""},
      {"postgres:///db", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
  }
}

TEST(Query, EncodeSortsKeysAndEscapesComponents) {
  URLValues v{{"q", {"a b"}}, {"a", {"x&y", "/"}}, {"sslmode", {"disable"}}, {"e", {}}};
  EXPECT_EQ(EncodeQuery(v), "a=x%26y&a=%2F&q=a+b&sslmode=disable");
  EXPECT_EQ(EncodeQuery({{"password", {"****"}}}), "password=%2A%2A%2A%2A");
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(QueryEscape("-_.~ !*'()"), "-_.~+%21%2A%27%28%29");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

TEST(Query, ParseKeepsOrderOfValuesAndReportsMalformedPairs) {
  std::optional<Error> err;
  URLValues v = ParseQuery("b=2&a=1&b=%20x+y&&flag&bad=%zz&c=3", &err);
  EXPECT_EQ(v, (URLValues{{"a", {"1"}}, {"b", {"2", " x y"}}, {"flag", {""}}, {"c", {"3"}}}));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "invalid URL escape in the query: \"%\" must start a two-digit hexadecimal code");

  err.reset();
  v = ParseQuery("a=1;b=2&c=3", &err);
  EXPECT_EQ(v, (URLValues{{"c", {"3"}}}));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "invalid semicolon separator in query");
}

}  // namespace
}  // namespace pevrax::util
