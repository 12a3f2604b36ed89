/*
 * Tests the subset rows vocabulary in the order data flows: JSON decoding by ParseRows and
 * ParseRowLists, RowSet joining parts, PackedTuples and OrderedTupleSet keeping and finding key
 * tuples, and then the SQL side in FormatValue, BuildKeyPredicate, ChunkKeys and CombineWhere.
 * Values come from the Num, Str and Null builders. ParseRowLists is checked literal by literal
 * against ParseRows, so the two readers must decode every value alike.
 */
#include "internal/subset/rows.h"

#include <gtest/gtest.h>

#include "internal/subset/subset_test_util.h"

namespace pevrax::subset {
namespace {

using namespace testing;  // NOLINT: the value builders

// Names pass unchanged, so expected predicates show bare column names.
std::string Ident(std::string_view s) { return std::string(s); }
// Wraps a text in single quotes without escaping anything inside; no text in these tests holds a
// quote.
std::string Quote1(std::string_view s) { return "'" + std::string(s) + "'"; }
// NULL, a bare safe number, or the quoted text: the renderer that BuildKeyPredicate and ChunkKeys
// use below.
std::string Render(const Value& v) { return FormatValue(v, Quote1); }

// Each text must give no rows and no error: empty text, null amid white space, and an empty list
// with or without inner spaces.
TEST(ParseRows, EmptyNullAndEmptyList) {
  for (const char* text : {"", "  null \n", "[]", " [ ] "}) {
    auto rows = ParseRows(text);
    ASSERT_TRUE(rows) << text << ": " << rows.error().message();
    EXPECT_TRUE(rows->empty()) << text;
  }
}

TEST(ParseRows, ValuesKeepTheirLiteralText) {
  // The text after the closing bracket is ignored, because only the first JSON value is read.
  auto rows = ParseRows(
      R"([{"big": 9223372036854775807, "huge": 123456789012345678901234567890,
           "dec": 12.50, "neg": -3, "exp": 2.5E-3, "s": "42", "t": true, "f": false,
           "n": null, "obj": {"b": "<&>", "a": [1, 2.0]}, "arr": [null, "x"]},
          null] trailing garbage)");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const Row& r = (*rows)[0];
  // 9223372036854775807 is the largest int64, and the 30-digit value fits no 64-bit integer; both
  // come back digit for digit.
  EXPECT_EQ(r.at("big"), Num("9223372036854775807"));
  EXPECT_EQ(r.at("huge"), Num("123456789012345678901234567890"));
  EXPECT_EQ(r.at("dec"), Num("12.50"));
  EXPECT_EQ(r.at("neg"), Num("-3"));
  EXPECT_EQ(r.at("exp"), Num("2.5E-3"));
  EXPECT_EQ(r.at("s"), Str("42"));
  // JSON booleans become Numeric values whose text is true or false.
  EXPECT_EQ(r.at("t"), Num("true"));
  EXPECT_EQ(r.at("f"), Num("false"));
  EXPECT_EQ(r.at("n"), Null());
  EXPECT_EQ(r.at("obj").Text, R"({"a":[1,2.0],"b":"\u003c\u0026\u003e"})");
  EXPECT_FALSE(r.at("obj").Numeric);
  EXPECT_EQ(r.at("arr"), Str(R"([null,"x"])"));
  EXPECT_TRUE((*rows)[1].empty());  // a null element is an empty row
}

TEST(ParseRows, RefusesWhatIsNotAListOfObjects) {
  // An object, a bare number, a string, lists of non-objects, a list missing its closing bracket,
  // and a member missing its value.
  for (const char* text : {"{}", "42", "\"x\"", "[1]", "[[1]]", "[{\"a\":1}", "[{\"a\":}]"}) {
    EXPECT_FALSE(ParseRows(text)) << text;
  }
}

