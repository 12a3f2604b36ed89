/*
 * Turns JSON row output into in-memory rows, packs key tuples into compact byte strings, and
 * renders those keys back into SQL predicates. ParseRows feeds a list of objects through
 * RowsReader to build name-keyed Rows. ParseRowLists scans a run of lists by hand with ListReader
 * and fills a column-ordered RowSet stored in flat blocks. ExtractTuple pulls key columns out of a
 * Row. PackedTuples stores tuples as one byte string with end offsets, and OrderedTupleSet adds an
 * open-addressing index over it so that insertion order doubles as the tuple's index. FormatValue,
 * BuildKeyPredicate and ChunkKeys turn tuples into IN lists split under a size budget.
 */
#include "internal/subset/rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/util/json.h"
#include "internal/util/strings.h"

namespace pevrax::subset {
namespace {

using json = nlohmann::json;

// Reads the rows straight from the parser's events, so that numbers keep the literal text
// the database wrote (a DOM would turn 12.50 into 12.5 and big integers into doubles).
class RowsReader : public nlohmann::json_sax<json> {
 public:
  // Each object in the top-level list appends one Row, and a null entry in that list appends an
  // empty Row.
  std::vector<Row> rows;
  // Holds the first failure only, because Fail does not overwrite it.
  std::string error;

  bool null() override { return Scalar(Value{true, false, ""}, nullptr); }
  bool boolean(bool v) override { return Scalar(Value{false, true, v ? "true" : "false"}, v); }
  // Integers are re-rendered from the parsed value, while floats below keep the parser's literal
  // text.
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

  // depth_ is 0 outside everything, 1 inside the top list, 2 inside a row object and 3 or more
  // inside a nested column value. An object at depth 1 starts a row, and deeper objects are
  // collected on nested_.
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
  // Only the outermost list is taken as the row list. A list directly inside it is rejected,
  // because a row must be an object.
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1) return Fail("cannot decode a list as a row");
    return Open(json::array());
  }
  // Closing the top list sets done_, which lets ParseRows tell a complete list from truncated
  // input.
  bool end_array() override {
    if (depth_ == 1) {
      --depth_;
      done_ = true;
      return true;
    }
    return Close();
  }
  // At depth 2 the key names a row column. Deeper, it names the next member of the innermost
  // nested object, and inside nested arrays it is stored but never used.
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
  // Returns false so that the SAX callback that calls it stops sax_parse.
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
    // At depth 3 or more the scalar becomes a json value and joins the innermost open container.
    Insert(json(std::forward<J>(as_json)));
    return true;
  }
  // nested_ and keys_ grow and shrink together, so depth_ stays at 2 plus the number of open
  // nested containers.
  bool Open(json container) {
    nested_.push_back(std::move(container));
    keys_.emplace_back();
    ++depth_;
    return true;
  }
  // A container that closes back to depth 2 becomes the column's value as re-serialised,
  // non-numeric JSON text. For example, {"b":1,"a":2} comes back with member a first. A container
  // that closes at a deeper level is inserted into its parent.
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

// Reads lists of scalars straight from the text: a subset plan reads hundreds of thousands
// of rows, and a general JSON reader spends most of its time on what these lists never hold.
// Nested lists and objects (JSON columns) go through the general reader.
class ListReader {
 public:
  explicit ListReader(std::string_view text) : s_(text) {}

  // Skips whitespace first, so a trailing newline is not mistaken for one more row.
  bool AtEnd() {
    SkipSpace();
    return i_ >= s_.size();
  }

  // One list of exactly `width` values into `row`.
  util::Status ReadRow(size_t width, Value* row) {
    // With width 2, [1,"a"] gives a numeric "1" and a text "a", while [1] fails with too few
    // values. [] is accepted only when width is 0.
    SkipSpace();
    if (!Eat('[')) return Error("expected a list");
    size_t n = 0;
    SkipSpace();
    if (!Eat(']')) {
      do {
        if (n == width) return Error("a list with more values than columns");
        // The slot arrives as NULL from AddRow, and ReadValue only sets the fields it reads, so
        // the slot is reset before each value.
        row[n] = Value{};
        PEVRAX_TRY(ReadValue(row[n++]));
        SkipSpace();
      } while (Eat(','));
      if (!Eat(']')) return Error("expected , or ]");
    }
    if (n != width) return Error("a list with fewer values than columns");
    return util::Ok();
  }

