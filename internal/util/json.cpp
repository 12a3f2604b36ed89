#include "internal/util/json.h"

#include <limits>

#include "internal/util/strings.h"

namespace pevrax::util {
namespace {

std::string EscapeForHTML(std::string text) {
  std::string out;
  out.reserve(text.size());
  // Every one of these bytes can only stand inside a string of the dumped text.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

[[noreturn]] void TypeMismatch(const OrderedJSON& v, const char* want) {
  throw JSONTypeError(std::string("cannot unmarshal ") + v.type_name() + " into " + want);
}

}  // namespace

std::string MarshalJSON(const OrderedJSON& value) {
  return EscapeForHTML(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string MarshalJSON(const nlohmann::json& value) {
  return EscapeForHTML(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string MarshalJSONIndent(const OrderedJSON& value, int indent) {
  return EscapeForHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<OrderedJSON> ParseJSON(std::string_view text) {
  try {
    return OrderedJSON::parse(ValidUTF8(text));
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

std::string FormatWireTime(TimePoint tp) {
  if (tp == TimePoint{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339(tp);
}

Result<TimePoint> ParseWireTime(std::string_view text) {
  if (text == "0001-01-01T00:00:00Z") return TimePoint{};
  return ParseStoreTime(text);
}

const OrderedJSON* FindMember(const OrderedJSON& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  if (it != object.end()) return &*it;
  std::string folded = ToLower(name);
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (ToLower(m.key()) == folded) return &m.value();
  }
  return nullptr;
}

void ReadValue(const OrderedJSON& v, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) TypeMismatch(v, "a string");
  out = v.get<std::string>();
}

void ReadValue(const OrderedJSON& v, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) TypeMismatch(v, "a bool");
  out = v.get<bool>();
}

void ReadValue(const OrderedJSON& v, int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      TypeMismatch(v, "a 64-bit integer (out of range)");
    }
    out = static_cast<int64_t>(u);
    return;
  }
  TypeMismatch(v, "an integer");
}

void ReadValue(const OrderedJSON& v, int& out) {
  if (v.is_null()) return;
  int64_t wide = 0;
  ReadValue(v, wide);
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    TypeMismatch(v, "an int (out of range)");
  }
  out = static_cast<int>(wide);
}

void ReadValue(const OrderedJSON& v, TimePoint& out) {
  if (v.is_null()) return;
  if (!v.is_string()) TypeMismatch(v, "a time");
  auto tp = ParseWireTime(v.get<std::string>());
  if (!tp) throw JSONTypeError("parsing time: " + tp.error().message());
  out = *tp;
}

void ReadValue(const OrderedJSON& v, OrderedJSON& out) { out = v; }

}  // namespace pevrax::util
