#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/model/ephemeral_run.h"
#include "internal/model/json_text.h"
#include "internal/model/target.h"

namespace pevrax::model {
namespace {

TEST(ValidateTargetName, RefusesNamesThatAreNotSafePathSegments) {
  struct Case {
    std::string name;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"prod", ""},
      {"Prod-DB_2.backup", ""},
      {"münchen ✓", ""},
      {"...", ""},
      {".hidden", ""},
      {"with space", ""},
      {std::string(200, 'x'), ""},
      {"", "invalid target name: must not be empty"},
      {"   ", R"(invalid target name "   ": must not be blank)"},
      // Archive names add a time stamp and ".san.zip" to it: file names end at 255 bytes.
      {std::string(201, 'x'),
       "invalid target name \"" + std::string(201, 'x') + "\": longer than 200 bytes"},
      {".", R"(invalid target name ".": must not be "." or "..")"},
      {"..", R"(invalid target name "..": must not be "." or "..")"},
      {"a/b", R"(invalid target name "a/b": must not contain "/" or "\")"},
      {"/abs", R"(invalid target name "/abs": must not contain "/" or "\")"},
      {"a\\b", R"(invalid target name "a\\b": must not contain "/" or "\")"},
      {std::string("a\0b", 3),
       R"(invalid target name "a\x00b": must not contain NUL or other control characters)"},
      {"tab\there",
       R"(invalid target name "tab\there": must not contain NUL or other control characters)"},
      {"new\nline",
       R"(invalid target name "new\nline": must not contain NUL or other control characters)"},
      {"del\x7f",
       R"(invalid target name "del\x7f": must not contain NUL or other control characters)"},
      {"c1\xc2\x85",
       R"(invalid target name "c1\u0085": must not contain NUL or other control characters)"},
      {"bad\xff", R"(invalid target name "bad\xff": must be valid UTF-8)"},
      {"overlong\xc0\xaf", R"(invalid target name "overlong\xc0\xaf": must be valid UTF-8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateTargetName(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_TRUE(st.error().Is(util::ErrorKind::kInvalidArgument));
    }
  }
}

TEST(EphemeralRunSteps, InitStepsGivesTheEightPendingSteps) {
  EphemeralRun run;
  run.InitSteps();
  EXPECT_EQ(run.Steps, R"([{"step":"build_snapshot","status":"pending"},)"
                       R"({"step":"start_container","status":"pending"},)"
                       R"({"step":"wait_ready","status":"pending"},)"
                       R"({"step":"load_snapshot","status":"pending"},)"
                       R"({"step":"sanitize","status":"pending"},)"
                       R"({"step":"debug_analyze","status":"pending"},)"
                       R"({"step":"dump_snapshot","status":"pending"},)"
                       R"({"step":"stop_container","status":"pending"}])");
  auto steps = run.GetSteps();
  ASSERT_TRUE(steps) << steps.error().message();
  ASSERT_EQ(steps->size(), 8u);
  for (size_t i = 0; i < steps->size(); ++i) {
    StepStatus want;
    want.Step = kAllSteps[i];
    want.Status = "pending";
    EXPECT_EQ((*steps)[i], want);
  }
}

TEST(EphemeralRunSteps, TimesAndOptionalMembersRoundTrip) {
  auto started = util::TimePoint(std::chrono::nanoseconds(1767618202512300001));
  auto ended = util::TimePoint(std::chrono::seconds(1767618262));
  std::vector<StepStatus> in = {
      {.Step = kStepBuildSnapshot,
       .Status = kStepStatusCompleted,
       .StartedAt = started,
       .EndedAt = ended,
       .Error = "",
       .Detail = "snapshot <a&b>"},
      {.Step = kStepStartContainer,
       .Status = kStepStatusFailed,
       .StartedAt = ended,
       .EndedAt = std::nullopt,
       .Error = "port busy",
       .Detail = ""},
  };
  EphemeralRun run;
  ASSERT_TRUE(run.SetSteps(in));
  auto doc = nlohmann::ordered_json::parse(run.Steps);
  EXPECT_EQ(doc[0]["started_at"], util::FormatRFC3339(started));
  EXPECT_NE(doc[0]["started_at"].get<std::string>().find(".5123000"), std::string::npos);
  EXPECT_FALSE(doc[0].contains("error"));
  EXPECT_FALSE(doc[1].contains("ended_at"));
  EXPECT_FALSE(doc[1].contains("detail"));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"step", "status", "started_at", "ended_at", "detail"}));
  EXPECT_NE(run.Steps.find(R"("snapshot \u003ca\u0026b\u003e")"), std::string::npos) << run.Steps;

  auto out = run.GetSteps();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, in);
}

TEST(EphemeralRunSteps, DecodingRules) {
  struct Case {
    std::string steps;
    size_t want_size;  // when decoding succeeds
    bool ok;
  };
  const Case cases[] = {
      {"", 0, true},
      {"[]", 0, true},
      {"null", 0, true},
      {R"([{"step":"sanitize","status":"running","extra":1}])", 1, true},
      {R"([{"step":"sanitize","started_at":null}])", 1, true},
      {R"({"step":"sanitize"})", 0, false},
      {R"([{"step":5}])", 0, false},
      {R"(["sanitize"])", 0, false},
      {R"([{"step":"x","started_at":"2026-01-05 14:03:22 +0100 CET"}])", 0, false},
      {R"([{"step":"x","started_at":"yesterday"}])", 0, false},
      {"[{", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    EphemeralRun run;
    run.Steps = c.steps;
    auto got = run.GetSteps();
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(got->size(), c.want_size);
    } else {
      EXPECT_TRUE(got.error().message().starts_with("unmarshaling steps: "))
          << got.error().message();
    }
  }
}

TEST(CompactJSON, SortedKeysNoBlanksAndHTMLSafe) {
  nlohmann::json j = {{"b", "x<y"}, {"a", {1, 2}}, {"c", "p&q\xe2\x80\xa8"}};
  EXPECT_EQ(CompactJSON(j), R"({"a":[1,2],"b":"x\u003cy","c":"p\u0026q\u2028"})");
  EXPECT_EQ(CompactJSON(nlohmann::json("bad\xff")), "\"bad\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace pevrax::model
