#include "internal/engine/factory.h"

#include "internal/engine/mysqlengine/mysqltools.h"
#include "internal/engine/pgengine/pgtools.h"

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

}  // namespace pevrax::engine
