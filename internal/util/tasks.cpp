#include "internal/util/tasks.h"

#include <system_error>

namespace pevrax::util {

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  reap();
  std::lock_guard lk(mu_);
  if (closed_) return false;
  uint64_t id = next_++;
  try {
    // Under mu_, so the handle is in place before the task can hand it to finish.
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                       fn(ctx_);
                       fn = nullptr;  // what the task holds goes before it counts as ended
                       finish(id);
                     }));
  } catch (const std::system_error&) {
    return false;  // out of threads: the caller does the work itself
  }
  return true;
}

void TaskGroup::finish(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = running_.find(id);
  ended_.push_back(std::move(it->second));
  running_.erase(it);
  cv_.notify_all();
}

void TaskGroup::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

bool TaskGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return running_.empty(); });
}

void TaskGroup::CancelAndWait() {
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    ctx_.Cancel();
    cv_.wait(lk, [&] { return running_.empty(); });
  }
  reap();
}

}  // namespace pevrax::util
