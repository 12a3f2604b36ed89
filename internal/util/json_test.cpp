// The JSON writer's escaping and the lenient member reading the wire records rely on.
#include "internal/util/json.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace pevrax::util {
namespace {

TEST(MarshalJSON, EscapesLikeTheSystemWriter) {
  struct Case {
    OrderedJSON in;
    std::string out;
  };
  const Case cases[] = {
      {OrderedJSON{{"b", "<a href=\"x\">&</a>"}, {"a", 1}},
       R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":1})"},
      {OrderedJSON{{"k<&>", "\xE2\x80\xA8|\xE2\x80\xA9"}},
       R"({"k\u003c\u0026\u003e":"\u2028|\u2029"})"},
      {OrderedJSON("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\""},
      {OrderedJSON("\x01\b\t\n\f\r\"\\ é"), R"("\u0001\b\t\n\f\r\"\\ é")"},
      {OrderedJSON::array(), "[]"},
      {OrderedJSON(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJSON(c.in), c.out);
  // Indentation puts each array element on its own line, and escaping still applies.
  EXPECT_EQ(MarshalJSONIndent(OrderedJSON{{"a", OrderedJSON::array({1})}, {"b", "<"}}),
            "{\n  \"a\": [\n    1\n  ],\n  \"b\": \"\\u003c\"\n}");
}

// One field for each ReadValue form that reading records relies on.
struct Rec {
  std::string name;
  int count = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<int> limit;
  TimePoint at;
};

// Found by get_to through argument-dependent lookup, since it sits in Rec's namespace.
void from_json(const OrderedJSON& j, Rec& r) {
  ReadMember(j, "name", r.name);
  ReadMember(j, "count", r.count);
  ReadMember(j, "flag", r.flag);
  ReadMember(j, "tags", r.tags);
  ReadMember(j, "limit", r.limit);
  ReadMember(j, "at", r.at);
}

TEST(ReadMember, MissingNullAndMistypedMembers) {
  // NAME finds name through the case-insensitive scan, extra is ignored, a null list empties tags,
  // and limit 0 is a value, not null.
  auto r =
      UnmarshalJSON<Rec>(R"({"NAME":"x","count":3,"flag":true,"tags":null,"limit":0,"extra":[1],)"
                         R"("at":"2024-03-01T10:00:00.5+01:00"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "x");  // found without regard to case
  EXPECT_EQ(r->count, 3);
  EXPECT_TRUE(r->flag);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_EQ(r->limit, 0);
  // 10:00:00.5 at +01:00 is 09:00:00.5 in UTC.
  EXPECT_EQ(FormatRFC3339(r->at, 0), "2024-03-01T09:00:00.5Z");

  // A null leaves name at its default and resets limit; the year-1 text reads back as the zero
  // TimePoint.
  auto empty = UnmarshalJSON<Rec>(R"({"name":null,"limit":null,"at":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  EXPECT_FALSE(empty->limit.has_value());
  EXPECT_EQ(empty->at, TimePoint{});
  EXPECT_EQ(FormatWireTime(TimePoint{}), "0001-01-01T00:00:00Z");

  // In order: a string, a fraction and a number above int for count, a number for flag, a string
  // for the list, an unreadable time, an array instead of an object, and cut-off text.
  const std::string bad[] = {R"({"count":"3"})", R"({"count":1.5})", R"({"count":4294967296})",
                             R"({"flag":1})",    R"({"tags":"a"})",  R"({"at":"yesterday"})",
                             R"([1])",           R"({"name":)"};
  for (const auto& text : bad) {
    auto failed = UnmarshalJSON<Rec>(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_TRUE(failed.error().message().starts_with("json: ")) << failed.error().message();
  }
  auto mistyped = UnmarshalJSON<Rec>(R"({"count":"3"})");
  EXPECT_EQ(mistyped.error().message(),
            "json: cannot unmarshal string into an integer (member \"count\")");
}

TEST(ParseJSON, InvalidUTF8ReadsAsReplacement) {
  auto j = ParseJSON("{\"a\":\"x\xffy\"}");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j)["a"], "x\xEF\xBF\xBDy");
}

// Arrays, objects and a mix of both, nested `depth` levels.
std::string Nested(const std::string& shape, int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    const bool array = shape == "array" || (shape == "mixed" && i % 2 == 0);
    open += array ? "[" : "{\"k\":";
    close += array ? "]" : "}";
  }
  // The closers are built in opening order and then reversed: for mixed at depth 2 the opening is
  // [{"k": and the reversed closers are }], giving [{"k":1}].
  std::reverse(close.begin(), close.end());
  return open + "1" + close;
}

TEST(ParseJSON, NestingIsLimited) {
  for (const std::string shape : {"array", "object", "mixed"}) {
    auto deepest = ParseJSON(Nested(shape, kMaxJSONDepth));
    ASSERT_TRUE(deepest) << shape << ": " << deepest.error().message();
    // The value survives a copy and a dump, which recurse.
    OrderedJSON copy = *deepest;
    // Dumping and parsing again gives an equal value at the full allowed depth.
    EXPECT_EQ(ParseJSON(MarshalJSON(copy)).value_or(nullptr), *deepest);

    // Each deeper text fails with the depth message, whichever parse form reads it, even at depths
    // far past the limit.
    for (int depth : {kMaxJSONDepth + 1, 10'000, 70'000, 500'000}) {
      for (auto parse : {ParseJSON, ParseFirstJSON}) {
        auto deep = parse(Nested(shape, depth));
        ASSERT_FALSE(deep) << shape << " " << depth;
        EXPECT_EQ(deep.error().message(), "json: nested deeper than 256 levels");
      }
    }
  }
  // Unclosed brackets count as much as closed ones.
  EXPECT_FALSE(ParseJSON(std::string(100'000, '[')));
}

// Trailing text or a second value fails the whole-text form while the first-value form returns the
// value before it; empty and cut-off text fail both.
TEST(ParseJSON, WholeTextOrFirstValue) {
  struct Case {
    std::string text;
    bool whole_ok;
    std::string first;  // the first value's dump, "" when it fails
  };
  const Case cases[] = {
      {R"( {"a":[1,2]} )", true, R"({"a":[1,2]})"},
      {R"({"a":1} trailing)", false, R"({"a":1})"},
      {R"([1][2])", false, "[1]"},
      {"", false, ""},
      {R"({"a":)", false, ""},
  };
  for (const auto& c : cases) {
    auto whole = ParseJSON(c.text);
    EXPECT_EQ(static_cast<bool>(whole), c.whole_ok) << c.text;
    if (!whole) {
      EXPECT_TRUE(whole.error().message().starts_with("json: ")) << c.text;
    }
    auto first = ParseFirstJSON(c.text);
    EXPECT_EQ(first ? first->dump() : "", c.first) << c.text;
  }
}

}  // namespace
}  // namespace pevrax::util
