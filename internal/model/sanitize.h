// Sanitize analyses (one examination of a target's columns for sensitive data) and sanitize
// queries (the SQL that rewrites a copy of the target's data). Both are numbered 1, 2, 3 ...
// per target; at most one query per target is active. The JSON and SQL texts are kept as
// their writers supply them.
#pragma once

#include <string>

#include "internal/util/timefmt.h"

namespace pevrax::model {

inline constexpr const char* kAnalysisStatusPending = "pending";
inline constexpr const char* kAnalysisStatusRunning = "running";
inline constexpr const char* kAnalysisStatusCompleted = "completed";
inline constexpr const char* kAnalysisStatusFailed = "failed";

// Made by the local LLM client, by the hosted service's analysis, or read from a file or the
// web API.
inline constexpr const char* kQuerySourceGenerated = "generated";
inline constexpr const char* kQuerySourceCloud = "cloud";
inline constexpr const char* kQuerySourceImported = "imported";

struct SanitizeAnalysis {
  std::string ID;
  std::string TargetID;
  int Version = 0;
  std::string Model;
  bool IncludeSamples = false;
  // JSON text of the examined SchemaInfo.
  std::string SchemaMetadata;
  // JSON text of the list of ColumnSensitivity findings.
  std::string ColumnAnalysis;
  std::string Status;
  std::string ErrorMessage;
  util::TimePoint CreatedAt{};

  bool operator==(const SanitizeAnalysis&) const = default;
};

struct SanitizeQuery {
  std::string ID;
  std::string TargetID;
  // Empty for imported queries and after the analysis is deleted.
  std::string AnalysisID;
  int Version = 0;
  std::string QuerySQL;
  // Changed only through SanitizeQueryRepo::SetActive (or Create, which activates the same
  // way), so a target never has two active queries.
  bool IsActive = false;
  std::string Source;
  util::TimePoint CreatedAt{};

  bool operator==(const SanitizeQuery&) const = default;
};

}  // namespace pevrax::model
