// JSON text as the system writes and reads it, and the member helpers the wire records use.
//
// Writing: compact (or indented) text with members in insertion order, "<", ">", "&",
// U+2028 and U+2029 written as \u003c, \u003e, \u0026, \u2028, \u2029 so that the text is
// safe inside HTML, invalid UTF-8 replaced by U+FFFD, never an exception.
//
// Reading records (ReadMember): a missing member leaves the field as it is; a null leaves
// texts, numbers, booleans, times and records as they are and empties lists, maps, optionals
// and raw values; every integer, also a list's or a map's, is read by ReadValue's integer
// forms, which refuse a number that is not whole or out of range; a member is found by its exact
// name, else by a name equal without regard to ASCII case; unknown members are ignored; a value of
// the wrong type throws JSONTypeError, which FromJSON and UnmarshalJSON turn into an Error. Nothing
// else here throws.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"
#include "internal/util/timefmt.h"

namespace pevrax::util {

using OrderedJSON = nlohmann::ordered_json;

std::string MarshalJSON(const OrderedJSON& value);
// The same for plain nlohmann::json, whose objects keep their keys in ascending order.
std::string MarshalJSON(const nlohmann::json& value);
// Two-space (or `indent`-space) indentation with ": " after keys, as Go's MarshalIndent.
std::string MarshalJSONIndent(const OrderedJSON& value, int indent = 2);

// The deepest nesting of arrays and objects that parsed text may have. Real documents
// need a handful of levels; the limit keeps every later walk over a value (copies, dumps,
// comparisons, which recurse) far from the end of any thread's stack.
inline constexpr int kMaxJSONDepth = 256;

// Every parse of JSON that comes from outside goes through these two: request bodies,
// answers of the hosted service, the LLM service and the Docker engine, stream frames and
// stored records. Invalid UTF-8 in the text reads as U+FFFD. Errors: "json: " and the
// parser's text, or "json: nested deeper than 256 levels".
//
// The whole text is one value (white space around it allowed).
Result<OrderedJSON> ParseJSON(std::string_view text);
// The first value of the text, as a streaming decoder reads it: what follows is not read.
Result<OrderedJSON> ParseFirstJSON(std::string_view text);

class JSONTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Converts a JSON value into a record through its from_json.
template <class T>
Result<T> FromJSON(const OrderedJSON& value) {
  try {
    T out{};
    if (!value.is_null()) value.get_to(out);
    return out;
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

template <class T>
Result<T> UnmarshalJSON(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  return FromJSON<T>(*parsed);
}

// Times on the wire: RFC 3339 with the writer's offset and up to nine fraction digits.
// The zero TimePoint stands for "no time" and is written as 0001-01-01T00:00:00Z, which
// reads back as the zero TimePoint.
std::string FormatWireTime(TimePoint tp);
Result<TimePoint> ParseWireTime(std::string_view text);

const OrderedJSON* FindMember(const OrderedJSON& object, std::string_view name);

void ReadValue(const OrderedJSON& v, std::string& out);
void ReadValue(const OrderedJSON& v, bool& out);
void ReadValue(const OrderedJSON& v, int& out);
void ReadValue(const OrderedJSON& v, int64_t& out);
void ReadValue(const OrderedJSON& v, TimePoint& out);
void ReadValue(const OrderedJSON& v, OrderedJSON& out);

// Records: anything with a from_json.
template <class T>
void ReadValue(const OrderedJSON& v, T& out) {
  if (!v.is_null()) v.get_to(out);
}

template <class T>
void ReadValue(const OrderedJSON& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  ReadValue(v, value);
  out = std::move(value);
}

// A null list reads as empty.
template <class T>
void ReadValue(const OrderedJSON& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array())
    throw JSONTypeError(std::string("cannot unmarshal ") + v.type_name() + " into a list");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    ReadValue(e, item);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

// Objects keyed by text; a null map reads as empty.
template <class T>
void ReadValue(const OrderedJSON& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object())
    throw JSONTypeError(std::string("cannot unmarshal ") + v.type_name() + " into a map");
  std::map<std::string, T> items;
  for (const auto& [key, e] : v.items()) {
    T item{};
    ReadValue(e, item);
    items[key] = std::move(item);
  }
  out = std::move(items);
}

template <class T>
void ReadMember(const OrderedJSON& object, std::string_view name, T& out) {
  if (!object.is_object()) {
    throw JSONTypeError(std::string("cannot unmarshal ") + object.type_name() + " into an object");
  }
  const OrderedJSON* v = FindMember(object, name);
  if (v == nullptr) return;
  try {
    ReadValue(*v, out);
  } catch (const JSONTypeError& e) {
    throw JSONTypeError(std::string(e.what()) + " (member \"" + std::string(name) + "\")");
  }
}

}  // namespace pevrax::util
