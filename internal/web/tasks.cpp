/*
 * Runs each task on a detached thread and counts it under the mutex; both waits watch that count
 * reach zero, and cancelling first closes the group, so no task can start afterwards.
 */
#include "internal/web/tasks.h"

#include <thread>

namespace pevrax::web {

bool TaskGroup::Go(std::function<void(const util::Context&)> fn) {
  {
    std::lock_guard lk(mu_);
    // Counted before the thread starts, so a wait can't miss it.
    if (closed_) return false;
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn(ctx_);
    std::lock_guard lk(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
  return true;
}

bool TaskGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return running_ == 0; });
}

void TaskGroup::CancelAndWait() {
  std::unique_lock lk(mu_);
  closed_ = true;
  ctx_.Cancel();
  cv_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace pevrax::web
