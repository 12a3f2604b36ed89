// Version texts of the PostgreSQL programs and servers.
#include "internal/engine/pgengine/version.h"

#include <gtest/gtest.h>

#include "internal/engine/tool_shims.h"

namespace pevrax::engine::pgengine {
namespace {

using Case = engine::testing::VersionCase;
// For a case with an empty error, Check expects success with exactly `want`; otherwise it expects
// failure with exactly that message, and it traces the input.
constexpr auto Check = engine::testing::CheckVersion;

TEST(ParseToolVersion, Forms) {
  // The cases cover the marker with trailing notes, spaces and tabs around the fields, the digit
  // fallback, too few fields, a marker in the last field, and input made only of whitespace.
  const Case cases[] = {
      {"pg_dump (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)\n", "15.18", ""},
      {"psql (PostgreSQL) 16.4", "16.4", ""},
      {"  pg_restore   (PostgreSQL)\t17beta1  ", "17beta1", ""},
      // Without "(PostgreSQL)", a last field that begins with a digit.
      {"pg_dump from somewhere 16.4", "16.4", ""},
      {"pg_dump (PostgreSQL)", "", "unexpected version format: \"pg_dump (PostgreSQL)\""},
      {"a b (PostgreSQL)", "", "could not parse version from: \"a b (PostgreSQL)\""},
      {"pg_dump version unknown", "", "could not parse version from: \"pg_dump version unknown\""},
      {" \n\t", "", "empty version output"},
  };
  for (const auto& c : cases) Check(ParseToolVersion(c.in), c);
}

TEST(ParseServerVersion, FirstField) {
  // Only the first field survives, so the distribution note in parentheses after "15.4" is
  // dropped.
  const Case cases[] = {
      {"15.4 (Debian 15.4-1.pgdg120+1)\n", "15.4", ""},
      {"  16.2\n", "16.2", ""},
      {"\n", "", "empty server version output"},
  };
  for (const auto& c : cases) Check(ParseServerVersion(c.in), c);
}

TEST(MajorVersion, IntegerBeforeTheFirstDot) {
  // This test has its own case type because MajorVersion yields an int, which VersionCase and
  // CheckVersion cannot hold.
  struct MajorCase {
    std::string in;
    int want;
    std::string error;
  };
  const MajorCase cases[] = {
      {"9.6.24", 9, ""},
      {"16", 16, ""},
      {"15.4", 15, ""},
      {"+12.1", 12, ""},
      {"17beta1", 0, "parsing major version from \"17beta1\": parsing \"17beta1\": invalid syntax"},
      {"x.1", 0, "parsing major version from \"x.1\": parsing \"x\": invalid syntax"},
      {".5", 0, "parsing major version from \".5\": parsing \"\": invalid syntax"},
      {"99999999999.1", 0,
       "parsing major version from \"99999999999.1\": parsing \"99999999999\": value out of range"},
      {"", 0, "empty version string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = MajorVersion(c.in);
    if (c.error.empty()) {
      // ASSERT ends the whole test at the first failing case, so the cases after it are not run.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(IsCompatible, ToolAtLeastServer) {
  EXPECT_TRUE(IsCompatible("16.2", "16.0").value());
  EXPECT_TRUE(IsCompatible("16.2", "15.4").value());
  EXPECT_FALSE(IsCompatible("15.4", "16.0").value());
  // The tool is parsed first, and each error is prefixed with the side that failed.
  auto bad_tool = IsCompatible("dev", "16.0");
  ASSERT_FALSE(bad_tool);
  EXPECT_EQ(
      bad_tool.error().message(),
      "parsing tool version: parsing major version from \"dev\": parsing \"dev\": invalid syntax");
  // An empty server version trips MajorVersion's empty check before any parsing, giving only the
  // short message under its prefix.
  auto bad_server = IsCompatible("16.1", "");
  ASSERT_FALSE(bad_server);
  EXPECT_EQ(bad_server.error().message(), "parsing server version: empty version string");
}

}  // namespace
}  // namespace pevrax::engine::pgengine
