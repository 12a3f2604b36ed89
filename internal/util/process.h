// Running one external program to completion: no shell, the program found on $PATH, its
// input fed and its output drained at the same time, and the whole process group ended
// when the Context ends.
//
// The child runs in a session (and so a process group) of its own, without a controlling
// terminal: nothing it starts can read from our terminal, and a cancel reaches every
// process it forked (pg_dump -j starts workers). When the Context is cancelled or its
// deadline passes, the group gets SIGINT (clients cancel their server-side work), then
// SIGTERM and SIGKILL after short graces, and the child is reaped before RunProcess
// returns. When the program ends by itself, whatever it left running in its group is
// killed too, so no process outlives a call. The child gets
// SIGKILL as its parent-death signal, so it does not outlive us either when we are killed
// outright (the signal follows the calling thread, which waits for the child anyway).
//
// Safe to call from several threads at once: every descriptor is close-on-exec and the
// child closes all but its three standard ones.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/error.h"

namespace pevrax::util {

enum class Capture {
  // Standard output and standard error kept apart, in `out` and `err`.
  kSeparate,
  // Both streams through one pipe into `out`, in the order the program wrote them.
  kCombined,
};

struct Command {
  // A bare name is looked up on $PATH (LookPath); argv[0] is the name as given.
  std::string program;
  std::vector<std::string> args;
  // Set in the child's environment, each replacing every inherited entry of that name.
  std::vector<std::pair<std::string, std::string>> env;
  // Inherited entries to leave out.
  std::vector<std::string> unset_env;
  // Working directory; empty keeps ours.
  std::string dir;
  // Standard input: the descriptor when >= 0 (not closed, not owned), else the data
  // when set (written while the output is drained, then closed), else /dev/null.
  int stdin_fd = -1;
  std::optional<std::string> stdin_data;
  // Standard output goes to this descriptor when >= 0 (not owned), and is then not
  // captured; under kCombined standard error goes there as well.
  int stdout_fd = -1;
  Capture capture = Capture::kSeparate;
};

struct ProcessResult {
  // Standard output (both streams under kCombined); empty when it went to stdout_fd.
  std::string out;
  // Standard error under kSeparate.
  std::string err;
  // The program was started; when false nothing ran and `error` says why.
  bool started = false;
  // The exit status, or -1 when the program did not exit by itself.
  int exit_code = -1;
  // The signal that ended the program, or 0.
  int term_signal = 0;
  // Empty on exit status 0. Otherwise "exit status N", "signal: killed", the context's
  // error (kind kCanceled or kDeadlineExceeded) when the Context ended the program, or
  // the reason it could not start (LookPath's kNotFound error, "fork/exec ...").
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  Status status() const;
};

// Fails only through ProcessResult::error; never throws.
ProcessResult RunProcess(const Context& ctx, const Command& command);

// A program that answers one request after another on its standard input and output, for
// clients whose start costs more than a request. It runs under RunProcess on a thread of its
// own (so it is ended, reaped and dies with us as every child is); its standard error is
// captured. Requests are not safe across threads: one caller at a time.
class ProcessSession {
 public:
  // Starts the program; `command`'s standard input and output settings are not used. A
  // program that cannot start shows as the failure of the first Exchange.
  explicit ProcessSession(Command command);
  // Close().
  ~ProcessSession();
  ProcessSession(const ProcessSession&) = delete;
  ProcessSession& operator=(const ProcessSession&) = delete;

  // Writes `input` and reads the output until it ends with `end`; `out` holds what came
  // before `end`. When the program ends first, the result is its RunProcess result (exit
  // status and standard error; an exit status of 0 becomes "ended before its answer");
  // when `ctx` ends first, the program is stopped and the error is the context's. After a
  // failure the session is over: every later call fails the same way.
  ProcessResult Exchange(const Context& ctx, std::string_view input, std::string_view end);

