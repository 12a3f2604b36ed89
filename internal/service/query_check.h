// Whether a generated sanitize query can be of use on the target before it becomes the
// active one: it holds at least one statement, every statement reads as SQL, and every
// table that a statement writes (UPDATE, DELETE FROM, INSERT INTO, REPLACE INTO, TRUNCATE,
// ALTER TABLE) is a table of the introspected schema. On MySQL and MariaDB a table named
// with a database in front is reported too: the query runs in the sanitize destination.
//
// This is a usefulness check, never a security boundary (the engines refuse what may not
// run): it reads the text with a simple tokenizer and says nothing where it cannot be sure,
// such as names after FROM or JOIN (common table expressions, functions, aliases) or the
// bodies of DO blocks and routines.
#pragma once

#include <string>
#include <vector>

#include "shared/schema/schema.h"

namespace pevrax::service {

// The reasons the query cannot be used as it stands, in the order found; empty when none
// was found. `mysql` selects MySQL's quoting and name rules (names compared without case).
std::vector<std::string> CheckGeneratedQuery(const std::string& sql,
                                             const shared::schema::SchemaInfo& schema, bool mysql);

// Whether the schema has the table; an empty `schemaName` matches any schema. MySQL names
// are compared without case, as a server may fold them.
bool SchemaHasTable(const shared::schema::SchemaInfo& schema, const std::string& schemaName,
                    const std::string& table, bool mysql);

}  // namespace pevrax::service
