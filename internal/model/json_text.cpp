#include "internal/model/json_text.h"

#include "internal/util/json.h"

namespace pevrax::model {

std::string CompactJSON(const nlohmann::json& j) { return util::MarshalJSON(j); }

std::string CompactJSON(const nlohmann::ordered_json& j) { return util::MarshalJSON(j); }

}  // namespace pevrax::model