  // Ends the program's input and waits until it has exited. Idempotent.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where StartChild puts the child.
enum class ChildGroup {
  // A session of its own: no controlling terminal, and a process group of its own, so a
  // signal to the group reaches everything it forks.
  kOwnSession,
  // Our process group: while we hold the terminal's foreground, so does the child; it reads
  // the terminal and gets the keys' signals (Ctrl-C, Ctrl-Z) as we do.
  kOurs,
};

struct ChildSpec {
  // The program file (LookPath's answer); argv[0] is argv.front().
  std::string path;
  std::vector<std::string> argv;
  // "NAME=value" entries; none keeps ours.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty keeps ours.
  std::string dir;
  // Standard input, output and error; -1 keeps ours.
  int stdio[3] = {-1, -1, -1};
  ChildGroup group = ChildGroup::kOwnSession;
  // SIGKILL reaches the child when the calling thread ends, even when we are killed
  // outright. Off for programs meant to outlive us (a browser).
  bool dies_with_caller = true;
};

// Every program this process runs starts here. We block the stop signals in every thread
// and may ignore SIGPIPE; the child gets an empty signal mask and the default action for
// every signal, whatever it inherited. Every descriptor but the three standard ones is
// closed in the child. The caller owns the child and reaps it.
Result<pid_t> StartChild(const ChildSpec& spec);

// Why a wait status is a failure: "exit status N" or "signal: interrupt"; none for exit 0.
std::optional<Error> WaitStatusError(int wstatus);

// The environment for a child: `base` ("NAME=value" entries) without every entry whose
// name is set or unset, then the set entries in order. No name appears twice, since with
// execve the first of two duplicates wins.
std::vector<std::string> MergeEnvironment(
    const std::vector<std::string>& base,
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset = {});

// The failure of a program with what it printed: "<cause>\noutput: <output>", keeping the
// cause's kind. Wrapping it gives texts like "pg_dump failed: exit status 1\noutput: ...".
// The output is bounded with BoundText, so a client that echoes a statement cannot put a
// snapshot's rows into a message that is shown, logged or sent.
Error WithOutput(const Error& cause, std::string_view output);

// EDITOR, VISUAL, PAGER and psql's own PSQL_EDITOR and PSQL_PAGER set to programs that do
// nothing: a client command that starts one of them (should one ever be reached) runs no
// program of the user's choice with the script as its input.
std::vector<std::pair<std::string, std::string>> HarmlessClientEnv();

// `text` when it is at most kOutputBound bytes, otherwise its first and last half of that
// with "\n... (N bytes left out) ...\n" between them, cut at UTF-8 character starts.
inline constexpr size_t kOutputBound = 4096;
std::string BoundText(std::string_view text, size_t bound = kOutputBound);
// Who a process is, robustly across pid reuse and reboots: "<boot id>:<pid>:<start time>"
// (the start in clock ticks since boot, as /proc gives it). Of this process when `pid` is 0;
// "" when /proc cannot tell.
std::string ProcessIdentity(pid_t pid = 0);
// Whether the process an identity names still runs: false once the machine has booted
// again, the pid is gone or a zombie, or the pid now belongs to a later process; false for
// text that is no identity.
bool ProcessIdentityAlive(std::string_view identity);

// ProcessIdentity short enough for a name on a shared server (a database login, at most 26
// characters of [0-9a-z_]): "<machine><boot>_<pid>_<start>", the first two 4-character
// hashes, the numbers in base 36. The machine is its machine id with its host name, which
// tells containers of one image apart. "" when /proc cannot tell.
std::string ShortProcessTag(pid_t pid = 0);
enum class TagOwner {
  kRunning,    // the process is alive on this machine
  kGone,       // it ran on this machine and is gone, or the machine has booted since
  kElsewhere,  // another machine's tag, or no tag at all: not ours to judge
};
TagOwner ShortProcessTagOwner(std::string_view tag);
// `n` in the lower-case base 36 of those tags.
std::string Base36(uint64_t n);

}  // namespace pevrax::util
