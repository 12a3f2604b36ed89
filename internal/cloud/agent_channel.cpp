// All of the WebSocket transport lives here: Beast compiles slowly, so no header exposes it.
#include "internal/cloud/agent_channel.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>
#include <type_traits>

#include "internal/util/json.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::cloud {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

namespace {

// wsURL appends this verbatim after the whole base URL, path included.
constexpr const char* kWSPath = "/api/v1/agents/ws";
// The interval at which await checks the context and writeWS waiters recheck theirs, so a
// cancellation is noticed about 20 ms late at most.
constexpr auto kPollSlice = std::chrono::milliseconds(20);

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  auto v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && net::ip::make_address_v4(net::ip::v4_mapped, v6).to_bytes()[0] == 127;
}

// True when the host parses as an IPv4 or IPv6 address; secure uses it to skip SNI and to verify
// the certificate's IP instead of a name.
bool isIPLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Keeps only the message text of the Boost error code and tags it as a network error.
util::Error wsError(const error_code& ec) {
  return util::Error(ec.message(), util::ErrorKind::kNetwork);
}

// Waits for an operation on the I/O thread. When the context ends first, `abort` runs once
// (it closes the socket, so the operation completes soon with an error) and the wait goes on.
template <class T>
T await(const util::Context& ctx, std::future<T>& f, const std::function<void()>& abort) {
  // The flag makes abort run at most once. The loop then keeps waiting, because the I/O-side
  // handler still holds the promise and sets it when the socket error arrives.
  bool aborted = false;
  while (f.wait_for(kPollSlice) != std::future_status::ready) {
    if (!aborted && ctx.Done()) {
      aborted = true;
      abort();
    }
  }
  // Returns whatever the I/O side set, so a cancelled operation yields its socket error rather
  // than a context error.
  return f.get();
}

}  // namespace

// What the channel needs of one live connection. Every call blocks its caller (never the
// I/O thread) and is safe from any thread; Close is idempotent and bounded.
class WSConnection {
 public:
  virtual ~WSConnection() = default;
  // Takes the text by value so it can be moved into the I/O thread's closure.
  virtual util::Status Write(const util::Context& ctx, std::string text) = 0;
  virtual util::Result<std::string> Read(const util::Context& ctx) = 0;
  virtual void Close(websocket::close_code code, const std::string& reason) = 0;
};

namespace {

// Connection parameters that parseTarget derives from a ws or wss URL.
struct DialTarget {
  bool tls = false;
  std::string host;        // without brackets, for the resolver, SNI and verification
  std::string port;        // digits
  std::string hostHeader;  // as the URL writes it
  std::string path;        // path and query
};

util::Result<DialTarget> parseTarget(const std::string& url) {
  auto u = util::ParseURL(url);
  if (!u) return util::Wrap(u.error(), "parsing channel address");
  DialTarget t;
  t.tls = u->scheme == "wss";
  t.host = u->Hostname();
  t.port = u->Port().empty() ? (t.tls ? "443" : "80") : u->Port();
  t.hostHeader = u->host;
  t.path = u->EscapedPath();
  if (t.path.empty()) t.path = "/";
  if (!u->raw_query.empty()) t.path += "?" + u->raw_query;
  if (t.host.empty()) return util::Fail("channel address has no host");
  return t;
}

// The I/O thread, its strand and the stream of one connection. `Stream` is the WebSocket
// stream over plain TCP or over TLS.
template <class Stream>
class Conn final : public WSConnection {
 public:
  // Only copies the options; the stream and the I/O thread exist only after Init.
  Conn(const ChannelOptions& options) : options_(options) {}

