#include "internal/util/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace pevrax::util {
namespace {

std::atomic<int> first_received{0};
// The canceler of the process, for the writers that find their output closed.
std::atomic<SignalCanceler*> process_canceler{nullptr};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

int StopSignalReceived() { return first_received.load(); }

void StopForClosedOutput() {
  if (SignalCanceler* c = process_canceler.load()) c->StopForClosedOutput();
}

SignalCanceler::SignalCanceler(Context ctx) : ctx_(std::move(ctx)) {
  // A write to a closed pipe fails with EPIPE instead; child programs get SIGPIPE's default
  // back from the process runner.
  if (::signal(SIGPIPE, SIG_IGN) != SIG_IGN) ignored_sigpipe_ = true;
  SignalCanceler* none = nullptr;
  process_canceler.compare_exchange_strong(none, this);
  sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || stop_fd_ < 0) {
    // Without a watcher the signals keep their default action rather than being lost.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  watcher_ = std::thread([this] { Watch(); });
}

SignalCanceler::~SignalCanceler() {
  SignalCanceler* self = this;
  process_canceler.compare_exchange_strong(self, nullptr);
  if (watcher_.joinable()) {
    uint64_t one = 1;
    ssize_t n = ::write(stop_fd_, &one, sizeof one);
    (void)n;  // an eventfd write of 1 cannot fail short of an overflow
    watcher_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (ignored_sigpipe_) ::signal(SIGPIPE, SIG_DFL);
}

bool SignalCanceler::Take(int sig) {
  int none = 0;
  if (!received_.compare_exchange_strong(none, sig)) return false;
  int unset = 0;
  first_received.compare_exchange_strong(unset, sig);
  ctx_.Cancel();
  return true;
}

void SignalCanceler::StopForClosedOutput() { (void)Take(SIGPIPE); }

void SignalCanceler::Watch() {
  while (true) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    int sig = static_cast<int>(info.ssi_signo);
    // A closed output before it is no request of the user's: the first signal still only
    // cancels.
    if (++signals_ == 1) {
      (void)Take(sig);
      continue;
    }
    // Asked twice: the user does not want to wait for the clean-up. Children die with us
    // (the runner sets their parent-death signal); leftovers are swept by the next run.
    ::_exit(ExitStatusForSignal(received_.load()));
  }
}

}  // namespace pevrax::util
