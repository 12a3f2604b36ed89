#include "internal/util/mysqlurl.h"

#include "internal/util/dbaddress.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::util {

std::vector<std::string> MySQLConn::args(bool with_db) const {
  std::vector<std::string> out = {"--host=" + host, "--port=" + port, "--protocol=TCP"};
  if (!user.empty()) out.push_back("--user=" + user);
  if (with_db && !dbName.empty()) out.push_back(dbName);
  return out;
}

std::vector<std::pair<std::string, std::string>> MySQLConn::env() const {
  if (password.empty()) return {};
  return {{"MYSQL_PWD", password}};
}

Result<MySQLConn> ParseMySQLURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return Wrap(u.error(), "parsing connection URL");
  // The parser has lower-cased the scheme already.
  if (u->scheme != "mysql") return Failf("not a mysql URL (scheme {})", Quote(u->scheme));
  auto a = ResolveDatabaseURL(url);
  if (!a) return std::unexpected(a.error());
  MySQLConn c;
  c.host = a->endpoints.front().host;
  c.port = a->endpoints.front().port;
  c.user = a->user;
  c.password = a->password;
  c.dbName = a->database;
  // The name is a bare argument; one that begins with "-" would be read as an option.
  if (!c.dbName.empty() && c.dbName[0] == '-') {
    return Failf("invalid database name {} (must not start with '-')", Quote(c.dbName));
  }
  return c;
}

}  // namespace pevrax::util
