// Which server and database a connection URL names, resolved once the way the client
// programs resolve it, so that the write guard checks exactly what an engine then touches:
// the engines build their connection arguments from this answer, never from the URL text.
//
// PostgreSQL (libpq's rules): "host", "hostaddr", "port", "dbname" and "user" query values
// override the URL's own parts; what is still missing comes from PGHOST, PGHOSTADDR, PGPORT,
// PGDATABASE and PGUSER, then from the defaults (the local socket, 5432, the login name as
// database). A database name longer than 63 bytes is cut as the server cuts it.
// MySQL and MariaDB: the URL's host, port and path; a missing host or port comes from
// MYSQL_HOST and MYSQL_TCP_PORT, then 127.0.0.1 and 3306.
//
// A URL that names something twice with different values (a path and a different "dbname",
// a host and a different "host" value, a key given twice), that names a connection service,
// or that does not parse, is refused: no guard can tell what it would reach. Error texts
// never hold any part of the URL. Pure apart from reading the environment; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"

namespace pevrax::util {

enum class DBFamily { kPostgres, kMySQL };

struct DBEndpoint {
  std::string host;  // a name, an address (no brackets) or a socket directory; "" = default
  std::string port;  // digits, never empty
};

struct DatabaseAddress {
  DBFamily family = DBFamily::kPostgres;
  std::string scheme;                 // as written: "postgres", "postgresql", "mysql", "mariadb"
  std::vector<DBEndpoint> endpoints;  // one or more (libpq takes host lists)
  bool hostaddr = false;              // PostgreSQL: the hosts are "hostaddr" values
  std::string database;               // the name the server uses; may be empty for MySQL
  bool database_from_login = false;   // PostgreSQL: no name given, the login name stands in
  std::string user;                   // as written in the URL; "" leaves the default
  std::string password;               // decoded; travels outside the command line
  bool password_set = false;
  // PostgreSQL: the secret query values other than the password ("sslpassword").
  std::vector<std::pair<std::string, std::string>> secrets;
  // PostgreSQL: every other query pair, raw as written ("sslmode=disable").
  std::vector<std::string> options;
};

// Looks up an environment variable; nullopt when unset or empty.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> ProcessEnv(const std::string& name);

Result<DatabaseAddress> ResolveDatabaseURL(std::string_view url, const EnvLookup& env = ProcessEnv);

// How two addresses relate: different databases, the same database on servers written
// alike (loopback spellings, host case, leading zeros of ports), or the same database name
// on servers written differently, which only the servers themselves can settle.
enum class AddressMatch { kDifferent, kSame, kSameNameOtherHost };
AddressMatch CompareAddresses(const DatabaseAddress& a, const DatabaseAddress& b);

// Every byte but ASCII letters, digits and "-._~" (and "/" with `keep_slash`) as %XX: what
// libpq decodes back exactly and what request signing calls URI encoding.
std::string PercentEncode(std::string_view s, bool keep_slash = false);

// The first 63 bytes, cut back to a whole UTF-8 character when the text is UTF-8:
// the name PostgreSQL gives an over-long identifier.
std::string PostgresIdentifier(std::string_view name);

}  // namespace pevrax::util
