// Terminal output for people: one-line status messages led by a coloured symbol, bare
// values, and tables fitted to the terminal width. One Writer per process, made by the
// start-up and never changed afterwards; it is used from the command's own thread only
// and takes no lock. A stream that fails to take a write (standard output piped into a
// program that has exited) stops the command as an interrupt does
// (util::StopForClosedOutput); the text is lost.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/error.h"

namespace pevrax::output {

// ---- Colour ---------------------------------------------------------------------------

// The colour rule: off when NO_COLOR is non-empty, when TERM is "dumb", or when standard
// output is not a terminal. Null pointers mean unset variables.
bool ColorAllowed(const char* no_color, const char* term, bool stdout_is_terminal);

// The process-wide decision, taken from the environment and standard output the first
// time it is asked for. SetColorEnabled replaces it (tests use it).
bool ColorEnabled();
void SetColorEnabled(bool enabled);

// ESC "[" code "m" symbol ESC "[0m", or the bare symbol when `color` is false.
std::string Paint(int code, std::string_view symbol, bool color);

// ---- Status words for table cells (the symbol carries the colour, the word is plain) ---

std::string StatusOK();            // green "✓ OK"
std::string StatusFailed();        // red "✗ FAILED"
std::string StatusSynced();        // green "✓ synced"
std::string StatusNotSynced();     // yellow "⚠ not synced"
std::string StatusNA();            // grey "- n/a"
std::string StatusCompatible();    // green "✓ compatible"
std::string StatusIncompatible();  // red "✗ incompatible"
std::string StatusUnknown();       // grey "? unknown"
std::string StatusFound();         // green "✓ found"
std::string StatusNotFound();      // red "✗ not found"
std::string StatusNotUsed();       // red "✗ not used"

// ---- Writer ---------------------------------------------------------------------------

// Cells of the window behind `fd` (TIOCGWINSZ); `fallback` when the query fails (a file
// or a pipe) or reports less than one column.
int TerminalWidth(int fd, int fallback);

class SmartTable;

class Writer {
 public:
  // The streams are borrowed and must outlive the writer and its tables.
  Writer(std::ostream& out, std::ostream& err_out, bool quiet, int max_width, bool color)
      : out_(&out), err_out_(&err_out), quiet_(quiet), max_width_(max_width), color_(color) {}

  // Green "✓ message" on standard output; dropped under quiet.
  template <class... Args>
  void Success(fmt::format_string<Args...> format, Args&&... args) const {
    if (!quiet_) Symbol(*out_, 32, "✓", fmt::format(format, std::forward<Args>(args)...));
  }
  // Cyan "→ message" on standard output; dropped under quiet. An empty message gives the
  // arrow and one blank, used as a spacer line.
  template <class... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) const {
    if (!quiet_) Symbol(*out_, 36, "→", fmt::format(format, std::forward<Args>(args)...));
  }
  // Yellow "! message" on standard error, also under quiet.
  template <class... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) const {
    Symbol(*err_out_, 33, "!", fmt::format(format, std::forward<Args>(args)...));
  }
  // Red "✗ message" on standard error, also under quiet.
  template <class... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) const {
    Symbol(*err_out_, 31, "✗", fmt::format(format, std::forward<Args>(args)...));
  }
  // "  ✓ label: value" on standard output; dropped under quiet.
  void VerifyOK(std::string_view label, std::string_view value) const;
  // The formatted text exactly, no line break added; dropped under quiet.
  template <class... Args>
  void Plain(fmt::format_string<Args...> format, Args&&... args) const {
    if (!quiet_) Write(*out_, fmt::format(format, std::forward<Args>(args)...));
  }
  // The arguments in their "{}" form separated by blanks, then a line break; no argument
  // gives an empty line. Dropped under quiet.
  template <class... Args>
  void Println(const Args&... args) const {
    if (quiet_) return;
    std::vector<std::string> parts{fmt::format("{}", args)...};
    std::string line;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) line += ' ';
      line += parts[i];
    }
    line += '\n';
    Write(*out_, line);
  }

  // A new table whose columns are the headers.
  SmartTable Table(std::vector<std::string> headers) const;

  std::ostream& out() const { return *out_; }
  std::ostream& err_out() const { return *err_out_; }
  bool quiet() const { return quiet_; }
  int max_width() const { return max_width_; }
  bool color() const { return color_; }

  // Writes `text` and flushes, so that progress shows before long work even on a pipe. A
  // failed write stops the command.
  static void Write(std::ostream& stream, std::string_view text);

 private:
  void Symbol(std::ostream& stream, int code, std::string_view symbol,
              std::string_view message) const;

  std::ostream* out_;
  std::ostream* err_out_;
  bool quiet_;
  int max_width_;
  bool color_;
};

// The process's writer on standard output and standard error, coloured by ColorEnabled().
// A `max_width` of 0 or less becomes the width of the terminal behind standard output,
// 120 when there is none.
Writer New(bool quiet, int max_width);
// A writer on the given streams. They are not a terminal, so a `max_width` of 0 or less
// becomes 120.
Writer New(std::ostream& out, std::ostream& err_out, bool quiet, int max_width, bool color);

// ---- Tables ---------------------------------------------------------------------------

// One listing: made by Writer::Table, filled by Append, printed once by Render. It keeps
// a copy of the writer (the streams stay shared) for `quiet`, `max_width` and `out`.
class SmartTable {
 public:
  SmartTable(std::vector<std::string> headers, Writer dest);

  // Stores the row and raises each column's width to its cell's visible width. Cells
  // beyond the headers are stored but neither measured nor printed. Never fails.
  util::Status Append(std::vector<std::string> row);

  // Fits the columns to the writer's width (the n + 1 vertical rules count against it)
  // and prints the table to the writer's standard output; under quiet the table is built
  // and fitted but nothing is printed. No headers print nothing. Never fails: the whole
  // table is laid out before anything is written.
  util::Status Render() const;

  const std::vector<std::string>& headers() const { return headers_; }
  const std::vector<std::vector<std::string>>& rows() const { return rows_; }
  // The largest visible width met so far in each column, header included.
  const std::vector<int>& col_width() const { return col_width_; }

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
  Writer dest_;
  std::vector<int> col_width_;
};

}  // namespace pevrax::output
