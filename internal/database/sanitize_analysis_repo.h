// SanitizeAnalysisRepo keeps sanitize analyses in the `sanitize_analyses` table. The JSON
// texts are stored as given and never parsed here.
//
// Versions: a new analysis gets the highest version among the target's analyses plus 1 (1
// for the first); the number is read and the row inserted in one write transaction, so two
// concurrent creates never share a version.
//
// Errors: GetByID of a missing analysis fails with exactly "sanitize analysis not found", the
// operations by id with "sanitize analysis not found: <id>" (kind kNotFound).
//
// Stateless apart from the handle; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/db.h"
#include "internal/model/sanitize.h"
#include "internal/util/error.h"

namespace pevrax::database {

class SanitizeAnalysisRepo {
 public:
  explicit SanitizeAnalysisRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Fills ID and Status ("pending") when empty, assigns Version, sets CreatedAt.
  util::Status Create(model::SanitizeAnalysis& analysis) const;
  util::Result<model::SanitizeAnalysis> GetByID(std::string_view id) const;
  // The target's analyses, highest version first.
  util::Result<std::vector<model::SanitizeAnalysis>> GetByTargetID(
      std::string_view target_id) const;
  util::Status UpdateStatus(std::string_view id, std::string_view status,
                            std::string_view error_message) const;
  // Sets model, include_samples, schema_metadata, column_analysis, status and error_message.
  util::Status Update(const model::SanitizeAnalysis& analysis) const;
  // Queries made from the analysis keep an empty AnalysisID.
  util::Status Delete(std::string_view id) const;

 private:
  std::shared_ptr<DB> db_;
};

inline SanitizeAnalysisRepo NewSanitizeAnalysisRepo(std::shared_ptr<DB> db) {
  return SanitizeAnalysisRepo(std::move(db));
}

}  // namespace pevrax::database
