/*
 * Runs child programs for tests and collects their output. RunProgram spawns the program in its
 * own process group, feeds standard input over a socket, drains standard output and error through
 * non-blocking pipes in one poll loop, and kills the whole group at the deadline.
 * StartServiceScript starts a helper script in a fresh temporary directory, records it so that an
 * exit handler stops it and removes the directory in the process that started it, and reads the
 * variables the script exports into a file there.
 */
#include "tests/testenv/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

extern char** environ;

namespace pevrax::testenv {
namespace {

// Owns one descriptor; -1 means none, so callers test get() >= 0 to know whether a stream is still
// open.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The name is the part before '='. An entry is dropped when command.env sets the same name or
// unset_env names it; an unset_env entry ending in '*' is a prefix, so "PEVRAX_*" drops
// "PEVRAX_X=1".
bool Dropped(std::string_view entry, const Command& command) {
  std::string_view name = entry.substr(0, entry.find('='));
  for (const auto& [key, value] : command.env) {
    if (name == key) return true;
  }
  for (const std::string& unset : command.unset_env) {
    if (!unset.empty() && unset.back() == '*') {
      if (name.starts_with(std::string_view(unset).substr(0, unset.size() - 1))) return true;
    } else if (name == unset) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> BuildEnv(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!Dropped(*e, command)) env.emplace_back(*e);
  }
  // Overridden names were dropped above, so each appears once, with the command's value.
  for (const auto& [key, value] : command.env) env.push_back(key + "=" + value);
  return env;
}

// The pointers point into `strings`, which must stay unchanged while they are used; the trailing
// nullptr ends argv and envp.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there now; false once the other end has closed.
bool Drain(int fd, std::string* sink) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

std::string Output::Describe() const {
  if (timed_out) return "timed out";
  if (term_signal != 0) return "signal " + std::to_string(term_signal);
  return "exit status " + std::to_string(exit_code);
}

util::Result<Output> RunProgram(const Command& command) {
  if (command.argv.empty()) return util::Fail("run: no program given");
  const std::string& program = command.argv[0];

  // Standard input is a socket so that a child closing it early gives EPIPE from send()
  // with MSG_NOSIGNAL instead of a SIGPIPE that would end the test process.
  int in_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return util::Failf("run {}: socketpair: {}", program, std::strerror(errno));
  }
  // The Fd wrappers close every end on each early return below.
  Fd in_parent(in_pair[0]), in_child(in_pair[1]);
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return util::Failf("run {}: pipe: {}", program, std::strerror(errno));
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return util::Failf("run {}: pipe: {}", program, std::strerror(errno));
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies on 0, 1 and 2 lose close-on-exec, while the originals keep it and close at exec.
  posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  // The child starts with no blocked signals and SIGPIPE at its default. Process group 0 makes the
  // child lead its own group, so kill(-pid) below reaches whatever it started in that group.
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Copied because CStrings needs writable strings.
  std::vector<std::string> argv_strings = command.argv;
  std::vector<std::string> env_strings = BuildEnv(command);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) return util::Failf("run {}: {}", program, std::strerror(rc));

  // Closing the parent's copies of the child's ends lets end of file arrive once the child's side
  // closes.
  in_child.Close();
  out_write.Close();
  err_write.Close();
  SetNonBlocking(in_parent.get());
  SetNonBlocking(out_read.get());
  SetNonBlocking(err_read.get());

  Output output;
  size_t written = 0;
  // With no input, the child sees end of file at once.
  if (command.stdin_data.empty()) in_parent.Close();
  const auto deadline = std::chrono::steady_clock::now() + command.timeout;
  int status = 0;
  bool exited = false;

  while (!exited) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      output.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int nfds = 0;
    if (out_read.get() >= 0) fds[nfds++] = {out_read.get(), POLLIN, 0};
    if (err_read.get() >= 0) fds[nfds++] = {err_read.get(), POLLIN, 0};
    if (in_parent.get() >= 0) fds[nfds++] = {in_parent.get(), POLLOUT, 0};
    // Short waits so that a finished child is noticed even if something it started still
    // holds its output open.
    int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
        100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);

    if (in_parent.get() >= 0) {
      while (written < command.stdin_data.size()) {
        ssize_t n = ::send(in_parent.get(), command.stdin_data.data() + written,
                           command.stdin_data.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
          written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          // A hard error such as EPIPE counts everything as written, so input stops and the stream
          // is closed below.
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) written = command.stdin_data.size();
          break;
        }
      }
      // Closing after the last byte gives the child end of file.
      if (written >= command.stdin_data.size()) in_parent.Close();
    }
    if (out_read.get() >= 0 && !Drain(out_read.get(), &output.out)) out_read.Close();
    if (err_read.get() >= 0 && !Drain(err_read.get(), &output.err)) err_read.Close();

    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      // One last drain after exit; pipes still held open by descendants are not waited on further.
      if (out_read.get() >= 0) Drain(out_read.get(), &output.out);
      if (err_read.get() >= 0) Drain(err_read.get(), &output.err);
    }
  }

  if (!exited) {
    // Reached only after the deadline's SIGKILL, to reap the child.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.term_signal = WTERMSIG(status);
  }
  return output;
}

namespace {

struct Started {
  std::string script;
  std::string dir;
};

struct StartedServices {
  std::mutex mu;
  pid_t owner = 0;
  std::vector<Started> list;
};

// Never deleted, so StopServices can still use it at exit.
StartedServices& Services() {
  static auto* s = new StartedServices;
  return *s;
}

void StopServices() {
  StartedServices& s = Services();
  std::lock_guard lock(s.mu);
  // Each recorded script is stopped and its directory removed.
  if (::getpid() != s.owner) return;  // a forked child leaves them to its parent
  for (const Started& st : s.list) {
    Command stop;
    stop.argv = {"bash", st.script, "stop", st.dir};
    (void)RunProgram(stop);  // best effort at exit; the watcher stops them otherwise
    std::error_code ec;
    std::filesystem::remove_all(st.dir, ec);
  }
  s.list.clear();
}

}  // namespace

util::Result<std::map<std::string, std::string>> StartServiceScript(const std::string& script,
                                                                    const std::string& dir_pattern,
                                                                    const std::string& env_file) {
  std::string dir = dir_pattern;
  if (!::mkdtemp(dir.data()))
    return util::Failf("creating {}: {}", dir_pattern, std::strerror(errno));
  {
    StartedServices& s = Services();
    std::lock_guard lock(s.mu);
    // owner is 0 only before the first call, so the handler is registered once per process.
    if (s.owner == 0) std::atexit(StopServices);
    s.owner = ::getpid();
    // Recorded before the script runs, so a failed start is still stopped and removed at exit.
    s.list.push_back(Started{script, dir});
  }
  Command start;
  start.argv = {"bash", script, "start", dir};
  start.env = {{"PEVRAX_TESTENV_WATCH_PID", std::to_string(::getpid())}};
  auto out = RunProgram(start);
  if (!out) return std::unexpected(out.error());
  if (!out->ok()) return util::Failf("{} start: {}\n{}", script, out->Describe(), out->err);
  std::map<std::string, std::string> vars;
  std::ifstream in(dir + "/" + env_file);
  std::string line;
  while (std::getline(in, line)) {
    // Only "export NAME=value" lines count: substr(7) skips "export ", and the value is taken as
    // written, so "export PGPORT=5433" gives PGPORT = "5433". A missing file gives an empty map.
    if (line.rfind("export ", 0) != 0) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    vars[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  return vars;
}

}  // namespace pevrax::testenv
