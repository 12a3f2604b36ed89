// SanitizeQueryRepo keeps sanitize queries in the `sanitize_queries` table. The SQL is stored
// as given and never parsed here.
//
// Versions: as for analyses, the target's highest version plus 1, read and inserted in one
// write transaction.
//
// Active query: only the activation inside SetActive ever sets is_active, and it first clears
// every other query of the target in the same transaction, so a target has at most one active
// query on every path, failures included. Create inserts the query inactive; when the record
// asks to be active it is activated in that same transaction. Update leaves is_active alone.
//
// Errors: lookups fail with exactly "sanitize query not found", the operations by id with
// "sanitize query not found: <id>" (kind kNotFound).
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

class SanitizeQueryRepo {
 public:
  explicit SanitizeQueryRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Fills ID and Source ("generated") when empty, assigns Version, sets CreatedAt; an empty
  // AnalysisID is stored as NULL. With IsActive set the new query becomes the target's only
  // active one, atomically with the insert.
  util::Status Create(model::SanitizeQuery& query) const;
  util::Result<model::SanitizeQuery> GetByID(std::string_view id) const;
  // The target's queries, highest version first.
  util::Result<std::vector<model::SanitizeQuery>> GetByTargetID(std::string_view target_id) const;
  util::Result<model::SanitizeQuery> GetActiveByTargetID(std::string_view target_id) const;
  // Makes the query the target's only active one, in one transaction. A query id that names
  // no query of that target (an empty one included) changes nothing and fails with
  // "sanitize query not found: <id>".
  util::Status SetActive(std::string_view target_id, std::string_view query_id) const;
  // Sets query_sql, analysis_id (NULL when empty) and source.
  util::Status Update(const model::SanitizeQuery& query) const;
  // Runs that used the query keep an empty SanitizeQueryID.
  util::Status Delete(std::string_view id) const;

 private:
  std::shared_ptr<DB> db_;
};

inline SanitizeQueryRepo NewSanitizeQueryRepo(std::shared_ptr<DB> db) {
  return SanitizeQueryRepo(std::move(db));
}

}  // namespace pevrax::database
