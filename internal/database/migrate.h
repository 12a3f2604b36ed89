// Schema migrations: numbered SQL files compiled into the executable, applied by our own
// runner. The schema only grows; down sections are kept for reference and never run.
//
// File format: "<number>_<name>.sql" holding a line "-- +migrate Up", the statements to apply,
// then optionally a line "-- +migrate Down" and the statements that would undo them.
//
// The runner records every applied number in its own table, schema_migrations. It applies, in
// ascending order, each migration numbered above the highest applied one, each in its own
// transaction together with recording its number; a failure rolls back that migration alone
// and keeps those before it. A file numbered below the highest applied one that was never
// applied makes the run fail before anything is applied; a store already above the newest file
// is left unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/db.h"
#include "internal/util/embed.h"
#include "internal/util/error.h"

namespace pevrax::database {

inline constexpr const char* kVersionTable = "schema_migrations";

struct Migration {
  int64_t version = 0;
  std::string file;  // "001_initial_schema.sql"
  std::string up;    // the statements of the up section
};

// The migrations of directory `dir` of `fs`, ascending by number. Files not ending in ".sql"
// are ignored; a ".sql" file without a number, a repeated number or a file without an up
// section is an error.
util::Result<std::vector<Migration>> LoadMigrations(const util::EmbeddedFS& fs,
                                                    std::string_view dir);

// Brings the store up to the newest migration of `dir` in `fs`.
util::Status RunMigrations(DB& db, const util::EmbeddedFS& fs, std::string_view dir);

// RunMigrations over the executable's own migrations. Errors: "running migrations: %w".
util::Status Migrate(DB& db);

}  // namespace pevrax::database
