/*
 * Stores and loads model::EphemeralRun records in the ephemeral_runs table through the shared DB
 * handle. Every read selects kEphemeralRunColumns and decodes through DecodeEphemeralRun, and
 * Create binds its values in the same column order. Update and UpdateUnlessCancelled both go
 * through Write, which builds one UPDATE whose status and error_message expressions depend on
 * keepCancelled. Empty snapshot and query references are written as NULL through NullIfEmpty. A
 * missing row becomes a kNotFound error.
 */
#include "internal/database/ephemeral_run_repo.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "shared/encryption/uuid.h"

namespace pevrax::database {
namespace {

// 18 columns; their order must match the Scan destinations in DecodeEphemeralRun and the 18 values
// bound in Create.
constexpr const char* kEphemeralRunColumns =
    "id, target_id, status, current_step, fast_mode, source_snapshot_id, sanitized_snapshot_id, "
    "sanitize_query_id, docker_image, container_id, container_port, steps, error_message, "
    "debug_suggestion, created_at, updated_at, owner, container_left";

util::Result<model::EphemeralRun> DecodeEphemeralRun(const Row& row) {
  model::EphemeralRun r;
  // NULL references come back as empty strings, because Scan turns NULL into "" for string
  // destinations.
  auto st = row.Scan(r.ID, r.TargetID, r.Status, r.CurrentStep, r.FastMode, r.SourceSnapshotID,
                     r.SanitizedSnapshotID, r.SanitizeQueryID, r.DockerImage, r.ContainerID,
                     r.ContainerPort, r.Steps, r.ErrorMessage, r.DebugSuggestion, r.CreatedAt,
                     r.UpdatedAt, r.Owner, r.ContainerLeft);
  if (!st) return util::Wrap(st.error(), "scanning ephemeral run");
  return r;
}

}  // namespace

// Defaults are written into r before the insert, so the caller learns the generated ID; r.ID stays
// set even if the insert then fails.
util::Status EphemeralRunRepo::Create(model::EphemeralRun& r) const {
  if (r.ID.empty()) {
    auto id = encryption::NewUUID();
    if (!id) return util::Wrap(id.error(), "inserting ephemeral run");
    r.ID = *id;
  }
  if (r.Status.empty()) r.Status = model::kRunStatusPending;
  if (r.Steps.empty()) r.Steps = "[]";
  // One clock reading serves both timestamps, so a new row's created_at equals its updated_at.
  auto now = std::chrono::system_clock::now();
  auto n =
      db_->Exec(fmt::format("INSERT INTO ephemeral_runs ({}) VALUES "
                            "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            kEphemeralRunColumns),
                {r.ID, r.TargetID, r.Status, r.CurrentStep, r.FastMode,
                 NullIfEmpty(r.SourceSnapshotID), NullIfEmpty(r.SanitizedSnapshotID),
                 NullIfEmpty(r.SanitizeQueryID), r.DockerImage, r.ContainerID, r.ContainerPort,
                 r.Steps, r.ErrorMessage, r.DebugSuggestion, now, now, r.Owner, r.ContainerLeft});
  if (!n) return util::Wrap(n.error(), "inserting ephemeral run");
  r.CreatedAt = now;
  r.UpdatedAt = now;
  return util::Ok();
}

util::Result<model::EphemeralRun> EphemeralRunRepo::GetByID(std::string_view id) const {
  auto row = db_->QueryRow(
      fmt::format("SELECT {} FROM ephemeral_runs WHERE id = ?", kEphemeralRunColumns), {id});
  // A failed query also carries the "scanning" prefix.
  if (!row) return util::Wrap(row.error(), "scanning ephemeral run");
  if (!row->has_value()) return util::Fail("ephemeral run not found", util::ErrorKind::kNotFound);
  return DecodeEphemeralRun(**row);
}

// where is spliced into the SQL text, so callers pass fixed clauses and bind values through
// params; one row that fails to decode fails the whole list.
util::Result<std::vector<model::EphemeralRun>> EphemeralRunRepo::QueryRuns(
    const std::string& where, const Params& params) const {
  auto rows = db_->Query(
      fmt::format("SELECT {} FROM ephemeral_runs WHERE {}", kEphemeralRunColumns, where), params);
  if (!rows) return util::Wrap(rows.error(), "querying ephemeral runs");
  std::vector<model::EphemeralRun> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto r = DecodeEphemeralRun(row);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

util::Result<std::vector<model::EphemeralRun>> EphemeralRunRepo::GetByTargetID(
    std::string_view target_id) const {
  // stable_sort keeps the SQL text order among runs whose parsed instants are equal.
  auto out = QueryRuns("target_id = ? ORDER BY created_at DESC", {target_id});
  if (!out) return out;
  // The texts sort by wall clock; the parsed times by the instant they denote.
  std::stable_sort(out->begin(), out->end(),
                   [](const model::EphemeralRun& a, const model::EphemeralRun& b) {
                     return a.CreatedAt > b.CreatedAt;
                   });
  return out;
}

util::Result<std::vector<model::EphemeralRun>> EphemeralRunRepo::ListUnsettled() const {
  // container_left != '' is not true for NULL, so only a non-empty container_left selects an
  // otherwise settled run.
  return QueryRuns("status IN ('running', 'pending') OR container_left != '' ORDER BY created_at",
                   {});
}

util::Status EphemeralRunRepo::Write(model::EphemeralRun& r, bool keepCancelled) const {
  auto now = std::chrono::system_clock::now();
  // With keepCancelled, one statement: a cancel written in between by another process is
  // never overwritten, unless this write cancels too.
  const char* status =
      keepCancelled ? "CASE WHEN status = 'cancelled' THEN status ELSE ? END" : "?";
  const char* message = keepCancelled ? "CASE WHEN status = 'cancelled' AND ? != 'cancelled' "
                                        "THEN error_message ELSE ? END"
                                      : "?";
  // Order must follow the placeholders: status, then (with keepCancelled) the status again for the
  // message's comparison, then the message.
  Params params = {r.Status};
  if (keepCancelled) params.push_back(r.Status);
  params.insert(params.end(),
                {r.ErrorMessage, r.CurrentStep, r.FastMode, NullIfEmpty(r.SourceSnapshotID),
                 NullIfEmpty(r.SanitizedSnapshotID), NullIfEmpty(r.SanitizeQueryID), r.DockerImage,
                 r.ContainerID, r.ContainerPort, r.Steps, r.DebugSuggestion, now, r.Owner,
                 r.ContainerLeft, r.ID});
  auto n = db_->Exec(
      fmt::format("UPDATE ephemeral_runs SET status = {}, error_message = {}, current_step = ?, "
                  "fast_mode = ?, source_snapshot_id = ?, sanitized_snapshot_id = ?, "
                  "sanitize_query_id = ?, docker_image = ?, container_id = ?, "
                  "container_port = ?, steps = ?, debug_suggestion = ?, updated_at = ?, "
                  "owner = ?, container_left = ? WHERE id = ?",
                  status, message),
      params);
  if (!n) return util::Wrap(n.error(), "updating ephemeral run");
  // No changed row means no run with that ID, reported with the ID in the message.
  if (*n == 0) return NotFoundWithID("ephemeral run", r.ID);
  // CreatedAt is left as the caller had it; only UpdatedAt moves.
  r.UpdatedAt = now;
  return util::Ok();
}

util::Status EphemeralRunRepo::Update(model::EphemeralRun& r) const { return Write(r, false); }

util::Result<bool> EphemeralRunRepo::UpdateUnlessCancelled(model::EphemeralRun& r) const {
  PEVRAX_TRY(Write(r, true));
  // When this write itself cancels, no other writer's cancel needs reporting.
  if (r.Status == model::kRunStatusCancelled) return false;
  // The UPDATE does not report which CASE branch it took, so the stored row is read back to learn
  // the outcome.
  auto back = GetByID(r.ID);
  if (!back) return std::unexpected(back.error());
  if (back->Status != model::kRunStatusCancelled) return false;
  // The caller's copy takes the stored cancelled status and message, as the conditional UPDATE
  // left them.
  r.Status = back->Status;
  r.ErrorMessage = back->ErrorMessage;
  return true;
}

util::Result<std::string> EphemeralRunRepo::StatusOf(std::string_view id) const {
  auto row = db_->QueryRow("SELECT status FROM ephemeral_runs WHERE id = ?", {id});
  if (!row) return util::Wrap(row.error(), "scanning ephemeral run");
  if (!row->has_value()) return util::Fail("ephemeral run not found", util::ErrorKind::kNotFound);
  std::string status;
  // Errors are wrapped with the same prefix as GetByID's.
  if (auto st = (*row)->Scan(status); !st) return util::Wrap(st.error(), "scanning ephemeral run");
  return status;
}

util::Status EphemeralRunRepo::Delete(std::string_view id) const {
  auto n = db_->Exec("DELETE FROM ephemeral_runs WHERE id = ?", {id});
  if (!n) return util::Wrap(n.error(), "deleting ephemeral run");
  // Deleting an absent ID is kNotFound, not success.
  if (*n == 0) return NotFoundWithID("ephemeral run", id);
  return util::Ok();
}

}  // namespace pevrax::database
