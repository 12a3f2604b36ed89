// Compact JSON text as the store and the wire records keep it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace pevrax::model {

// No blanks; "<", ">", "&", U+2028 and U+2029 written as \u escapes so the text is safe to
// embed in HTML; invalid UTF-8 replaced by U+FFFD instead of failing. Objects keep the order
// of their container: nlohmann::json sorts keys ascending, ordered_json keeps insertion order.
std::string CompactJSON(const nlohmann::json& j);
std::string CompactJSON(const nlohmann::ordered_json& j);

}  // namespace pevrax::model
