#include "internal/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/util/fd.h"
#include "internal/util/files.h"
#include "internal/util/lookpath.h"
#include "internal/util/strings.h"

extern char** environ;

namespace pevrax::util {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A cancelled program's group gets SIGINT first: the client programs then cancel what
// they asked their server to do (psql, pg_dump and mysql send a cancel request), so no
// server keeps running a query for a client that is gone. SIGTERM follows after this,
// and SIGKILL after as much again.
constexpr milliseconds kKillGrace(500);
// How long output is still drained after the program exited, for anything it left behind
// holding the pipes; then the group is killed.
constexpr milliseconds kWaitDelay(1000);
// How often a Context is looked at while nothing else happens.
constexpr milliseconds kPollSlice(50);

// A pipe whose both ends are close-on-exec; the parent's end is made non-blocking.
Status MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", ErrnoText(errno));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return Ok();
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

std::string SignalName(int sig) {
  const char* name = ::strsignal(sig);
  std::string text = name ? name : fmt::format("signal {}", sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Reads what is there; false once the writer side is closed (or broken).
bool Drain(int fd, std::string& into) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Writes without letting a closed reader raise SIGPIPE in this process: the signal is
// blocked for this thread and a pending one it caused is consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

struct Spawned {
  pid_t pid = -1;
  Fd stdin_w, out_r, err_r;
};

// What the child reports through the error pipe when it cannot reach exec.
struct ChildFailure {
  int err;
  int step;  // index into kChildSteps, or 4 for exec itself
};
constexpr const char* kChildSteps[] = {"setsid", "prctl", "dup2", "chdir"};

// Everything the child needs, prepared before it starts.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  const int* stdio;
  bool own_session;
  bool dies_with_caller;
  pid_t parent;
};

// The child until exec: only async-signal-safe calls, everything prepared, nothing of ours
// written (it shares our memory).
[[noreturn]] void ExecChild(const ChildPlan& plan, int report) {
  auto fail = [&](int step) {
    ChildFailure f{errno, step};
    ssize_t n = ::write(report, &f, sizeof f);
    (void)n;  // nothing else can be told
    ::_exit(127);
  };
  // Out of the way of the standard descriptors it may have landed on (ours closed).
  if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (plan.own_session && ::setsid() < 0) fail(0);
  if (plan.dies_with_caller) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(1);
    if (::getppid() != plan.parent) ::_exit(127);  // we died before the line above took effect
  }
  // Ignored signals and the mask survive exec; the child must not inherit our blocked stop
  // signals, nor a server's ignored SIGPIPE. Handlers are reset by exec itself.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Moved above 2 first, so that one target never overwrites another's source.
  int high[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (plan.stdio[i] < 0) continue;
    high[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (high[i] < 0) fail(2);
  }
  for (int i = 0; i < 3; ++i) {
    if (high[i] >= 0 && ::dup2(high[i], i) < 0) fail(2);
  }
  // Descriptors other threads opened without close-on-exec must not leak in either; the
  // report pipe closes on exec by itself.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) fail(3);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(4);
  ::_exit(127);
}

// The child's own stack while it shares our memory; ExecChild needs little.
constexpr size_t kChildStack = 64 * 1024;

struct ChildStart {
  const ChildPlan* plan;
  int report;
};

int StartExecChild(void* arg) {
  const auto* start = static_cast<const ChildStart*>(arg);
  ExecChild(*start->plan, start->report);
}

Result<Spawned> Spawn(const Command& command, const std::string& path) {
  Spawned s;
  Fd stdin_r, out_w, err_w, devnull;

  int child_in = command.stdin_fd;
  if (child_in < 0) {
    if (command.stdin_data) {
      PEVRAX_TRY(MakePipe(stdin_r, s.stdin_w));
      child_in = stdin_r.get();
    } else {
      devnull.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!devnull.valid()) return Failf("open /dev/null: {}", ErrnoText(errno));
      child_in = devnull.get();
    }
  }
  int child_out = command.stdout_fd;
  if (child_out < 0) {
    PEVRAX_TRY(MakePipe(s.out_r, out_w));
    child_out = out_w.get();
  }
  int child_err = child_out;
  if (command.capture == Capture::kSeparate) {
    PEVRAX_TRY(MakePipe(s.err_r, err_w));
    child_err = err_w.get();
  }

  ChildSpec spec;
  spec.path = path;
  spec.argv.reserve(command.args.size() + 1);
  spec.argv.push_back(command.program);
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  std::vector<std::string> base;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) base.emplace_back(*e);
  spec.env = MergeEnvironment(base, command.env, command.unset_env);
  spec.dir = command.dir;
  spec.stdio[0] = child_in;
  spec.stdio[1] = child_out;
  spec.stdio[2] = child_err;
  PEVRAX_TRY_ASSIGN(s.pid, StartChild(spec));