 private:
  util::Status Error(std::string_view what) const {
    // i_ is the byte offset at which the problem was found.
    return util::Failf("{} at byte {} of the rows", what, i_);
  }
  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // substr clamps at the end of the text, so a short remainder simply fails to match.
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // Chooses by the first byte: a quote gives text and a bracket gives a nested value. Otherwise
  // the value is null, true, false or a number. true and false are marked Numeric so that they
  // render bare. Any other byte falls to ReadNumber, which reports "expected a value".
  util::Status ReadValue(Value& v) {
    SkipSpace();
    if (i_ >= s_.size()) return Error("unexpected end of the rows");
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      return ReadString(v.Text);
    }
    if (c == '[' || c == '{') return ReadNested(v);
    if (Word("null")) {
      v.Null = true;
      return util::Ok();
    }
    v.Numeric = true;
    if (Word("true")) {
      v.Text = "true";
      return util::Ok();
    }
    if (Word("false")) {
      v.Text = "false";
      return util::Ok();
    }
    return ReadNumber(v.Text);
  }

  // The JSON number grammar; the literal is kept as written.
  util::Status ReadNumber(std::string& out) {
    const size_t start = i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    Eat('-');
    const size_t int_start = i_;
    if (!digits()) return Error("expected a value");
    // The index is valid because digits() has just read at least one digit.
    if (s_[int_start] == '0' && i_ - int_start > 1) return Error("a number with a leading zero");
    bool integer = true;
    if (Eat('.')) {
      integer = false;
      if (!digits()) return Error("expected digits after the point");
    }
    if (Eat('e') || Eat('E')) {
      integer = false;
      if (!Eat('+')) Eat('-');
      if (!digits()) return Error("expected digits of the exponent");
    }
    out.assign(s_.substr(start, i_ - start));
    // As the general reader gives integers back: "-0" is 0.
    if (integer && out == "-0") out = "0";
    return util::Ok();
  }

  // Writes cp as 1 to 4 UTF-8 bytes. For example, U+00E9 gives 0xC3 0xA9.
  static void PutUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Advances i_ over each digit it reads. On a bad digit or fewer than four bytes it returns
  // false, and the caller turns that into an error.
  bool Hex4(uint32_t& cp) {
    if (i_ + 4 > s_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') {
        cp |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        cp |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        cp |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // After the opening quote.
  util::Status ReadString(std::string& out) {
    while (true) {
      // Copies each run that holds no quote or backslash with a single append.
      const size_t run = s_.find_first_of("\"\\", i_);
      if (run == std::string_view::npos) return Error("an unterminated string");
      out.append(s_.substr(i_, run - i_));
      i_ = run + 1;
      if (s_[run] == '"') return util::Ok();
      if (i_ >= s_.size()) return Error("an unterminated string");
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return Error("a bad \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return Error("a lone surrogate");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Error("a lone surrogate");
          }
          PutUTF8(out, cp);
          break;
        }
        default:
          return Error("a bad escape");
      }
    }
  }

  // A nested list or object, re-encoded as ParseRows encodes it.
  util::Status ReadNested(Value& v) {
    // Finds the matching close bracket and skips string contents so that brackets inside strings
    // are not counted. Only that slice is then parsed and re-serialised, which yields the same
    // text that RowsReader produces for a nested value. Brackets are counted regardless of kind,
    // so json::parse is what rejects a mismatched pair.
    const size_t start = i_;
    int depth = 0;
    bool in_string = false;
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (in_string) {
        if (c == '\\') {
          // Steps over the escaped byte so that \" does not end the string.
          ++i_;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        ++i_;
        break;
      }
    }
    if (depth != 0) return Error("an unterminated list or object");
    try {
      v.Text = util::MarshalJSON(json::parse(s_.substr(start, i_ - start)));
    } catch (const json::exception& e) {
      return util::Fail(e.what());
    }
    return util::Ok();
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// The text is a sequence of lists separated by whitespace, with no outer list around them. Each
// list must hold exactly columns.size() values, and empty text gives an empty RowSet.
util::Result<RowSet> ParseRowLists(std::string_view text, const std::vector<std::string>& columns) {
  RowSet rows(columns);
  // About one row per line: growing step by step would move every value read so far.
  rows.Reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  ListReader reader(text);
  while (!reader.AtEnd()) PEVRAX_TRY(reader.ReadRow(columns.size(), rows.AddRow()));
  return rows;
}

// A column that is absent from a Row stays NULL, as AddRow leaves it, and members whose names are
// not among the columns are ignored.
RowSet RowSet::Of(std::vector<std::string> columns, const std::vector<Row>& rows) {
  RowSet out(std::move(columns));
  out.Reserve(rows.size());
  for (const Row& row : rows) {
    Value* values = out.AddRow();
    for (size_t c = 0; c < out.columns_.size(); ++c) {
      if (auto it = row.find(out.columns_[c]); it != row.end()) values[c] = it->second;
    }
  }
  return out;
}

// Searches the column names in order and returns npos when the name is absent.
size_t RowSet::Column(std::string_view name) const {
  auto it = std::find(columns_.begin(), columns_.end(), name);
  return it == columns_.end() ? npos : static_cast<size_t>(it - columns_.begin());
}

// Values are stored flat, with each row taking columns_.size() consecutive values in the last
// block. ends_ holds a running row count per block. The returned pointer stays usable only until a
// later AddRow makes the block reallocate.
Value* RowSet::AddRow() {
  if (blocks_.empty()) {
    blocks_.emplace_back();
    ends_.push_back(0);
  }
  std::vector<Value>& values = blocks_.back();
  const size_t at = values.size();
  values.resize(at + columns_.size(), Value{true, false, ""});
  ++ends_.back();
  return values.data() + at;
}

// Adds capacity for that many more rows in the last block, so that following AddRow calls do not
// reallocate it.
void RowSet::Reserve(size_t rows) {
  if (blocks_.empty()) {
    blocks_.emplace_back();
    ends_.push_back(0);
  }
  blocks_.back().reserve(blocks_.back().size() + rows * columns_.size());
}

// Moves the other set's blocks over instead of copying their values. Each block's row count is the
// difference between neighbouring ends, so ends {2, 5} give 2 and 3 rows, and each is added to
// this set's running total. Empty blocks are dropped.
void RowSet::Append(RowSet&& other) {
  for (size_t b = 0; b < other.blocks_.size(); ++b) {
    const size_t rows = other.ends_[b] - (b == 0 ? 0 : other.ends_[b - 1]);
    if (rows == 0) continue;
    blocks_.push_back(std::move(other.blocks_[b]));
    ends_.push_back(Size() + rows);
  }
  other.blocks_.clear();
  other.ends_.clear();
}

// Duplicate names keep their first value, because emplace never overwrites.
Row::Row(std::initializer_list<value_type> columns) {
  columns_.reserve(columns.size());
  for (const value_type& c : columns) emplace(c.first, c.second);
}

// Searches linearly, so columns keep their insertion order.
Row::iterator Row::find(std::string_view name) {
  return std::find_if(columns_.begin(), columns_.end(),
                      [&](const value_type& c) { return c.first == name; });
}

Row::const_iterator Row::find(std::string_view name) const {
  return std::find_if(columns_.begin(), columns_.end(),
                      [&](const value_type& c) { return c.first == name; });
}

const Value& Row::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("no column " + std::string(name) + " in the row");
  return it->second;
}