  // The work guard is dropped and the context stopped before the join, because the guard alone
  // would keep run() from returning. Handlers still pending are discarded, not run.
  ~Conn() override {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Builds the stream; TLS streams take the context made by the caller.
  template <class... Args>
  void Init(std::shared_ptr<void> keep, Args&&... args) {
    // Keeps the TLS context alive for as long as the stream that refers to it.
    keep_ = std::move(keep);
    // The stream is bound to the strand, so its handlers run serialized with every post made by
    // this class.
    ws_.emplace(strand_, std::forward<Args>(args)...);
    // The single I/O thread starts only after the stream exists, so no handler can see an empty
    // ws_.
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Runs resolve, connect, the optional TLS handshake and the WebSocket upgrade as one chain on
  // the strand. If the caller's context ends, the resolver is cancelled and the socket closed, and
  // the next handler in the chain reports the error.
  util::Status Dial(const util::Context& ctx, const DialTarget& target, const std::string& apiKey,
                    const std::string& agentID) {
    auto done = std::make_shared<std::promise<util::Status>>();
    auto f = done->get_future();
    net::post(strand_,
              [this, done, target, apiKey, agentID] { resolve(done, target, apiKey, agentID); });
    return await(ctx, f, [this] {
      post([this] {
        resolver_.cancel();
        abortSocket();
      });
    });
  }

  // Arms a timer of writeTimeout that closes the socket if it fires first. The flag it sets lets
  // the completion report a timeout instead of the raw socket error.
  util::Status Write(const util::Context& ctx, std::string text) override {
    auto done = std::make_shared<std::promise<util::Status>>();
    auto f = done->get_future();
    // The text is held by a shared_ptr that the completion handler keeps, because async_write
    // needs the buffer to stay valid until it finishes.
    post([this, done, text = std::make_shared<std::string>(std::move(text))] {
      // Once a close has begun, no new frame is started.
      if (closing_) {
        done->set_value(util::Fail("websocket: connection closed"));
        return;
      }
      // Reset for each write so that an earlier timeout does not label this write's failure.
      timedOut_ = false;
      writeTimer_.expires_after(options_.writeTimeout);
      writeTimer_.async_wait([this](error_code ec) {
        // A cancel from the write's completion arrives with an error code and is ignored.
        if (ec) return;
        // A peer that stops reading must not hold the writer, nor the busy flag behind it.
        timedOut_ = true;
        abortSocket();
      });
      // Marks outgoing frames as text rather than binary.
      ws_->text(true);
      ws_->async_write(net::buffer(*text), [this, done, text](error_code ec, std::size_t) {
        writeTimer_.cancel();
        if (!ec) return done->set_value(util::Ok());
        if (timedOut_) return done->set_value(util::Fail("websocket write timed out"));
        done->set_value(std::unexpected(wsError(ec)));
      });
    });
    return await(ctx, f, [this] { post([this] { abortSocket(); }); });
  }

  // Reads one whole message, all fragments included, into the member buffer after clearing it. The
  // result is a copy, so the next Read can reuse the buffer.
  util::Result<std::string> Read(const util::Context& ctx) override {
    auto done = std::make_shared<std::promise<util::Result<std::string>>>();
    auto f = done->get_future();
    post([this, done] {
      buffer_.clear();
      ws_->async_read(buffer_, [this, done](error_code ec, std::size_t) {
        if (ec) return done->set_value(std::unexpected(wsError(ec)));
        done->set_value(beast::buffers_to_string(buffer_.cdata()));
      });
    });
    // The end of the context is seen by the channel, which then closes with a reason.
    return await(ctx, f, [this] {
      // On cancellation this starts a normal close with reason "closing", which also ends the
      // pending read.
      post([this] { closeAsync(websocket::close_code::normal, "closing", nullptr); });
    });
  }

  // Blocks until the close sequence has finished, whether it starts now or was started by an
  // earlier call; closeAsync bounds it by closeTimeout. It takes no context.
  void Close(websocket::close_code code, const std::string& reason) override {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    post([this, done, code, reason] { closeAsync(code, reason, done); });
    f.wait();
  }

 private:
  template <class F>
  void post(F&& f) {
    net::post(strand_, std::forward<F>(f));
  }

  // The tcp_stream at the bottom of the plain or TLS stack, where the socket and its expiry live.
  auto& lowest() { return beast::get_lowest_layer(*ws_); }

  // Errors are ignored so this also works on a socket that is already closed. Any pending
  // operation on the socket then completes with an error.
  void abortSocket() {
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  void resolve(std::shared_ptr<std::promise<util::Status>> done, DialTarget target,
               std::string apiKey, std::string agentID) {
    // The resolver has no timeout of its own, so this timer cancels it after dialTimeout. A cancel
    // from the resolve handler gives the timer a non-zero ec, which skips that.
    dialTimer_.expires_after(options_.dialTimeout);
    dialTimer_.async_wait([this](error_code ec) {
      if (!ec) resolver_.cancel();
    });
    resolver_.async_resolve(
        target.host, target.port,
        [this, done, target, apiKey, agentID](error_code ec, tcp::resolver::results_type results) {
          dialTimer_.cancel();
          // A resolver cancelled by the timer or by the caller reports operation_aborted here.
          if (ec) return done->set_value(std::unexpected(wsError(ec)));
          // The connect is bounded by tcp_stream's own expiry, and the time spent resolving does
          // not count against it.
          lowest().expires_after(options_.dialTimeout);
          // async_connect tries the resolved endpoints in turn until one connects.
          lowest().async_connect(
              results, [this, done, target, apiKey, agentID](error_code ec2, const tcp::endpoint&) {
                if (ec2) return done->set_value(std::unexpected(wsError(ec2)));
                // Acks are small frames written back to back: without this, each one after
                // the first waits for the peer's delayed ACK (about 40 ms).
                error_code ignored;
                lowest().socket().set_option(tcp::no_delay(true), ignored);
                secure(done, target, apiKey, agentID);
              });
        });
  }

  void secure(std::shared_ptr<std::promise<util::Status>> done, const DialTarget& target,
              const std::string& apiKey, const std::string& agentID) {
    // A compile-time branch: only the TLS instantiation has an SSL handle to configure.
    if constexpr (std::is_same_v<Stream, websocket::stream<beast::ssl_stream<beast::tcp_stream>>>) {
      SSL* ssl = ws_->next_layer().native_handle();
      // SNI is sent only for names, because the TLS SNI extension does not carry IP literals.
      if (!isIPLiteral(target.host)) SSL_set_tlsext_host_name(ssl, target.host.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // A wildcard must make up a whole label: *.example.com can match a.example.com, but a
      // pattern like w*.example.com is refused.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Names are checked against the certificate's host names and IP literals against its IP
      // addresses. Together with verify_peer from dial, this binds the peer's identity as well as
      // its chain.
      int set = isIPLiteral(target.host)
                    ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                    : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
      // Any setter result other than 1 fails the dial before the handshake starts.
      if (set != 1) return done->set_value(util::Fail("setting the TLS peer name"));
      // Re-arms the limit so that the TLS handshake gets its own full dialTimeout.
      lowest().expires_after(options_.dialTimeout);
      ws_->next_layer().async_handshake(ssl::stream_base::client,
                                        [this, done, target, apiKey, agentID](error_code ec) {
                                          if (ec)
                                            return done->set_value(std::unexpected(wsError(ec)));
                                          upgrade(done, target, apiKey, agentID);
                                        });
    } else {
      upgrade(done, target, apiKey, agentID);
    }
  }

  void upgrade(std::shared_ptr<std::promise<util::Status>> done, const DialTarget& target,
               const std::string& apiKey, const std::string& agentID) {
    // From here the WebSocket's own timers apply: upgrade limit, then keep-alive pings.
    lowest().expires_never();
    // handshake_timeout bounds the upgrade. With keep_alive_pings, a ping is sent after half the
    // idle time, and the stream fails if nothing arrives within the full idle_timeout.
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = options_.dialTimeout;
    opt.idle_timeout = options_.idleTimeout;
    opt.keep_alive_pings = true;
    ws_->set_option(opt);
    // A message larger than readLimit fails the read instead of growing the buffer.
    ws_->read_message_max(options_.readLimit);
    ws_->set_option(
        websocket::stream_base::decorator([apiKey, agentID](websocket::request_type& req) {
          req.set(http::field::user_agent, "pevrax");
          req.set("X-API-Key", apiKey);
          req.set("X-Agent-ID", agentID);
        }));
    // response_ is a member so that the handler can read the HTTP status after a declined upgrade.
    ws_->async_handshake(response_, target.hostHeader, target.path, [this, done](error_code ec) {
      if (!ec) return done->set_value(util::Ok());
      // A declined upgrade that has a parsed status is reported as, for example, "bad handshake:
      // status 401". Other failures keep the socket error.
      if (ec == websocket::error::upgrade_declined && response_.result_int() != 0)
        return done->set_value(util::Failf("bad handshake: status {}", response_.result_int()));
      done->set_value(std::unexpected(wsError(ec)));
    });
  }

  // Sends the close frame unless the stream is already done, bounded by the close limit;
  // afterwards the socket is gone in every case.
  void closeAsync(websocket::close_code code, const std::string& reason,
                  std::shared_ptr<std::promise<void>> done) {
    // A later caller waits for the first close to finish. If that close is already done, its
    // waiter is released at once.
    if (closing_) {
      if (done) {
        closeWaiters_.push_back(done);
        if (closed_) flushWaiters();
      }
      return;
    }
    closing_ = true;
    if (done) closeWaiters_.push_back(done);
    // A stream that never opened, or that already failed, gets no close frame, only the socket
    // teardown.
    if (!ws_->is_open()) {
      abortSocket();
      closed_ = true;
      return flushWaiters();
    }
    // If the peer does not answer the close frame within closeTimeout, closing the socket makes
    // async_close complete with an error.
    closeTimer_.expires_after(options_.closeTimeout);
    closeTimer_.async_wait([this](error_code ec) {
      if (!ec) abortSocket();
    });
    // The close result is ignored: the socket is torn down and the waiters released either way.
    ws_->async_close(websocket::close_reason(code, reason), [this](error_code) {
      closeTimer_.cancel();
      abortSocket();
      closed_ = true;
      flushWaiters();
    });
  }

  // Clearing the list after setting the waiters means each promise is set exactly once.
  void flushWaiters() {
    for (auto& w : closeWaiters_) w->set_value();
    closeWaiters_.clear();
  }

  const ChannelOptions options_;
  // A concurrency hint of 1, matching the single thread that runs this context.
  net::io_context ioc_{1};
  net::strand<net::io_context::executor_type> strand_{net::make_strand(ioc_)};
  // Keeps run() from returning while no operation is pending between calls.
  net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
  tcp::resolver resolver_{strand_};
  net::steady_timer dialTimer_{strand_};
  net::steady_timer writeTimer_{strand_};
  net::steady_timer closeTimer_{strand_};
  // Optional because the plain and TLS streams take different constructor arguments, which arrive
  // in Init.
  std::optional<Stream> ws_;
  beast::flat_buffer buffer_;
  websocket::response_type response_;
  // Strand-only state.
  bool timedOut_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::vector<std::shared_ptr<std::promise<void>>> closeWaiters_;
  // Type-erased owner of the TLS context; it is null for plain streams.
  std::shared_ptr<void> keep_;
  std::thread thread_;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TLSStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Picks the stream type from the scheme, then builds and dials the connection. On failure the
// connection is released, and its destructor stops and joins the I/O thread.
util::Result<std::shared_ptr<WSConnection>> dial(const util::Context& ctx, const std::string& url,
                                                 const ChannelCredentials& creds,
                                                 const ChannelOptions& options) {
  auto target = parseTarget(url);
  if (!target) return std::unexpected(target.error());
  if (target->tls) {
    // The default trust store, which SSL_CERT_FILE and SSL_CERT_DIR can point elsewhere.
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // Loads the default CA locations; a failure here stops the dial before any connection is made.
    tls->set_default_verify_paths(ec);
    if (ec) return std::unexpected(wsError(ec));
    tls->set_verify_mode(ssl::verify_peer);
    auto conn = std::make_shared<Conn<TLSStream>>(options);
    // The context goes both to the keep-alive owner and, by reference, to the TLS stream's
    // constructor.
    conn->Init(tls, *tls);
    if (auto st = conn->Dial(ctx, *target, creds.apiKey, creds.agentID); !st)
      return std::unexpected(st.error());
    return std::shared_ptr<WSConnection>(conn);
  }
  auto conn = std::make_shared<Conn<PlainStream>>(options);
  conn->Init(nullptr);
  if (auto st = conn->Dial(ctx, *target, creds.apiKey, creds.agentID); !st)
    return std::unexpected(st.error());
  return std::shared_ptr<WSConnection>(conn);
}

}  // namespace

util::Result<std::string> wsURL(const std::string& baseURL) {
  auto u = util::ParseURL(baseURL);
  if (!u) return util::Wrap(u.error(), "parsing cloud URL");
  // The split point comes from the raw text, so the rest of the URL keeps its exact spelling.
  auto sep = baseURL.find("://");
  if (sep == std::string::npos) return util::Fail("cloud URL has no scheme");
  std::string scheme;
  if (u->scheme == "https") {
    scheme = "wss";
  } else if (u->scheme == "http") {
    scheme = "ws";
  } else {
    return util::Failf("unsupported cloud URL scheme {}", util::Quote(u->scheme));
  }
  return scheme + baseURL.substr(sep) + kWSPath;
}

util::Status ValidateChannelURL(const std::string& baseURL) {
  auto u = util::ParseURL(baseURL);
  if (!u) return util::Wrapf(u.error(), "invalid cloud URL {}", util::Quote(baseURL));
  if (u->scheme == "https") return util::Ok();
  if (u->scheme == "http" && isLoopbackHost(u->Hostname())) return util::Ok();
  return util::Failf(
      "refusing to send credentials to {} over {}; https is required for non-loopback hosts",
      util::Quote(baseURL), util::Quote(u->scheme));
}

std::string LocalHostname() {
  char buf[256] = {};
  // One byte is held back so the name stays NUL-terminated even if gethostname truncates it; a
  // failure gives the empty string.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

AgentChannel::AgentChannel(CredentialsFunc credentials, std::shared_ptr<const util::Logger> logger,
                           ChannelOptions options)
    : credentials_(std::move(credentials)),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

AgentChannel::~AgentChannel() = default;

// True only while a dialed connection is published, from a successful dial until wsConnect ends.
bool AgentChannel::Connected() const {
  std::lock_guard lock(wsMu);
  return wsConn != nullptr;
}

// Runs until the context ends, reconnecting after each lost connection. The wait doubles each time
// from firstBackoff up to maxBackoff; with 1 s and 8 s it goes 1, 2, 4, 8, 8 seconds.
void AgentChannel::ConnectWebSocket(const util::Context& ctx, const std::string& version,
                                    const MessageHandler& handler) {
  // The agent ID is checked only here, while wsConnect fetches the credentials again on each
  // attempt.
  if (credentials_().agentID.empty()) {
    log().Warn("websocket: agent not registered, skipping");
    return;
  }
  auto wait = [&](std::chrono::nanoseconds d) {
    // An injected sleep takes the place of the context's own; a false result from either ends the
    // loop.
    return options_.sleep ? options_.sleep(ctx, d) : ctx.SleepFor(d);
  };
  std::chrono::seconds backoff = options_.firstBackoff;
  while (true) {
    if (ctx.Done()) {
      log().Info("websocket: context cancelled, stopping");
      return;
    }
    auto st = wsConnect(ctx, version, handler);
    // A connection lost because the context ended is not logged as a failure.
    if (ctx.Done()) return;
    log().Warn("websocket: connection lost, reconnecting",
               {{"error", st ? std::string("connection ended") : st.error().message()},
                {"backoff", fmt::format("{}s", backoff.count())}});
    if (!wait(backoff)) return;
    backoff = std::min(backoff * 2, options_.maxBackoff);
  }
}

// Dials once, publishes the connection for SendWSMessage and sends a heartbeat announcing the
// agent. It then reads and dispatches messages until a read or a parse fails, so it returns only
// with an error.
util::Status AgentChannel::wsConnect(const util::Context& ctx, const std::string& version,
                                     const MessageHandler& handler) {
  ChannelCredentials creds = credentials_();
  // Credentials go only to https addresses or loopback http addresses.
  PEVRAX_TRY(ValidateChannelURL(creds.baseURL));
  auto url = wsURL(creds.baseURL);
  if (!url) return util::Wrap(url.error(), "websocket dial");
  log().Info("websocket: connecting", {{"url", *url}});
  auto conn = dial(ctx, *url, creds, options_);
  if (!conn) return util::Wrap(conn.error(), "websocket dial");
  {
    std::lock_guard lock(wsMu);
    wsConn = *conn;
  }
  // On every way out: unpublish first, so no new sender picks it up, then close.
  struct Unpublish {
    AgentChannel* self;
    std::shared_ptr<WSConnection> conn;
    ~Unpublish() {
      {
        std::lock_guard lock(self->wsMu);
        if (self->wsConn == conn) self->wsConn.reset();
      }
      // Close is idempotent, so after the bad-payload close below this only waits for that close
      // to finish.
      conn->Close(websocket::close_code::normal, "closing");
    }
  } unpublish{this, *conn};
  log().Info("websocket: connected");

  shared::WSMessage first;
  first.Type = shared::kMessageHeartbeat;
  first.Timestamp = std::chrono::system_clock::now();
  shared::WSHeartbeatPayload hb;
  hb.AgentID = creds.agentID;
  hb.Version = version;
  // An empty configured hostname falls back to the machine's own, which is itself empty if that
  // lookup fails.
  hb.Hostname = options_.hostname.empty() ? LocalHostname() : options_.hostname;
  first.Payload = hb;
  // Sent before the first read, so the service learns the agent ID and version first. It goes
  // through writeWS, so it waits for any sender already writing.
  if (auto st = writeWS(ctx, *conn, first); !st)
    return util::Wrap(st.error(), "websocket write heartbeat");

  while (true) {
    auto text = (*conn)->Read(ctx);
    if (!text) return util::Wrap(text.error(), "websocket read");
    auto parsed = util::ParseJSON(*text);
    // Valid JSON that is not an object, such as an array, is rejected in the same way as malformed
    // JSON.
    util::Result<shared::WSMessage> msg =
        !parsed                ? util::Result<shared::WSMessage>(std::unexpected(parsed.error()))
        : !parsed->is_object() ? util::Result<shared::WSMessage>(util::Fail("not a JSON object"))
                               : util::FromJSON<shared::WSMessage>(*parsed);
    if (!msg) {
      (*conn)->Close(websocket::close_code::bad_payload, "failed to unmarshal JSON");
      return util::Wrap(msg.error(), "websocket read: failed to unmarshal JSON");
    }
    dispatch(*msg, handler);
  }
}

// Pongs are only logged; every other message, commands included, goes to the handler when one is
// set. The handler runs on wsConnect's thread, so the next read waits until it returns.
void AgentChannel::dispatch(const shared::WSMessage& msg, const MessageHandler& handler) const {
  if (msg.Type == shared::kMessagePong) {
    log().Debug("websocket: pong received");
    return;
  }
  if (msg.Type == shared::kMessageCommand) {
    log().Info("websocket: command received", {{"id", msg.ID}, {"type", msg.Type}});
  } else {
    log().Debug("websocket: message received", {{"type", msg.Type}});
  }
  if (handler) handler(msg);
}

// Copies the published pointer under the lock, so the connection stays alive for this write even
// if wsConnect unpublishes it meanwhile; a closed connection then fails the write.
util::Status AgentChannel::SendWSMessage(const util::Context& ctx,
                                         const shared::WSMessage& message) {
  std::shared_ptr<WSConnection> conn;
  {
    std::lock_guard lock(wsMu);
    conn = wsConn;
  }
  if (!conn) return util::Fail("websocket not connected");
  return writeWS(ctx, conn, message);
}

util::Status AgentChannel::writeWS(const util::Context& ctx,
                                   const std::shared_ptr<WSConnection>& conn,
                                   const shared::WSMessage& message) {
  // Every frame ends with a newline, which counts toward the size limit.
  std::string text = util::MarshalJSON(util::OrderedJSON(message)) + "\n";
  // The service would drop the connection on a larger one.
  if (text.size() > shared::kMaxMessageBytes)
    return util::Failf("websocket: frame of {} bytes exceeds the limit of {}", text.size(),
                       shared::kMaxMessageBytes);
  {
    // A writer stuck on a silent peer gives up within its own limit; waiters watch their context.
    std::unique_lock lock(wsWriteMu);
    // Only one frame is written at a time across all senders. A waiter whose context ends leaves
    // with the context's error and never writes.
    while (writing) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
      wsWriteCV.wait_for(lock, kPollSlice);
    }
    // The flag is cleared again after Write, whatever the result.
    writing = true;
  }
  auto st = conn->Write(ctx, std::move(text));
  {
    std::lock_guard lock(wsWriteMu);
    writing = false;
  }
  // Notified outside the lock; waiters also recheck every kPollSlice.
  wsWriteCV.notify_one();
  return st;
}

}  // namespace pevrax::cloud
