/*
 * Turns a database connection URL into the endpoints, database, user and secrets that a PostgreSQL
 * or MySQL client would use. ResolveDatabaseURL parses the URL, refuses forms without "//", and
 * dispatches by scheme. ResolvePostgres splits the libpq query into identity keys, password,
 * secrets and other options. It then settles hosts, hostaddr, ports, user, password and database
 * in that order, each time preferring a query value, then the URL's own part, then an environment
 * variable, then a default, and refusing disagreements. CompareAddresses matches two resolved
 * addresses by database name and any shared endpoint.
 */
#include "internal/util/dbaddress.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "internal/util/dburl.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::util {
namespace {

constexpr size_t kPostgresNameMax = 63;

// Gives every refusal of a URL that names something two ways the kInvalidArgument kind and one
// shared prefix.
std::unexpected<Error> Ambiguous(std::string_view what) {
  return Failf(ErrorKind::kInvalidArgument, "ambiguous database URL: {}", what);
}

std::string StripSlashes(std::string_view path) {
  while (StartsWith(path, "/")) path.remove_prefix(1);
  while (EndsWith(path, "/")) path.remove_suffix(1);
  return std::string(path);
}

bool ValidPort(std::string_view port) {
  // At most five digits, so stoi cannot overflow; "99999" passes the digit check and fails the
  // 65535 bound.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(port)) <= 65535;
}

std::string LoginName() {
  // Name of the effective user from the password database, or "" when there is no entry; this is
  // only the last fallback for the database name.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return "";
}

// Host lists compare as sets of their comparable spellings.
std::vector<std::string> ComparableHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(ComparableHost(h));
  // Sorting makes order irrelevant, so "h1,h2" matches "h2,h1", but a repeated host still counts
  // twice.
  std::sort(out.begin(), out.end());
  return out;
}

// libpq's query: %XX decoding only ("+" stays "+"), every pair "key=value".
struct PGQuery {
  std::map<std::string, std::string> identity;  // host, hostaddr, port, dbname, user
  std::optional<std::string> password;
  std::vector<std::pair<std::string, std::string>> secrets;
  std::vector<std::string> options;
};

// Keys and values are %-decoded separately, and an empty pair from "&&" is skipped. Identity keys
// and "password" may repeat only with the same value. A service is refused outright, because the
// server it names is not in the URL.
Result<PGQuery> ParsePGQuery(std::string_view raw) {
  static const std::vector<std::string> kIdentity = {"host", "hostaddr", "port", "dbname", "user"};
  PGQuery q;
  for (const std::string& pair : Split(raw, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      return Fail("the URL's query has a part without \"=\"", ErrorKind::kInvalidArgument);
    }
    auto key = PathUnescape(pair.substr(0, eq));
    auto value = PathUnescape(pair.substr(eq + 1));
    if (!key || !value) {
      return Fail("the URL's query holds a malformed %-escape", ErrorKind::kInvalidArgument);
    }
    if (*key == "service") return Ambiguous("a connection service hides the server it names");
    if (*key == "password") {
      if (q.password && *q.password != *value) return Ambiguous("\"password\" given twice");
      q.password = *value;
    } else if (*key == "sslpassword") {
      q.secrets.emplace_back(*key, *value);
    } else if (std::find(kIdentity.begin(), kIdentity.end(), *key) != kIdentity.end()) {
      auto [it, inserted] = q.identity.emplace(*key, *value);
      if (!inserted && it->second != *value) {
        return Ambiguous(fmt::format("{} given twice with different values", Quote(*key)));
      }
    } else {
      // Kept as the raw pair, still %-encoded, for example "options=-c%20a%3Db".
      q.options.push_back(pair);
    }
  }
  return q;
}

