/*
 * Spawns the built executable, with an optional wrapper in front, and waits for it to accept
 * connections on loopback. stdin is /dev/null, stdout and stderr go to files in HOME, and the
 * working directory is HOME. The environment is built from scratch, not inherited. pid_ holds the
 * child until something reaps it. Wait, Stop and the destructor each reap it and set pid_ to -1,
 * after which status_ answers. The destructor kills a child that was never reaped.
 */
#include "tests/web/serve_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/testenv/testenv.h"
#include "tests/web/http_client.h"

namespace pevrax::testing {

ServeProcess::ServeProcess(const CliHome& home, std::vector<std::string> args,
                           std::map<std::string, std::string> env, bool wait, int port,
                           std::vector<std::string> wrapper) {
  // Not synchronized. Together with the pid it keeps the out/err file names distinct for each
  // ServeProcess.
  static int counter = 0;
  // A port named by the environment is left to it; otherwise --port names one.
  auto env_port = env.find("PEVRAX_SERVER__PORT");
  bool flag = env_port == env.end();
  // The environment port wins, parsed with stoi, then the port argument, then ClosedPort. With
  // PEVRAX_SERVER__PORT "0", port_ is 0, so URL and CanConnect name port 0.
  port_ = !flag ? std::stoi(env_port->second) : port ? port : testenv::ClosedPort();
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  out_path_ = home.home() + "/serve-" + tag + ".out";
  err_path_ = home.home() + "/serve-" + tag + ".err";
  std::map<std::string, std::string> vars = {
      {"HOME", home.home()},
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"NO_COLOR", "1"},
      {"TZ", "UTC"},
  };
  // Entries in env replace the base ones. The child sees no other variable of the test's
  // environment.
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into env_text and argv_text, which must outlive posix_spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The wrapper goes first, so argv[0] is the wrapper. posix_spawn does no PATH search, so that
  // program needs its full path.
  std::vector<std::string> argv_text = std::move(wrapper);
  argv_text.insert(argv_text.end(), {PEVRAX_BINARY, "serve"});
  if (flag) argv_text.insert(argv_text.end(), {"--port", std::to_string(port_)});
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, home.home().c_str());
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&fa);
  if (!wait) return;
  // Up to 400 probes 25 ms apart, about 10 s. If neither a connection nor an exit comes, it
  // returns with the child still running.
  for (int i = 0; i < 400; ++i) {
    if (CanConnect(port_)) return;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A death by signal is stored as -1.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ServeProcess::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int ServeProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // -1 on a time-out leaves the child running. A signal death also gives -1, so the two can't be
  // told apart.
  return -1;
}

void ServeProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int ServeProcess::Stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, sig);
  int code = Wait(limit);
  // status_ stays -1 after the kill, so later calls return -1 too.
  if (code == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return code;
}

// Reads the file anew on each call, so it returns whatever has been written so far.
std::string ServeProcess::Out() const { return ReadFile(out_path_); }
std::string ServeProcess::Err() const { return ReadFile(err_path_); }

}  // namespace pevrax::testing
