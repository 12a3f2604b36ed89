/*
 * Helpers that read, compare, mask and rewrite database URLs and connection-error text, all
 * working from ParseURL's result. NormalizeURL reduces a URL to a scheme, a canonical host:port
 * list and a database name, so that different spellings of one target compare equal. It splits the
 * host list, applies PostgreSQL query overrides, and passes each host and port through
 * CanonicalHost and CanonicalPort. MaskURL hides passwords in userinfo and query, AppendPGOption
 * and ReadOnlyURL extend libpq's "options" value, and CleanPingError picks the telling line out of
 * client output.
 */
#include "internal/util/dburl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::util {
namespace {

enum class Family { kPostgres, kMySQL, kOther };

Family FamilyOf(std::string_view scheme) {
  if (scheme == "postgres" || scheme == "postgresql") return Family::kPostgres;
  if (scheme == "mysql" || scheme == "mariadb") return Family::kMySQL;
  return Family::kOther;
}

// Schemes the database-URL parser knows, with the aliases in common use.
bool IsDatabaseScheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 15> kSchemes = {
      "postgres", "postgresql", "pg",   "pgsql",     "mysql", "my", "mariadb",    "maria",
      "percona",  "aurora",     "tidb", "sqlserver", "mssql", "ms", "cockroachdb"};
  // "postgres+unix" and the like name a transport after the scheme.
  scheme = scheme.substr(0, scheme.find('+'));
  return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
}

bool ContainsFold(std::string_view text, std::string_view word) {
  return ToLower(text).find(word) != std::string::npos;
}

// Prefixes are tried longest first, so "output: psql: error: " is removed whole rather than
// leaving "psql: error: " behind.
std::string StripPingPrefix(std::string_view s) {
  for (std::string_view prefix : {"output: psql: error: ", "psql: error: ", "output: "}) {
    if (StartsWith(s, prefix)) return std::string(s.substr(prefix.size()));
  }
  return std::string(s);
}

std::string TrimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

// The last value wins when a key repeats; an absent key or one with no values gives "".
std::string LastValue(const URLValues& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return "";
  return it->second.back();
}

// A comparison form of one host: loopback spellings all become "localhost", IP addresses
// their canonical text, names lower case without a trailing dot.
std::string CanonicalHost(std::string host, Family family) {
  // Brackets go first so "[::1]" parses as an address; lower-casing and dropping trailing dots
  // turn "DB." into "db".
  if (StartsWith(host, "[") && EndsWith(host, "]")) host = host.substr(1, host.size() - 2);
  host = TrimRight(ToLower(host), '.');
  if (family != Family::kOther) {
    // No host means the local server's socket; a socket directory is local as well.
    if (host.empty() || StartsWith(host, "/") || StartsWith(host, "@")) return "localhost";
  }
  if (host == "localhost" || EndsWith(host, ".localhost")) return "localhost";

  std::string zone;
  std::string addr = host;
  // An IPv6 zone such as "%eth0" is split off for parsing and put back after the canonical text.
  if (size_t pct = host.find('%'); pct != std::string::npos) {
    addr = host.substr(0, pct);
    zone = host.substr(pct);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
    bool mapped = IN6_IS_ADDR_V4MAPPED(&v6);
    bool mapped_local =
        mapped && (v6.s6_addr[12] == 127 || (v6.s6_addr[12] == 0 && v6.s6_addr[13] == 0 &&
                                             v6.s6_addr[14] == 0 && v6.s6_addr[15] == 0));
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || mapped_local) {
      return "localhost";
    }
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    // IPv6 results keep their brackets, so their colons cannot be confused with a port when joined
    // as host:port.
    return "[" + std::string(buf) + zone + "]";
  }
  // inet_aton takes every form the resolver takes ("127.1", "0x7f.0.0.1", "2130706433").
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    if ((a >> 24) == 127 || a == 0) return "localhost";
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return buf;
  }
  return host;
}

std::string CanonicalPort(std::string port, Family family) {
  // All leading zeros go, so "05432" gives "5432", and "0" or "" take the family default; other
  // schemes have no default and get no port.
  port.erase(0, std::min(port.find_first_not_of('0'), port.size()));
  if (!port.empty()) return port;
  switch (family) {
    case Family::kPostgres:
      return "5432";
    case Family::kMySQL:
      return "3306";
    default:
      return "";
  }
}

