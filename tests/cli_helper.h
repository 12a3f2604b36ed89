// Runs the built pevrax in a throw-away HOME and configuration directory and captures
// what it prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/testenv/testenv.h"

namespace pevrax::testing {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A pevrax running in the background (CliHome::Start): its output is drained and it is
// reaped by a thread of its own, so the test can watch it and signal it meanwhile.
class CliProcess {
 public:
  // `err_fd` -1: standard error shares `out_fd`. With `close_after`, the reader closes
  // `out_fd` once what it read holds that text.
  CliProcess(pid_t pid, int out_fd, int err_fd, std::string close_after = "");
  ~CliProcess();  // waits for the process
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Standard error as read so far.
  std::string ErrSoFar() const;
  // To its whole process group, as a terminal sends Ctrl-C to the foreground group.
  void SignalGroup(int sig) const;
  // Waits for the end; a signal that ended the process gives 128 + the signal.
  RunResult Wait();

 private:
  pid_t pid_;
  std::shared_ptr<RunResult> result_;
  std::shared_ptr<std::mutex> mu_;  // guards result_ while the reaper fills it
  std::thread reaper_;
};

// A temporary HOME whose configuration directory is HOME/.config/pevrax. Removed at the end.
class CliHome {
 public:
  CliHome();
  ~CliHome();
  CliHome(const CliHome&) = delete;
  CliHome& operator=(const CliHome&) = delete;

  const std::string& home() const { return home_; }
  std::string config_dir() const { return home_ + "/.config/pevrax"; }
  std::string config_file() const { return config_dir() + "/config.yaml"; }
  std::string db_file() const { return config_dir() + "/pevrax.db"; }

  // Runs pevrax with a clean environment: HOME, PATH, NO_COLOR=1 and `env` on top
  // (an empty value removes a variable).
  RunResult Run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {},
                const std::string& stdin_text = "") const;
  // As Run with TMPDIR set to `tmpdir`, which must be empty again afterwards (a
  // non-fatal test failure otherwise).
  RunResult RunInTmp(const std::vector<std::string>& args, const std::string& tmpdir) const;
  // As Run, without waiting.
  std::unique_ptr<CliProcess> Start(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env = {},
                                    const std::string& stdin_text = "") const;
  // As Start with standard output and error on one pipe whose reader leaves once it has
  // read `marker`, as in `pevrax ... 2>&1 | head`; what it read is the result's `out`.
  std::unique_ptr<CliProcess> StartClosingOutput(const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& env,
                                                 const std::string& marker) const;

 private:
  std::unique_ptr<CliProcess> Spawn(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env,
                                    const std::string& stdin_text,
                                    const std::string& close_after) const;
  std::string home_;
};

using testenv::ReadFile;
using testenv::WriteFile;
bool Exists(const std::string& path);
// Permission bits of a path (e.g. 0600).
int Mode(const std::string& path);

// The first column of every row `sql` gives in the store at `db_file` (read-only, waiting
// up to 2 s for a writer), concatenated; "" when it cannot be read.
std::string StoreQuery(const std::string& db_file, const std::string& sql);
// Runs `sql` on the store at `db_file` as sqlite3 does (foreign keys off); the error text, ""
// on success.
std::string StoreExec(const std::string& db_file, const std::string& sql);
// Stores `url` encrypted in `column` ("src_url", "dst_url", ...) of the target `name`, as a
// pevrax that took URLs unchecked would have: for the checks of the commands that read it.
// The error text, "" on success.
std::string StoreTargetURL(const CliHome& home, const std::string& name, const std::string& column,
                           const std::string& url);
// The names in a directory, sorted; none when it does not exist.
std::vector<std::string> DirEntries(const std::string& dir);

// One process as /proc/PID/stat shows it.
struct ProcEntry {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t session = 0;
};

// A file of /proc, or "" once its process is gone.
std::string ReadProcFile(const std::string& path);

// Every process of the machine.
std::vector<ProcEntry> Processes();

// Adds the sessions of `parent`'s children that lead one: the runner starts each client
// program in a session of its own, so everything it forks stays in it.
void AddChildSessions(pid_t parent, std::set<pid_t>& sessions);
// The processes of those sessions that still run.
std::vector<pid_t> LiveMembers(const std::set<pid_t>& sessions);
// Polls `done` every 20 ms for up to `limit`; its last answer.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace pevrax::testing
