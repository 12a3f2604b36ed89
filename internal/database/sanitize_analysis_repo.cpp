/*
 * Stores sanitize analyses as rows of sanitize_analyses. Create numbers each new analysis within
 * its target inside one transaction and writes the caller's struct back only after that
 * transaction succeeds. Reads go through one decoder whose Scan order matches the shared column
 * list. Updates and deletes turn zero affected rows into a not-found error naming the id.
 */
#include "internal/database/sanitize_analysis_repo.h"

#include <fmt/format.h>

#include <chrono>

#include "shared/encryption/uuid.h"

namespace pevrax::database {
namespace {

// INSERT and SELECT share this list, and DecodeSanitizeAnalysis scans in the same order, so a
// change here must be matched there.
constexpr const char* kSanitizeAnalysisColumns =
    "id, target_id, version, model, include_samples, schema_metadata, column_analysis, status, "
    "error_message, created_at";

util::Result<model::SanitizeAnalysis> DecodeSanitizeAnalysis(const Row& row) {
  model::SanitizeAnalysis a;
  auto st = row.Scan(a.ID, a.TargetID, a.Version, a.Model, a.IncludeSamples, a.SchemaMetadata,
                     a.ColumnAnalysis, a.Status, a.ErrorMessage, a.CreatedAt);
  if (!st) return util::Wrap(st.error(), "scanning sanitize analysis");
  return a;
}

}  // namespace

util::Status SanitizeAnalysisRepo::Create(model::SanitizeAnalysis& a) const {
  // The ID is filled before the transaction, so a UUID failure writes nothing.
  if (a.ID.empty()) {
    auto id = encryption::NewUUID();
    if (!id) return util::Wrap(id.error(), "inserting sanitize analysis");
    a.ID = *id;
  }
  if (a.Status.empty()) a.Status = model::kAnalysisStatusPending;
  auto now = std::chrono::system_clock::now();
  // version and now reach the struct only after commit, so a failed create leaves Version and
  // CreatedAt as they were, though ID and Status may already be filled.
  int version = 0;
  auto st = db_->Transaction([&](Querier& q) -> util::Status {
    // COALESCE makes a target with no analyses read 0, so its first analysis gets 1; with versions
    // 1 and 2 present, the new one gets 3.
    auto row = q.QueryRow(
        "SELECT COALESCE(MAX(version), 0) FROM sanitize_analyses "
        "WHERE target_id = ?",
        {a.TargetID});
    if (!row) return util::Wrap(row.error(), "querying max version");
    int highest = 0;
    if (auto sc = (*row)->Scan(highest); !sc) return util::Wrap(sc.error(), "querying max version");
    version = highest + 1;
    auto n = q.Exec(
        fmt::format("INSERT INTO sanitize_analyses ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    kSanitizeAnalysisColumns),
        {a.ID, a.TargetID, version, a.Model, a.IncludeSamples, a.SchemaMetadata, a.ColumnAnalysis,
         a.Status, a.ErrorMessage, now});
    if (!n) return util::Wrap(n.error(), "inserting sanitize analysis");
    return util::Ok();
  });
  if (!st) return st;
  a.Version = version;
  a.CreatedAt = now;
  return util::Ok();
}

util::Result<model::SanitizeAnalysis> SanitizeAnalysisRepo::GetByID(std::string_view id) const {
  auto row = db_->QueryRow(
      fmt::format("SELECT {} FROM sanitize_analyses WHERE id = ?", kSanitizeAnalysisColumns), {id});
  if (!row) return util::Wrap(row.error(), "scanning sanitize analysis");
  // A missing row is not a QueryRow error; it becomes kNotFound here, and the message does not
  // carry the id.
  if (!row->has_value()) {
    return util::Fail("sanitize analysis not found", util::ErrorKind::kNotFound);
  }
  return DecodeSanitizeAnalysis(**row);
}

util::Result<std::vector<model::SanitizeAnalysis>> SanitizeAnalysisRepo::GetByTargetID(
    std::string_view target_id) const {
  auto rows = db_->Query(
      fmt::format("SELECT {} FROM sanitize_analyses WHERE target_id = ? ORDER BY version DESC",
                  kSanitizeAnalysisColumns),
      {target_id});
  if (!rows) return util::Wrap(rows.error(), "querying sanitize analyses");
  std::vector<model::SanitizeAnalysis> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto a = DecodeSanitizeAnalysis(row);
    // One undecodable row fails the whole list.
    if (!a) return std::unexpected(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

util::Status SanitizeAnalysisRepo::UpdateStatus(std::string_view id, std::string_view status,
                                                std::string_view error_message) const {
  auto n = db_->Exec("UPDATE sanitize_analyses SET status = ?, error_message = ? WHERE id = ?",
                     {status, error_message, id});
  if (!n) return util::Wrap(n.error(), "updating analysis status");
  // Zero affected rows means no analysis has that id.
  if (*n == 0) return NotFoundWithID("sanitize analysis", id);
  return util::Ok();
}

util::Status SanitizeAnalysisRepo::Update(const model::SanitizeAnalysis& a) const {
  auto n = db_->Exec(
      "UPDATE sanitize_analyses SET model = ?, include_samples = ?, schema_metadata = ?, "
      "column_analysis = ?, status = ?, error_message = ? WHERE id = ?",
      {a.Model, a.IncludeSamples, a.SchemaMetadata, a.ColumnAnalysis, a.Status, a.ErrorMessage,
       a.ID});
  if (!n) return util::Wrap(n.error(), "updating sanitize analysis");
  if (*n == 0) return NotFoundWithID("sanitize analysis", a.ID);
  return util::Ok();
}

util::Status SanitizeAnalysisRepo::Delete(std::string_view id) const {
  auto n = db_->Exec("DELETE FROM sanitize_analyses WHERE id = ?", {id});
  if (!n) return util::Wrap(n.error(), "deleting sanitize analysis");
  if (*n == 0) return NotFoundWithID("sanitize analysis", id);
  return util::Ok();
}

}  // namespace pevrax::database
