// Measuring and fitting text in terminal cells, for the tables of the writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pevrax::output {

// Cells the terminal uses for `text`: colour sequences ("\x1b[" digits/';' "m") count
// nothing, East Asian wide and full-width characters two, combining and zero-width
// characters none, everything else (ambiguous-width characters included) one. Text with
// line breaks is as wide as its widest line. An invalid UTF-8 byte counts one cell, as
// the terminal shows a replacement character for it.
int VisibleWidth(std::string_view text);

// Length of the colour sequence starting at `pos` of `s`, or 0 when there is none.
size_t ColorSequenceLength(std::string_view s, size_t pos);

// Cuts one line (no line breaks) to at most `cells` cells. A line that is wider keeps as
// many leading cells as fit in `cells` minus the ellipsis and ends with "…"; when `cells`
// is narrower than the ellipsis it is cut without one. A wide character is never split,
// so the result may be a cell short. Colour sequences in the kept part stay, and a reset
// is added after them so that a cut cannot leave the colour switched on.
std::string TruncateLine(std::string_view line, int cells);

// Narrows the widest columns in place until the widths add up to `limit` or no column
// wider than 6 is left. Columns of 6 or less are never touched and none is narrowed
// below 6, so the result may stay wider than `limit`.
void ShrinkToFit(std::vector<int>& widths, int limit);

}  // namespace pevrax::output
