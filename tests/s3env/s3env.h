// Real S3-compatible servers for tests: moto (checks every signature) and s3rver, plus the
// aws command-line client as an independent client, and a fault-injecting TCP proxy.
//
// Where the servers come from: the PEVRAX_TEST_S3_* variables of scripts/testenv-s3 when
// set (a whole test run shares them), else the first call starts both with that script in
// a fresh directory, stopped when the process exits. Failures throw testenv::Failure.
// Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/util/error.h"
#include "tests/testenv/process.h"

namespace pevrax::s3env {

struct S3Server {
  std::string name;  // "moto" or "s3rver"
  std::string url;   // http://127.0.0.1:PORT
  std::string access_key;
  std::string secret_key;
};

const S3Server& Moto();
const S3Server& S3rver();

// Runs `aws --endpoint-url URL args...` with the server's keys and no shared files.
util::Result<testenv::Output> Aws(const S3Server& server, const std::vector<std::string>& args);
// A fresh bucket with a unique name (made with aws), emptied and removed afterwards.
class TempBucket {
 public:
  TempBucket(const S3Server& server, const std::string& prefix = "pevrax");
  ~TempBucket();
  TempBucket(const TempBucket&) = delete;
  TempBucket& operator=(const TempBucket&) = delete;
  const std::string& name() const { return name_; }

 private:
  const S3Server& server_;
  std::string name_;
};

// A TCP proxy on a loopback port in front of `upstream_port`. Each new connection takes
// the next entry of the plan: kPass forwards everything; kStatus answers the first
// request with the given HTTP status and closes; kCut forwards `cut_after` bytes of the
// server's answer and then drops both sides; kSlow forwards both ways at `rate` bytes per
// second (a transfer that is still going when a test interrupts it); kHold waits until
// Release() before it forwards anything; kDelay forwards the request at once but holds the
// server's answer until `delay_ms` after the connection came (a server thinking in
// silence). When the plan runs out, connections pass.
class FaultProxy {
 public:
  enum class Action { kPass, kStatus, kCut, kSlow, kHold, kDelay };
  struct Step {
    Action action = Action::kPass;
    int status = 503;
    long cut_after = 0;
    long rate = 0;
    long delay_ms = 0;
  };

  explicit FaultProxy(int upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  void SetPlan(std::vector<Step> plan);
  // Every later connection gets this step (for a server that stays down).
  void SetDefault(Step step);
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int connections() const;
  // Bytes passed on from clients to the server so far.
  long uploaded() const;
  // Lets the connections held by kHold go on.
  void Release();

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// The port of an http://host:port URL.
int PortOf(const std::string& url);

}  // namespace pevrax::s3env