// Splits "h1:p1,h2,[::1]:p3" into hosts and ports ("" where none is written).
void SplitHostList(std::string_view list, std::vector<std::string>& hosts,
                   std::vector<std::string>& ports) {
  for (const auto& item : Split(list, ',')) {
    URL one;
    one.host = item;
    hosts.push_back(one.Hostname());
    ports.push_back(one.Port());
  }
}

}  // namespace

std::string CleanPingError(std::string_view text) {
  if (text.empty()) return "";
  // Matched without regard to case: psql writes "Connection refused", Go's dialer does not.
  static constexpr std::array<std::string_view, 6> kReasons = {
      "could not",      "connection refused", "password authentication failed",
      "does not exist", "no such host",       "timeout"};
  // Lines are scanned in order and the first that names a known reason wins; if none does, the
  // whole trimmed text is used.
  for (const auto& raw_line : Split(text, '\n')) {
    std::string line = TrimSpace(raw_line);
    for (auto reason : kReasons) {
      if (ContainsFold(line, reason)) return StripPingPrefix(line);
    }
  }
  return StripPingPrefix(TrimSpace(text));
}

bool IsDatabaseNotExist(std::string_view text) {
  return text.find("does not exist") != std::string_view::npos;
}

bool IsDatabaseNotExist(const Error& err) { return IsDatabaseNotExist(err.message()); }

Result<std::string> DatabaseNameFromURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return Wrap(u.error(), "parsing URL");
  if (u->scheme.empty()) return Fail("parsing URL: invalid database scheme");
  if (!IsDatabaseScheme(u->scheme)) return Fail("parsing URL: unknown database scheme");
  if (!u->opaque.empty()) {
    // "postgres:shop" means the host shop, as if written "postgres://shop".
    std::string full = u->scheme + "://" + u->opaque;
    // The query is carried over so that the reparse keeps it.
    if (!u->raw_query.empty()) full += "?" + u->raw_query;
    u = ParseURL(full);
    if (!u) return Wrap(u.error(), "parsing URL");
  }
  // Only one leading slash is removed, so "/a/b" yields "a/b".
  std::string_view name = u->path;
  if (StartsWith(name, "/")) name.remove_prefix(1);
  if (name.empty()) return Fail("no database name in URL");
  return std::string(name);
}

std::string MaskURL(std::string_view url) {
  constexpr std::string_view kUnparseable = "<unparseable URL>";
  if (url.empty()) return "";
  auto u = ParseURL(url);
  // Opaque forms are not masked piece by piece but replaced entirely.
  if (!u || !u->opaque.empty()) return std::string(kUnparseable);
  // Without a scheme or an authority this is no URL: likely a "key=value" connection
  // string, whose password the rules below would not see.
  if (u->scheme.empty() && u->host.empty() && !u->user.has_value()) {
    return std::string(kUnparseable);
  }

  std::optional<Error> query_error;
  URLValues q = ParseQuery(u->raw_query, &query_error);
  bool masked = false;
  // All values of these keys become one "****", so repeated passwords collapse into a single
  // masked value.
  for (const char* key : {"password", "sslpassword"}) {
    auto it = q.find(key);
    if (it != q.end()) {
      it->second = {"****"};
      masked = true;
    }
  }
  // A malformed pair might hide a password: re-encoding drops it.
  if (masked || query_error.has_value()) u->raw_query = EncodeQuery(q);

  // Without a userinfo password, the URL is written out as parsed, including any rewritten query.
  if (!u->user.has_value() || !u->user->password_set) return u->String();

  // Rebuilt with the password replaced by "****" while the username stays; an empty path is
  // written as "/".
  std::string out = u->scheme + "://" + u->user->username + ":****@" + u->host;
  std::string path = u->EscapedPath();
  out += path.empty() ? "/" : path;
  if (!u->raw_query.empty()) out += "?" + u->raw_query;
  return out;
}

std::string MaskAccessKey(std::string_view key) {
  if (key.empty()) return "";
  // Keys under 8 characters are hidden entirely; longer ones keep their first and last 4, so a
  // 20-character key shows 8.
  if (key.size() < 8) return "****";
  return std::string(key.substr(0, 4)) + "****" + std::string(key.substr(key.size() - 4));
}

