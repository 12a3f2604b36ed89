// Runs `pevrax serve` of the built executable in the background, in a test's HOME, on a free
// loopback port, and stops it with a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/cli_helper.h"

namespace pevrax::testing {

class ServeProcess {
 public:
  // Starts `pevrax serve --port <port, else a free one> <args...>` (no --port when `env` sets
  // PEVRAX_SERVER__PORT); with `wait`, returns once the port
  // accepts connections (or the process has ended). A `wrapper` (a program by its full path
  // and its arguments) is run in place of the executable and must exec it.
  ServeProcess(const CliHome& home, std::vector<std::string> args = {},
               std::map<std::string, std::string> env = {}, bool wait = true, int port = 0,
               std::vector<std::string> wrapper = {});
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path) const;
  // Sends `sig` and waits up to `limit` for the exit; the exit status, or -1 on a time-out
  // (the process is then killed).
  int Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Signal(int sig);
  // Waits up to `limit` for an exit without sending anything.
  int Wait(std::chrono::milliseconds limit);
  std::string Out() const;
  std::string Err() const;

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
};

}  // namespace pevrax::testing
