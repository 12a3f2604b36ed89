// Runs a program for a test and captures what it prints: the database client programs the
// fixtures drive, and the built executable in end-to-end tests. No shell is involved.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/error.h"

namespace pevrax::testenv {

struct Command {
  // argv[0] is looked up in PATH unless it holds a slash.
  std::vector<std::string> argv;
  // Entries set in the child's environment, replacing any inherited entry of that name.
  std::vector<std::pair<std::string, std::string>> env;
  // Inherited entries to drop; a name ending in '*' drops every entry with that prefix.
  std::vector<std::string> unset_env;
  // Fed to standard input, which is then closed.
  std::string stdin_data;
  // Working directory; empty keeps ours.
  std::string dir;
  // The child's process group is killed when this has passed.
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
};

struct Output {
  // The exit status, or -1 when a signal ended the child.
  int exit_code = -1;
  // The signal that ended the child, or 0.
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;

  bool ok() const { return exit_code == 0; }
  // "exit status 1", "signal 9", "timed out".
  std::string Describe() const;
};

// Fails only when the program cannot be started; a non-zero exit is reported in Output.
// Safe to call from several threads at once.
util::Result<Output> RunProgram(const Command& command);

// Starts a test service for this process: `bash SCRIPT start DIR` in a fresh directory
// made from `dir_pattern` (a mkdtemp pattern), watched by PEVRAX_TESTENV_WATCH_PID, and
// `bash SCRIPT stop DIR` with the directory's removal at exit. Answers the
// `export NAME=value` lines of DIR/ENV_FILE.
util::Result<std::map<std::string, std::string>> StartServiceScript(const std::string& script,
                                                                    const std::string& dir_pattern,
                                                                    const std::string& env_file);

}  // namespace pevrax::testenv
