#include "internal/database/ephemeral_run_repo.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "shared/encryption/uuid.h"

namespace pevrax::database {
namespace {

constexpr const char* kEphemeralRunColumns =
    "id, target_id, status, current_step, fast_mode, source_snapshot_id, sanitized_snapshot_id, "
    "sanitize_query_id, docker_image, container_id, container_port, steps, error_message, "
    "debug_suggestion, created_at, updated_at, owner, container_left";

util::Result<model::EphemeralRun> DecodeEphemeralRun(const Row& row) {
  model::EphemeralRun r;
  auto st = row.Scan(r.ID, r.TargetID, r.Status, r.CurrentStep, r.FastMode, r.SourceSnapshotID,
                     r.SanitizedSnapshotID, r.SanitizeQueryID, r.DockerImage, r.ContainerID,
                     r.ContainerPort, r.Steps, r.ErrorMessage, r.DebugSuggestion, r.CreatedAt,
                     r.UpdatedAt, r.Owner, r.ContainerLeft);
  if (!st) return util::Wrap(st.error(), "scanning ephemeral run");
  return r;
}

}  // namespace

util::Status EphemeralRunRepo::Create(model::EphemeralRun& r) const {
  if (r.ID.empty()) {
    auto id = encryption::NewUUID();
    if (!id) return util::Wrap(id.error(), "inserting ephemeral run");
    r.ID = *id;
  }
  if (r.Status.empty()) r.Status = model::kRunStatusPending;
  if (r.Steps.empty()) r.Steps = "[]";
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
  if (!row) return util::Wrap(row.error(), "scanning ephemeral run");
  if (!row->has_value()) return util::Fail("ephemeral run not found", util::ErrorKind::kNotFound);
  return DecodeEphemeralRun(**row);
}

util::Result<std::vector<model::EphemeralRun>> EphemeralRunRepo::GetByTargetID(
    std::string_view target_id) const {
  auto rows = db_->Query(
      fmt::format("SELECT {} FROM ephemeral_runs WHERE target_id = ? ORDER BY created_at DESC",
                  kEphemeralRunColumns),
      {target_id});
  if (!rows) return util::Wrap(rows.error(), "querying ephemeral runs");
  std::vector<model::EphemeralRun> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto r = DecodeEphemeralRun(row);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  // The texts sort by wall clock; the parsed times by the instant they denote.
  std::stable_sort(out.begin(), out.end(),
                   [](const model::EphemeralRun& a, const model::EphemeralRun& b) {
                     return a.CreatedAt > b.CreatedAt;
                   });
  return out;
}

util::Status EphemeralRunRepo::Update(model::EphemeralRun& r) const {
  auto now = std::chrono::system_clock::now();
  auto n = db_->Exec(
      "UPDATE ephemeral_runs SET status = ?, current_step = ?, fast_mode = ?, "
      "source_snapshot_id = ?, sanitized_snapshot_id = ?, sanitize_query_id = ?, "
      "docker_image = ?, container_id = ?, container_port = ?, steps = ?, error_message = ?, "
      "debug_suggestion = ?, updated_at = ?, owner = ?, container_left = ? WHERE id = ?",
      {r.Status, r.CurrentStep, r.FastMode, NullIfEmpty(r.SourceSnapshotID),
       NullIfEmpty(r.SanitizedSnapshotID), NullIfEmpty(r.SanitizeQueryID), r.DockerImage,
       r.ContainerID, r.ContainerPort, r.Steps, r.ErrorMessage, r.DebugSuggestion, now, r.Owner,
       r.ContainerLeft, r.ID});
  if (!n) return util::Wrap(n.error(), "updating ephemeral run");
  if (*n == 0) return NotFoundWithID("ephemeral run", r.ID);
  r.UpdatedAt = now;
  return util::Ok();
}

util::Result<bool> EphemeralRunRepo::UpdateUnlessCancelled(model::EphemeralRun& r) const {
  auto now = std::chrono::system_clock::now();
  // One statement: a cancel written in between by another process is never overwritten.
  auto n = db_->Exec(
      "UPDATE ephemeral_runs SET "
      "status = CASE WHEN status = 'cancelled' THEN status ELSE ? END, "
      "error_message = CASE WHEN status = 'cancelled' AND ? != 'cancelled' THEN error_message "
      "ELSE ? END, "
      "current_step = ?, fast_mode = ?, source_snapshot_id = ?, sanitized_snapshot_id = ?, "
      "sanitize_query_id = ?, docker_image = ?, container_id = ?, container_port = ?, steps = ?, "
      "debug_suggestion = ?, updated_at = ?, owner = ?, container_left = ? WHERE id = ?",
      {r.Status, r.Status, r.ErrorMessage, r.CurrentStep, r.FastMode,
       NullIfEmpty(r.SourceSnapshotID), NullIfEmpty(r.SanitizedSnapshotID),
       NullIfEmpty(r.SanitizeQueryID), r.DockerImage, r.ContainerID, r.ContainerPort, r.Steps,
       r.DebugSuggestion, now, r.Owner, r.ContainerLeft, r.ID});
  if (!n) return util::Wrap(n.error(), "updating ephemeral run");
  if (*n == 0) return std::unexpected(NotFoundWithID("ephemeral run", r.ID).error());
  r.UpdatedAt = now;
  if (r.Status == model::kRunStatusCancelled) return false;
  auto back = GetByID(r.ID);
  if (!back) return std::unexpected(back.error());
  if (back->Status != model::kRunStatusCancelled) return false;
  r.Status = back->Status;
  r.ErrorMessage = back->ErrorMessage;
  return true;
}

util::Result<std::string> EphemeralRunRepo::StatusOf(std::string_view id) const {
  auto row = db_->QueryRow("SELECT status FROM ephemeral_runs WHERE id = ?", {id});
  if (!row) return util::Wrap(row.error(), "scanning ephemeral run");
  if (!row->has_value()) return util::Fail("ephemeral run not found", util::ErrorKind::kNotFound);
  std::string status;
  if (auto st = (*row)->Scan(status); !st) return util::Wrap(st.error(), "scanning ephemeral run");
  return status;
}

util::Result<std::vector<model::EphemeralRun>> EphemeralRunRepo::ListUnsettled() const {
  auto rows = db_->Query(
      fmt::format("SELECT {} FROM ephemeral_runs WHERE status IN ('running', 'pending') OR "
                  "container_left != '' ORDER BY created_at",
                  kEphemeralRunColumns),
      {});
  if (!rows) return util::Wrap(rows.error(), "querying ephemeral runs");
  std::vector<model::EphemeralRun> out;
  for (const Row& row : *rows) {
    auto r = DecodeEphemeralRun(row);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

util::Status EphemeralRunRepo::Delete(std::string_view id) const {
  auto n = db_->Exec("DELETE FROM ephemeral_runs WHERE id = ?", {id});
  if (!n) return util::Wrap(n.error(), "deleting ephemeral run");
  if (*n == 0) return NotFoundWithID("ephemeral run", id);
  return util::Ok();
}

}  // namespace pevrax::database
