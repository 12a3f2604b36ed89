// The engines' subset readers and script writers (subset::IO), and the factory the subset
// workflow takes them from.
//
// PostgreSQL: rows are read through introspection's libpq query function, one statement per
// fetch returning one JSON array; keys go to the server as arrays ("c" = ANY(...), or a
// semi-join on unnest(...) for several columns). The script is pg_dump's pre-data section,
// one COPY block per chunk of keys whose rows psql copies straight out of the source (up to
// six psql runs per table, each for consecutive blocks), pg_dump's post-data section
// (indexes and constraints, so cycles load), and setval lines for identity and serial
// columns. The connection URL gets
// "-c standard_conforming_strings=on", so a backslash in a key literal is a backslash.
//
// MySQL and MariaDB: rows are read through introspection's mysql query function, one JSON
// object per row, keys as IN lists (which the server turns into a semi-join); a long key
// list goes in pieces, read by up to four mysql clients at once and joined in their order.
// The script switches foreign-key and unique checks off, holds mysqldump's schema without
// data and one mysqldump data run per chunk of keys, and switches the checks on again. Every
// statement carries a marker of the IO, by which a cancelled subset finds and ends (KILL QUERY)
// what its clients left running. Tables are named by their bare name in the URL's database. Close
// ends the mysql clients.
//
// Both scripts' client programs run six at a time, each into an unnamed temporary file, and
// their outputs are copied into the script in order, so the script is the one that running
// them one after another writes. Row data is never held here: it streams from the programs
// through those files into the script. Passwords reach pg_dump, psql and mysqldump through
// their environment; names from the database follow "--", so none is read as an option.
// An IO is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "internal/subset/planner.h"
#include "internal/util/error.h"

namespace pevrax::service {

using SubsetIOPtr = std::unique_ptr<subset::IO>;

// "postgres" and "postgresql" give the PostgreSQL IO, "mysql" and "mariadb" the MySQL IO;
// their construction errors come back unchanged; any other word fails with
// "unsupported database type: %s".
util::Result<SubsetIOPtr> NewSubsetIO(const std::string& db_type, const std::string& url);

// The URL with "-c standard_conforming_strings=on" added to its options, unless the options
// already mention standard_conforming_strings or the URL does not parse (then unchanged).
std::string WithStandardConformingStrings(const std::string& url);

}  // namespace pevrax::service