  if (s.stdin_w.valid()) SetNonBlocking(s.stdin_w.get());
  if (s.out_r.valid()) SetNonBlocking(s.out_r.get());
  if (s.err_r.valid()) SetNonBlocking(s.err_r.get());
  return s;
}

bool Exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

Status ProcessResult::status() const {
  if (error) return std::unexpected(*error);
  return Ok();
}

std::vector<std::string> MergeEnvironment(
    const std::vector<std::string>& base,
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset) {
  auto replaced = [&](std::string_view name) {
    for (const auto& [key, value] : set) {
      if (key == name) return true;
    }
    return std::find(unset.begin(), unset.end(), name) != unset.end();
  };
  std::vector<std::string> env;
  env.reserve(base.size() + set.size());
  for (const std::string& entry : base) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!replaced(name)) env.push_back(entry);
  }
  for (size_t i = 0; i < set.size(); ++i) {
    // A name set twice keeps its last value.
    bool later = std::any_of(set.begin() + static_cast<std::ptrdiff_t>(i) + 1, set.end(),
                             [&](const auto& kv) { return kv.first == set[i].first; });
    if (!later) env.push_back(set[i].first + "=" + set[i].second);
  }
  return env;
}

Result<pid_t> StartChild(const ChildSpec& spec) {
  std::vector<std::string> argv_store = spec.argv;
  if (argv_store.empty()) argv_store.push_back(spec.path);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  if (spec.env) {
    env_store = *spec.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_store.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const ChildPlan plan{spec.path.c_str(),
                       argv.data(),
                       envp.data(),
                       spec.dir.empty() ? nullptr : spec.dir.c_str(),
                       spec.stdio,
                       spec.group == ChildGroup::kOwnSession,
                       spec.dies_with_caller,
                       ::getpid()};
  Fd report_r, report_w;
  PEVRAX_TRY(MakePipe(report_r, report_w));

  // Not posix_spawn: the parent-death signal must be set in the child before exec. Not
  // fork either: the child shares our memory until it execs, as posix_spawn's does, since
  // copying a large address space (and our writes to it faulting afterwards) costs more
  // than the program's start. We wait meanwhile (CLONE_VFORK), with every signal blocked,
  // so no handler of ours runs on the child's side before it resets them.
  std::vector<char> stack(kChildStack);
  ChildStart start{&plan, report_w.get()};
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(StartExecChild, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                      &start);
  const int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Failf("fork/exec {}: {}", spec.path, ErrnoText(clone_err));
  report_w.Reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_r.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return pid;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (failure.step == 3) {
    return Failf("fork/exec {}: chdir {}: {}", spec.path, spec.dir, ErrnoText(failure.err));
  }
  if (failure.step >= 0 && failure.step < 4) {
    return Failf("fork/exec {}: {}: {}", spec.path, kChildSteps[failure.step],
                 ErrnoText(failure.err));
  }
  return Failf("fork/exec {}: {}", spec.path, ErrnoText(failure.err));
}

std::optional<Error> WaitStatusError(int wstatus) {
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
    return Error(fmt::format("exit status {}", WEXITSTATUS(wstatus)));
  }
  if (WIFSIGNALED(wstatus)) return Error("signal: " + SignalName(WTERMSIG(wstatus)));
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> HarmlessClientEnv() {
  return {{"EDITOR", "/bin/false"},
          {"VISUAL", "/bin/false"},
          {"PAGER", "/bin/cat"},
          {"PSQL_EDITOR", "/bin/false"},
          {"PSQL_PAGER", "/bin/cat"}};
}

std::string BoundText(std::string_view text, size_t bound) {
  if (text.size() <= bound) return std::string(text);
  auto start_of_char = [&](size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
      --at;
    }
    return at;
  };
  size_t head = start_of_char(bound / 2);
  size_t tail = start_of_char(text.size() - bound / 2);
  return fmt::format("{}\n... ({} bytes left out) ...\n{}", text.substr(0, head), tail - head,
                     text.substr(tail));
}