// Appends a default Value under the name when no column has that name yet.
Value& Row::operator[](std::string_view name) {
  auto it = find(name);
  if (it != end()) return it->second;
  return columns_.emplace_back(std::string(name), Value{}).second;
}

std::pair<Row::iterator, bool> Row::emplace(std::string name, Value value) {
  auto it = find(name);
  if (it != end()) return {it, false};
  columns_.emplace_back(std::move(name), std::move(value));
  return {columns_.end() - 1, true};
}

// Schema "s" and name "t" give "s.t", and an empty schema gives the name alone. Nothing is quoted.
std::string TableRef::String() const { return Schema.empty() ? Name : Schema + "." + Name; }

// A leading NUL, then a kind letter, then the text. The numeric 1 therefore gives "\0#1" and the
// string "1" gives "\0$1", and NULL gives "\0N".
std::string Value::Key() const {
  std::string out(1, '\0');
  if (Null) return out + "N";
  out += Numeric ? '#' : (Binary ? 'x' : '$');
  return out + Text;
}

// Empty input and a literal null both give no rows.
util::Result<std::vector<Row>> ParseRows(std::string_view text) {
  std::string trimmed = util::TrimSpace(text);
  if (trimmed.empty() || trimmed == "null") return std::vector<Row>{};
  RowsReader reader;
  // Not strict: whatever follows the first value is not read.
  bool ok = json::sax_parse(trimmed, &reader, json::input_format_t::json, /*strict=*/false);
  // done() stays false when the top-level list never closed.
  if (!ok || !reader.done()) {
    return util::Fail(reader.error.empty() ? "unexpected end of JSON input" : reader.error);
  }
  return std::move(reader.rows);
}

