/*
 * Writes JSON with nlohmann's dump, invalid UTF-8 replaced, then escapes the HTML-sensitive
 * characters of the finished text. Reads JSON through a SAX builder that forwards each event to
 * the library's DOM builder but stops once nesting passes kMaxJSONDepth. Parse repairs UTF-8
 * first, and a depth or syntax error the builder recorded wins over the generic message. The
 * ReadValue forms fill one field each, leave it untouched on null and throw JSONTypeError on a
 * wrong type.
 */
#include "internal/util/json.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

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
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9; the bound on i + 2 leaves a
      // sequence cut off at the end copied as it stands.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Moves to the last byte of the sequence; the loop's increment then steps past it.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The parser's own document builder, refusing to open a container beyond kMaxJSONDepth.
class DepthLimitedBuilder {
 public:
  using number_integer_t = OrderedJSON::number_integer_t;
  using number_unsigned_t = OrderedJSON::number_unsigned_t;
  using number_float_t = OrderedJSON::number_float_t;
  using string_t = OrderedJSON::string_t;
  using binary_t = OrderedJSON::binary_t;

  explicit DepthLimitedBuilder(OrderedJSON& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  // The depth counts up before the library's builder sees the container, so with the limit at 256
  // the 257th nested opening fails.
  bool start_object(std::size_t n) { return Deeper() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Keeps the library's message for Parse; returning false stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = Error(std::string("json: ") + e.what());
    return false;
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  bool Deeper() {
    if (++depth_ <= kMaxJSONDepth) return true;
    error_ = Error(fmt::format("json: nested deeper than {} levels", kMaxJSONDepth));
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<OrderedJSON> dom_;
  int depth_ = 0;
  std::optional<Error> error_;
};

// With whole set the parser insists that only white space follows the value; without it the parser
// stops after the first value.
Result<OrderedJSON> Parse(std::string_view text, bool whole) {
  const std::string valid = ValidUTF8(text);
  OrderedJSON out;
  DepthLimitedBuilder builder(out);
  try {
    if (OrderedJSON::sax_parse(valid, &builder, OrderedJSON::input_format_t::json, whole)) {
      return out;
    }
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  // A recorded depth or syntax error beats the generic text below, which covers only a failed
  // parse with nothing recorded.
  if (builder.error()) return std::unexpected(*builder.error());
  return Fail("json: invalid JSON");
}

// ReadMember appends the member name and FromJSON the json: prefix to this message.
[[noreturn]] void TypeMismatch(const OrderedJSON& v, const char* want) {
  throw JSONTypeError(std::string("cannot unmarshal ") + v.type_name() + " into " + want);
}

}  // namespace

// Compact dump with non-ASCII kept as raw UTF-8; the replace handler writes U+FFFD for invalid
// UTF-8 instead of throwing.
std::string MarshalJSON(const OrderedJSON& value) {
  return EscapeForHTML(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string MarshalJSON(const nlohmann::json& value) {
  return EscapeForHTML(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string MarshalJSONIndent(const OrderedJSON& value, int indent) {
  return EscapeForHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<OrderedJSON> ParseJSON(std::string_view text) { return Parse(text, /*whole=*/true); }

Result<OrderedJSON> ParseFirstJSON(std::string_view text) { return Parse(text, /*whole=*/false); }

std::string FormatWireTime(TimePoint tp) {
  if (tp == TimePoint{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339(tp);
}

Result<TimePoint> ParseWireTime(std::string_view text) {
  if (text == "0001-01-01T00:00:00Z") return TimePoint{};
  return ParseStoreTime(text);
}

// The exact key is tried first; failing that, a linear scan returns the first key in document
// order that lower-cases to the same text.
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
  // Non-negative numbers come out of the parser as unsigned, so for parsed text this branch sees
  // only negatives; fractions such as 1.5 fall through to the mismatch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Example: 9223372036854775808 is one past the int64 maximum and is refused here.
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
  // Narrows after the 64-bit read, so 4294967296 passes that read and is refused here.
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

// Copies null too, so a null member empties a raw value.
void ReadValue(const OrderedJSON& v, OrderedJSON& out) { out = v; }

}  // namespace pevrax::util
