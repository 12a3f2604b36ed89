// Turns the signals that ask a command to stop (SIGINT, SIGTERM, SIGHUP) into the
// cancellation of a Context, so the work in progress ends the way a failure does: child
// programs ended, temporary files removed, nothing half-made left.
//
// The signals are blocked in the thread that creates the watcher and so in every thread
// started after it; one watcher thread takes them. The first cancels the Context; a second
// one (an impatient Ctrl-C during clean-up) ends the process at once with its status.
// Child programs get an empty signal mask from the process runner.
//
// A closed standard output or error (a pipe whose reader left) must not kill the process
// half-way: SIGPIPE is ignored for as long as the watcher lives, and the writers that find
// their stream closed call StopForClosedOutput, which cancels the Context as an interrupt
// does (reported as SIGPIPE).
//
// Create it once, before any other thread exists (in the process's start-up).
#pragma once

#include <atomic>
#include <csignal>
#include <thread>

#include "internal/util/context.h"

namespace pevrax::util {

class SignalCanceler {
 public:
  explicit SignalCanceler(Context ctx);
  ~SignalCanceler();
  SignalCanceler(const SignalCanceler&) = delete;
  SignalCanceler& operator=(const SignalCanceler&) = delete;

  // The first signal received (SIGPIPE for a closed output), or 0.
  int received() const { return received_.load(); }

  // Cancels the Context as the first stop signal would, with SIGPIPE as its cause; nothing
  // when a stop was taken already.
  void StopForClosedOutput();

 private:
  void Watch();
  bool Take(int sig);

  Context ctx_;
  std::atomic<int> received_{0};
  // Stop signals that arrived; a second one ends the process at once.
  int signals_ = 0;
  bool ignored_sigpipe_ = false;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::thread watcher_;
};

// The first stop signal this process's canceler took, or 0: what a child program that
// shares our terminal (the editor) is passed on when the command is cancelled.
int StopSignalReceived();

// A writer of the process's standard output or error found it closed: the process's
// canceler stops the command (SignalCanceler::StopForClosedOutput). Nothing without one.
// Safe from any thread.
void StopForClosedOutput();

// The conventional exit status of a process ended by `sig`: 128 + sig (130 for SIGINT).
constexpr int ExitStatusForSignal(int sig) { return 128 + sig; }

}  // namespace pevrax::util
