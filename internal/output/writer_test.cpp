/*
 * Tests the Writer and its helpers. Each message kind is run with and without quiet, and colour is
 * checked to fall only on the leading symbol. Also covered: the default width, the colour rule's
 * cases, every tested status word with colour on and off, and TerminalWidth on a pseudo-terminal,
 * a pipe and a bad descriptor. The process-wide decision is checked by re-running this test binary
 * as a probe, whose standard output and environment are set up here and whose standard error is
 * read back.
 */
#include "internal/output/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// The process environment, copied and edited before re-running the binary.
extern char** environ;

namespace pevrax::output {
namespace {

// Re-run of this binary that reports the process-wide colour decision and the default
// width: prints a warning through New() on standard error, then "width=N", and exits
// before any test runs.
const bool kProbe = [] {
  // Runs during static initialisation, before any test; without the variable it does nothing.
  if (std::getenv("PEVRAX_OUTPUT_PROBE") == nullptr) return false;
  // A width of 0 makes New query the real standard output, which RunProbe has pointed at a
  // terminal or /dev/null.
  Writer w = New(false, 0);
  w.Warn("probe");
  std::fprintf(stderr, "width=%d\n", w.max_width());
  std::fflush(stderr);
  // _exit skips normal shutdown, so standard error is flushed by hand first and no test runs in
  // the probe.
  _exit(0);
}();

struct Capture {
  std::ostringstream out;
  std::ostringstream err;
};

TEST(WriterTest, MessagesWithoutColour) {
  struct Case {
    std::string name;
    std::function<void(const Writer&)> call;
    std::string out;
    std::string err;
    bool kept_when_quiet;
  };
  const std::vector<Case> cases = {
      {"success", [](const Writer& w) { w.Success("saved {}", "prod"); }, "✓ saved prod\n", "",
       false},
      {"info", [](const Writer& w) { w.Info("{} tables", 3); }, "→ 3 tables\n", "", false},
      {"info spacer", [](const Writer& w) { w.Info(""); }, "→ \n", "", false},
      {"warn", [](const Writer& w) { w.Warn("slow: {}", "x"); }, "", "! slow: x\n", true},
      {"error", [](const Writer& w) { w.Error("broken"); }, "", "✗ broken\n", true},
      {"verify", [](const Writer& w) { w.VerifyOK("rows", "12"); }, "  ✓ rows: 12\n", "", false},
      {"plain", [](const Writer& w) { w.Plain("a{}b", 1); }, "a1b", "", false},
      {"println", [](const Writer& w) { w.Println("id", 7, true); }, "id 7 true\n", "", false},
      {"println empty", [](const Writer& w) { w.Println(); }, "\n", "", false},
      {"println empty text", [](const Writer& w) { w.Println(""); }, "\n", "", false},
      {"println keeps empty parts", [](const Writer& w) { w.Println("a", "", "b"); }, "a  b\n", "",
       false},
  };
  for (const Case& c : cases) {
    // Each case runs twice; under quiet only warnings and errors must still appear.
    for (bool quiet : {false, true}) {
      Capture cap;
      // Fresh streams per run, colour off and a width of 80.
      c.call(New(cap.out, cap.err, quiet, 80, false));
      bool printed = !quiet || c.kept_when_quiet;
      EXPECT_EQ(cap.out.str(), printed ? c.out : "") << c.name << " quiet=" << quiet;
      EXPECT_EQ(cap.err.str(), printed ? c.err : "") << c.name << " quiet=" << quiet;
    }
  }
}

TEST(WriterTest, ColoursOnlyTheSymbol) {
  Capture cap;
  Writer w = New(cap.out, cap.err, false, 80, true);
  w.Success("done");
  w.Info("next");
  w.VerifyOK("schema", "ok");
  w.Warn("careful");
  w.Error("failed");
  EXPECT_EQ(cap.out.str(),
            "\x1b[32m✓\x1b[0m done\n"
            "\x1b[36m→\x1b[0m next\n"
            "  \x1b[32m✓\x1b[0m schema: ok\n");
  EXPECT_EQ(cap.err.str(),
            "\x1b[33m!\x1b[0m careful\n"
            "\x1b[31m✗\x1b[0m failed\n");
}

TEST(WriterTest, WidthDefaultsTo120OffTheTerminal) {
  Capture cap;
  EXPECT_EQ(New(cap.out, cap.err, false, 0, false).max_width(), 120);
  EXPECT_EQ(New(cap.out, cap.err, false, -3, false).max_width(), 120);
  EXPECT_EQ(New(cap.out, cap.err, false, 50, false).max_width(), 50);
}

TEST(ColorTest, RuleFollowsEnvironmentAndTerminal) {
  struct Case {
    const char* no_color;
    const char* term;
    bool tty;
    bool want;
  };
  const std::vector<Case> cases = {
      {nullptr, "xterm-256color", true, true},
      {"", "xterm", true, true},  // set but empty does not count
      {"1", "xterm", true, false},
      {"false", "xterm", true, false},
      {nullptr, "dumb", true, false},
      {nullptr, nullptr, true, true},
      {nullptr, "xterm", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColorAllowed(c.no_color, c.term, c.tty), c.want)
        << (c.no_color ? c.no_color : "(unset)") << " " << (c.term ? c.term : "(unset)") << " "
        << c.tty;
  }
}

TEST(ColorTest, StatusWords) {
  struct Case {
    std::function<std::string()> word;
    std::string coloured;
    std::string bare;
  };
  const std::vector<Case> cases = {
      {StatusOK, "\x1b[32m✓\x1b[0m OK", "✓ OK"},
      {StatusFailed, "\x1b[31m✗\x1b[0m FAILED", "✗ FAILED"},
      {StatusSynced, "\x1b[32m✓\x1b[0m synced", "✓ synced"},
      {StatusNotSynced, "\x1b[33m⚠\x1b[0m not synced", "⚠ not synced"},
      {StatusNA, "\x1b[90m-\x1b[0m n/a", "- n/a"},
      {StatusCompatible, "\x1b[32m✓\x1b[0m compatible", "✓ compatible"},
      {StatusIncompatible, "\x1b[31m✗\x1b[0m incompatible", "✗ incompatible"},
      {StatusUnknown, "\x1b[90m?\x1b[0m unknown", "? unknown"},
      {StatusFound, "\x1b[32m✓\x1b[0m found", "✓ found"},
      {StatusNotFound, "\x1b[31m✗\x1b[0m not found", "✗ not found"},
  };
  // The flag is process-wide, so it is saved and restored around the cases.
  const bool saved = ColorEnabled();
  for (const Case& c : cases) {
    SetColorEnabled(true);
    EXPECT_EQ(c.word(), c.coloured);
    SetColorEnabled(false);
    EXPECT_EQ(c.word(), c.bare);
  }
  SetColorEnabled(saved);
}

// A pseudo-terminal whose window is `columns` wide; returns the terminal side.
int OpenTerminal(int columns, int* controller) {
  // O_NOCTTY keeps the test from taking the pseudo-terminal as its controlling terminal.
  int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  // The window size is set on the controller side and read back from the terminal side.
  if (ioctl(fd, TIOCSWINSZ, &size) != 0) return -1;
  *controller = fd;
  // -1 if the terminal side cannot be opened; the controller is then still returned and must be
  // closed by the caller.
  return open(ptsname(fd), O_RDWR | O_NOCTTY);
}

TEST(TerminalWidthTest, ReadsTheWindowOrFallsBack) {
  int controller = -1;
  int terminal = OpenTerminal(77, &controller);
  ASSERT_GE(terminal, 0);
  EXPECT_EQ(TerminalWidth(terminal, 120), 77);

  winsize zero{};
  // Shrinking the window to 0 columns must make TerminalWidth fall back.
  ASSERT_EQ(ioctl(controller, TIOCSWINSZ, &zero), 0);
  EXPECT_EQ(TerminalWidth(terminal, 120), 120);  // a window of no columns
  close(terminal);
  close(controller);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A pipe has no window, so the query fails and the fallback is returned.
  EXPECT_EQ(TerminalWidth(pipe_fds[1], 99), 99);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(TerminalWidth(-1, 120), 120);
}

// Runs this binary as a probe with the given environment additions and standard output
// on a terminal of 77 columns (or /dev/null); returns what it wrote on standard error.
std::string RunProbe(const std::vector<std::string>& env_add, bool on_terminal) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Inherited NO_COLOR and TERM are dropped so that only the case's own settings reach the
    // probe.
    if (entry.rfind("NO_COLOR=", 0) == 0 || entry.rfind("TERM=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("PEVRAX_OUTPUT_PROBE=1");
  env.insert(env.end(), env_add.begin(), env_add.end());
  std::vector<char*> envp;
  // The pointers point into env, which stays alive until execve has copied them.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int controller = -1;
  // /dev/null is not a terminal, so the probe should see colour off and width 120.
  int out_fd = on_terminal ? OpenTerminal(77, &controller) : open("/dev/null", O_WRONLY);
  if (out_fd < 0) return "cannot open standard output";
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return "cannot make a pipe";
  // /proc/self/exe re-runs this same test binary; the probe variable makes it stop before its
  // tests.
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, standard output goes to the terminal or /dev/null and standard error into the
    // pipe.
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execve(self, argv, envp.data());
    // Reached only when execve fails.
    _exit(127);
  }
  // The parent closes its copy of the write end so that read sees end of file when the child
  // exits.
  close(err_pipe[1]);
  close(out_fd);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(err_pipe[0]);
  int status = 0;
  // The child is reaped before the controller closes, so its terminal stays open while it runs.
  waitpid(pid, &status, 0);
  if (controller >= 0) close(controller);
  return got;
}

TEST(ColorTest, ProcessDecisionAppliesToBothStreams) {
  struct Case {
    std::vector<std::string> env;
    bool on_terminal;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"TERM=xterm"}, true, "\x1b[33m!\x1b[0m probe\nwidth=77\n"},
      {{"TERM=xterm", "NO_COLOR="}, true, "\x1b[33m!\x1b[0m probe\nwidth=77\n"},
      {{"TERM=xterm", "NO_COLOR=1"}, true, "! probe\nwidth=77\n"},
      {{"TERM=dumb"}, true, "! probe\nwidth=77\n"},
      {{"TERM=xterm"}, false, "! probe\nwidth=120\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunProbe(c.env, c.on_terminal), c.want)
        << (c.env.size() > 1 ? c.env[1] : c.env[0]) << " terminal=" << c.on_terminal;
  }
}

}  // namespace
}  // namespace pevrax::output