Error WithOutput(const Error& cause, std::string_view output) {
  return Error(fmt::format("{}\noutput: {}", cause.message(), BoundText(output)), cause.kind());
}

ProcessResult RunProcess(const Context& ctx, const Command& command) {
  ProcessResult result;
  if (auto err = ctx.Err()) {
    result.error = *err;
    return result;
  }
  // A NUL would silently cut the text the program sees.
  auto holds_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool nul = holds_nul(command.program) ||
             std::any_of(command.args.begin(), command.args.end(), holds_nul) ||
             std::any_of(command.env.begin(), command.env.end(), [&](const auto& kv) {
               return holds_nul(kv.first) || holds_nul(kv.second);
             });
  if (nul) {
    result.error =
        Error(fmt::format("exec: {}: invalid argument: holds a NUL byte", Quote(command.program)),
              ErrorKind::kInvalidArgument);
    return result;
  }
  auto path = LookPath(command.program);
  if (!path) {
    result.error = path.error();
    return result;
  }
  auto spawned = Spawn(command, *path);
  if (!spawned) {
    result.error = spawned.error();
    return result;
  }
  result.started = true;
  Spawned& s = *spawned;
  const pid_t pid = s.pid;
  // Readable once the child has exited; until it is reaped the child's id, and so its
  // group's, cannot be reused, which makes signalling the group safe.
  Fd pidfd(PidfdOpen(pid));

  std::string_view input = command.stdin_data ? std::string_view(*command.stdin_data) : "";
  size_t written = 0;
  if (s.stdin_w.valid() && input.empty()) s.stdin_w.Reset();

  std::optional<Error> ctx_error;
  std::optional<Clock::time_point> int_sent, exited_at;
  int stop_stage = 0;  // 1 once SIGTERM went, 2 once SIGKILL went
  bool exited = false;

  while (true) {
    if (!exited) exited = Exited(pid);
    if (exited && !exited_at) exited_at = Clock::now();
    if (exited && !s.out_r.valid() && !s.err_r.valid()) break;
    // A cancelled run does not wait for output of what it left behind.
    if (exited && (ctx_error || Clock::now() - *exited_at >= kWaitDelay)) break;

    if (!exited && !ctx_error) {
      if (auto err = ctx.Err()) {
        ctx_error = *err;
        ::kill(-pid, SIGINT);
        int_sent = Clock::now();
      }
    }
    if (int_sent && !exited && stop_stage < 2 &&
        Clock::now() - *int_sent >= kKillGrace * (stop_stage + 1)) {
      ::kill(-pid, stop_stage == 0 ? SIGTERM : SIGKILL);
      ++stop_stage;
    }

    std::vector<pollfd> fds;
    auto add = [&](const Fd& fd, short events) {
      if (fd.valid()) fds.push_back({fd.get(), events, 0});
    };
    add(s.stdin_w, POLLOUT);
    add(s.out_r, POLLIN);
    add(s.err_r, POLLIN);
    if (!exited) add(pidfd, POLLIN);

    milliseconds timeout = kPollSlice;
    if (!pidfd.valid() || exited) timeout = std::min(timeout, milliseconds(10));
    if (auto deadline = ctx.Deadline(); deadline && !ctx_error) {
      auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
      timeout = std::clamp(left + milliseconds(1), milliseconds(0), timeout);
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;

    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == s.stdin_w.get()) {
        ssize_t w = WriteNoSigpipe(p.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || written == input.size()) {
          // A reader that went away is not our failure: its exit status tells.
          s.stdin_w.Reset();
        }
      } else if (p.fd == s.out_r.get()) {
        if (!Drain(p.fd, result.out)) s.out_r.Reset();
      } else if (p.fd == s.err_r.get()) {
        if (!Drain(p.fd, result.err)) s.err_r.Reset();
      }
    }
  }

  // Whatever the program left running in its group goes with it; the child is not yet
  // reaped, so the group id is still ours.
  ::kill(-pid, SIGKILL);
  if (s.out_r.valid()) Drain(s.out_r.get(), result.out);
  if (s.err_r.valid()) Drain(s.err_r.get(), result.err);

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.exit_code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.term_signal = WTERMSIG(wstatus);
  }

  result.error = ctx_error ? ctx_error : WaitStatusError(wstatus);
  return result;
}

