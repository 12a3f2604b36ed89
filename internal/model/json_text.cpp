#include "internal/model/json_text.h"

namespace pevrax::model {
namespace {

// Outside strings compact JSON holds none of these characters, so replacing them throughout
// only touches string contents.
std::string EscapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string CompactJSON(const nlohmann::json& j) {
  return EscapeHTML(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string CompactJSON(const nlohmann::ordered_json& j) {
  return EscapeHTML(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace pevrax::model
