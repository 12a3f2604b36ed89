// Errors, contexts and quoting: the conventions every layer relies on.
#include <gtest/gtest.h>

#include <thread>

#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/strings.h"

namespace pevrax::util {
namespace {

// Fails with kNotFound when `found` is false and otherwise yields 7, giving the wrap test a root
// cause.
Result<int> Lookup(bool found) {
  if (!found) return Fail("target not found", ErrorKind::kNotFound);
  return 7;
}

Status Layered() {
  auto r = Lookup(false);
  // Adds the middle layer; Quote makes the name show as "db" in the message checked below.
  if (!r) return Wrapf(r.error(), "target {} not found", Quote("db"));
  return Ok();
}

// Each wrap puts "text: " before the inner message and keeps the inner error as cause, so the
// root's kind is still seen two layers up and the chain ends in a null cause.
TEST(Error, WrapKeepsKindAndCause) {
  auto st = Layered();
  ASSERT_FALSE(st);
  auto outer = st.error().Wrap("dump failed");
  EXPECT_EQ(outer.message(), "dump failed: target \"db\" not found: target not found");
  EXPECT_TRUE(outer.Is(ErrorKind::kNotFound));
  EXPECT_TRUE(outer.IsNotFound());
  ASSERT_NE(outer.cause(), nullptr);
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), "target not found");
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
}

TEST(Quote, GoStyle) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "\"plain\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"tab\tnl\n", "\"tab\\tnl\\n\""},
           {std::string("nul\0x", 5), "\"nul\\x00x\""},
           {"\x7f", "\"\\x7f\""},
           {"héllo 日本", "\"héllo 日本\""},
           {"bad\xff", "\"bad\\xff\""},
           {"\u200b", "\"\\u200b\""},
       }) {
    EXPECT_EQ(Quote(c.in), c.out) << c.in;
  }
}

// Only the chosen quote character is doubled; backslashes and NUL bytes pass through unchanged.
TEST(Quote, DoubledAsSQLQuotes) {
  EXPECT_EQ(QuoteDoubled("", '"'), "\"\"");
  EXPECT_EQ(QuoteDoubled("a\"b\"\"", '"'), "\"a\"\"b\"\"\"\"\"");
  EXPECT_EQ(QuoteDoubled("it's", '\''), "'it''s'");
  EXPECT_EQ(QuoteDoubled("x`y\\", '`'), "`x``y\\`");  // a backslash stays as it is
  EXPECT_EQ(QuoteDoubled(std::string("n\0l", 3), '\''), std::string("'n\0l'", 5));
  // Undoubled reads back what is between the quotes.
  for (const std::string text : {"", "a\"b\"\"", "\"", "plain"}) {
    const std::string quoted = QuoteDoubled(text, '"');
    // The outer quotes are cut off before undoubling, so the round trip also covers the empty
    // string and a lone quote.
    EXPECT_EQ(Undoubled(std::string_view(quoted).substr(1, quoted.size() - 2), '"'), text);
  }
}

TEST(Strings, FieldsAndUTF8) {
  // Runs of spaces and tabs separate fields and yield no empty ones, unlike Split, which keeps the
  // empty field between two commas.
  EXPECT_EQ(Fields("  code  --wait\tx "), (std::vector<std::string>{"code", "--wait", "x"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  EXPECT_EQ(ValidUTF8("ok\xc3"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
}

// The child has an hour left, so only the parent's cancel from the other thread, about 30 ms in,
// can end its 30-second sleep; the root stays live.
TEST(Context, CancelReachesChildren) {
  auto root = Context::Background();
  auto parent = root.WithCancel();
  auto child = parent.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(child.Done());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    parent.Cancel();
  });
  EXPECT_FALSE(child.SleepFor(std::chrono::seconds(30)));
  t.join();
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCanceled));
  EXPECT_FALSE(root.Done());
}

// The 10 ms timeout ends the sleep early; inner's one-hour deadline loses to its parent's, and it
// is done because its parent is.
TEST(Context, DeadlineExceeded) {
  auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(10));
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(30)));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // The earlier of parent's and own deadline wins.
  auto inner = ctx.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(inner.Deadline(), ctx.Deadline());
  EXPECT_TRUE(inner.Done());
}

}  // namespace
}  // namespace pevrax::util
