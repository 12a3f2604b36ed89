// The pass-through macros and the IsOk matcher: what a caller sees when a step fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/util/error.h"
#include "tests/testenv/status_matchers.h"

namespace pevrax::util {
namespace {

using ::pevrax::testing::IsOk;

Result<std::unique_ptr<int>> Box(int v) {
  if (v < 0) return Failf(ErrorKind::kInvalidArgument, "negative: {}", v);
  return std::make_unique<int>(v);
}

// Two assignments in one scope, a move-only value, an existing variable as the target, and
// a step with a side effect that must run once, and not at all after an earlier failure.
Result<int> SumOfBoxes(int a, int b, int* calls) {
  PEVRAX_TRY_ASSIGN(auto first, Box(a));
  PEVRAX_TRY_ASSIGN(auto second, (++*calls, Box(b)));
  int sum = *first;
  PEVRAX_TRY_ASSIGN(sum, Result<int>(sum + *second));
  return sum;
}

Status CheckBoxes(int a, int b) {
  PEVRAX_TRY(Box(a));
  PEVRAX_TRY_WRAP(Box(b), "second box");
  return Ok();
}

TEST(Try, AssignPassesTheValueOrTheErrorUnchanged) {
  int calls = 0;
  auto sum = SumOfBoxes(2, 3, &calls);
  ASSERT_THAT(sum, IsOk());
  EXPECT_EQ(*sum, 5);
  EXPECT_EQ(calls, 1);

  struct Case {
    int a, b;
    std::string message;
    int calls;
  };
  for (const Case& c : std::vector<Case>{{-1, 3, "negative: -1", 0}, {2, -3, "negative: -3", 1}}) {
    calls = 0;
    auto failed = SumOfBoxes(c.a, c.b, &calls);
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_TRUE(failed.error().Is(ErrorKind::kInvalidArgument)) << c.message;
    EXPECT_EQ(calls, c.calls) << c.message;
  }
}

TEST(Try, StatusPassesOnOrWrapsKeepingTheKind) {
  EXPECT_THAT(CheckBoxes(1, 2), IsOk());
  struct Case {
    int a, b;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{-1, 2, "negative: -1"}, {1, -2, "second box: negative: -2"}}) {
    auto failed = CheckBoxes(c.a, c.b);
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_TRUE(failed.error().Is(ErrorKind::kInvalidArgument)) << c.message;
  }
}

TEST(IsOk, AFailureShowsItsMessage) {
  Status failed = Fail("dump failed: pg_dump: exit status 1");
  ::testing::StringMatchResultListener listener;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), failed, &listener));
  EXPECT_EQ(listener.str(), "which failed with \"dump failed: pg_dump: exit status 1\"");
  EXPECT_EQ(::testing::PrintToString(failed), "error \"dump failed: pg_dump: exit status 1\"");
  EXPECT_TRUE(::testing::Matches(IsOk())(Result<int>(3)));
  EXPECT_EQ(::testing::DescribeMatcher<Status>(::testing::Not(IsOk())), "fails");
}

}  // namespace
}  // namespace pevrax::util
