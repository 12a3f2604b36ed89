#include "internal/engine/factory.h"

#include "internal/engine/mysqlengine/clientscan.h"
#include "internal/engine/mysqlengine/mysqltools.h"
#include "internal/engine/pgengine/pgtools.h"
#include "internal/engine/pgengine/psqlscan.h"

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

}  // namespace pevrax::engine
