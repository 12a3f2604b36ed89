#include "internal/subset/rows.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/util/json.h"
#include "internal/util/strings.h"

namespace pevrax::subset {
namespace {

using json = nlohmann::json;

// Reads the rows straight from the parser's events, so that numbers keep the literal text
// the database wrote (a DOM would turn 12.50 into 12.5 and big integers into doubles).
class RowsReader : public nlohmann::json_sax<json> {
 public:
  std::vector<Row> rows;
  std::string error;

  bool null() override { return Scalar(Value{true, false, ""}, nullptr); }
  bool boolean(bool v) override { return Scalar(Value{false, true, v ? "true" : "false"}, v); }
  bool number_integer(number_integer_t v) override {
    return Scalar(Value{false, true, fmt::to_string(v)}, v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Scalar(Value{false, true, fmt::to_string(v)}, v);
  }
  bool number_float(number_float_t v, const string_t& literal) override {
    return Scalar(Value{false, true, literal}, v);
  }
  bool string(string_t& v) override { return Scalar(Value{false, false, v}, v); }
  bool binary(binary_t&) override { return Fail("unexpected binary value"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) return Fail("cannot decode an object as a list of rows");
    if (depth_ == 1) {
      rows.emplace_back();
      ++depth_;
      return true;
    }
    return Open(json::object());
  }
  bool end_object() override {
    if (depth_ == 2) {
      --depth_;
      return true;
    }
    return Close();
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1) return Fail("cannot decode a list as a row");
    return Open(json::array());
  }
  bool end_array() override {
    if (depth_ == 1) {
      --depth_;
      done_ = true;
      return true;
    }
    return Close();
  }
  bool key(string_t& k) override {
    if (depth_ == 2) {
      key_ = k;
    } else {
      keys_.back() = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return Fail(e.what());
  }

  bool done() const { return done_; }

 private:
  bool Fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  // A scalar at row level becomes a Value; inside a nested value it joins that value.
  template <class J>
  bool Scalar(Value v, J&& as_json) {
    if (depth_ == 0) return Fail("cannot decode a scalar as a list of rows");
    if (depth_ == 1) {
      if (v.Null) {
        rows.emplace_back();
        return true;
      }
      return Fail("cannot decode a scalar as a row");
    }
    if (depth_ == 2) {
      rows.back()[key_] = std::move(v);
      return true;
    }
    Insert(json(std::forward<J>(as_json)));
    return true;
  }
  bool Open(json container) {
    nested_.push_back(std::move(container));
    keys_.emplace_back();
    ++depth_;
    return true;
  }
  bool Close() {
    json done = std::move(nested_.back());
    nested_.pop_back();
    keys_.pop_back();
    --depth_;
    if (depth_ == 2) {
      // Members come out sorted by name: nlohmann::json keeps object keys ordered.
      rows.back()[key_] = Value{false, false, util::MarshalJSON(done)};
    } else {
      Insert(std::move(done));
    }
    return true;
  }
  void Insert(json v) {
    json& into = nested_.back();
    if (into.is_array()) {
      into.push_back(std::move(v));
    } else {
      into[keys_.back()] = std::move(v);
    }
  }

  int depth_ = 0;
  bool done_ = false;
  std::string key_;
  std::vector<json> nested_;
  std::vector<std::string> keys_;
};

}  // namespace

std::string TableRef::String() const { return Schema.empty() ? Name : Schema + "." + Name; }

std::string Value::Key() const {
  std::string out(1, '\0');
  if (Null) return out + "N";
  out += Numeric ? '#' : (Binary ? 'x' : '$');
  return out + Text;
}

util::Result<std::vector<Row>> ParseRows(std::string_view text) {
  std::string trimmed = util::TrimSpace(text);
  if (trimmed.empty() || trimmed == "null") return std::vector<Row>{};
  RowsReader reader;
  // Not strict: whatever follows the first value is not read.
  bool ok = json::sax_parse(trimmed, &reader, json::input_format_t::json, /*strict=*/false);
  if (!ok || !reader.done()) {
    return util::Fail(reader.error.empty() ? "unexpected end of JSON input" : reader.error);
  }
  return std::move(reader.rows);
}

util::Result<Tuple> ExtractTuple(const Row& row, const std::vector<std::string>& columns) {
  Tuple out;
  out.reserve(columns.size());
  for (const std::string& c : columns) {
    auto it = row.find(c);
    if (it == row.end()) return util::Failf("column {} missing from row", util::Quote(c));
    if (it->second.Null) return util::Failf("column {} is NULL", util::Quote(c));
    out.push_back(it->second);
  }
  return out;
}

std::string TupleKey(const Tuple& tuple) {
  std::string out;
  for (const Value& v : tuple) out += v.Key();
  return out;
}

bool OrderedTupleSet::Add(const Tuple& tuple) { return Add(tuple, TupleKey(tuple)); }

bool OrderedTupleSet::Add(Tuple tuple, const std::string& key) {
  if (!seen_.insert(key).second) return false;
  tuples_.push_back(std::move(tuple));
  return true;
}

// -?(\d+(\.\d+)?|\.\d+)([eE][+-]?\d+)?, matched by hand: every key value of a subset passes
// here, and a regular expression costs more than the rest of its rendering.
bool IsSafeBare(std::string_view text) {
  if (text == "true" || text == "false") return true;
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  auto next_is = [&](std::string_view chars) {
    return i < text.size() && chars.find(text[i]) != std::string_view::npos;
  };
  if (next_is("-")) ++i;
  if (digits()) {
    if (next_is(".") && (++i, !digits())) return false;
  } else if (!next_is(".") || (++i, !digits())) {
    return false;
  }
  if (next_is("eE")) {
    ++i;
    if (next_is("+-")) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

std::string FormatValue(const Value& value, const Quoter& quote_string) {
  if (value.Null) return "NULL";
  if (value.Numeric && IsSafeBare(value.Text)) return value.Text;
  return quote_string(value.Text);
}

std::string BuildKeyPredicate(const std::vector<std::string>& columns,
                              const std::vector<Tuple>& tuples, const Quoter& quote_ident,
                              const ValueRenderer& render) {
  if (tuples.empty() || columns.empty()) return "1 = 0";
  std::vector<std::string> quoted;
  quoted.reserve(columns.size());
  for (const auto& c : columns) quoted.push_back(quote_ident(c));
  std::string out;
  if (columns.size() == 1) {
    out = quoted[0] + " IN (";
    for (size_t i = 0; i < tuples.size(); ++i) {
      if (i > 0) out += ", ";
      out += render(tuples[i].at(0));
    }
    return out + ")";
  }
  out = "(" + util::Join(quoted, ", ") + ") IN (";
  for (size_t i = 0; i < tuples.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(";
    for (size_t j = 0; j < tuples[i].size(); ++j) {
      if (j > 0) out += ", ";
      out += render(tuples[i][j]);
    }
    out += ")";
  }
  return out + ")";
}

std::vector<std::vector<Tuple>> ChunkKeys(const std::vector<Tuple>& tuples, int budget,
                                          const ValueRenderer& render) {
  if (budget < 1) budget = 65536;
  std::vector<std::vector<Tuple>> chunks;
  std::vector<Tuple> current;
  size_t total = 0;
  for (const Tuple& t : tuples) {
    size_t cost = 0;
    for (const Value& v : t) cost += render(v).size() + 2;
    if (!current.empty() && total + cost > static_cast<size_t>(budget)) {
      chunks.push_back(std::move(current));
      current.clear();
      total = 0;
    }
    current.push_back(t);
    total += cost;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::string CombineWhere(std::string_view a, std::string_view b) {
  std::string x = util::TrimSpace(a);
  std::string y = util::TrimSpace(b);
  if (x.empty()) return y;
  if (y.empty()) return x;
  return "(" + x + ") AND (" + y + ")";
}

}  // namespace pevrax::subset
