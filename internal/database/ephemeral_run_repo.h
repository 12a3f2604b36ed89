// EphemeralRunRepo keeps ephemeral runs in the `ephemeral_runs` table. The step list and the
// debug suggestion are JSON texts stored as given.
//
// GetByTargetID lists newest first by the real instant of creation, whatever UTC offset each
// row was written under. Update replaces every mutable column in one statement, so a reader
// sees the whole previous or the whole new state, and the later of two writers wins.
//
// Errors: GetByID of a missing run fails with exactly "ephemeral run not found", Update and
// Delete with "ephemeral run not found: <id>" (kind kNotFound).
//
// Stateless apart from the handle; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/db.h"
#include "internal/model/ephemeral_run.h"
#include "internal/util/error.h"

namespace pevrax::database {

class EphemeralRunRepo {
 public:
  explicit EphemeralRunRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Fills ID, Status ("pending") and Steps ("[]") when empty; sets CreatedAt and UpdatedAt.
  // Empty references are stored as NULL.
  util::Status Create(model::EphemeralRun& run) const;
  util::Result<model::EphemeralRun> GetByID(std::string_view id) const;
  // The target's runs, newest first.
  util::Result<std::vector<model::EphemeralRun>> GetByTargetID(std::string_view target_id) const;
  // Rewrites every column but id, target_id and created_at; sets UpdatedAt.
  util::Status Update(model::EphemeralRun& run) const;
  // As Update, except that a run stored as "cancelled" (by Cancel, maybe in another
  // process) keeps that status and its error message. True when the stored run was
  // cancelled by someone else: `run` then takes its status and message.
  util::Result<bool> UpdateUnlessCancelled(model::EphemeralRun& run) const;
  // The stored status of a run. Errors as GetByID.
  util::Result<std::string> StatusOf(std::string_view id) const;
  // Runs that may need settling: "running" or "pending", or with a container left behind;
  // oldest first.
  util::Result<std::vector<model::EphemeralRun>> ListUnsettled() const;
  util::Status Delete(std::string_view id) const;

 private:
  util::Result<std::vector<model::EphemeralRun>> QueryRuns(const std::string& where,
                                                           const Params& params) const;
  util::Status Write(model::EphemeralRun& run, bool keepCancelled) const;

  std::shared_ptr<DB> db_;
};

inline EphemeralRunRepo NewEphemeralRunRepo(std::shared_ptr<DB> db) {
  return EphemeralRunRepo(std::move(db));
}

}  // namespace pevrax::database
