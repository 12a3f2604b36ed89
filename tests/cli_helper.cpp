/*
 * Starts the built pevrax binary in a temporary HOME with a rebuilt environment and pipes for its
 * standard streams, and hands back a CliProcess whose reaper thread drains those pipes and then
 * reaps the child. Run and RunInTmp block on that thread through Wait. Start and
 * StartClosingOutput return it so a test can signal the process or read its standard error while
 * it runs. The CliProcess and its thread share the result and its mutex through shared_ptrs. The
 * free functions inspect what runs leave behind: the sqlite store, files and their modes, /proc
 * entries grouped by session, and a polling wait.
 */
#include "tests/cli_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shared/encryption/encryption.h"

namespace pevrax::testing {

CliHome::CliHome() {
  // mkdtemp replaces the six X's in place, so afterwards tmpl holds the created directory's path.
  char tmpl[] = "/tmp/pevrax-cli-test.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
}

CliHome::~CliHome() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(home_, ec);
}

RunResult CliHome::Run(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env,
                       const std::string& stdin_text) const {
  return Start(args, env, stdin_text)->Wait();
}

RunResult CliHome::RunInTmp(const std::vector<std::string>& args, const std::string& tmpdir) const {
  RunResult r = Run(args, {{"TMPDIR", tmpdir}});
  std::error_code ec;
  // If tmpdir is missing, is_empty sets ec and yields false, so the expectation fails then too.
  EXPECT_TRUE(std::filesystem::is_empty(tmpdir, ec))
      << "pevrax " << ::testing::PrintToString(args) << " left temporary files";
  return r;
}

std::unique_ptr<CliProcess> CliHome::Start(const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env,
                                           const std::string& stdin_text) const {
  return Spawn(args, env, stdin_text, "");
}

std::unique_ptr<CliProcess> CliHome::StartClosingOutput(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
    const std::string& marker) const {
  return Spawn(args, env, "", marker);
}

std::unique_ptr<CliProcess> CliHome::Spawn(const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env,
                                           const std::string& stdin_text,
                                           const std::string& close_after) const {
  // Only StartClosingOutput passes a marker, so an empty one means separate stdout and stderr
  // pipes.
  const bool combined = !close_after.empty();
  // The environment is built from scratch, so none of the test's other variables reach pevrax;
  // PATH and TZ fall back to fixed values when unset.
  std::map<std::string, std::string> vars = {
      {"HOME", home_},
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"NO_COLOR", "1"},
      {"TZ", std::getenv("TZ") ? std::getenv("TZ") : "UTC"},
  };
  for (const auto& [k, v] : env) {
    // An empty value removes the variable, e.g. {"TZ", ""} drops TZ, so no variable can be passed
    // with an empty value.
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into env_text's strings, which stay unchanged until posix_spawn has
  // copied them.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The binary path is both argv[0] and the path posix_spawn executes.
  std::vector<std::string> argv_text = {PEVRAX_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // In combined mode stderr is the stdout pipe's write end, so both streams interleave in one
  // reader.
  posix_spawn_file_actions_adddup2(&fa, combined ? out[1] : err[1], 2);
  // The child closes all six originals after the dup2s; an extra write end left open there would
  // keep the reader from ever seeing EOF.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
    posix_spawn_file_actions_addclose(&fa, fd);
  // The child starts in HOME, so relative paths it uses resolve inside the temporary directory.
  posix_spawn_file_actions_addchdir_np(&fa, home_.c_str());
  // A process group of its own, as a shell gives each command: SignalGroup then plays
  // the terminal's Ctrl-C without reaching the test.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means the child's own pid, and it takes effect only with the POSIX_SPAWN_SETPGROUP
  // flag set.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops its copies of the child's ends; the open out[1] or err[1] would otherwise
  // keep EOF from arriving.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The unused stderr pipe is closed on both ends, and -1 tells CliProcess to watch only out.
  if (combined) {
    close(err[0]);
    err[0] = -1;
  }
  if (!stdin_text.empty()) {
    ssize_t n = write(in[1], stdin_text.data(), stdin_text.size());
    (void)n;
  }
  // Closing the write end gives the child EOF on standard input, also when no text was sent.
  close(in[1]);

  return std::make_unique<CliProcess>(pid, out[0], err[0], close_after);
}

CliProcess::CliProcess(pid_t pid, int out_fd, int err_fd, std::string close_after)
    : pid_(pid), result_(std::make_shared<RunResult>()), mu_(std::make_shared<std::mutex>()) {
  reaper_ = std::thread([pid, out_fd, err_fd, close_after, r = result_, mu = mu_] {
    // poll ignores an entry with a negative fd, so in combined mode only out is watched.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = err_fd < 0 ? 1 : 2;
    char buf[65536];
    while (open_fds > 0) {
      // A failed poll, such as one interrupted by a signal, simply retries.
      if (poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR also lead to a read, whose 0 or -1 result retires that descriptor.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        } else {
          // The lock covers only the append, so ErrSoFar can copy err while reading goes on.
          std::lock_guard lock(*mu);
          (i == 0 ? r->out : r->err).append(buf, static_cast<size_t>(n));
          // The reader leaves, as `head` does once it has its lines.
          if (i == 0 && !close_after.empty() && r->out.find(close_after) != std::string::npos) {
            // Once out is closed, further writes by the child fail with EPIPE or SIGPIPE. The
            // search covers all of out, so a marker split across two reads still matches.
            close(fds[i].fd);
            fds[i].fd = -1;
            --open_fds;
          }
        }
      }
    }
    int status = 0;
    // The child is reaped only after every stream is closed, so exit_code is the last field set.
    waitpid(pid, &status, 0);
    // Exit 3 gives 3; death by SIGTERM (15) gives 143.
    r->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  });
}