// One JSON list per row reads each value as the general reader reads it in an object.
TEST(ParseRowLists, ValuesReadAsParseRowsReadsThem) {
  for (const char* literal : {"9223372036854775807",
                              "123456789012345678901234567890",
                              "12.50",
                              "-3",
                              "-0",
                              "0",
                              "2.5E-3",
                              "1e5",
                              "-0.0",
                              "true",
                              "false",
                              "null",
                              R"("")",
                              R"("42")",
                              R"("a\"b\\c\/d\b\f\n\r\t")",
                              R"("\u0000 and \u00e9 and \u20AC")",
                              R"("\ud83d\ude00 after a pair")",
                              "\"caf\xc3\xa9 as bytes\"",
                              R"({"b": "<&>", "a": [1, 2.0]})",
                              R"([null, "x", {"k": "a]b"}])",
                              R"({})",
                              R"([])"}) {
    // The same literal read as the value of "v" in a one-object list and as the sole element of a
    // one-row list must give equal Values.
    auto general = ParseRows(std::string(R"([{"v": )") + literal + "}]");
    ASSERT_TRUE(general) << literal << ": " << general.error().message();
    auto lists = ParseRowLists(std::string("[") + literal + "]", {"v"});
    ASSERT_TRUE(lists) << literal << ": " << lists.error().message();
    ASSERT_EQ(lists->Size(), 1u) << literal;
    EXPECT_EQ(lists->At(0, 0), (*general)[0].at("v")) << literal;
  }
}

TEST(ParseRowLists, RowsInOrderAndWhatIsNoSuchList) {
  // Rows are split by \n and by \r\n plus spaces; the second row's text holds an escaped newline
  // and a ] that must not end the list.
  auto rows = ParseRowLists("[1, \"a\"]\n[2,\"b\\n]\"]\r\n  [null, \"c\"]\n", {"id", "s"});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->Size(), 3u);
  EXPECT_EQ(rows->Column("s"), 1u);
  EXPECT_EQ(rows->Column("t"), RowSet::npos);
  EXPECT_EQ(rows->At(1, 0), Num("2"));
  EXPECT_EQ(rows->At(1, 1), Str("b\n]"));
  EXPECT_EQ(rows->At(2, 0), Null());
  // Empty text gives zero rows, not an error.
  EXPECT_EQ(ParseRowLists("", {"id"})->Size(), 0u);
  // Wrong lengths, unclosed lists and strings, an object, trailing text, a leading zero, a
  // trailing dot, lone surrogates, unknown or short escapes, a missing comma.
  for (const char* text : {"[1]", "[1, 2, 3]", "[1, 2", "{\"id\": 1, \"s\": 2}", "[1, 2] x",
                           "[01, 2]", "[1., 2]", "[\"a, 2]", "[\"\\ud800\", 2]", "[\"\\udc00\", 2]",
                           "[\"\\x\", 2]", "[\"\\u12\", 2]", "[1 2]", "[1, [2, 3"}) {
    EXPECT_FALSE(ParseRowLists(text, {"id", "s"})) << text;
  }
}

// Rows read in parts and joined stay in order, whatever the parts' sizes.
TEST(RowSet, PartsJoinInOrder) {
  // Builds rows from..to-1 with id i and n i*10, writing each row through the pointer AddRow
  // returns before adding the next.
  auto part = [](int from, int to) {
    RowSet rows({"id", "n"});
    for (int i = from; i < to; ++i) {
      Value* v = rows.AddRow();
      v[0] = Num(i);
      v[1] = Num(i * 10);
    }
    return rows;
  };
  RowSet all({"id", "n"});
  // Parts of 0, 3, 0, 1 and 5 rows: the empty blocks must not throw off finding the block of a
  // row.
  for (auto [from, to] : std::vector<std::pair<int, int>>{{0, 0}, {0, 3}, {3, 3}, {3, 4}, {4, 9}}) {
    all.Append(part(from, to));
  }
  // A row added after the appends gets id 9 and keeps n NULL, since AddRow starts every value as
  // NULL.
  Value* last = all.AddRow();
  last[0] = Num(9);
  ASSERT_EQ(all.Size(), 10u);
  for (size_t r = 0; r < 9; ++r) {
    EXPECT_EQ(all.At(r, 0), Num(static_cast<int64_t>(r))) << r;
    EXPECT_EQ(all.At(r, 1), Num(static_cast<int64_t>(r * 10))) << r;
  }
  EXPECT_EQ(all.At(9, 0), Num(9));
  EXPECT_EQ(all.At(9, 1), Null());
  // Of takes columns in its own order, n then id; the first row has no n, so its value is NULL.
  RowSet of = RowSet::Of({"n", "id"}, {{{"id", Num(1)}}, {{"n", Str("x")}, {"id", Num(2)}}});
  EXPECT_EQ(of.At(0, 0), Null());
  EXPECT_EQ(of.At(1, 0), Str("x"));
  EXPECT_EQ(of.At(1, 1), Num(2));
}

