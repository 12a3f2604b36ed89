/*
 * Runs the heartbeat schedule against a steady-clock anchor: one send at once, then one per tick
 * until the context ends, with the wait and the clock swappable through the loop's fields.
 */
#include "internal/cloud/heartbeat.h"

namespace pevrax::cloud {

void HeartbeatLoop::Run(const util::Context& ctx, const std::string& version,
                        std::chrono::nanoseconds interval) const {
  const util::Logger& log = logger ? *logger : util::DiscardLogger();
  if (!agentID || agentID().empty()) {
    log.Warn("heartbeat: agent not registered, skipping");
    return;
  }
  auto wait = [&](std::chrono::nanoseconds d) {
    // A tick already past gives a negative gap; clamping it to zero makes the send happen at once.
    if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
    return sleep ? sleep(ctx, d) : ctx.SleepFor(d);
  };
  auto clock = [&] { return now ? now() : std::chrono::steady_clock::now(); };
  if (auto st = send(ctx, version); !st) {
    log.Warn("heartbeat: initial send failed", {{"error", st.error().message()}});
  } else {
    log.Info("heartbeat: initial send ok");
  }
  auto next = clock() + interval;
  while (!ctx.Done()) {
    if (!wait(next - clock())) break;
    if (ctx.Done()) break;
    if (auto st = send(ctx, version); !st) {
      if (ctx.Done()) break;
      log.Warn("heartbeat: send failed", {{"error", st.error().message()}});
    } else {
      log.Debug("heartbeat: sent");
    }
    // A call that outlasted ticks skips them, as a ticker drops what it cannot deliver.
    next += interval;
    // With a 10s interval, if next was 10s and the send returned at 35s, next steps to 20, 30,
    // then 40, so the following wait is 5s.
    auto at = clock();
    while (next <= at) next += interval;
  }
  log.Info("heartbeat: stopped");
}

}  // namespace pevrax::cloud
