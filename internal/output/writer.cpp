/*
 * Implements the colour rule, symbol painting, status words, the terminal width query and the
 * Writer's output. The colour decision is taken once per process from NO_COLOR, TERM and whether
 * standard output is a terminal, and can be replaced later. Status words follow that process-wide
 * decision, while Writer messages follow the writer's own colour flag. Every write is flushed, and
 * a failed stream stops the command. The two New functions choose the width: the terminal's or 120
 * for the process writer, 120 for given streams.
 */
#include "internal/output/writer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "internal/util/signals.h"

namespace pevrax::output {
namespace {

constexpr int kFallbackWidth = 120;

std::atomic<bool>& ColorFlag() {
  // A function-local static is initialised once, on the first call, so the environment is read
  // then; the atomic lets SetColorEnabled replace the value later.
  static std::atomic<bool> flag{
      ColorAllowed(std::getenv("NO_COLOR"), std::getenv("TERM"), isatty(STDOUT_FILENO) == 1)};
  return flag;
}

std::string Word(int code, std::string_view symbol, std::string_view word) {
  // Uses the process-wide decision at the time the word is built, not any writer's colour flag.
  return fmt::format("{} {}", Paint(code, symbol, ColorEnabled()), word);
}

}  // namespace

bool ColorAllowed(const char* no_color, const char* term, bool stdout_is_terminal) {
  // NO_COLOR set but empty does not turn colour off.
  if (no_color != nullptr && *no_color != '\0') return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return stdout_is_terminal;
}

bool ColorEnabled() { return ColorFlag().load(); }

void SetColorEnabled(bool enabled) { ColorFlag().store(enabled); }

std::string Paint(int code, std::string_view symbol, bool color) {
  if (!color) return std::string(symbol);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, symbol);
}

std::string StatusOK() { return Word(32, "✓", "OK"); }
std::string StatusFailed() { return Word(31, "✗", "FAILED"); }
std::string StatusSynced() { return Word(32, "✓", "synced"); }
std::string StatusNotSynced() { return Word(33, "⚠", "not synced"); }
std::string StatusNA() { return Word(90, "-", "n/a"); }
std::string StatusCompatible() { return Word(32, "✓", "compatible"); }
std::string StatusIncompatible() { return Word(31, "✗", "incompatible"); }
std::string StatusUnknown() { return Word(90, "?", "unknown"); }
std::string StatusFound() { return Word(32, "✓", "found"); }
std::string StatusNotFound() { return Word(31, "✗", "not found"); }
std::string StatusNotUsed() { return Word(31, "✗", "not used"); }

int TerminalWidth(int fd, int fallback) {
  winsize size{};
  // A failed query (file, pipe, bad descriptor) or a window of 0 columns gives the fallback.
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col < 1) return fallback;
  return size.ws_col;
}

void Writer::VerifyOK(std::string_view label, std::string_view value) const {
  if (quiet_) return;
  // Colour here follows this writer's own flag.
  Write(*out_, fmt::format("  {} {}: {}\n", Paint(32, "✓", color_), label, value));
}

SmartTable Writer::Table(std::vector<std::string> headers) const {
  return SmartTable(std::move(headers), *this);
}

void Writer::Write(std::ostream& stream, std::string_view text) {
  // Flushes after each write so output shows at once, and checks the stream state after the flush
  // so a failed flush counts too.
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
  // Nobody reads what follows: the work it reports on is not left half-done either.
  if (!stream) util::StopForClosedOutput();
}

void Writer::Symbol(std::ostream& stream, int code, std::string_view symbol,
                    std::string_view message) const {
  Write(stream, fmt::format("{} {}\n", Paint(code, symbol, color_), message));
}

Writer New(bool quiet, int max_width) {
  // Only a width of 0 or less asks the terminal; colour comes from the process-wide decision.
  if (max_width <= 0) max_width = TerminalWidth(STDOUT_FILENO, kFallbackWidth);
  return Writer(std::cout, std::cerr, quiet, max_width, ColorEnabled());
}

Writer New(std::ostream& out, std::ostream& err_out, bool quiet, int max_width, bool color) {
  // Given streams are never queried as a terminal, so the fallback applies directly.
  if (max_width <= 0) max_width = kFallbackWidth;
  return Writer(out, err_out, quiet, max_width, color);
}

}  // namespace pevrax::output
