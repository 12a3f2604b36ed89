// The agent's WebSocket channel with the hosted service: a loop that dials
// "<base>/api/v1/agents/ws", sends a "heartbeat" frame, hands every message to a handler and
// reconnects after a loss with a back-off of 1 s doubling to 60 s, never reset; and the
// sender that writes acknowledgement frames from any task.
//
// Transport: ws or wss (the scheme of the parsed base URL, in any letter case). TLS peers
// are verified against the default trust store (SSL_CERT_FILE honoured) with the host name
// checked and SNI set, so a self-signed or wrong-host certificate fails before any header is
// sent. Messages are limited to 32768 bytes; keep-alive pings go out when the line has been
// quiet for half the idle time-out, and a peer silent for the whole of it is dropped. Dial,
// TLS and upgrade each time out after 30 s; a frame write that cannot finish in 10 s (a peer
// that stops reading) closes the connection.
//
// Ownership and threads: each connection is shared-owned and runs all its I/O on one strand
// of its own I/O thread. `wsMu` guards only `wsConn`; `wsWriteMu` is held for a whole frame
// write, so frames never interleave; the two are never held together. A sender that picked
// up a connection the reading task has since closed gets an error, never a dangling socket.
// Every member function is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"
#include "shared/wire.h"

namespace pevrax::cloud {

// Waits `d` or until the context ends; false when it ended first. Tests inject a recorder.
using SleepFunc = std::function<bool(const util::Context&, std::chrono::nanoseconds)>;
using MessageHandler = std::function<void(const shared::WSMessage&)>;

// What the channel reads of its client at every dial (registration may change the id).
struct ChannelCredentials {
  std::string baseURL;
  std::string apiKey;
  std::string agentID;
};
using CredentialsFunc = std::function<ChannelCredentials()>;

struct ChannelOptions {
  std::chrono::milliseconds dialTimeout{30000};
  std::chrono::milliseconds writeTimeout{10000};
  std::chrono::milliseconds idleTimeout{60000};
  std::chrono::milliseconds closeTimeout{5000};
  std::size_t readLimit = shared::kMaxMessageBytes;
  std::chrono::seconds firstBackoff{1};
  std::chrono::seconds maxBackoff{60};
  // Empty: the context's own sleep.
  SleepFunc sleep;
  // Empty: the machine's host name (left out of the first frame when unreadable).
  std::string hostname;
};

// One live connection; private to agent_channel.cpp.
class WSConnection;

class AgentChannel {
 public:
  AgentChannel(CredentialsFunc credentials, std::shared_ptr<const util::Logger> logger,
               ChannelOptions options = {});
  ~AgentChannel();
  AgentChannel(const AgentChannel&) = delete;
  AgentChannel& operator=(const AgentChannel&) = delete;

  // Runs the channel loop on the calling task until `ctx` ends. Without an agent id it logs
  // "websocket: agent not registered, skipping" and returns at once. A null handler drops
  // messages after logging them.
  void ConnectWebSocket(const util::Context& ctx, const std::string& version,
                        const MessageHandler& handler);

  // Writes one frame on the current connection. Fails with "websocket not connected" when
  // there is none, with "websocket: frame of N bytes exceeds the limit of 32768" (nothing is
  // sent), else with the write's error (a write that could not finish in time has closed the
  // connection).
  util::Status SendWSMessage(const util::Context& ctx, const shared::WSMessage& message);

  bool Connected() const;

  // One connection: dial, publish, first frame, read until failure. Always ends with an
  // error ("websocket dial: %w", "websocket write heartbeat: %w", "websocket read: %w").
  util::Status wsConnect(const util::Context& ctx, const std::string& version,
                         const MessageHandler& handler);

 private:
  util::Status writeWS(const util::Context& ctx, const std::shared_ptr<WSConnection>& conn,
                       const shared::WSMessage& message);
  void dispatch(const shared::WSMessage& message, const MessageHandler& handler) const;
  const util::Logger& log() const { return logger_ ? *logger_ : util::DiscardLogger(); }

  CredentialsFunc credentials_;
  std::shared_ptr<const util::Logger> logger_;
  ChannelOptions options_;

  mutable std::mutex wsMu;
  std::shared_ptr<WSConnection> wsConn;  // guarded by wsMu
  // The frame-write lock: `writing` set for the whole of one write, under wsWriteMu; waiters
  // watch their context (a plain mutex and a flag, which the thread checker understands).
  std::mutex wsWriteMu;
  std::condition_variable wsWriteCV;
  bool writing = false;  // guarded by wsWriteMu
};

// The channel address: the base URL with its scheme mapped (https gives wss, http gives ws,
// in any letter case) followed by "/api/v1/agents/ws". Fails for a URL that does not parse
// or has another scheme.
util::Result<std::string> wsURL(const std::string& baseURL);

// The credential guard of the channel: https, or http to a loopback host. Failures:
// "invalid cloud URL %q: %w", "refusing to send credentials to %q over %q; https is required
// for non-loopback hosts".
util::Status ValidateChannelURL(const std::string& baseURL);

// The machine's host name, or "" when it cannot be read.
std::string LocalHostname();

}  // namespace pevrax::cloud
