// What a test compares to show that a database was not written.
#pragma once

#include <string>

#include "tests/testenv/testenv.h"

namespace pevrax::testenv {

// Every table of the database (PostgreSQL: outside the system schemas) with its row count
// and a digest of its rows, one line each, by name: equal texts for unchanged tables.
std::string Checksums(const TempDatabase& db);

}  // namespace pevrax::testenv
