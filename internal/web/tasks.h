// Background work that requests start and that must outlive them (a streamed ephemeral run
// goes on when its client leaves). The server waits for it at shutdown, within the grace,
// then cancels what is left and waits again, so no task writes to a closed store.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/util/context.h"

namespace pevrax::web {

class TaskGroup {
 public:
  explicit TaskGroup(util::Context base) : ctx_(base.WithCancel()) {}
  ~TaskGroup() { CancelAndWait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context of the tasks: it ends only when the group is cancelled.
  const util::Context& context() const { return ctx_; }
  // Runs `fn` on a thread of its own; false (and nothing runs) once the group is cancelled.
  bool Go(std::function<void(const util::Context&)> fn);
  // Waits until no task runs or `deadline` passes; true when none is left.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Refuses new tasks, ends the tasks' context and waits for every task.
  void CancelAndWait();

 private:
  util::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace pevrax::web
