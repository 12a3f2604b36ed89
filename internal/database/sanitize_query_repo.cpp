/*
 * Stores sanitize queries, numbered per target like analyses, with at most one active query per
 * target kept by Activate. Create and SetActive both run inside a transaction, and Create may
 * chain into Activate so the new query and the change of active query commit together. Reads
 * decode through one helper that matches the shared column list. Update and Delete report not
 * found when no row changed.
 */
#include "internal/database/sanitize_query_repo.h"

#include <fmt/format.h>

#include <chrono>

#include "shared/encryption/uuid.h"

namespace pevrax::database {
namespace {

// The INSERT in Create and the SELECTs share this order with DecodeSanitizeQuery's Scan.
constexpr const char* kSanitizeQueryColumns =
    "id, target_id, analysis_id, version, query_sql, is_active, source, created_at";

util::Result<model::SanitizeQuery> DecodeSanitizeQuery(const Row& row) {
  model::SanitizeQuery q;
  auto st = row.Scan(q.ID, q.TargetID, q.AnalysisID, q.Version, q.QuerySQL, q.IsActive, q.Source,
                     q.CreatedAt);
  if (!st) return util::Wrap(st.error(), "scanning sanitize query");
  return q;
}

// The one place is_active becomes 1; the caller's transaction makes both statements atomic.
util::Status Activate(Querier& q, std::string_view target_id, std::string_view query_id) {
  // Every query of the target is cleared before the chosen one is set. If query_id belongs to
  // another target, the second UPDATE matches 0 rows and the not-found status goes back to the
  // enclosing transaction.
  auto off = q.Exec("UPDATE sanitize_queries SET is_active = 0 WHERE target_id = ?", {target_id});
  if (!off) return util::Wrap(off.error(), "deactivating queries");
  auto on = q.Exec("UPDATE sanitize_queries SET is_active = 1 WHERE id = ? AND target_id = ?",
                   {query_id, target_id});
  if (!on) return util::Wrap(on.error(), "activating query");
  if (*on == 0) return NotFoundWithID("sanitize query", query_id);
  return util::Ok();
}

}  // namespace

util::Status SanitizeQueryRepo::Create(model::SanitizeQuery& query) const {
  if (query.ID.empty()) {
    auto id = encryption::NewUUID();
    if (!id) return util::Wrap(id.error(), "inserting sanitize query");
    query.ID = *id;
  }
  // The ID and Source defaults are applied before the transaction; Version and CreatedAt are
  // written back only after a successful commit.
  if (query.Source.empty()) query.Source = model::kQuerySourceGenerated;
  auto now = std::chrono::system_clock::now();
  int version = 0;
  auto st = db_->Transaction([&](Querier& q) -> util::Status {
    auto row =
        q.QueryRow("SELECT COALESCE(MAX(version), 0) FROM sanitize_queries WHERE target_id = ?",
                   {query.TargetID});
    if (!row) return util::Wrap(row.error(), "querying max version");
    int highest = 0;
    if (auto sc = (*row)->Scan(highest); !sc) return util::Wrap(sc.error(), "querying max version");
    version = highest + 1;
    // is_active is always inserted as 0; a query meant to be active is switched on only through
    // Activate, which also clears the target's other queries.
    auto n = q.Exec(fmt::format("INSERT INTO sanitize_queries ({}) VALUES (?, ?, ?, ?, ?, 0, ?, ?)",
                                kSanitizeQueryColumns),
                    {query.ID, query.TargetID, NullIfEmpty(query.AnalysisID), version,
                     query.QuerySQL, query.Source, now});
    if (!n) return util::Wrap(n.error(), "inserting sanitize query");
    // When IsActive is false, the target's current active query stays active.
    if (query.IsActive) return Activate(q, query.TargetID, query.ID);
    return util::Ok();
  });
  if (!st) return st;
  query.Version = version;
  query.CreatedAt = now;
  return util::Ok();
}

util::Result<model::SanitizeQuery> SanitizeQueryRepo::GetByID(std::string_view id) const {
  auto row = db_->QueryRow(
      fmt::format("SELECT {} FROM sanitize_queries WHERE id = ?", kSanitizeQueryColumns), {id});
  if (!row) return util::Wrap(row.error(), "scanning sanitize query");
  if (!row->has_value()) return util::Fail("sanitize query not found", util::ErrorKind::kNotFound);
  return DecodeSanitizeQuery(**row);
}

util::Result<std::vector<model::SanitizeQuery>> SanitizeQueryRepo::GetByTargetID(
    std::string_view target_id) const {
  auto rows = db_->Query(
      fmt::format("SELECT {} FROM sanitize_queries WHERE target_id = ? ORDER BY version DESC",
                  kSanitizeQueryColumns),
      {target_id});
  if (!rows) return util::Wrap(rows.error(), "querying sanitize queries");
  std::vector<model::SanitizeQuery> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto q = DecodeSanitizeQuery(row);
    if (!q) return std::unexpected(std::move(q.error()));
    out.push_back(std::move(*q));
  }
  return out;
}

util::Result<model::SanitizeQuery> SanitizeQueryRepo::GetActiveByTargetID(
    std::string_view target_id) const {
  // QueryRow returns the first match, which is enough because Activate leaves at most one row per
  // target with is_active = 1.
  auto row = db_->QueryRow(
      fmt::format("SELECT {} FROM sanitize_queries WHERE target_id = ? AND is_active = 1",
                  kSanitizeQueryColumns),
      {target_id});
  if (!row) return util::Wrap(row.error(), "scanning sanitize query");
  if (!row->has_value()) return util::Fail("sanitize query not found", util::ErrorKind::kNotFound);
  return DecodeSanitizeQuery(**row);
}

util::Status SanitizeQueryRepo::SetActive(std::string_view target_id,
                                          std::string_view query_id) const {
  // SetActive has no transaction of its own otherwise, and this one makes the deactivate and
  // activate steps a single unit.
  return db_->Transaction([&](Querier& q) { return Activate(q, target_id, query_id); });
}

util::Status SanitizeQueryRepo::Update(const model::SanitizeQuery& query) const {
  // is_active and version are left alone; activation changes only through SetActive or Create.
  auto n = db_->Exec(
      "UPDATE sanitize_queries SET query_sql = ?, analysis_id = ?, source = ? WHERE id = ?",
      {query.QuerySQL, NullIfEmpty(query.AnalysisID), query.Source, query.ID});
  if (!n) return util::Wrap(n.error(), "updating sanitize query");
  if (*n == 0) return NotFoundWithID("sanitize query", query.ID);
  return util::Ok();
}

util::Status SanitizeQueryRepo::Delete(std::string_view id) const {
  auto n = db_->Exec("DELETE FROM sanitize_queries WHERE id = ?", {id});
  if (!n) return util::Wrap(n.error(), "deleting sanitize query");
  // Zero affected rows means no query has that id.
  if (*n == 0) return NotFoundWithID("sanitize query", id);
  return util::Ok();
}

}  // namespace pevrax::database