struct ProcessSession::State {
  Fd in_w, out_r;
  Context stop = Context::Background().WithCancel();
  std::thread runner;
  ProcessResult result;  // the runner's, read once it is joined
  std::optional<ProcessResult> failed;

  ProcessResult End(std::string out, std::optional<Error> why) {
    stop.Cancel();
    in_w.Reset();
    if (runner.joinable()) runner.join();
    ProcessResult r = result;
    r.out = std::move(out);
    if (why) r.error = std::move(why);
    if (r.ok()) r.error = Error("the program ended before its answer");
    failed = r;
    return r;
  }
};

ProcessSession::ProcessSession(Command command) : state_(std::make_unique<State>()) {
  Fd in_r, out_w;
  auto piped = MakePipe(in_r, state_->in_w);
  if (piped) piped = MakePipe(state_->out_r, out_w);
  if (!piped) {
    ProcessResult r;
    r.error = piped.error();
    state_->failed = r;
    return;
  }
  SetNonBlocking(state_->in_w.get());
  SetNonBlocking(state_->out_r.get());
  command.stdin_fd = in_r.get();
  command.stdin_data.reset();
  command.stdout_fd = out_w.get();
  command.capture = Capture::kSeparate;
  State* st = state_.get();
  st->runner = std::thread([st, command = std::move(command), in_r = std::move(in_r),
                            out_w = std::move(out_w)]() mutable {
    st->result = RunProcess(st->stop, command);
    // The reader sees the end of the output once our copies of the pipes are gone too.
    in_r.Reset();
    out_w.Reset();
  });
}

ProcessSession::~ProcessSession() { Close(); }

void ProcessSession::Close() {
  if (!state_) return;
  state_->in_w.Reset();
  if (state_->runner.joinable()) state_->runner.join();
  if (!state_->failed) {
    ProcessResult r = state_->result;
    if (r.ok()) r.error = Error("session closed");
    state_->failed = r;
  }
}

ProcessResult ProcessSession::Exchange(const Context& ctx, std::string_view input,
                                       std::string_view end) {
  State& st = *state_;
  if (st.failed) return *st.failed;
  std::string out;
  size_t written = 0;
  while (true) {
    if (auto err = ctx.Err()) return st.End(std::move(out), *err);
    pollfd fds[2] = {{st.out_r.get(), POLLIN, 0}, {st.in_w.get(), POLLOUT, 0}};
    const nfds_t count = written < input.size() ? 2 : 1;
    int n = ::poll(fds, count, static_cast<int>(kPollSlice.count()));
    if (n < 0 && errno != EINTR) return st.End(std::move(out), Error("poll: " + ErrnoText(errno)));
    if (n <= 0) continue;
    if (count == 2 && fds[1].revents != 0) {
      ssize_t w = WriteNoSigpipe(st.in_w.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A reader that went away is not the failure: what the program says tells.
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) written = input.size();
    }
    if (fds[0].revents != 0) {
      const size_t before = out.size();
      if (!Drain(st.out_r.get(), out)) return st.End(std::move(out), std::nullopt);
      // Only the newest bytes can complete the end marker.
      if (out.size() != before && out.size() >= end.size() &&
          std::string_view(out).substr(out.size() - end.size()) == end) {
        out.resize(out.size() - end.size());
        ProcessResult r;
        r.started = true;
        r.out = std::move(out);
        return r;
      }
    }
  }
}