// The output follows the order of columns and fails on a missing column or a NULL value.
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

// Joins the per-value keys, and each key starts with its own NUL marker.
std::string TupleKey(const Tuple& tuple) {
  std::string out;
  for (const Value& v : tuple) out += v.Key();
  return out;
}

namespace {

// Uses the same letters as Value::Key.
char Kind(const Value& v) { return v.Null ? 'N' : v.Numeric ? '#' : v.Binary ? 'x' : '$'; }

// Writes 7 bits per byte, lowest bits first, and sets the high bit on every byte except the last.
// For example, 300 is written as 0xAC 0x02.
void PutLength(size_t n, std::string& out) {
  do {
    const auto low = static_cast<unsigned char>(n & 0x7F);
    n >>= 7;
    out += static_cast<char>(n != 0 ? (low | 0x80) : low);
  } while (n != 0);
}

// Multiplies the standard hash by a constant and keeps the top 32 bits, so that the low bits used
// for slot indexes depend on the whole hash.
uint32_t HashPacked(std::string_view packed) {
  const uint64_t h = std::hash<std::string_view>{}(packed)*0x9E3779B97F4A7C15ULL;
  return static_cast<uint32_t>(h >> 32);
}

// The pointers point into the tuple, so they are valid only while the tuple lives.
std::vector<const Value*> Refs(const Tuple& tuple) {
  std::vector<const Value*> out;
  out.reserve(tuple.size());
  for (const Value& v : tuple) out.push_back(&v);
  return out;
}

}  // namespace

// For example, (numeric 42, text "ab", NULL) packs as #, 0x02, 42, $, 0x02, ab, N. The length
// prefix keeps value boundaries unambiguous whatever bytes the text holds.
void PackedTuples::Pack(ValueRefs values, std::string& out) {
  out.clear();
  for (const Value* v : values) {
    out += Kind(*v);
    if (v->Null) continue;
    PutLength(v->Text.size(), out);
    out += v->Text;
  }
}

PackedTuples::PackedTuples(std::initializer_list<Tuple> tuples) {
  for (const Tuple& t : tuples) Add(t);
}

void PackedTuples::Add(ValueRefs values) {
  std::string packed;
  Pack(values, packed);
  AddPacked(packed);
}

void PackedTuples::Add(const Tuple& tuple) { Add(Refs(tuple)); }

// Reverses Pack: reads a kind letter, then the varint length unless the value is NULL, then that
// many bytes of text.
Tuple PackedTuples::At(size_t i) const {
  std::string_view p = PackedAt(i);
  Tuple out;
  while (!p.empty()) {
    Value& v = out.emplace_back();
    const char kind = p.front();
    p.remove_prefix(1);
    v.Null = kind == 'N';
    v.Numeric = kind == '#';
    v.Binary = kind == 'x';
    if (v.Null) continue;
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(p.front());
      p.remove_prefix(1);
      n |= static_cast<size_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    v.Text.assign(p.substr(0, n));
    p.remove_prefix(n);
  }
  return out;
}

std::vector<Tuple> PackedTuples::Unpack() const {
  std::vector<Tuple> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back(At(i));
  return out;
}

// Shifts the other set's end offsets by this set's byte length. With 10 bytes here, an end of 4
// there becomes 14.
void PackedTuples::Append(const PackedTuples& other) {
  const size_t base = bytes_.size();
  bytes_ += other.bytes_;
  for (size_t end : other.ends_) ends_.push_back(base + end);
}

// Returns true only when the tuple was not already present.
bool OrderedTupleSet::Add(const Tuple& tuple) { return Insert(Refs(tuple)).second; }

// Uses linear probing over a power-of-two table. position holds the tuple index plus one, so 0
// marks an empty slot. The probe ends at a matching tuple or at the first empty slot, and an empty
// slot always exists because Insert keeps the table at most half full.
size_t OrderedTupleSet::Probe(std::string_view packed, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.position == 0) return i;
    if (s.hash == hash && PackedAt(s.position - 1) == packed) return i;
  }
}

