// Background work that must outlive the call that starts it (a streamed ephemeral run goes on
// when its client leaves) but not its owner: the web server waits for its tasks at shutdown,
// within the grace, then cancels what is left and waits again, so no task writes to a closed
// store.
//
// Every task's thread is kept and joined: none outlives the group. A task counts as ended
// once what it captured is released.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/util/context.h"

namespace pevrax::util {

class TaskGroup {
 public:
  explicit TaskGroup(Context base) : ctx_(base.WithCancel()) {}
  ~TaskGroup() { CancelAndWait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context of the tasks: it ends only when the group is cancelled.
  const Context& context() const { return ctx_; }
  // Runs `fn` on a thread of its own; false (and nothing runs) once the group is cancelled
  // or when no thread can be started.
  bool Go(std::function<void(const Context&)> fn);
  // Waits until no task runs or `deadline` passes; true when none is left.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Refuses new tasks, ends the tasks' context and waits for every task.
  void CancelAndWait();

 private:
  void finish(uint64_t id);
  // Joins the threads of tasks that have ended.
  void reap();

  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;                        // guarded by mu_
  std::map<uint64_t, std::thread> running_;  // guarded by mu_
  std::vector<std::thread> ended_;           // guarded by mu_; still to be joined
  bool closed_ = false;                      // guarded by mu_
};

}  // namespace pevrax::util
