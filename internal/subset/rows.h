// The small vocabulary of the subset feature: table references, the values of fetched rows,
// key tuples and their identity, and the SQL that selects a list of tuples. Everything here
// is pure; the engine-specific quoting is passed in by the readers and writers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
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

// One fetched row: column names (matched exactly, case-sensitive) and their values, in the
// order the columns came. Kept in one flat list: a plan reads hundreds of thousands of rows
// of a few columns each, and a tree of nodes per row costs more than the rest of reading it.
class Row {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Row() = default;
  // A name given twice keeps its first value.
  Row(std::initializer_list<value_type> columns);

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  iterator begin() { return columns_.begin(); }
  iterator end() { return columns_.end(); }
  const_iterator begin() const { return columns_.begin(); }
  const_iterator end() const { return columns_.end(); }
  bool empty() const { return columns_.empty(); }
  size_t size() const { return columns_.size(); }
  void reserve(size_t n) { columns_.reserve(n); }
  // Throws std::out_of_range when the row has no such column.
  const Value& at(std::string_view name) const;
  // The column's value, added empty when the row has none.
  Value& operator[](std::string_view name);
  // Adds a column unless the row has one of that name.
  std::pair<iterator, bool> emplace(std::string name, Value value);

 private:
  std::vector<value_type> columns_;
};
using Tuple = std::vector<Value>;

// Renders a value as an SQL literal of one engine.
using ValueRenderer = std::function<std::string(const Value&)>;
// Quotes a name or a text the way one engine wants it.
using Quoter = std::function<std::string(std::string_view)>;

// The rows of one fetch, all with the same columns, their values kept row after row in a
// few flat lists: a plan reads hundreds of thousands of rows of a few columns each, and an
// object per row costs more than reading it. Rows read in parts stay in their parts' lists.
class RowSet {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  RowSet() = default;
  explicit RowSet(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  // The rows' values of `columns`; where a row lacks a column, the value is NULL.
  static RowSet Of(std::vector<std::string> columns, const std::vector<Row>& rows);

  const std::vector<std::string>& Columns() const { return columns_; }
  size_t Size() const { return ends_.empty() ? 0 : ends_.back(); }
  // The position of a column in Columns(), or npos.
  size_t Column(std::string_view name) const;
  const Value& At(size_t row, size_t column) const { return Find(row)[column]; }
  Value& At(size_t row, size_t column) { return const_cast<Value&>(Find(row)[column]); }
  // Adds a row of NULLs, one per column, and returns its first value; valid until the next
  // row is added.
  Value* AddRow();
  void Reserve(size_t rows);
  // Adds the rows of a set with the same columns after these, without moving them.
  void Append(RowSet&& other);

 private:
  // The first value of a row.
  const Value* Find(size_t row) const {
    size_t b = 0;
    if (blocks_.size() > 1) {
      b = static_cast<size_t>(std::upper_bound(ends_.begin(), ends_.end(), row) - ends_.begin());
    }
    const size_t first = b == 0 ? 0 : ends_[b - 1];
    return blocks_[b].data() + (row - first) * columns_.size();
  }

  std::vector<std::string> columns_;
  std::vector<std::vector<Value>> blocks_;
  std::vector<size_t> ends_;  // the rows up to the end of each block
};

// Decodes a JSON array of objects. Empty text and "null" give no rows; a null element gives
// an empty row; nested lists and objects become their compact JSON text. Only the first
// JSON value is read. A text that is not a list of objects is an error.
util::Result<std::vector<Row>> ParseRows(std::string_view text);

// Decodes rows printed one JSON list per row, one after another (white space between them is
// skipped): the n-th value of a list is the value of columns[n]. Values decode as ParseRows
// decodes them. A list of another length, or text that is no such lists, is an error.
util::Result<RowSet> ParseRowLists(std::string_view text, const std::vector<std::string>& columns);

// The values of `columns` in order; fails when one is missing from the row or NULL.
util::Result<Tuple> ExtractTuple(const Row& row, const std::vector<std::string>& columns);

// The identity of a tuple: equal keys exactly for equal value lists.
std::string TupleKey(const Tuple& tuple);

// A tuple's values where they already are (a fetched row's), to look it up without a copy.
using ValueRefs = std::span<const Value* const>;

// Tuples in one block of bytes, each packed as its values' kinds, lengths and texts: a
// subset holds every key it selects and every key it asked for, and a Tuple per key costs
// several times the bytes and an allocation of its own.
class PackedTuples {
 public:
  // Walks the tuples, unpacking each as it is reached.
  class const_iterator {
   public:
    using value_type = Tuple;
    using reference = Tuple;
    using pointer = void;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;

    const_iterator() = default;
    const_iterator(const PackedTuples* list, size_t i) : list_(list), i_(i) {}
    Tuple operator*() const { return list_->At(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(list_, i_++); }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const PackedTuples* list_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Tuple;

  PackedTuples() = default;
  PackedTuples(std::initializer_list<Tuple> tuples);

  // Appends the tuple of these values.
  void Add(ValueRefs values);
  void Add(const Tuple& tuple);
  Tuple At(size_t i) const;
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  // Every tuple, in order.
  std::vector<Tuple> Unpack() const;
  // Appends the tuples of another list.
  void Append(const PackedTuples& other);
  bool operator==(const PackedTuples& o) const { return ends_ == o.ends_ && bytes_ == o.bytes_; }

  // The packed form of a tuple, into `out`; equal exactly for tuples with equal TupleKey.
  static void Pack(ValueRefs values, std::string& out);

 protected:
  std::string_view PackedAt(size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(from, ends_[i] - from);
  }
  void AddPacked(std::string_view packed) {
    bytes_ += packed;
    ends_.push_back(bytes_.size());
  }

  std::string bytes_;
  std::vector<size_t> ends_;  // where each tuple ends in bytes_
};

// Tuples in the order first added, each once, told apart as TupleKey tells them.
class OrderedTupleSet : private PackedTuples {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // True when the tuple was new and is now recorded.
  bool Add(const Tuple& tuple);
  // The position of the tuple, and whether it was new (and is now recorded).
  std::pair<size_t, bool> Insert(ValueRefs values);
  // The position of an equal tuple, or npos.
  size_t Find(ValueRefs values) const;
  using PackedTuples::At;
  size_t Size() const { return size(); }
  std::vector<Tuple> Tuples() const { return Unpack(); }
  // Room for `more` tuples beyond those held, without growing step by step.
  void Reserve(size_t more);
  // Hands the tuples over; the set is empty afterwards.
  PackedTuples TakeTuples();

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t position = 0;  // plus one; 0 for a free slot
  };
  // The slot holding `packed`, else the free slot where it belongs.
  size_t Probe(std::string_view packed, uint32_t hash) const;
  void Grow(size_t capacity);

  std::vector<Slot> slots_;  // a power of two, at most half full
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