// Tuples come back from their packed form as they went in: every kind, NUL bytes, empty
// texts, and lengths that take more than one byte to say.
TEST(PackedTuples, TuplesComeBackAsTheyWentIn) {
  // Text holds hex digits, and the Binary flag must survive packing.
  Value binary = Str("00FF");
  binary.Binary = true;
  // The 200- and 70000-byte texts need lengths of more than one byte; the empty tuple still counts
  // as one entry.
  const std::vector<Tuple> tuples = {
      {Num("5")},
      {Str(std::string("a\0b", 3)), Str("")},
      {Null(), Num("-1"), binary},
      {Str(std::string(200, 'x')), Str(std::string(70000, 'y'))},
      {},
  };
  PackedTuples packed;
  for (const Tuple& t : tuples) packed.Add(t);
  EXPECT_EQ(packed.Unpack(), tuples);
  // A copy with the original appended: ten tuples, the second half repeating the first.
  PackedTuples twice = packed;
  twice.Append(packed);
  ASSERT_EQ(twice.size(), 2 * tuples.size());
  EXPECT_EQ(twice.At(tuples.size() + 3), tuples[3]);
  EXPECT_EQ(std::vector<Tuple>(twice.begin(), twice.end()).back(), tuples.back());
}

TEST(OrderedTupleSet, PositionsHoldAsTheSetGrows) {
  OrderedTupleSet set;
  // 5000 distinct tuples, each new, so Insert gives position i; the set grows many times
  // meanwhile, and earlier positions must hold.
  for (int i = 0; i < 5000; ++i) {
    const Tuple t = {Num(i / 10), Str(std::to_string(i % 10))};
    // Insert takes pointers into t, so looking a tuple up needs no copy of it.
    std::vector<const Value*> refs = {&t[0], &t[1]};
    EXPECT_EQ(set.Insert(refs), std::make_pair(static_cast<size_t>(i), true)) << i;
  }
  // Every seventh tuple again: Find and Insert both give its first position, Insert reports it not
  // new, and At unpacks it equal to t.
  for (int i = 0; i < 5000; i += 7) {
    const Tuple t = {Num(i / 10), Str(std::to_string(i % 10))};
    std::vector<const Value*> refs = {&t[0], &t[1]};
    EXPECT_EQ(set.Find(refs), static_cast<size_t>(i)) << i;
    EXPECT_EQ(set.Insert(refs), std::make_pair(static_cast<size_t>(i), false)) << i;
    EXPECT_EQ(set.At(static_cast<size_t>(i)), t) << i;
  }
  // Two texts; every inserted tuple starts with a number, so none matches.
  const Tuple absent = {Str("1"), Str("1")};
  std::vector<const Value*> refs = {&absent[0], &absent[1]};
  EXPECT_EQ(set.Find(refs), OrderedTupleSet::npos);
  // After TakeTuples the set is empty and Find on it gives npos.
  const PackedTuples taken = set.TakeTuples();
  EXPECT_EQ(taken.size(), 5000u);
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_EQ(set.Find(refs), OrderedTupleSet::npos);
}

TEST(TupleKey, NumbersTextsAndNullsNeverCollide) {
  OrderedTupleSet set;
  // Number 5, text 5, number 5.0 and NULL are four keys; only the repeated Num("5") is refused.
  EXPECT_TRUE(set.Add({Num("5")}));
  EXPECT_FALSE(set.Add({Num("5")}));
  EXPECT_TRUE(set.Add({Str("5")}));
  EXPECT_TRUE(set.Add({Num("5.0")}));
  EXPECT_TRUE(set.Add({Null()}));
  // Boundaries between values are part of the key: ("ab","c") is not ("a","bc").
  EXPECT_TRUE(set.Add({Str("ab"), Str("c")}));
  EXPECT_TRUE(set.Add({Str("a"), Str("bc")}));
  ASSERT_EQ(set.Size(), 6u);
  // Position 1 holds the second tuple added.
  EXPECT_EQ(set.Tuples()[1], Tuple{Str("5")});  // insertion order
}

TEST(ExtractTuple, MissingOrNullColumnFails) {
  // b is NULL, so a tuple over a and b fails; c is missing and fails too.
  Row row{{"a", Num("1")}, {"b", Null()}};
  EXPECT_EQ(*ExtractTuple(row, {"a"}), Tuple{Num("1")});
  EXPECT_FALSE(ExtractTuple(row, {"a", "b"}));
  EXPECT_FALSE(ExtractTuple(row, {"c"}));
}

