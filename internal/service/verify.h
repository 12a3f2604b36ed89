// URL verification: pings each of a target's database URLs and classifies the answer as
// "ok", "warning" (a destination database that does not exist yet, which the restore
// creates) or "error". Read-only; uses the engine's tools unwrapped.
//
// Failures: only the target lookup ("target %q not found: %w") and the tools factory
// ("creating database tools: %w") fail the call; a failed ping is reported in its result.
//
// Threads: every URL is pinged on a thread of its own, all started before any is joined;
// each writes only its own slot. The service is immutable once filled.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/target_repo.h"
#include "internal/engine/factory.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::service {

inline constexpr const char* kDatabaseNotExistMessage =
    "Database does not exist yet — it will be created during restore";

// In memory only: the command line prints it and the web API shapes its own answer.
struct URLVerifyResult {
  std::string Label;
  std::string URL;  // unmasked: mask before showing it
  bool OK = false;
  bool Warning = false;
  std::string Status;                // "ok", "warning" or "error"
  std::string Message;               // for failures, the text shown to users
  std::optional<util::Error> Error;  // the ping's failure; none on success
};

struct VerifyService {
  std::shared_ptr<const database::TargetRepo> targetRepo;
  std::shared_ptr<const util::Logger> logger;  // may be null
  engine::ToolsFactory toolsFactory;

  // Verifies the target's non-empty URLs under "src-url", "dst-url" and
  // "sanitize-dst-url".
  util::Result<std::vector<URLVerifyResult>> Verify(const util::Context& ctx,
                                                    const std::string& targetName) const;
  // One result per label, in byte order of the labels. Only "dst-url" and
  // "sanitize-dst-url" turn a missing database into a warning.
  util::Result<std::vector<URLVerifyResult>> VerifyURLs(
      const util::Context& ctx, const std::string& dbType,
      const std::map<std::string, std::string>& urls) const;
};

}  // namespace pevrax::service
