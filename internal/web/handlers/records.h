// The API's response records, made from the store's records. URLs and keys leave the
// server masked; times are record times (UTC, "Z"); byte counts carry a human text.
#pragma once

#include "internal/model/ephemeral_run.h"
#include "internal/model/sanitize.h"
#include "internal/model/snapshot.h"
#include "internal/model/storage_profile.h"
#include "internal/model/target.h"
#include "internal/web/handlers/common.h"

namespace pevrax::web::handlers {

OrderedJSON toTargetResponse(const model::Target& t);
OrderedJSON toSnapshotResponse(const model::Snapshot& s);
OrderedJSON toStorageProfileResponse(const model::StorageProfile& p);
OrderedJSON toAnalysisResponse(const model::SanitizeAnalysis& a);
OrderedJSON toQueryResponse(const model::SanitizeQuery& q);
OrderedJSON toEphemeralRunResponse(const model::EphemeralRun& run);

// "****" when set, "" when not.
std::string maskSecretKey(const std::string& key);

// A stored JSON text as JSON when it parses, else nothing.
std::optional<OrderedJSON> ParseStoredJSON(const std::string& text);

}  // namespace pevrax::web::handlers
