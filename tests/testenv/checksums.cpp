/*
 * Builds one text with a line for each base table of the database, in name order: the quoted table
 * name, its row count and a digest of its rows, so unchanged tables give equal lines.
 */
#include "tests/testenv/checksums.h"

#include "internal/util/strings.h"

namespace pevrax::testenv {

std::string Checksums(const TempDatabase& db) {
  const bool pg = db.engine() == Engine::kPostgres;
  // Names come back already quoted for their engine, with quote_ident on PostgreSQL and backticks
  // (inner backticks doubled) otherwise, so they can be pasted into the per-table query below.
  const std::string tables =
      db.Exec(pg ? "SELECT quote_ident(table_schema) || '.' || quote_ident(table_name) FROM "
                   "information_schema.tables WHERE table_schema NOT IN ('pg_catalog', "
                   "'information_schema') AND table_type = 'BASE TABLE' ORDER BY 1"
                 : "SELECT CONCAT('`', REPLACE(table_name, '`', '``'), '`') FROM "
                   "information_schema.tables WHERE table_schema = DATABASE() ORDER BY 1");
  std::string out;
  for (const std::string& table : util::Split(util::TrimSpace(tables), '\n')) {
    if (table.empty()) continue;
    // On PostgreSQL, sorting the rows by their text makes storage order irrelevant, COALESCE makes
    // an empty table hash an empty string, and ONLY leaves out rows of child tables.
    out += table + " " +
           util::TrimSpace(db.Exec(
               pg ? "SELECT count(*) || ' ' || md5(COALESCE(string_agg(t::text, E'\\n' ORDER BY "
                    "t::text), '')) FROM ONLY " +
                        table + " t"
                  : "SELECT COUNT(*) FROM " + table + "; CHECKSUM TABLE " + table + " EXTENDED")) +
           "\n";
  }
  return out;
}

}  // namespace pevrax::testenv
