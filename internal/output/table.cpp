/*
 * Draws a boxed text table with box-drawing characters. SmartTable collects headers and rows, and
 * raises each column's width to the widest visible text seen as rows are appended. Render adds one
 * blank of padding on each side of every column and shrinks the widths to the writer's max width
 * less the vertical bars. It then upper-cases the header lines and builds the whole text: top
 * rule, centred header row, middle rule, left-aligned body rows, bottom rule. Each cell line wider
 * than its fitted column is cut by TruncateLine, and the text is written in one call unless the
 * writer is quiet.
 */
#include <utf8proc.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/output/width.h"
#include "internal/output/writer.h"

namespace pevrax::output {
namespace {

enum class Align { kLeft, kCenter };

// Splits on '\n' and returns at least one element, so "" gives {""} and "a\n" gives {"a", ""}.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    // When no break is left, end is npos and end - start wraps, but substr clamps the length to
    // the rest of the text.
    std::string_view line = text.substr(start, end - start);
    // Drops one carriage return per line, so "a\r\nb" gives {"a", "b"}.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Upper case, one blank between words. Colour sequences are copied untouched, as
// upper-casing their final "m" would break them.
std::string TitleLine(std::string_view line) {
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == ' ' || line[i] == '\t') {
      blank = true;
      ++i;
      continue;
    }
    // A run of blanks becomes one blank, placed only before the next visible piece and only after
    // something was output, so leading and trailing blanks vanish: "last  sync " becomes "LAST
    // SYNC".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    if (size_t sgr = ColorSequenceLength(line, i)) {
      out.append(line.substr(i, sgr));
      i += sgr;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(&line[i]),
                                          static_cast<utf8proc_ssize_t>(line.size() - i), &cp);
    // A byte that is not valid UTF-8 is copied unchanged and the scan moves on by one byte.
    if (n < 1) {
      out += line[i++];
      continue;
    }
    utf8proc_uint8_t buf[4];
    // utf8proc_encode_char writes at most four bytes, which is why buf holds four.
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    i += static_cast<size_t>(n);
  }
  return out;
}

// Each column adds widths[c] copies of "─" (several bytes, one cell) joined by `middle`; widths
// {7, 10} with "┌", "┬", "┐" give "┌───────┬──────────┐".
std::string Rule(const std::vector<int>& widths, std::string_view left, std::string_view middle,
                 std::string_view right) {
  std::string line(left);
  for (size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) line += middle;
    for (int i = 0; i < widths[c]; ++i) line += "─";
  }
  line += right;
  line += '\n';
  return line;
}

// One table row; a cell with line breaks makes the row as many lines high.
std::string Row(const std::vector<std::string>& cells, const std::vector<int>& widths,
                Align align) {
  // The row is as tall as its tallest cell, at least one line; missing cells and the lines a cell
  // lacks print as blanks.
  std::vector<std::vector<std::string>> lines(widths.size());
  size_t height = 1;
  for (size_t c = 0; c < widths.size(); ++c) {
    lines[c] = SplitLines(c < cells.size() ? cells[c] : std::string());
    height = std::max(height, lines[c].size());
  }
  std::string out;
  for (size_t l = 0; l < height; ++l) {
    out += "│";
    for (size_t c = 0; c < widths.size(); ++c) {
      // The fitted width includes one blank on each side, so only width minus two cells hold text.
      int area = std::max(0, widths[c] - 2);
      std::string text = TruncateLine(l < lines[c].size() ? lines[c][l] : "", area);
      int pad = std::max(0, area - VisibleWidth(text));
      // Centring puts the smaller half of the padding first: area 8 and "TYPE" give pad 4, two
      // blanks before and two after; a pad of 5 gives two before and three after.
      int before = align == Align::kCenter ? pad / 2 : 0;
      out += ' ';
      out.append(static_cast<size_t>(before), ' ');
      out += text;
      out.append(static_cast<size_t>(pad - before), ' ');
      out += " │";
    }
    out += '\n';
  }
  return out;
}

}  // namespace

// Column widths start at each header's visible width, the widest line of a multi-line header.
SmartTable::SmartTable(std::vector<std::string> headers, Writer dest)
    : headers_(std::move(headers)), dest_(dest) {
  col_width_.reserve(headers_.size());
  for (const std::string& h : headers_) col_width_.push_back(VisibleWidth(h));
}

util::Status SmartTable::Append(std::vector<std::string> row) {
  // Only columns that have headers are measured; a short row raises just the columns it fills.
  for (size_t c = 0; c < row.size() && c < col_width_.size(); ++c) {
    col_width_[c] = std::max(col_width_[c], VisibleWidth(row[c]));
  }
  rows_.push_back(std::move(row));
  return util::Ok();
}

util::Status SmartTable::Render() const {
  // With no headers nothing is drawn, even when rows were appended.
  if (headers_.empty()) return util::Ok();
  std::vector<int> widths;
  widths.reserve(col_width_.size());
  // Two cells of padding per column: "postgres" (8) gives a width of 10.
  for (int w : col_width_) widths.push_back(w + 2);
  int columns = static_cast<int>(widths.size());
  // A table of n columns has n + 1 vertical bars, so a width of 20 with two columns leaves 17 for
  // the columns; a max width of 0 or less skips the fitting.
  if (dest_.max_width() > 0) ShrinkToFit(widths, dest_.max_width() - columns - 1);

  std::vector<std::string> titles;
  titles.reserve(headers_.size());
  for (const std::string& h : headers_) {
    // Each header line is titled on its own and the lines are joined again, so a header with line
    // breaks keeps them.
    std::vector<std::string> lines = SplitLines(h);
    std::string title;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) title += '\n';
      title += TitleLine(lines[i]);
    }
    titles.push_back(std::move(title));
  }

  std::string text = Rule(widths, "┌", "┬", "┐");
  text += Row(titles, widths, Align::kCenter);
  text += Rule(widths, "├", "┼", "┤");
  for (const auto& row : rows_) text += Row(row, widths, Align::kLeft);
  text += Rule(widths, "└", "┴", "┘");
  // The table is built and fitted even under quiet; only the write is skipped.
  if (!dest_.quiet()) Writer::Write(dest_.out(), text);
  return util::Ok();
}

}  // namespace pevrax::output
