/*
 * Loads numbered SQL migration files from an embedded filesystem and keeps each file's up section.
 * It applies, in order, those newer than the highest version recorded in kVersionTable, each in
 * its own transaction that also records its version. LoadMigrations parses and sorts the files and
 * rejects duplicate numbers. RunMigrations creates the version table, reads the applied set and
 * refuses to run when a file below the highest version was never applied. Migrate runs the files
 * under "migrations" in embedded::migrations().
 */
#include "internal/database/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "internal/util/strings.h"
#include "internal/util/timefmt.h"

namespace pevrax::embedded {
const util::EmbeddedFS& migrations();
}  // namespace pevrax::embedded

namespace pevrax::database {
namespace {

constexpr std::string_view kUpMarker = "-- +migrate Up";
constexpr std::string_view kDownMarker = "-- +migrate Down";

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Example: "0012_add.sql" gives 12, while "_x.sql", "x.sql" and "12a_x.sql" give nullopt, because
// the digits must end exactly at the first underscore.
std::optional<int64_t> LeadingNumber(std::string_view file) {
  auto underscore = file.find('_');
  if (underscore == 0 || underscore == std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(file.data(), file.data() + underscore, v);
  if (ec != std::errc() || p != file.data() + underscore) return std::nullopt;
  return v;
}

// Markers are matched on trimmed lines, but the SQL keeps the raw lines; text before the up marker
// is dropped, and the section ends at the down marker or at end of text.
util::Result<std::string> UpSection(std::string_view text) {
  std::string up;
  bool in_up = false, seen_up = false;
  std::vector<std::string> lines = util::Split(text, '\n');
  // Without this pop, the empty piece after the final newline would add an extra blank line to the
  // section.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final newline
  for (const std::string& raw : lines) {
    std::string line = util::TrimSpace(raw);
    if (line == kUpMarker) {
      if (seen_up) return util::Fail("more than one up section");
      in_up = seen_up = true;
      continue;
    }
    if (line == kDownMarker) {
      if (!seen_up) return util::Fail("down section before the up section");
      break;
    }
    if (in_up) up += raw + "\n";
  }
  if (!seen_up) return util::Fail("no up section");
  return up;
}

util::Result<std::set<int64_t>> AppliedVersions(Querier& q) {
  std::set<int64_t> applied;
  PEVRAX_TRY(q.Query(fmt::format("SELECT version FROM {}", kVersionTable), {},
                     [&](const Row& row) -> util::Status {
                       int64_t v = 0;
                       PEVRAX_TRY(row.Scan(v));
                       applied.insert(v);
                       return util::Ok();
                     }));
  return applied;
}

util::Status Apply(DB& db, const Migration& m) {
  // Each migration's statements and its version row commit together or not at all.
  return db.Transaction([&](Querier& tx) -> util::Status {
    // Another process may have applied it since the versions were read.
    auto done =
        tx.QueryRow(fmt::format("SELECT 1 FROM {} WHERE version = ?", kVersionTable), {m.version});
    if (!done) return std::unexpected(std::move(done.error()));
    if (done->has_value()) return util::Ok();
    // m.up goes through a single Exec, so one file's up section may hold several statements.
    PEVRAX_TRY(tx.Exec(m.up));
    PEVRAX_TRY(tx.Exec(
        fmt::format("INSERT INTO {} (version, name, applied_at) VALUES (?, ?, ?)", kVersionTable),
        {m.version, m.file, util::FormatStoreTime(std::chrono::system_clock::now())}));
    return util::Ok();
  });
}

}  // namespace

util::Result<std::vector<Migration>> LoadMigrations(const util::EmbeddedFS& fs,
                                                    std::string_view dir) {
  std::vector<Migration> out;
  for (const std::string& path : fs.List(dir)) {
    std::string_view file = BaseName(path);
    // Files without the .sql suffix are skipped, but a .sql file without a leading number fails
    // the load.
    if (!util::EndsWith(file, ".sql")) continue;
    auto version = LeadingNumber(file);
    if (!version) return util::Failf("migration {}: no leading number", util::Quote(file));
    auto up = UpSection(*fs.Read(path));
    if (!up) return util::Wrapf(up.error(), "migration {}", util::Quote(file));
    out.push_back({*version, std::string(file), std::move(*up)});
  }
  // After sorting, duplicate numbers sit next to each other, so one pass over neighbours finds
  // them.
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].version == out[i - 1].version) {
      return util::Failf("migrations {} and {} share number {}", util::Quote(out[i - 1].file),
                         util::Quote(out[i].file), out[i].version);
    }
  }
  return out;
}

util::Status RunMigrations(DB& db, const util::EmbeddedFS& fs, std::string_view dir) {
  auto migrations = LoadMigrations(fs, dir);
  if (!migrations) return std::unexpected(std::move(migrations.error()));

  PEVRAX_TRY_WRAP(db.Exec(fmt::format("CREATE TABLE IF NOT EXISTS {} ("
                                      "version INTEGER PRIMARY KEY, "
                                      "name TEXT NOT NULL, "
                                      "applied_at TEXT NOT NULL)",
                                      kVersionTable)),
                  "creating the version table");
  auto applied = AppliedVersions(db);
  if (!applied) return util::Wrap(applied.error(), "reading applied migrations");
  // 0 when nothing is applied, so every file with a positive number is then applied.
  int64_t highest = applied->empty() ? 0 : *applied->rbegin();

  for (const Migration& m : *migrations) {
    // Example: applied {1, 2, 5} gives highest 5; an unapplied file 3 stops the run here before
    // anything is applied, while a file 6 would be applied below.
    if (m.version < highest && !applied->contains(m.version)) {
      return util::Failf("migration {} was never applied, but the store is already at version {}",
                         util::Quote(m.file), highest);
    }
  }
  for (const Migration& m : *migrations) {
    // Versions at or below the highest are already applied, as the check above has proved.
    if (m.version <= highest) continue;
    PEVRAX_TRY_WRAP(Apply(db, m), fmt::format("applying {}", m.file));
  }
  return util::Ok();
}

util::Status Migrate(DB& db) {
  // Errors carry "running migrations" ahead of RunMigrations' own prefix.
  PEVRAX_TRY_WRAP(RunMigrations(db, embedded::migrations(), "migrations"), "running migrations");
  return util::Ok();
}

}  // namespace pevrax::database
