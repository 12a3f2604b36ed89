// An ephemeral run: a snapshot restored and sanitized in a throw-away PostgreSQL container,
// step by step. The per-step status list lives in the record as JSON text (`Steps`).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/error.h"
#include "internal/util/timefmt.h"

namespace pevrax::model {

inline constexpr const char* kRunStatusPending = "pending";
inline constexpr const char* kRunStatusRunning = "running";
inline constexpr const char* kRunStatusCompleted = "completed";
inline constexpr const char* kRunStatusFailed = "failed";
inline constexpr const char* kRunStatusCancelled = "cancelled";

inline constexpr const char* kStepStatusPending = "pending";
inline constexpr const char* kStepStatusRunning = "running";
inline constexpr const char* kStepStatusCompleted = "completed";
inline constexpr const char* kStepStatusFailed = "failed";
inline constexpr const char* kStepStatusSkipped = "skipped";

inline constexpr const char* kStepBuildSnapshot = "build_snapshot";
inline constexpr const char* kStepStartContainer = "start_container";
inline constexpr const char* kStepWaitReady = "wait_ready";
inline constexpr const char* kStepLoadSnapshot = "load_snapshot";
inline constexpr const char* kStepSanitize = "sanitize";
inline constexpr const char* kStepDebugAnalyze = "debug_analyze";
inline constexpr const char* kStepDumpSnapshot = "dump_snapshot";
inline constexpr const char* kStepStopContainer = "stop_container";

// The steps of a run, in the order they run.
inline constexpr std::array<const char*, 8> kAllSteps = {
    kStepBuildSnapshot, kStepStartContainer, kStepWaitReady,    kStepLoadSnapshot,
    kStepSanitize,      kStepDebugAnalyze,   kStepDumpSnapshot, kStepStopContainer};

// One element of the step list. JSON members "step", "status", then "started_at" and
// "ended_at" (RFC 3339 with fraction, omitted when absent), "error" and "detail" (omitted when
// empty).
struct StepStatus {
  std::string Step;
  std::string Status;
  std::optional<util::TimePoint> StartedAt;
  std::optional<util::TimePoint> EndedAt;
  std::string Error;
  std::string Detail;

  bool operator==(const StepStatus&) const = default;
};

struct EphemeralRun {
  std::string ID;
  std::string TargetID;
  std::string Status;
  // The step being run, or empty.
  std::string CurrentStep;
  bool FastMode = false;
  // References; empty when unset or when the referenced record was deleted.
  std::string SourceSnapshotID;
  std::string SanitizedSnapshotID;
  std::string SanitizeQueryID;
  std::string DockerImage;
  std::string ContainerID;
  int ContainerPort = 0;
  // JSON text of the step list.
  std::string Steps;
  std::string ErrorMessage;
  // JSON text of the LLM's failure diagnosis, or empty.
  std::string DebugSuggestion;
  util::TimePoint CreatedAt{};
  util::TimePoint UpdatedAt{};
  // The process executing the run (util::ProcessIdentity), so that a run whose process
  // died can be ended by another; empty for runs from before it was recorded.
  std::string Owner;
  // A container whose removal failed and that may still exist (its name), or empty.
  std::string ContainerLeft;

  // The decoded step list; "" and "[]" give an empty list. Text that is not a JSON array of
  // step objects fails with "unmarshaling steps: %w".
  util::Result<std::vector<StepStatus>> GetSteps() const;
  // Stores `steps` as a compact JSON array. Errors: "marshaling steps: %w".
  util::Status SetSteps(const std::vector<StepStatus>& steps);
  // The eight steps, in order, each "pending" with nothing else.
  void InitSteps();

  bool operator==(const EphemeralRun&) const = default;
};

}  // namespace pevrax::model
