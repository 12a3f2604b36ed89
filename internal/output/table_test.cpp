/*
 * Tests SmartTable by rendering through a writer on string streams with colour off and comparing
 * the whole drawn text, or by checking that every line is as wide as the fitted frame. Render
 * builds, fills and prints a table while checking that each call reports success and nothing
 * reaches standard error. Lines and FrameWidth split the result and check the frame. The cases
 * cover the header and body layout, quiet output, short and long rows, colour sequences, wide
 * characters, multi-line cells and shrinking to narrow widths.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/output/width.h"
#include "internal/output/writer.h"
#include "internal/util/strings.h"

namespace pevrax::output {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Renders a table on a colourless writer of the given width.
std::string Render(const std::vector<std::string>& headers, const Rows& rows, int max_width,
                   bool quiet = false) {
  std::ostringstream out, err;
  // Colour is off so expected texts hold no escape sequences; the width passed becomes the table's
  // fitting limit.
  Writer w = New(out, err, quiet, max_width, false);
  SmartTable t = w.Table(headers);
  // Append and Render must both report success for every table built here.
  for (const auto& row : rows) EXPECT_TRUE(t.Append(row).has_value());
  EXPECT_TRUE(t.Render().has_value());
  EXPECT_EQ(err.str(), "");
  return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = util::Split(text, '\n');
  // Drops the empty last piece that the table's final line break leaves.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Every line of a drawn table is equally wide; returns that width.
int FrameWidth(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  if (lines.empty()) return 0;
  int width = VisibleWidth(lines[0]);
  // Every line, rules included, must match the first line's visible width.
  for (const std::string& line : lines) EXPECT_EQ(VisibleWidth(line), width) << line;
  return width;
}

TEST(TableTest, DrawsFrameHeaderRuleAndBody) {
  // The name column is "local" (5) plus 2 = 7 and the type column is "postgres" (8) plus 2 = 10, a
  // frame of 1 + 7 + 1 + 10 + 1 = 20.
  EXPECT_EQ(Render({"name", "type"}, {{"prod", "postgres"}, {"local", "mysql"}}, 120),
            "┌───────┬──────────┐\n"
            "│ NAME  │   TYPE   │\n"
            "├───────┼──────────┤\n"
            "│ prod  │ postgres │\n"
            "│ local │ mysql    │\n"
            "└───────┴──────────┘\n");
}

TEST(TableTest, HeaderOnlyAndNoHeaders) {
  // "last  sync " measures 11, so the column is 13; the title "LAST SYNC" (9) leaves a pad of 2,
  // one blank each side. With no rows the middle rule is followed directly by the bottom rule.
  EXPECT_EQ(Render({"last  sync "}, {}, 120),
            "┌─────────────┐\n"
            "│  LAST SYNC  │\n"
            "├─────────────┤\n"
            "└─────────────┘\n");
  // No headers: the appended row is ignored and nothing is printed.
  EXPECT_EQ(Render({}, {{"ignored"}}, 120), "");
}

TEST(TableTest, QuietBuildsButPrintsNothing) {
  std::ostringstream out, err;
  Writer w = New(out, err, true, 120, false);
  SmartTable t = w.Table({"id", "state"});
  ASSERT_TRUE(t.Append({"12345", "ok"}).has_value());
  // Widths are measured under quiet too: "12345" and "state" are both 5 wide.
  EXPECT_EQ(t.col_width(), (std::vector<int>{5, 5}));
  EXPECT_TRUE(t.Render().has_value());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST(TableTest, ShortAndLongRows) {
  std::ostringstream out, err;
  Writer w = New(out, err, false, 120, false);
  SmartTable t = w.Table({"a", "b"});
  ASSERT_TRUE(t.Append({"x"}).has_value());
  // The third cell is stored but, having no header, is neither measured nor drawn.
  ASSERT_TRUE(t.Append({"y", "z", "an extra cell that is not measured"}).has_value());
  EXPECT_EQ(t.rows().back().size(), 3u);
  // Both columns stay at the one cell of their single-letter headers.
  EXPECT_EQ(t.col_width(), (std::vector<int>{1, 1}));
  ASSERT_TRUE(t.Render().has_value());
  EXPECT_EQ(out.str(),
            "┌───┬───┐\n"
            "│ A │ B │\n"
            "├───┼───┤\n"
            "│ x │   │\n"
            "│ y │ z │\n"
            "└───┴───┘\n");
}

TEST(TableTest, StatusWordCountsFourCells) {
  // The colour flag is process-wide, so it is restored right after the coloured word is built.
  const bool saved = ColorEnabled();
  SetColorEnabled(true);
  std::string ok = StatusOK();
  SetColorEnabled(saved);
  ASSERT_NE(ok.find('\x1b'), std::string::npos);

  std::ostringstream out, err;
  SmartTable t = New(out, err, false, 120, false).Table({"db", "ok"});
  ASSERT_TRUE(t.Append({"main", ok}).has_value());
  // "✓ OK" is four cells; its escape bytes count nothing.
  EXPECT_EQ(t.col_width()[1], 4);
  ASSERT_TRUE(t.Render().has_value());
  // Both columns measure 4 ("main" and the status word), plus 2 each, between three bars: 15.
  EXPECT_EQ(FrameWidth(out.str()), 1 + 6 + 1 + 6 + 1);
  // The colour sequences reach the output unchanged inside the cell.
  EXPECT_NE(out.str().find("│ " + ok + " │"), std::string::npos);
}

TEST(TableTest, WideCharactersAlignAndTruncateWhole) {
  // Two wide characters take four cells, so the column is as wide as "name".
  EXPECT_EQ(Render({"name", "n"}, {{"数据", "1"}, {"abcd", "2"}}, 120),
            "┌──────┬───┐\n"
            "│ NAME │ N │\n"
            "├──────┼───┤\n"
            "│ 数据 │ 1 │\n"
            "│ abcd │ 2 │\n"
            "└──────┴───┘\n");
  // 16 + 2 and 5 + 2 cells fitted to 20 - 3: the first column keeps 10, a text area of 8;
  // three wide characters and the ellipsis take 7, the fourth would not fit.
  std::string text = Render({"名前", "value"}, {{"データベース接続", "x"}}, 20);
  EXPECT_EQ(text,
            "┌──────────┬───────┐\n"
            "│   名前   │ VALUE │\n"
            "├──────────┼───────┤\n"
            "│ データ…  │ x     │\n"
            "└──────────┴───────┘\n");
  // The fitted columns 10 and 7 plus three bars give exactly the writer's width.
  EXPECT_EQ(FrameWidth(text), 20);
}

TEST(TableTest, MultiLineCells) {
  // "second line" (11) sets the value column to 13; the first row takes two lines and its key
  // column is blank on the second.
  EXPECT_EQ(Render({"key", "value"}, {{"a", "first\nsecond line"}, {"b", "c"}}, 120),
            "┌─────┬─────────────┐\n"
            "│ KEY │    VALUE    │\n"
            "├─────┼─────────────┤\n"
            "│ a   │ first       │\n"
            "│     │ second line │\n"
            "│ b   │ c           │\n"
            "└─────┴─────────────┘\n");
}

TEST(TableTest, SevenColumnsFitTheWidth) {
  const std::vector<std::string> headers = {"id",     "name",    "source", "target",
                                            "status", "created", "notes"};
  const Rows rows = {
      {"1", "production-replica", "postgres://db.internal:5432/app", "local", "ok",
       "2024-05-01 10:00:00", "nightly snapshot of the main database"},
      {"22", "staging", "mysql://stage:3306/shop", "s3://bucket/key", "failed",
       "2024-05-02 11:30:00", "multi\nline"},
  };
  // Fitting limit is 50 - 7 - 1 = 42 cells for the seven columns.
  std::string text = Render(headers, rows, 50);
  EXPECT_EQ(FrameWidth(text), 50);
  // The top rule holds the seven fitted widths: 42 cells of '─' in total.
  std::string top = Lines(text).front();
  int dashes = 0;
  // "─" is several bytes, so the dashes are counted by finding each whole character.
  for (size_t i = top.find("─"); i != std::string::npos; i = top.find("─", i + 1)) ++dashes;
  EXPECT_EQ(dashes, 42);
  EXPECT_NE(text.find("…"), std::string::npos);
  // "ID" and "22" make a column of 4, below the 6 that ShrinkToFit never touches.
  EXPECT_NE(text.find("│ ID "), std::string::npos);  // the narrow column is untouched
}

TEST(TableTest, NarrowColumnsPrintUnchanged) {
  const std::vector<std::string> headers = {"abcd", "b", "cc", "d"};
  const Rows rows = {{"1", "2345", "6789", "0123"}};
  // Every column is 4 + 2 = 6 wide, so even a width of 10 leaves the columns as they are.
  std::string wide = Render(headers, rows, 1000);
  EXPECT_EQ(Render(headers, rows, 10), wide);
  // Four columns of 6 and five bars: 29.
  EXPECT_EQ(FrameWidth(wide), 4 * 6 + 5);
  EXPECT_EQ(wide.find("…"), std::string::npos);
}

TEST(TableTest, HeadersTruncateToo) {
  // 18 + 2 and 1 + 2 fitted to 13 - 3 = 10: the excess of 13 comes off the first column alone,
  // leaving 7. The header is upper-cased before it is cut, as titles go through the same row
  // drawing as cells.
  std::string text = Render({"a very long header", "x"}, {{"v", "y"}}, 13);
  // 20 + 3 cells fitted to 13 - 3: the first column keeps 7, a text area of 5.
  EXPECT_EQ(text,
            "┌───────┬───┐\n"
            "│ A VE… │ X │\n"
            "├───────┼───┤\n"
            "│ v     │ y │\n"
            "└───────┴───┘\n");
}

}  // namespace
}  // namespace pevrax::output