TEST(FormatValue, BareOnlyForPlainNumbers) {
  struct Case {
    Value v;
    std::string want;
  };
  // Bare: an optional minus, digits with an optional fraction or a leading dot, an optional signed
  // exponent, and true or false. Anything else, and every Str however numeric, is quoted.
  for (const Case& c : std::vector<Case>{
           {Num("9223372036854775807"), "9223372036854775807"},
           {Num("12.50"), "12.50"},
           {Num(".5"), ".5"},
           {Num("-3"), "-3"},
           {Num("1e10"), "1e10"},
           {Num("2.5E-3"), "2.5E-3"},
           {Num("true"), "true"},
           {Num("1."), "'1.'"},
           {Num("+1"), "'+1'"},
           {Num("-.5"), "-.5"},
           {Num("7e+2"), "7e+2"},
           {Num("-"), "'-'"},
           {Num("--1"), "'--1'"},
           {Num(".e1"), "'.e1'"},
           {Num("1e"), "'1e'"},
           {Num("1e+"), "'1e+'"},
           {Num("1.5.5"), "'1.5.5'"},
           {Num("1e5x"), "'1e5x'"},
           {Num(""), "''"},
           {Num("NaN"), "'NaN'"},
           {Num("1; DROP TABLE x"), "'1; DROP TABLE x'"},
           {Str("42"), "'42'"},
           {Str("true"), "'true'"},
           {Null(), "NULL"},
       }) {
    EXPECT_EQ(Render(c.v), c.want) << c.v.Text;
  }
}

TEST(BuildKeyPredicate, OneColumnSeveralColumnsAndNothing) {
  // One column gives col IN (...), several give a tuple IN; Str("2") renders quoted.
  EXPECT_EQ(BuildKeyPredicate({"id"}, {{Num("7")}, {Num("9")}}, Ident, Render), "id IN (7, 9)");
  EXPECT_EQ(BuildKeyPredicate({"order_id", "line_no"}, {{Num("7"), Num("1")}, {Num("7"), Str("2")}},
                              Ident, Render),
            "(order_id, line_no) IN ((7, 1), (7, '2'))");
  // No tuples or no columns give the never-true 1 = 0.
  EXPECT_EQ(BuildKeyPredicate({"id"}, {}, Ident, Render), "1 = 0");
  EXPECT_EQ(BuildKeyPredicate({}, {{Num("1")}}, Ident, Render), "1 = 0");
  // The name goes through quote_ident, the value through render.
  auto quoted = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
  EXPECT_EQ(BuildKeyPredicate({"Id"}, {{Str("x")}}, quoted, Render), "\"Id\" IN ('x')");
}

TEST(ChunkKeys, SplitsByRenderedCost) {
  // 100 renders as 3 bytes, plus 2 makes a cost of 5.
  std::vector<Tuple> three = {{Num("100")}, {Num("200")}, {Num("300")}};  // cost 5 each
  auto sizes = [](const std::vector<std::vector<Tuple>>& chunks) {
    std::vector<size_t> out;
    for (const auto& c : chunks) out.push_back(c.size());
    return out;
  };
  // With budget 10, 5 + 5 fits; the third would make 15, so it starts a second chunk.
  EXPECT_EQ(sizes(ChunkKeys(three, 10, Render)), (std::vector<size_t>{2, 1}));
  // 0 is below 1, so the budget is 65536 and all three fit in one chunk.
  EXPECT_EQ(sizes(ChunkKeys(three, 0, Render)), (std::vector<size_t>{3}));        // 0 means 65536
  // Each costs 5, over the budget of 3, so each gets a chunk of its own.
  EXPECT_EQ(sizes(ChunkKeys(three, 3, Render)), (std::vector<size_t>{1, 1, 1}));  // oversized
  EXPECT_TRUE(ChunkKeys({}, 10, Render).empty());
  auto chunks = ChunkKeys(three, 10, Render);
  EXPECT_EQ(chunks[1][0], Tuple{Num("300")});  // order kept
}

TEST(CombineWhere, BlanksDropOut) {
  // Texts are trimmed: two blanks give empty text, and one condition alone comes back trimmed,
  // without parentheses.
  EXPECT_EQ(CombineWhere("", "  "), "");
  EXPECT_EQ(CombineWhere(" a = 1 ", ""), "a = 1");
  EXPECT_EQ(CombineWhere("", "b = 2"), "b = 2");
  EXPECT_EQ(CombineWhere("a = 1", "b = 2"), "(a = 1) AND (b = 2)");
}

}  // namespace
}  // namespace pevrax::subset
