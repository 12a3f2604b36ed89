// The one-thread-per-URL pattern shared by tool status and URL verification.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace pevrax::service::internal {

// Starts every task on a thread of its own, then waits for all of them. A thread that
// the system refuses to start runs its task on the caller's thread once the others are
// started, so every task runs exactly once. Tasks must not throw.
inline void RunConcurrently(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  std::vector<size_t> refused;
  for (size_t i = 0; i < tasks.size(); ++i) {
    try {
      threads.emplace_back(tasks[i]);
    } catch (const std::system_error&) {
      refused.push_back(i);
    }
  }
  for (size_t i : refused) tasks[i]();
  for (auto& t : threads) t.join();
}

}  // namespace pevrax::service::internal
