/*
 * Measures text in terminal cells and fits it into columns. NextPiece splits a string into colour
 * sequences (no cells), UTF-8 characters (utf8proc width, never below zero) or stray bytes (one
 * cell). LineWidth sums the pieces of one line, VisibleWidth takes the widest line, and
 * TruncateLine keeps leading pieces within a cell budget. ShrinkToFit narrows the widest column
 * widths step by step toward a limit.
 */
#include "internal/output/width.h"

#include <utf8proc.h>

#include <algorithm>
#include <numeric>

namespace pevrax::output {
namespace {

constexpr std::string_view kEllipsis = "…";
constexpr int kEllipsisWidth = 1;
constexpr std::string_view kReset = "\x1b[0m";
// ShrinkToFit lowers no column below this width and leaves columns at or under it alone.
constexpr int kNarrowest = 6;

// One unit of text: a colour sequence, a character or a stray byte.
struct Piece {
  size_t length;
  int width;
  bool sgr;
};

Piece NextPiece(std::string_view s, size_t i) {
  if (size_t n = ColorSequenceLength(s, i)) return {n, 0, true};
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // An invalid byte is one cell and one byte long, so the scan always moves forward.
  if (n < 1) return {1, 1, false};
  // Clamped so that no character can lower a line's width.
  return {static_cast<size_t>(n), std::max(0, utf8proc_charwidth(cp)), false};
}

int LineWidth(std::string_view line) {
  int width = 0;
  for (size_t i = 0; i < line.size();) {
    Piece p = NextPiece(line, i);
    width += p.width;
    i += p.length;
  }
  return width;
}

}  // namespace

size_t ColorSequenceLength(std::string_view s, size_t i) {
  // Matches ESC '[' then digits or ';' then 'm': "\x1b[0m" gives 4, "\x1b[K" gives 0 and shows as
  // ordinary text.
  if (i + 1 >= s.size() || s[i] != '\x1b' || s[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
  return j < s.size() && s[j] == 'm' ? j + 1 - i : 0;
}

int VisibleWidth(std::string_view text) {
  int widest = 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    widest = std::max(widest, LineWidth(text.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return widest;
}

std::string TruncateLine(std::string_view line, int cells) {
  // A line that fits is returned unchanged, with no ellipsis.
  if (LineWidth(line) <= cells) return std::string(line);
  bool with_ellipsis = cells >= kEllipsisWidth;
  int budget = with_ellipsis ? cells - kEllipsisWidth : std::max(0, cells);
  std::string kept;
  bool coloured = false;
  int used = 0;
  for (size_t i = 0; i < line.size();) {
    Piece p = NextPiece(line, i);
    // Stops at the first piece that does not fit, so a wide character is never split. Zero-width
    // pieces right at the limit are still kept: "\x1b[32m✓\x1b[0m OK" in 3 keeps ✓, its reset and
    // the blank.
    if (used + p.width > budget) break;
    kept.append(line.substr(i, p.length));
    coloured = coloured || p.sgr;
    used += p.width;
    i += p.length;
  }
  // The reset is added whenever any colour sequence was kept, even if the kept part already ends
  // in one.
  if (coloured) kept.append(kReset);
  if (with_ellipsis) kept.append(kEllipsis);
  return kept;
}

void ShrinkToFit(std::vector<int>& widths, int limit) {
  if (widths.empty()) return;
  while (true) {
    // Each round lowers the widest columns: to the next narrower width (at least 6) if that still
    // leaves excess, otherwise by just the excess. {10, 30, 20} to 40: 30 drops to 20, then {10,
    // 20, 20} with 10 excess shares it, giving {10, 15, 15}.
    int excess = std::accumulate(widths.begin(), widths.end(), 0) - limit;
    if (excess <= 0) return;
    int widest = *std::max_element(widths.begin(), widths.end());
    // Nothing is wider than 6: stop, even if the sum still exceeds the limit.
    if (widest <= kNarrowest) return;
    int next = 0;
    for (int w : widths) {
      if (w < widest) next = std::max(next, w);
    }
    int floor = std::max(next, kNarrowest);
    int count = static_cast<int>(std::count(widths.begin(), widths.end(), widest));
    if (count * (widest - floor) <= excess) {
      std::replace(widths.begin(), widths.end(), widest, floor);
      continue;
    }
    // The excess is smaller than what the widest columns could give: share it out,
    // the leftmost of them giving one more each.
    int share = excess / count;
    int extra = excess % count;
    for (int& w : widths) {
      if (w != widest) continue;
      w -= share;
      if (extra > 0) {
        --w;
        --extra;
      }
    }
  }
}

}  // namespace pevrax::output
