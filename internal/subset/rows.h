// The small vocabulary of the subset feature: table references, the values of fetched rows,
// key tuples and their identity, and the SQL that selects a list of tuples. Everything here
// is pure; the engine-specific quoting is passed in by the readers and writers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/util/error.h"

namespace pevrax::subset {

struct TableRef {
  std::string Schema{};  // empty when the table is named without one
  std::string Name{};

  // "schema.name", or "name" without a schema: the key of every map of the feature.
  std::string String() const;
  bool operator==(const TableRef&) const = default;
};

// One column value of a fetched row. Numbers and booleans keep their literal text, so large
// integers and decimals keep every digit.
struct Value {
  bool Null = false;
  bool Numeric = false;
  std::string Text{};
  // Text holds the hexadecimal digits of a binary value (MySQL, whose JSON cannot carry one).
  bool Binary = false;

  // This value's part of a tuple key: NULL, numbers and texts never collide.
  std::string Key() const;
  bool operator==(const Value&) const = default;
};

using Row = std::map<std::string, Value>;
using Tuple = std::vector<Value>;

// Renders a value as an SQL literal of one engine.
using ValueRenderer = std::function<std::string(const Value&)>;
// Quotes a name or a text the way one engine wants it.
using Quoter = std::function<std::string(std::string_view)>;

// Decodes a JSON array of objects. Empty text and "null" give no rows; a null element gives
// an empty row; nested lists and objects become their compact JSON text. Only the first
// JSON value is read. A text that is not a list of objects is an error.
util::Result<std::vector<Row>> ParseRows(std::string_view text);

// The values of `columns` in order; fails when one is missing from the row or NULL.
util::Result<Tuple> ExtractTuple(const Row& row, const std::vector<std::string>& columns);

// The identity of a tuple: equal keys exactly for equal value lists.
std::string TupleKey(const Tuple& tuple);

// Tuples in the order first added, each once.
class OrderedTupleSet {
 public:
  // True when the tuple was new and is now recorded.
  bool Add(const Tuple& tuple);
  // The same with the tuple's TupleKey, when the caller has it already.
  bool Add(Tuple tuple, const std::string& key);
  const std::vector<Tuple>& Tuples() const { return tuples_; }
  size_t Size() const { return tuples_.size(); }
  // Room for `more` tuples beyond those held, without growing step by step.
  void Reserve(size_t more) { seen_.reserve(tuples_.size() + more); }
  // Hands the tuples over; the set is empty afterwards.
  std::vector<Tuple> TakeTuples() {
    seen_.clear();
    return std::exchange(tuples_, {});
  }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<Tuple> tuples_{};
};

// Whether a numeric text may stand unquoted in SQL (a plain decimal number, true or false).
bool IsSafeBare(std::string_view text);

// NULL, a bare safe number, or the text through `quote_string`.
std::string FormatValue(const Value& value, const Quoter& quote_string);

// A condition true exactly for rows whose `columns` equal one of the tuples: "id IN (7, 9)",
// "(a, b) IN ((7, 1), (7, 2))", or "1 = 0" for no tuples or no columns.
std::string BuildKeyPredicate(const std::vector<std::string>& columns,
                              const std::vector<Tuple>& tuples, const Quoter& quote_ident,
                              const ValueRenderer& render);

// Splits tuples into consecutive chunks whose rendered values (plus 2 bytes each) stay within
// `budget` (65536 when below 1); a tuple costlier than the budget gets a chunk of its own.
std::vector<std::vector<Tuple>> ChunkKeys(const std::vector<Tuple>& tuples, int budget,
                                          const ValueRenderer& render);

// "(a) AND (b)"; either alone when the other is blank.
std::string CombineWhere(std::string_view a, std::string_view b);

}  // namespace pevrax::subset
