// The agent channel's reconnects without the back-off: the loop of AgentChannel runs here
// with a wait that returns at once, the stand-in drops the connection COUNT times, and each
// gap from the drop to the next "heartbeat" frame (on the stand-in's clock) is the time a
// reconnect costs beyond its back-off. The process's resident and peak memory are read
// before and after, so a leak per connection shows.
//
//   pevrax_agent_reconnect_bench [COUNT]     default 1000, over ws and then wss
//
// The stand-in is the one of PEVRAX_TEST_CLOUD_* (scripts/testenv-cloud), else one started
// for the run.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/cloud/agent_channel.h"
#include "tests/cloudenv/cloudenv.h"

namespace {

using namespace std::chrono_literals;
using pevrax::cloud::AgentChannel;
using pevrax::cloud::ChannelCredentials;
using pevrax::cloud::ChannelOptions;

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

double at(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Runs COUNT drops over one base URL; false when a reconnect did not come.
bool run(const char* scheme, const pevrax::cloudenv::Account& acct, const std::string& base,
         const std::string& agentID, int count) {
  ChannelOptions opts;
  opts.hostname = "bench";
  opts.sleep = [](const pevrax::util::Context& ctx, std::chrono::nanoseconds) {
    return !ctx.Done();
  };
  std::string key = acct.api_key();
  AgentChannel ch(
      [base, key, agentID] {
        return ChannelCredentials{base, key, agentID};
      },
      nullptr, opts);
  auto ctx = pevrax::util::Context::Background().WithCancel();
  std::thread loop([&] { ch.ConnectWebSocket(ctx, "bench", nullptr); });
  bool ok = true;
  try {
    long last = acct.WsLast();
    (void)acct.WaitFrame("heartbeat", 0, 10s);
    long rss0 = statusKB("VmRSS"), hwm0 = statusKB("VmHWM");
    std::vector<double> gaps;
    for (int i = 0; i < count; ++i) {
      last = acct.WsLast();
      // The newest connection must be the one that sent the heartbeat before it is dropped.
      acct.WsDrop();
      auto dropped = acct.WaitWs({{"kind", "dropped"}, {"after", std::to_string(last)}}, 10s);
      auto hb = acct.WaitFrame("heartbeat", last, 10s);
      if (!dropped) throw std::runtime_error("no drop event");
      gaps.push_back(hb["t_ms"].get<double>() - (*dropped)["t_ms"].get<double>());
    }
    std::printf("%s: %d reconnects beyond the back-off: median=%.1f ms p99=%.1f ms max=%.1f ms\n",
                scheme, count, at(gaps, 0.5), at(gaps, 0.99), at(gaps, 1.0));
    std::printf("%s: resident %ld -> %ld kB, peak %ld -> %ld kB\n", scheme, rss0, statusKB("VmRSS"),
                hwm0, statusKB("VmHWM"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", scheme, e.what());
    ok = false;
  }
  ctx.Cancel();
  loop.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (count <= 0) {
    std::fprintf(stderr, "usage: %s [COUNT]\n", argv[0]);
    return 2;
  }
  try {
    bool ok = true;
    for (const char* scheme : {"ws", "wss"}) {
      pevrax::cloudenv::Account acct("reconnectbench");
      std::string agent = acct.RegisterAgent("bench");
      setenv("SSL_CERT_FILE", acct.ca_file().c_str(), 1);
      std::string base = std::string(scheme) == "ws" ? acct.url() : acct.https_url();
      ok = run(scheme, acct, base, agent, count) && ok;
    }
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent reconnect bench: %s\n", e.what());
    return 1;
  }
}
