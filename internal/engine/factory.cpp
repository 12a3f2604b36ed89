#include "internal/engine/factory.h"

#include "internal/engine/mysqlengine/clientscan.h"
#include "internal/engine/mysqlengine/mysqltools.h"
#include "internal/engine/pgengine/pgtools.h"
#include "internal/engine/pgengine/psqlscan.h"
#include "internal/util/dbaddress.h"
#include "internal/util/mysqlurl.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::engine {

util::Result<ToolsPtr> NewTools(const std::string& db_type) {
  if (db_type == "postgres" || db_type == "postgresql") {
    return std::make_shared<const pgengine::PGTools>();
  }
  if (db_type == "mysql" || db_type == "mariadb") {
    return std::make_shared<const mysqlengine::MySQLTools>();
  }
  return util::Failf("unsupported database type: {}", db_type);
}

util::Status CheckScriptSize(int64_t size) {
  if (size > kMaxScriptSize) {
    return util::Failf(util::ErrorKind::kInvalidArgument,
                       "SQL script is {} bytes; the largest that can run is {} bytes", size,
                       kMaxScriptSize);
  }
  return util::Ok();
}

util::Status CheckScript(const std::string& db_type, std::string_view script) {
  PEVRAX_TRY(CheckScriptSize(static_cast<int64_t>(script.size())));
  if (db_type == "postgres" || db_type == "postgresql") return pgengine::CheckPsqlScript(script);
  if (db_type == "mysql" || db_type == "mariadb") return mysqlengine::CheckMySQLScript(script);
  return util::Ok();
}

util::Status CheckURL(const std::string& db_type, const std::string& url) {
  if (db_type == "postgres" || db_type == "postgresql") {
    auto u = util::ParseURL(url);
    if (!u) return util::Wrap(u.error(), "parsing connection URL");
    if (u->scheme != "postgres" && u->scheme != "postgresql")
      return util::Failf("not a postgres URL (scheme {})", util::Quote(u->scheme));
    PEVRAX_TRY(util::ResolveDatabaseURL(url));
    return util::Ok();
  }
  if (db_type == "mysql" || db_type == "mariadb") {
    PEVRAX_TRY(util::ParseMySQLURL(url));
  }
  return util::Ok();
}

}  // namespace pevrax::engine