namespace {

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

// The state letter and the start time of /proc/PID/stat; nothing when it cannot be read.
std::optional<std::pair<char, std::string>> StatOf(pid_t pid) {
  const std::string stat = ReadSmallFile(fmt::format("/proc/{}/stat", pid));
  // The command name in parentheses may hold anything: the fields follow its last ")".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  // After the name: state (field 3 of the whole line), ..., starttime (field 22).
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  return std::make_pair(fields[0][0], fields[19]);
}

std::string BootID() { return TrimSpace(ReadSmallFile("/proc/sys/kernel/random/boot_id")); }

// Four base-36 characters of an FNV-1a hash: enough to tell machines and boots apart where
// one server's logins are shared, short enough for MySQL's 32-character user names.
std::string ShortHash(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  std::string out = Base36(h % (36ULL * 36 * 36 * 36));
  return std::string(4 - out.size(), '0') + out;
}

std::string MachineHash() {
  std::string id = TrimSpace(ReadSmallFile("/etc/machine-id"));
  if (id.empty()) id = TrimSpace(ReadSmallFile("/var/lib/dbus/machine-id"));
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);  // an empty name still hashes
  return ShortHash(id + "\n" + host);
}

}  // namespace

std::string ProcessIdentity(pid_t pid) {
  if (pid == 0) pid = ::getpid();
  auto stat = StatOf(pid);
  const std::string boot = BootID();
  if (!stat || boot.empty()) return "";
  return fmt::format("{}:{}:{}", boot, pid, stat->second);
}

bool ProcessIdentityAlive(std::string_view identity) {
  auto parts = Split(std::string(identity), ':');
  if (parts.size() != 3 || parts[0] != BootID()) return false;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), pid);
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || pid <= 0) return false;
  auto stat = StatOf(pid);
  if (!stat || stat->first == 'Z' || stat->first == 'X') return false;
  return stat->second == parts[2];
}

std::string Base36(uint64_t n) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

std::string ShortProcessTag(pid_t pid) {
  if (pid == 0) pid = ::getpid();
  auto stat = StatOf(pid);
  const std::string boot = BootID();
  uint64_t start = 0;
  if (!stat || boot.empty()) return "";
  auto [end, ec] =
      std::from_chars(stat->second.data(), stat->second.data() + stat->second.size(), start);
  if (ec != std::errc()) return "";
  return fmt::format("{}{}_{}_{}", MachineHash(), ShortHash(boot), Base36(pid), Base36(start));
}

TagOwner ShortProcessTagOwner(std::string_view tag) {
  auto parts = Split(std::string(tag), '_');
  auto number = [](const std::string& text) -> std::optional<uint64_t> {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 36);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
  };
  if (parts.size() != 3 || parts[0].size() != 8) return TagOwner::kElsewhere;
  auto pid = number(parts[1]);
  auto start = number(parts[2]);
  if (!pid || !start || *pid == 0 || *pid > INT32_MAX) return TagOwner::kElsewhere;
  if (parts[0].substr(0, 4) != MachineHash()) return TagOwner::kElsewhere;
  if (parts[0].substr(4) != ShortHash(BootID())) return TagOwner::kGone;
  return ProcessIdentityAlive(fmt::format("{}:{}:{}", BootID(), *pid, *start)) ? TagOwner::kRunning
                                                                               : TagOwner::kGone;
}

}  // namespace pevrax::util