// Returns the insertion index of the tuple, or npos if it is absent.
size_t OrderedTupleSet::Find(ValueRefs values) const {
  if (slots_.empty()) return npos;
  // The buffer is reused across calls to avoid an allocation per lookup. Being per thread, it is
  // not shared between threads that call Find at the same time.
  thread_local std::string scratch;
  Pack(values, scratch);
  const Slot& s = slots_[Probe(scratch, HashPacked(scratch))];
  return s.position == 0 ? npos : s.position - 1;
}

std::pair<size_t, bool> OrderedTupleSet::Insert(ValueRefs values) {
  // Grows before inserting so that the table stays at most half full. With 8 tuples in 16 slots,
  // (8 + 1) * 2 = 18 > 16, so the table grows to 32.
  if ((Size() + 1) * 2 > slots_.size()) Grow((Size() + 1) * 2);
  thread_local std::string scratch;
  Pack(values, scratch);
  const uint32_t hash = HashPacked(scratch);
  Slot& s = slots_[Probe(scratch, hash)];
  // A duplicate returns the index where the tuple was first added.
  if (s.position != 0) return {s.position - 1, false};
  AddPacked(scratch);
  // The new size equals the new tuple's index plus one, which is the encoding Probe expects.
  s = Slot{hash, static_cast<uint32_t>(Size())};
  return {Size() - 1, true};
}

// Reserves 16 bytes per tuple for the packed text as an estimate.
void OrderedTupleSet::Reserve(size_t more) {
  ends_.reserve(Size() + more);
  bytes_.reserve(bytes_.size() + more * 16);
  if ((Size() + more) * 2 > slots_.size()) Grow((Size() + more) * 2);
}

// Rounds up to a power of two of at least 16 and never shrinks. Slots are re-placed using their
// stored hashes, so no tuple is packed again.
void OrderedTupleSet::Grow(size_t capacity) {
  size_t size = 16;
  while (size < capacity) size *= 2;
  if (size <= slots_.size()) return;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
  for (const Slot& s : old) {
    if (s.position == 0) continue;
    size_t i = s.hash & (size - 1);
    while (slots_[i].position != 0) i = (i + 1) & (size - 1);
    slots_[i] = s;
  }
}

// Hands the packed tuples out and leaves the set empty. The slots are cleared so that no stored
// position points into the now-empty storage.
PackedTuples OrderedTupleSet::TakeTuples() {
  PackedTuples out = std::move(static_cast<PackedTuples&>(*this));
  static_cast<PackedTuples&>(*this) = PackedTuples();
  slots_.clear();
  return out;
}

// -?(\d+(\.\d+)?|\.\d+)([eE][+-]?\d+)?, matched by hand: every key value of a subset passes
// here, and a regular expression costs more than the rest of its rendering.
bool IsSafeBare(std::string_view text) {
  // For example, 12.50, .5 and -1e3 are accepted, but 5., 1e, NaN and the empty string are not.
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
    // The comma operator steps past the point before checking for its required digits.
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

// Numeric text that is not a plain literal, such as NaN, is quoted like a string.
std::string FormatValue(const Value& value, const Quoter& quote_string) {
  if (value.Null) return "NULL";
  if (value.Numeric && IsSafeBare(value.Text)) return value.Text;
  return quote_string(value.Text);
}

// With no tuples or no columns the result is 1 = 0, which matches nothing. One column gives c IN
// (v1, v2), and several columns give (a, b) IN ((v1, v2), ...), with names passed through
// quote_ident and values through render.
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

// Each value costs its rendered length plus 2 for the separators. A chunk is closed before the
// tuple that would exceed the budget, so a single tuple larger than the budget still gets a chunk
// of its own. With budget 10 and values that cost 7 each, every tuple lands in its own chunk. A
// budget below 1 means 65536.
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

// Both sides are wrapped in parentheses so that an OR inside either one stays grouped. For
// example, "a OR b" and "c" give (a OR b) AND (c). An empty side returns the other side trimmed.
std::string CombineWhere(std::string_view a, std::string_view b) {
  std::string x = util::TrimSpace(a);
  std::string y = util::TrimSpace(b);
  if (x.empty()) return y;
  if (y.empty()) return x;
  return "(" + x + ") AND (" + y + ")";
}

}  // namespace pevrax::subset