CliProcess::~CliProcess() {
  // The destructor blocks until the output is drained and the child reaped.
  if (reaper_.joinable()) reaper_.join();
}

void CliProcess::Signal(int sig) const { ::kill(pid_, sig); }

std::string CliProcess::ErrSoFar() const {
  std::lock_guard lock(*mu_);
  return result_->err;
}

// A negative pid sends to the whole process group set up at spawn time.
void CliProcess::SignalGroup(int sig) const { ::kill(-pid_, sig); }

RunResult CliProcess::Wait() {
  // Only the first call joins; later calls return a copy of the same finished result.
  if (reaper_.joinable()) reaper_.join();
  return *result_;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

int Mode(const std::string& path) {
  struct stat st {};
  // stat's result is ignored: a missing path leaves st zeroed, and Mode returns 0.
  stat(path.c_str(), &st);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

std::string ReadProcFile(const std::string& path) {
  // A process may end while it is read (ESRCH): read(2), not a stream that throws then.
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

std::vector<ProcEntry> Processes() {
  std::vector<ProcEntry> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    // Only directories with numeric names are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string text = ReadProcFile(std::string("/proc/") + e->d_name + "/stat");
    // The command name in parentheses may hold spaces or ')', so parsing starts after the last
    // ')'. The fields then run: state, ppid, pgrp, session.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    ProcEntry p;
    p.pid = std::atoi(e->d_name);
    std::istringstream rest(text.substr(paren + 2));
    // pgrp is read only to reach session.
    pid_t pgrp = 0;
    rest >> p.state >> p.ppid >> pgrp >> p.session;
    out.push_back(p);
  }
  closedir(d);
  return out;
}

std::string StoreQuery(const std::string& db_file, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // A locked database is retried for up to 2000 ms instead of failing at once.
    sqlite3_busy_timeout(h, 2000);
    sqlite3_exec(
        h, sql.c_str(),
        [](void* o, int, char** v, char**) {
          *static_cast<std::string*>(o) += v[0] ? v[0] : "";
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(h);
  return out;
}

std::string StoreExec(const std::string& db_file, const std::string& sql) {
  sqlite3* h = nullptr;
  // sqlite3_open opens read-write and creates a missing file, so a wrong path yields an empty new
  // database.
  if (sqlite3_open(db_file.c_str(), &h) != SQLITE_OK) {
    sqlite3_close(h);
    return "cannot open " + db_file;
  }
  char* err = nullptr;
  sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  return msg;
}

std::string StoreTargetURL(const CliHome& home, const std::string& name, const std::string& column,
                           const std::string& url) {
  std::string key;
  try {
    // A missing file or key throws a YAML exception, and its text is returned as the error.
    key = YAML::LoadFile(home.config_file())["secret_key"].as<std::string>();
  } catch (const YAML::Exception& e) {
    return e.what();
  }
  auto sealed = encryption::EncryptData(url, key);
  if (!sealed) return sealed.error().message();
  // The sealed text is hex after the marker; names in tests are plain words.
  return StoreExec(home.db_file(), "UPDATE targets SET " + column + " = '" + *sealed +
                                       "' WHERE name = '" + name + "'");
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec, a failing directory_iterator equals the end iterator and adds nothing.
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void AddChildSessions(pid_t parent, std::set<pid_t>& sessions) {
  for (const ProcEntry& p : Processes()) {
    // session == pid marks a child that leads its own session.
    if (p.ppid == parent && p.session == p.pid) sessions.insert(p.session);
  }
}

std::vector<pid_t> LiveMembers(const std::set<pid_t>& sessions) {
  std::vector<pid_t> alive;
  for (const ProcEntry& p : Processes()) {
    // Zombie (Z) and dead (X) processes no longer count as running.
    if (sessions.count(p.session) && p.state != 'Z' && p.state != 'X') alive.push_back(p.pid);
  }
  return alive;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A final check after the deadline, so a condition that turns true during the last sleep still
  // counts.
  return done();
}

}  // namespace pevrax::testing