Result<std::string> AppendPGOption(std::string_view url, std::string_view setting) {
  auto u = ParseURL(url);
  if (!u) return std::unexpected(u.error());
  URLValues q = u->Query();
  std::string options;
  // Only the first "options" value is kept and extended with a space: "-c a=b" plus the read-only
  // setting gives "-c a=b -c default_transaction_read_only=on".
  if (auto it = q.find("options"); it != q.end() && !it->second.empty()) {
    options = it->second.front();
  }
  options = options.empty() ? std::string(setting) : options + " " + std::string(setting);
  q["options"] = {options};
  std::string encoded = EncodeQuery(q);
  std::string query;
  // Every '+' becomes %20, because libpq reads '+' literally rather than as a space, and the
  // spaces between settings must survive.
  for (char c : encoded) {
    if (c == '+') {
      query += "%20";
    } else {
      query += c;
    }
  }
  u->raw_query = query;
  u->force_query = false;
  return u->String();
}

Result<std::string> ReadOnlyURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return Wrap(u.error(), "parsing URL for read-only");
  if (u->scheme != "postgres" && u->scheme != "postgresql") {
    return Failf("ReadOnlyURL only supports PostgreSQL URLs, got scheme {}", Quote(u->scheme));
  }
  return AppendPGOption(url, "-c default_transaction_read_only=on");
}

std::string ComparableHost(std::string_view host) {
  // Always applies the PostgreSQL rules, so an empty host or a socket path counts as localhost.
  return CanonicalHost(std::string(host), Family::kPostgres);
}

Result<std::string> NormalizeURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return Wrap(u.error(), "normalizing URL");
  if (u->scheme.empty()) return Fail("normalizing URL: missing scheme");
  if (!u->opaque.empty()) return Fail("normalizing URL: missing \"//\" after the scheme");
  Family family = FamilyOf(u->scheme);
  // Aliases collapse: "postgres" and "postgresql" both print as postgresql, and "mysql" and
  // "mariadb" both as mysql.
  std::string scheme = family == Family::kPostgres ? "postgresql"
                       : family == Family::kMySQL  ? "mysql"
                                                   : u->scheme;

  std::vector<std::string> hosts, ports;
  SplitHostList(u->host, hosts, ports);
  // Trailing slashes and then one leading slash are removed, so "/shop/" gives "shop".
  std::string database = TrimRight(u->path, '/');
  if (StartsWith(database, "/")) database.erase(0, 1);

  if (family == Family::kPostgres) {
    // libpq lets query parameters override the host, port and database of the URL.
    std::optional<Error> query_error;
    URLValues q = ParseQuery(u->raw_query, &query_error);
    if (query_error.has_value()) return Wrap(*query_error, "normalizing URL");
    if (q.contains("service")) {
      return Fail("normalizing URL: a connection service hides the server it names");
    }
    // hostaddr wins over host. A query host list replaces the URL's hosts, but the URL's ports
    // stay unless a port value is given.
    std::string host_param = LastValue(q, "hostaddr");
    if (host_param.empty()) host_param = LastValue(q, "host");
    if (!host_param.empty()) {
      hosts.clear();
      for (const auto& h : Split(host_param, ',')) hosts.push_back(h);
    }
    if (std::string port_param = LastValue(q, "port"); !port_param.empty()) {
      ports = Split(port_param, ',');
    }
    if (std::string db_param = LastValue(q, "dbname"); !db_param.empty()) database = db_param;
    // With no database, the query "user" and then the userinfo name stand in; unlike
    // ResolveDatabaseURL, no environment is read here.
    if (database.empty()) {
      // libpq's default database is the user's name.
      database = LastValue(q, "user");
      if (database.empty() && u->user.has_value()) database = u->user->username;
    }
  } else if (family == Family::kMySQL) {
    // Database names ignore case on some servers; comparing folded errs on the safe side.
    database = ToLower(database);
  }

  std::string host_list;
  for (size_t i = 0; i < hosts.size(); ++i) {
    // A single port applies to every host; otherwise ports pair by position and missing ones take
    // the default, so "h1,h2:5433" gives h1:5432,h2:5433.
    std::string port = ports.size() == 1 ? ports[0] : i < ports.size() ? ports[i] : "";
    if (!host_list.empty()) host_list += ',';
    host_list += CanonicalHost(hosts[i], family);
    port = CanonicalPort(port, family);
    if (!port.empty()) host_list += ":" + port;
  }
  return scheme + "://" + host_list + "/" + database;
}

}  // namespace pevrax::util
