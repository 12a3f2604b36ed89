// The agent's heartbeat: one REST call at once, then one per interval until the context ends.
// A failed call waits for the next tick; ticks that fall due while a call is in flight are
// dropped, not queued. Each call runs on the loop's context, so the end of `serve` also ends
// a call in flight and no heartbeat follows it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/cloud/agent_channel.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::cloud {

struct HeartbeatLoop {
  // The agent id as it stands now; empty: the loop logs "heartbeat: agent not registered,
  // skipping" and returns.
  std::function<std::string()> agentID;
  // The REST call (PUT /api/v1/agents/{id}/heartbeat).
  std::function<util::Status(const util::Context&, const std::string& version)> send;
  const util::Logger* logger = nullptr;
  // Empty: the context's own sleep.
  SleepFunc sleep;
  // Empty: the steady clock. Tests pair it with `sleep` to run the schedule without waiting.
  std::function<std::chrono::steady_clock::time_point()> now;

  void Run(const util::Context& ctx, const std::string& version,
           std::chrono::nanoseconds interval) const;
};

}  // namespace pevrax::cloud