std::optional<std::string> Value(const std::map<std::string, std::string>& m,
                                 const std::string& key) {
  auto it = m.find(key);
  // An empty value counts as absent, so "?host=" falls through to the URL's host and then the
  // environment.
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Result<DatabaseAddress> ResolvePostgres(const URL& u, const EnvLookup& env) {
  DatabaseAddress a;
  a.family = DBFamily::kPostgres;
  a.scheme = u.scheme;
  auto q = ParsePGQuery(u.raw_query);
  if (!q) return std::unexpected(q.error());

  std::vector<std::string> url_hosts, url_ports;
  if (!u.host.empty()) {
    // Each comma item may carry its own port: "h1,h2:5433" gives hosts {h1, h2} and ports {"",
    // "5433"}.
    for (const auto& item : Split(u.host, ',')) {
      URL one;
      one.host = item;
      url_hosts.push_back(one.Hostname());
      url_ports.push_back(one.Port());
    }
  }
  bool url_has_host =
      std::any_of(url_hosts.begin(), url_hosts.end(), [](const auto& h) { return !h.empty(); });
  bool url_has_port =
      std::any_of(url_ports.begin(), url_ports.end(), [](const auto& p) { return !p.empty(); });

  std::vector<std::string> hosts;
  if (auto param = Value(q->identity, "host")) {
    hosts = Split(*param, ',');
    if (url_has_host && ComparableHosts(hosts) != ComparableHosts(url_hosts)) {
      return Ambiguous("its host and its \"host\" value differ");
    }
  } else if (url_has_host) {
    hosts = url_hosts;
  } else if (auto pghost = env("PGHOST")) {
    hosts = Split(*pghost, ',');
  } else {
    // One empty host stands for the default local socket and keeps one endpoint to pair with the
    // port.
    hosts = {""};
  }
  // libpq connects to "hostaddr" when given (from the URL or PGHOSTADDR); "host" then only
  // names the server for TLS and the password file.
  std::optional<std::string> hostaddr = Value(q->identity, "hostaddr");
  if (!hostaddr) hostaddr = env("PGHOSTADDR");
  if (hostaddr) {
    std::string names = Join(hosts, ",");
    if (!names.empty()) a.options.push_back("host=" + QueryEscape(names));
    hosts = Split(*hostaddr, ',');
    a.hostaddr = true;
  }

  std::vector<std::string> ports;
  if (auto param = Value(q->identity, "port")) {
    ports = Split(*param, ',');
    // Unlike hosts, ports are compared in order and as written, so "05432" against "5432" is
    // refused.
    if (url_has_port && ports != url_ports) {
      return Ambiguous("its port and its \"port\" value differ");
    }
  } else if (url_has_port) {
    ports = url_ports;
  } else if (auto pgport = env("PGPORT")) {
    ports = Split(*pgport, ',');
  } else {
    ports = {""};
  }
  // One port applies to every host; otherwise the counts must match, so three hosts with "1,2"
  // fail.
  if (ports.size() != 1 && ports.size() != hosts.size()) {
    return Fail("the URL names a different number of hosts and ports", ErrorKind::kInvalidArgument);
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::string port = ports.size() == 1 ? ports[0] : ports[i];
    // Drops leading zeros but keeps the last character: "05432" becomes "5432" and "000" becomes
    // "0". An empty port stays empty and takes 5432 below.
    port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
    if (port.empty()) port = "5432";
    if (!ValidPort(port)) {
      return Fail("the URL's port is not a number from 1 to 65535", ErrorKind::kInvalidArgument);
    }
    a.endpoints.push_back({hosts[i], port});
  }

  // A query "user" may only repeat the URL's user; with neither, the user stays "" and the client
  // default applies.
  std::string url_user = u.user ? u.user->username : "";
  if (auto param = Value(q->identity, "user")) {
    if (!url_user.empty() && url_user != *param) {
      return Ambiguous("its user and its \"user\" value differ");
    }
    a.user = *param;
  } else {
    a.user = url_user;
  }
  // The query's password beats the userinfo one, and password_set tells an empty password apart
  // from none.
  if (q->password) {
    a.password = *q->password;
    a.password_set = true;
  } else if (u.user && u.user->password_set) {
    a.password = u.user->password;
    a.password_set = true;
  }
  a.secrets = std::move(q->secrets);
  for (auto& o : q->options) a.options.push_back(std::move(o));

  std::string path_db = StripSlashes(u.path);
  std::string database;
  if (auto param = Value(q->identity, "dbname")) {
    if (!path_db.empty() && path_db != *param) {
      return Ambiguous("its path and its \"dbname\" value name two databases");
    }
    database = *param;
  } else if (!path_db.empty()) {
    database = path_db;
  } else if (auto pgdb = env("PGDATABASE")) {
    database = *pgdb;
  } else {
    // libpq's default database is the user's name.
    database = !a.user.empty() ? a.user : env("PGUSER").value_or(LoginName());
    a.database_from_login = true;
  }
  if (database.empty()) return Fail("no database name in URL");
  // Cut to what the server stores, so two URLs that differ only past byte 63 resolve to one
  // database.
  a.database = PostgresIdentifier(database);
  return a;
}

Result<DatabaseAddress> ResolveMySQL(const URL& u, const EnvLookup& env) {
  DatabaseAddress a;
  a.family = DBFamily::kMySQL;
  a.scheme = u.scheme;
  // MySQL takes a single host, so a comma in the host part is refused.
  if (u.host.find(',') != std::string::npos) {
    return Fail("a MySQL URL names one host", ErrorKind::kInvalidArgument);
  }
  std::string host = u.Hostname();
  // The environment fills only what the URL leaves empty; a URL port such as 3310 beats
  // MYSQL_TCP_PORT.
  if (host.empty()) host = env("MYSQL_HOST").value_or("127.0.0.1");
  std::string port = u.Port();
  if (port.empty()) port = env("MYSQL_TCP_PORT").value_or("3306");
  if (!ValidPort(port)) {
    return Fail("the URL's port is not a number from 1 to 65535", ErrorKind::kInvalidArgument);
  }
  a.endpoints.push_back({host, port});
  if (u.user) {
    a.user = u.user->username;
    a.password = u.user->password;
    a.password_set = u.user->password_set;
  }
  a.database = StripSlashes(u.path);
  return a;
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An empty variable counts as unset, as EnvLookup requires.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string PercentEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unreserved bytes are kept and every other byte, each byte of a multi-byte character included,
  // becomes %XX in upper-case hex; a space gives %20.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PostgresIdentifier(std::string_view name) {
  if (name.size() <= kPostgresNameMax) return std::string(name);
  std::string cut(name.substr(0, kPostgresNameMax));
  // Text that is not valid UTF-8 is cut at the byte limit with no regard to character boundaries.
  if (ValidUTF8(name) != name) return cut;
  // Back off a character that the cut split.
  size_t end = cut.size();
  // Walks back over continuation bytes to the lead byte of the last character. For 62 'a' then C3
  // A9, the cut ends at C3 in byte 62. Its lead length of 2 would run to byte 64, past the 63
  // kept, so the cut shrinks to 62 bytes.
  size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(cut[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) {
    unsigned char lead = static_cast<unsigned char>(cut[start - 1]);
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (start - 1 + len > end) cut.resize(start - 1);
  }
  return cut;
}

Result<DatabaseAddress> ResolveDatabaseURL(std::string_view url, const EnvLookup& env) {
  auto u = ParseURL(url);
  if (!u) return Wrap(u.error(), "parsing connection URL");
  // A URL without "//" after the scheme, such as "postgres:shop", is refused here.
  if (!u->opaque.empty() || u->omit_host) {
    return Fail("parsing connection URL: \"//\" must follow the scheme",
                ErrorKind::kInvalidArgument);
  }
  if (u->scheme == "postgres" || u->scheme == "postgresql") return ResolvePostgres(*u, env);
  if (u->scheme == "mysql" || u->scheme == "mariadb") return ResolveMySQL(*u, env);
  return Failf(ErrorKind::kInvalidArgument, "unsupported database URL scheme {}", Quote(u->scheme));
}

AddressMatch CompareAddresses(const DatabaseAddress& a, const DatabaseAddress& b) {
  if (a.family != b.family) return AddressMatch::kDifferent;
  // MySQL names ignore case on some servers; comparing folded errs on the safe side.
  bool same_name = a.family == DBFamily::kMySQL ? ToLower(a.database) == ToLower(b.database)
                                                : a.database == b.database;
  if (!same_name) return AddressMatch::kDifferent;
  // Any shared endpoint makes the addresses the same, as with "h1,db" against "DB."; ports compare
  // as text.
  for (const auto& ea : a.endpoints) {
    for (const auto& eb : b.endpoints) {
      if (ea.port == eb.port && ComparableHost(ea.host) == ComparableHost(eb.host)) {
        return AddressMatch::kSame;
      }
    }
  }
  // Same name but no endpoint in common: only the servers could tell whether db and an alias of it
  // are one machine.
  return AddressMatch::kSameNameOtherHost;
}

}  // namespace pevrax::util
