#include "internal/output/width.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace pevrax::output {
namespace {

TEST(VisibleWidthTest, CountsTerminalCells) {
  struct Case {
    std::string text;
    int cells;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"plain", 5},
      {"中文", 4},                  // wide
      {"ＡＢ", 4},                  // full-width
      {"e\u0301", 1},               // combining accent
      {"a\u200bb", 2},              // zero-width space
      {"…", 1},                     // ambiguous counts one
      {"\x1b[32m✓\x1b[0m OK", 4},   // colour sequences count nothing
      {"\x1b[1;31mbold\x1b[m", 4},  // parameters and an empty reset
      {"\x1b[K", 2},                // not a colour sequence: '[' and 'K' show
      {"\xff", 1},                  // stray byte shows as a replacement
      {"ab\nlonger\nc", 6},         // widest line
      {"データ\x1b[0m\n\x1b[31mx", 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VisibleWidth(c.text), c.cells) << c.text;
  }
}

TEST(TruncateLineTest, KeepsLeadingCellsAndEllipsis) {
  struct Case {
    std::string line;
    int cells;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello", 5, "hello"},
      {"hello", 9, "hello"},
      {"hello world", 8, "hello w…"},
      {"hello", 1, "…"},
      {"hello", 0, ""},  // narrower than the ellipsis: cut without it
      {"中文字", 5, "中文…"},
      {"中文字", 4, "中…"},  // the second wide character does not fit in 3 cells
      {"e\u0301tude", 3, "e\u0301t…"},
      {"\x1b[31mred text\x1b[0m", 5, "\x1b[31mred \x1b[0m…"},
      {"\x1b[32m✓\x1b[0m OK", 4, "\x1b[32m✓\x1b[0m OK"},
      {"\x1b[32m✓\x1b[0m OK", 3, "\x1b[32m✓\x1b[0m \x1b[0m…"},
  };
  for (const Case& c : cases) {
    std::string got = TruncateLine(c.line, c.cells);
    EXPECT_EQ(got, c.want) << c.line << " in " << c.cells;
    EXPECT_LE(VisibleWidth(got), c.cells) << c.line;
  }
}

TEST(ShrinkToFitTest, NarrowsWidestColumns) {
  struct Case {
    std::vector<int> widths;
    int limit;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {{10, 30, 20}, 40, {10, 15, 15}},
      {{8, 9, 9}, 20, {6, 7, 7}},
      {{12, 12, 12}, 10, {6, 6, 6}},
      {{10, 10}, 30, {10, 10}},          // already fits
      {{10, 10}, 20, {10, 10}},          // exactly fits
      {{5, 6, 4}, 3, {5, 6, 4}},         // nothing wider than 6
      {{4, 20}, 12, {4, 8}},             // narrow columns are never touched
      {{30, 3}, 5, {6, 3}},              // stops at 6, still too wide
      {{10, 10}, -5, {6, 6}},            // limit below zero
      {{9, 9, 9, 9}, 33, {8, 8, 8, 9}},  // three cells shed by the leftmost three
      {{20, 7, 20}, 30, {11, 7, 12}},    // leftmost of the widest gives the extra cell
      {{}, 10, {}},
  };
  for (const Case& c : cases) {
    std::vector<int> widths = c.widths;
    ShrinkToFit(widths, c.limit);
    EXPECT_EQ(widths, c.want) << "limit " << c.limit;
  }
}

TEST(ShrinkToFitTest, SevenColumnsFitFortyTwoCells) {
  std::vector<int> widths = {5, 12, 30, 8, 14, 9, 22};
  const std::vector<int> before = widths;
  ShrinkToFit(widths, 50 - 7 - 1);
  EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), 0), 42);
  for (size_t i = 0; i < widths.size(); ++i) {
    EXPECT_LE(widths[i], before[i]);
    EXPECT_GE(widths[i], std::min(before[i], 6));
  }
}

}  // namespace
}  // namespace pevrax::output
