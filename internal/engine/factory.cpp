/*
 * Maps a database type word to its engine tools and runs the checks that need no database: script
 * size, client commands in a script, the form of a connection URL, and a SQL file on disk. Each
 * function tests the same word pairs; NewTools fails on an unknown word, while the check functions
 * let it pass.
 */
#include "internal/engine/factory.h"

#include "internal/engine/mysqlengine/clientscan.h"
#include "internal/engine/mysqlengine/mysqltools.h"
#include "internal/engine/pgengine/pgscript.h"
#include "internal/engine/pgengine/pgtools.h"
#include "internal/util/dbaddress.h"
#include "internal/util/files.h"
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
  // The limit is inclusive: exactly kMaxScriptSize bytes passes, one byte more fails.
  if (size > kMaxScriptSize) {
    return util::Failf(util::ErrorKind::kInvalidArgument,
                       "SQL script is {} bytes; the largest that can run is {} bytes", size,
                       kMaxScriptSize);
  }
  return util::Ok();
}

util::Status CheckScript(const std::string& db_type, std::string_view script) {
  // Size comes first, so an oversized script is refused without being scanned.
  PEVRAX_TRY(CheckScriptSize(static_cast<int64_t>(script.size())));
  if (db_type == "postgres" || db_type == "postgresql") return pgengine::CheckPGScript(script);
  if (db_type == "mysql" || db_type == "mariadb") return mysqlengine::CheckMySQLScript(script);
  return util::Ok();
}

util::Status CheckURL(const std::string& db_type, const std::string& url) {
  if (db_type == "postgres" || db_type == "postgresql") {
    auto u = util::ParseURL(url);
    if (!u) return util::Wrap(u.error(), "parsing connection URL");
    if (u->scheme != "postgres" && u->scheme != "postgresql")
      return util::Failf("not a postgres URL (scheme {})", util::Quote(u->scheme));
    // After the scheme test the whole URL must also resolve as a database address; a failure there
    // ends the check.
    PEVRAX_TRY(util::ResolveDatabaseURL(url));
    return util::Ok();
  }
  if (db_type == "mysql" || db_type == "mariadb") {
    // For MySQL the parser alone decides; a scheme other than mysql is among the reasons it can
    // give.
    PEVRAX_TRY(util::ParseMySQLURL(url));
  }
  return util::Ok();
}

}  // namespace pevrax::engine

namespace pevrax::engine {

util::Status CheckSQLFile(const std::string& db_type, const std::string& path) {
  // Measured before reading, so a file too large to run is not read into memory either.
  if (auto size = util::FileSize(path)) PEVRAX_TRY_WRAP(CheckScriptSize(*size), "reading SQL file");
  // MySQL files are read a line at a time by the engine's CheckScriptFile, which knows the
  // server's databases: one pass instead of two.
  if (db_type == "mysql" || db_type == "mariadb") return util::Ok();
  // Postgres files and unknown types reach this read, so an unreadable file of an unknown type
  // still fails here though no check follows.
  auto text = util::ReadWholeFile(path);
  if (!text) return util::Wrap(text.error(), "reading SQL file");
  if (db_type == "postgres" || db_type == "postgresql") {
    // need_statement is set here, unlike in CheckScript, so a file with no statement is refused as
    // well.
    PEVRAX_TRY_WRAP(pgengine::CheckPGScript(*text, /*need_statement=*/true), "checking SQL file");
  }
  return util::Ok();
}

}  // namespace pevrax::engine
