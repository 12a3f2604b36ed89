// The JSON writer's escaping and the lenient member reading the wire records rely on.
#include "internal/util/json.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(MarshalJSONIndent(OrderedJSON{{"a", OrderedJSON::array({1})}, {"b", "<"}}),
            "{\n  \"a\": [\n    1\n  ],\n  \"b\": \"\\u003c\"\n}");
}

struct Rec {
  std::string name;
  int count = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<int> limit;
  TimePoint at;
};

void from_json(const OrderedJSON& j, Rec& r) {
  ReadMember(j, "name", r.name);
  ReadMember(j, "count", r.count);
  ReadMember(j, "flag", r.flag);
  ReadMember(j, "tags", r.tags);
  ReadMember(j, "limit", r.limit);
  ReadMember(j, "at", r.at);
}

TEST(ReadMember, MissingNullAndMistypedMembers) {
  auto r =
      UnmarshalJSON<Rec>(R"({"NAME":"x","count":3,"flag":true,"tags":null,"limit":0,"extra":[1],)"
                         R"("at":"2024-03-01T10:00:00.5+01:00"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "x");  // found without regard to case
  EXPECT_EQ(r->count, 3);
  EXPECT_TRUE(r->flag);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_EQ(r->limit, 0);
  EXPECT_EQ(FormatRFC3339(r->at, 0), "2024-03-01T09:00:00.5Z");

  auto empty = UnmarshalJSON<Rec>(R"({"name":null,"limit":null,"at":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  EXPECT_FALSE(empty->limit.has_value());
  EXPECT_EQ(empty->at, TimePoint{});
  EXPECT_EQ(FormatWireTime(TimePoint{}), "0001-01-01T00:00:00Z");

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

}  // namespace
}  // namespace pevrax::util
