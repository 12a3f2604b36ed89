/*
 * Each Context holds a shared State node linked to its parent, so contexts form a chain that is
 * walked on every query instead of being pushed down. Cancel flips only its own node's flag. Err,
 * Done and Deadline climb through the parents to find an ended ancestor or the earliest deadline.
 * SleepFor waits on its own node's condition variable in short slices, so that ancestor cancels
 * and deadlines, which never notify it, are still seen.
 */
#include "internal/util/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pevrax::util {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  // Atomic so Err can read it without taking mu; the lock in Cancel orders the store against
  // SleepFor's predicate check, so a wakeup cannot slip between check and wait.
  std::atomic<bool> canceled{false};
  std::mutex mu;
  std::condition_variable cv;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  return Context(s);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = deadline;
  return Context(s);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const {
  {
    std::lock_guard lock(state_->mu);
    state_->canceled = true;
  }
  state_->cv.notify_all();
}

std::optional<Error> Context::Err() const {
  // Walk up: the first ancestor that has ended decides the reason.
  auto now = Clock::now();
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled) return Error(kContextCanceled, ErrorKind::kCanceled);
    if (s->deadline && now >= *s->deadline)
      return Error(kContextDeadlineExceeded, ErrorKind::kDeadlineExceeded);
  }
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // Ancestors are polled, so a parent's cancel is seen within one slice.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  while (true) {
    if (Done()) return false;
    auto now = Clock::now();
    if (now >= until) return true;
    // Never waits past `until` or longer than one slice; with 45 ms left it waits 20, 20, then 5.
    auto step = std::min<Clock::duration>(until - now, kSlice);
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, step, [&] { return state_->canceled.load(); });
  }
}

}  // namespace pevrax::util
