// Cloud target sync: local targets and the hosted service's targets aligned by name (exact,
// case-sensitive). Only names and database types travel; URLs, credentials and every other
// setting stay local. Nothing is ever deleted, and a local target is never changed.
//
// Targets the service lists are outside input: a name or a type word that a local target
// could not carry is refused and counted as skipped, never made into a target.
//
// Both run on the caller's thread and keep no state.
#pragma once

#include <memory>
#include <string>

#include "internal/cloud/client.h"
#include "internal/database/target_repo.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::service {

struct SyncResult {
  int Created = 0;
  int Updated = 0;
  int Unchanged = 0;
  int Skipped = 0;
};

// Creates or updates the service's targets from the local ones (all of them when `name` is
// empty). Failures: "target %q not found locally: %w"; "listing local targets: %w";
// "listing cloud targets: %w". A failure on one target is logged and counted as skipped.
util::Result<SyncResult> SyncTargetsToCloud(const util::Context& ctx,
                                            const database::TargetRepo& targetRepo,
                                            const cloud::Client& client,
                                            std::shared_ptr<const util::Logger> logger,
                                            const std::string& name);

// Creates local targets (name and type only) for the service's targets missing locally.
// Failures: "listing cloud targets: %w"; "cloud target %q not found".
util::Result<SyncResult> PullTargetsFromCloud(const util::Context& ctx,
                                              const database::TargetRepo& targetRepo,
                                              const cloud::Client& client,
                                              std::shared_ptr<const util::Logger> logger,
                                              const std::string& name);

}  // namespace pevrax::service
