// The stand-in hosted service speaks the wire protocol the client relies on: the envelope,
// the credential checks, the device login, presigned transfers and the agent channel's
// upgrade and frames, seen from plain HTTP and a raw socket rather than from our client.
#include "tests/cloudenv/cloudenv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "internal/util/context.h"
#include "internal/util/http.h"
#include "tests/testenv/process.h"

namespace pevrax::cloudenv {
namespace {

// json is the body parsed with exceptions off, so it is discarded rather than an object when the
// body is empty or not JSON.
struct Reply {
  long status = 0;
  std::string body;
  Json json;
};

// Never throws: a transport failure records a non-fatal failure and returns a zero Reply (status
// 0, empty body), so later status checks fail instead of crashing.
Reply Send(const std::string& method, const std::string& url,
           std::vector<std::pair<std::string, std::string>> headers = {},
           const std::string& body = "") {
  util::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body = body;
  req.timeout = std::chrono::seconds(30);
  auto res = util::HttpDo(util::Context::Background(), req);
  // The streamed message is evaluated only when the expectation fails, so res.error() is read only
  // when there is an error.
  EXPECT_TRUE(res.has_value()) << method << " " << url << ": " << res.error().message();
  if (!res) return {};
  Reply r{res->status, res->body, Json::parse(res->body, nullptr, false)};
  return r;
}

// Sends the JSON content type even when the body is empty, and addresses a path below the
// account's base URL.
Reply WithKey(const Account& a, const std::string& method, const std::string& path,
              const std::string& key, const std::string& body = "") {
  return Send(method, a.url() + path, {{"Content-Type", "application/json"}, {"X-API-Key", key}},
              body);
}

// Lower-case hex, high nibble first: a byte 0xa7 becomes "a7", and the 32 digest bytes give 64
// characters, the form stored_sha256 and the checksums are compared in.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

TEST(CloudStandIn, EnvelopeAndCredentials) {
  Account a("envelope");
  std::string agent = a.RegisterAgent("box");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  };
  // All cases hit the same listing endpoint; a valid key paired with a bad bearer must still be
  // refused, so a bad token is never ignored in favour of the key.
  const std::vector<Case> cases = {
      {"no credential", {}, 401},
      {"unknown key", {{"X-API-Key", "pvx_not-a-key"}}, 401},
      {"ciphertext instead of the key", {{"X-API-Key", "$aes$AAAA"}}, 401},
      {"unknown bearer", {{"Authorization", "Bearer nope"}}, 401},
      {"valid key, bad bearer", {{"X-API-Key", a.api_key()}, {"Authorization", "Bearer x"}}, 401},
      {"valid key", {{"X-API-Key", a.api_key()}}, 200},
  };
  for (const auto& c : cases) {
    Reply r = Send("GET", a.url() + "/api/v1/agents/list", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Success and error answers must both be JSON objects: success carries data and no error,
    // failure a non-empty error text and no data.
    ASSERT_TRUE(r.json.is_object()) << c.what << ": " << r.body;
    if (c.status == 200) {
      EXPECT_FALSE(r.json.contains("error")) << r.body;
      // The agent registered above is the account's only one, so the list holds exactly one entry.
      ASSERT_EQ(r.json.at("data").size(), 1u);
      EXPECT_EQ(r.json["data"][0]["id"], agent);
    } else {
      EXPECT_FALSE(r.json.contains("data")) << r.body;
      EXPECT_FALSE(r.json.at("error").get<std::string>().empty()) << c.what;
    }
  }

  // A delete answers 204 without a body; an id holding "/" stays one path segment.
  Reply created = WithKey(a, "POST", "/api/v1/agents/targets", a.api_key(),
                          R"({"name":"app","db_type":"postgres"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The %2F stays encoded: the log keeps the raw path, so exactly one entry under that literal
  // path shows the id reached the service as one segment.
  Reply odd = WithKey(a, "DELETE", "/api/v1/agents/targets/a%2F..%2Fb", a.api_key());
  EXPECT_EQ(odd.status, 404);
  EXPECT_EQ(a.Requests("/api/v1/agents/targets/a%2F..%2Fb").size(), 1u);
  Reply del = WithKey(a, "DELETE",
                      "/api/v1/agents/targets/" + created.json["data"]["id"].get<std::string>(),
                      a.api_key());
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");

  // Faults: the next call fails with the given status, then the service answers again; a
  // scripted body is sent as it is.
  a.FailNext("/api/v1/agents/status", 1, 503);
  // A count of 1 makes only the first request fail; the second gets the real 200.
  EXPECT_EQ(WithKey(a, "GET", "/api/v1/agents/status", a.api_key()).status, 503);
  EXPECT_EQ(WithKey(a, "GET", "/api/v1/agents/status", a.api_key()).status, 200);
  Fault html;
  html.path = "/api/v1/agents/status";
  html.status = 502;
  html.body = "<html>bad gateway</html>";
  // A status with a body sends that body verbatim instead of the JSON envelope.
  a.AddFault(html);
  Reply page = WithKey(a, "GET", "/api/v1/agents/status", a.api_key());
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.body, "<html>bad gateway</html>");

  // Every request is in the log with its headers, control calls are not.
  Json log = a.Requests("/api/v1/agents/list");
  // Six cases went to the list endpoint, so six entries are logged; the last used the valid key,
  // whose header appears under its lower-case name.
  ASSERT_EQ(log.size(), cases.size());
  EXPECT_EQ(log.back()["headers"]["x-api-key"], a.api_key());
  EXPECT_TRUE(a.Requests("/_test/*").empty());
}

TEST(CloudStandIn, DeviceLoginAndSession) {
  Account a("device");
  const std::string authorize = a.url() + "/api/v1/auth/device/authorize";
  const std::string token = a.url() + "/api/v1/auth/device/token";
  auto post = [](const std::string& url, const Json& body) {
    return Send("POST", url, {{"Content-Type", "application/json"}}, body.dump());
  };

  // The auth config is read without any credential.
  Json config = Send("GET", a.url() + "/api/v1/auth/config").json.at("data");
  EXPECT_EQ(config["enabled"], true);
  EXPECT_EQ(config["client_id"], a.client_id());
  EXPECT_EQ(config["token_endpoint"], token);
  EXPECT_EQ(post(authorize, {{"client_id", "someone-else"}}).json["error"], "invalid_client");

  Reply dev = post(authorize, {{"client_id", a.client_id()}, {"scope", "openid"}});
  ASSERT_EQ(dev.status, 200) << dev.body;
  const std::string code = dev.json.at("device_code");
  const std::string user_code = dev.json.at("user_code");
  EXPECT_EQ(dev.json["verification_uri"], a.url() + "/device");
  EXPECT_GT(dev.json["expires_in"].get<int>(), 0);
  const Json poll{{"client_id", a.client_id()}, {"device_code", code}};
  // One scripted slow_down is used up by the next poll, after which polling returns to the real
  // pending state.
  EXPECT_EQ(post(token, poll).json["error"], "authorization_pending");
  a.DeviceAnswers({"slow_down"});
  EXPECT_EQ(post(token, poll).json["error"], "slow_down");
  EXPECT_EQ(post(token, poll).json["error"], "authorization_pending");

  // The verification page is a form; entering the code approves the device once.
  Reply form = Send("GET", a.url() + "/device?user_code=" + user_code);
  EXPECT_NE(form.body.find("<form method=\"post\""), std::string::npos) << form.body;
  // A code is usable once: an unknown code and a second entry of the same code both get 404.
  EXPECT_EQ(a.EnterUserCode("nope-0000"), 404);
  EXPECT_EQ(a.EnterUserCode(user_code), 200);
  EXPECT_EQ(a.EnterUserCode(user_code), 404);
  Reply granted = post(token, poll);
  ASSERT_EQ(granted.status, 200) << granted.body;
  const std::string launch = granted.json.at("launch_token");
  // Once the grant was issued, the device code is spent and a further poll answers invalid_grant.
  EXPECT_EQ(post(token, poll).json["error"], "invalid_grant");

  // The launch token is exchanged once for a session.
  Reply login = Send("GET", a.url() + "/auth/callback?auth_token=" + launch,
                     {{"Accept", "application/json"}});
  ASSERT_EQ(login.status, 200) << login.body;
  Json session = login.json.at("data");
  EXPECT_EQ(session["user"]["email"], a.user_email());
  EXPECT_GT(session["expires_at"].get<int64_t>(), std::time(nullptr));
  EXPECT_EQ(Send("GET", a.url() + "/auth/callback?auth_token=" + launch).status, 401);
  auto bearer = [](const Json& s) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Authorization", "Bearer " + s.at("access_token").get<std::string>()}};
  };
  EXPECT_EQ(Send("GET", a.url() + "/api/v1/auth/me", bearer(session)).status, 200);
  // The API key does not open /auth/me; only a bearer session does.
  EXPECT_EQ(WithKey(a, "GET", "/api/v1/auth/me", a.api_key()).status, 401);

  // Refresh replaces both tokens; logout ends the new session.
  Reply refreshed =
      post(a.url() + "/api/v1/auth/refresh", {{"refresh_token", session["refresh_token"]}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  Json fresh = refreshed.json.at("data");
  // Refresh retires the old access token, so it is refused afterwards.
  EXPECT_EQ(Send("GET", a.url() + "/api/v1/auth/me", bearer(session)).status, 401);
  // The refreshed session can create an agent key, which then works as an X-API-Key.
  Reply key = Send("POST", a.url() + "/api/v1/auth/agent-key", bearer(fresh));
  ASSERT_EQ(key.status, 201) << key.body;
  EXPECT_EQ(WithKey(a, "GET", "/api/v1/agents/status", key.json["data"]["key"]).status, 200);
  EXPECT_EQ(Send("POST", a.url() + "/api/v1/auth/logout", bearer(fresh)).status, 204);
  EXPECT_EQ(Send("GET", a.url() + "/api/v1/auth/me", bearer(fresh)).status, 401);

  // The verdicts the poller must tell apart.
  struct Verdict {
    const char* action;
    const char* error;
  };
  // Each verdict starts its own authorization, so the two actions never act on the same code.
  for (const Verdict& v : {Verdict{"deny", "access_denied"}, Verdict{"expire", "expired_token"}}) {
    Reply d = post(authorize, {{"client_id", a.client_id()}});
    a.DeviceAction(v.action, d.json.at("user_code"));
    EXPECT_EQ(post(token, {{"client_id", a.client_id()}, {"device_code", d.json["device_code"]}})
                  .json["error"],
              v.error);
  }
}

TEST(CloudStandIn, PresignedTransfers) {
  Account a("presign");
  // The payload and its locally computed digest, compared later with what the service stores and
  // reports.
  const std::string data(300000, 'z');
  const std::string sum = Sha256Hex(data);
  auto request_upload = [&](const std::string& name) {
    Json body{{"target_name", "app"},
              {"snapshot_name", name},
              {"snapshot_type", "original"},
              {"size", static_cast<int64_t>(data.size())},
              {"checksum", sum}};
    Reply r = WithKey(a, "POST", "/api/v1/snapshots/request-upload", a.api_key(), body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["data"];
  };
  auto put = [&](const std::string& url) {
    return Send("PUT", url, {{"Content-Type", "application/octet-stream"}}, data);
  };

  Json up = request_upload("101_app");
  // The object key follows from the target and snapshot names: target app and snapshot 101_app
  // give targets/app/101_app.zip.
  EXPECT_EQ(up["object_key"], "targets/app/101_app.zip");
  std::string url = up.at("upload_url");
  // A PUT whose content type is not application/octet-stream is rejected with 400.
  EXPECT_EQ(Send("PUT", url, {{"Content-Type", "text/plain"}}, data).status, 400);
  std::string forged = url;
  // op=put is 6 characters; rewriting it to op=get in the presigned URL must make the PUT fail
  // with 403.
  forged.replace(forged.find("op=put"), 6, "op=get");
  EXPECT_EQ(put(forged).status, 403);
  ASSERT_EQ(put(url).status, 200);
  // The state reports what the blob store actually received, checked against the local digest and
  // length.
  Json snap = a.State()["snapshots"][0];
  EXPECT_EQ(snap["stored_sha256"], sum);
  EXPECT_EQ(snap["stored_size"], data.size());

  // Confirmation checks what was stored; a listed snapshot is a confirmed one.
  const std::string id = up.at("snapshot_id");
  auto confirm = [&](int64_t size, const std::string& checksum) {
    Json body{{"snapshot_id", id}, {"size", size}, {"checksum", checksum}};
    return WithKey(a, "POST", "/api/v1/snapshots/confirm-upload", a.api_key(), body.dump());
  };
  // Before confirmation the snapshot is not listed.
  EXPECT_EQ(WithKey(a, "GET", "/api/v1/agents/snapshots", a.api_key()).json["data"].size(), 0u);
  // Confirmation is refused for a wrong checksum (64 zeros) or a wrong size, and accepted only
  // when both match the stored bytes.
  EXPECT_EQ(confirm(static_cast<int64_t>(data.size()), std::string(64, '0')).status, 400);
  EXPECT_EQ(confirm(1, sum).status, 400);
  ASSERT_EQ(confirm(static_cast<int64_t>(data.size()), sum).status, 200);
  EXPECT_EQ(WithKey(a, "GET", "/api/v1/agents/snapshots", a.api_key()).json["data"][0]["id"], id);

  // Download: the same bytes; a cut body is a transport failure; overrides are reported.
  Json down = WithKey(a, "POST", "/api/v1/snapshots/" + id + "/request-download", a.api_key())
                  .json.at("data");
  EXPECT_EQ(down["checksum"], sum);
  EXPECT_EQ(down["size"], data.size());
  Reply got = Send("GET", down.at("download_url"));
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == data);
  // A cut of 1000 on the next blob request sends only 1000 bytes while keeping the full
  // Content-Length, so the client reports the short read as a transport error and returns no
  // value.
  Fault cut;
  cut.path = "/_blob/*";
  cut.cut = 1000;
  a.AddFault(cut);
  util::HttpRequest req;
  req.url = down.at("download_url");
  auto short_read = util::HttpDo(util::Context::Background(), req);
  EXPECT_FALSE(short_read.has_value());
  // The overrides apply to the next request-download only and come back exactly as given, a key
  // ending in .. included.
  a.NextDownload({{"checksum", std::string(64, 'f')}, {"object_key", "targets/app/.."}});
  Json bad = WithKey(a, "POST", "/api/v1/snapshots/" + id + "/request-download", a.api_key())
                 .json.at("data");
  EXPECT_EQ(bad["checksum"], std::string(64, 'f'));
  EXPECT_EQ(bad["object_key"], "targets/app/..");

  // Expired URLs are refused.
  a.Settings({{"presign_ttl", -1}});
  EXPECT_EQ(put(request_upload("102_app").at("upload_url")).status, 403);
}

// ---- the agent channel, from a raw socket ----

class RawSocket {
 public:
  // Reads the port after the last ':' and connects over IPv4 loopback whatever host the URL names;
  // a failed connect records a test failure and leaves fd_ unusable.
  explicit RawSocket(const std::string& url) {
    auto colon = url.rfind(':');
    int port = std::atoi(url.c_str() + colon + 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; a short send fails the test.
  void Write(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until `n` bytes are buffered or 5 s pass; answers what is there.
  std::string& Fill(size_t n) {
    // Polls in 100 ms steps so the 5 s deadline is checked often; recv returning 0 or less (peer
    // closed or error) stops early, and the buffer may then hold fewer than n bytes.
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (buf_.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) break;
      buf_.append(buf, static_cast<size_t>(got));
    }
    return buf_;
  }
  // The status line's code after an upgrade request with these headers.
  int Upgrade(const std::string& path, const std::string& headers) {
    // Each extra header must end in \r\n; the final \r\n closes the header block.
    Write("GET " + path +
          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n" +
          headers + "\r\n");
    // Asks for one more byte each round until the blank line ending the headers appears, or a Fill
    // leaves the buffer empty.
    while (Fill(buf_.size() + 1).find("\r\n\r\n") == std::string::npos && !buf_.empty()) {
    }
    auto end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    // The code follows "HTTP/1.1 " at offset 9, so "HTTP/1.1 101 Switching Protocols" gives 101;
    // the headers are then dropped so frames start at the front of the buffer.
    int code = std::atoi(buf_.c_str() + 9);
    buf_.erase(0, end + 4);
    return code;
  }
  // One masked client text frame.
  void SendText(const std::string& text) {
    std::string f;
    // 0x81 is the final-fragment bit plus the text opcode of WebSocket framing.
    f += static_cast<char>(0x81);
    // Lengths below 126 fit the 7-bit field; longer texts use marker 126 and a 16-bit big-endian
    // length, so texts must stay under 65536 bytes. Example: 300 bytes gives 0xFE, 0x01, 0x2C. The
    // 0x80 bit marks the frame masked, as client frames must be.
    if (text.size() < 126) {
      f += static_cast<char>(0x80 | text.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(text.size() >> 8);
      f += static_cast<char>(text.size() & 0xff);
    }
    // A fixed mask; each payload byte is XORed with mask[i % 4].
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    Write(f);
  }
  // One unmasked server frame: its opcode and payload.
  std::pair<int, std::string> ReadFrame() {
    // Server frames are unmasked, so the header is 2 bytes, 4 with a 16-bit length (marker 126) or
    // 10 with a 64-bit length (marker 127); a frame not complete within Fill's deadline yields
    // opcode -1.
    Fill(2);
    if (buf_.size() < 2) return {-1, ""};
    int opcode = buf_[0] & 0x0f;
    size_t len = static_cast<unsigned char>(buf_[1]) & 0x7f;
    size_t head = 2;
    if (len == 126) {
      Fill(4);
      len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
      head = 4;
    } else if (len == 127) {
      Fill(10);
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
      head = 10;
    }
    Fill(head + len);
    if (buf_.size() < head + len) return {-1, ""};
    // The frame leaves the buffer, so the next call starts at the following frame.
    std::string payload = buf_.substr(head, len);
    buf_.erase(0, head + len);
    return {opcode, payload};
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

TEST(CloudStandIn, AgentChannelUpgradeAndFrames) {
  Account a("channel");
  const std::string agent = a.RegisterAgent("box");
  // The raw socket connects to the bare listener, so the path carries the /t/NAME prefix that
  // account URLs include.
  const std::string path = "/t/" + a.name() + "/api/v1/agents/ws";
  const std::string key = "X-API-Key: " + a.api_key() + "\r\n";
  struct Case {
    const char* what;
    std::string headers;
    int status;
  };
  // An upgrade needs both the account's key and one of its agent ids; missing or wrong either gets
  // 401.
  const std::vector<Case> refused = {
      {"no credentials", "", 401},
      {"no agent id", key, 401},
      {"unknown agent", key + "X-Agent-ID: agt_none\r\n", 401},
      {"wrong key", "X-API-Key: pvx_wrong\r\nX-Agent-ID: " + agent + "\r\n", 401},
  };
  for (const auto& c : refused) {
    RawSocket s(a.url());
    EXPECT_EQ(s.Upgrade(path, c.headers), c.status) << c.what;
  }
  // Exactly one upgrade is refused with 503; the attempt after it succeeds.
  a.WsUpgrade("refuse", 503, 1);
  {
    RawSocket s(a.url());
    EXPECT_EQ(s.Upgrade(path, key + "X-Agent-ID: " + agent + "\r\n"), 503);
  }

  RawSocket s(a.url());
  ASSERT_EQ(s.Upgrade(path, key + "X-Agent-ID: " + agent + "\r\n"), 101);
  // The frame's text, trailing newline included, must come back unchanged as the event's data,
  // while its parsed form appears under json.
  const std::string hello = Json{{"type", "heartbeat"},
                                 {"timestamp", "2026-01-02T03:04:05Z"},
                                 {"payload", {{"agent_id", agent}, {"version", "1.0"}}}}
                                .dump() +
                            "\n";
  s.SendText(hello);
  Json ev = a.WaitFrame("heartbeat");
  EXPECT_EQ(ev["data"], hello);
  EXPECT_EQ(ev["json"]["payload"]["agent_id"], agent);

  // The frame read off the socket must carry the id and command_id that WsCommand reported.
  Json sent = a.WsCommand("snapshot.build", {{"target_name", "app"}});
  auto [op, text] = s.ReadFrame();
  EXPECT_EQ(op, 1);
  Json cmd = Json::parse(text);
  EXPECT_EQ(cmd["type"], "command");
  EXPECT_EQ(cmd["id"], sent["id"]);
  EXPECT_EQ(cmd["payload"]["command_id"], sent["command_id"]);
  EXPECT_EQ(cmd["payload"]["params"]["target_name"], "app");

  // Padding makes the frame exactly 40000 bytes, so ReadFrame takes the 16-bit length path.
  a.WsSend({{"type", "command"}}, 40000);
  auto [big_op, big] = s.ReadFrame();
  EXPECT_EQ(big.size(), 40000u);
  a.WsSendText("{not json");
  // Invalid JSON is delivered exactly as sent.
  EXPECT_EQ(s.ReadFrame().second, "{not json");

  // Opcode 8 is a close frame; its payload starts with the 16-bit big-endian code, 4001 here,
  // followed by the reason text.
  a.WsClose(4001, "bye");
  auto [close_op, close_body] = s.ReadFrame();
  EXPECT_EQ(close_op, 8);
  ASSERT_GE(close_body.size(), 2u);
  EXPECT_EQ(
      (static_cast<unsigned char>(close_body[0]) << 8) | static_cast<unsigned char>(close_body[1]),
      4001);
  EXPECT_EQ(close_body.substr(2), "bye");
}

TEST(CloudStandIn, CertificatesOfTheListeners) {
  Account a("tls");
  struct Case {
    std::string url;
    bool trusted;
  };
  for (const Case& c : {Case{a.https_url(), true}, Case{a.self_signed_url(), false},
                        Case{a.wrong_host_url(), false}}) {
    testenv::Command curl;
    // -w %{http_code} prints only the status while the body goes to /dev/null, so a trusted
    // listener's output is exactly 200.
    curl.argv = {"curl",      "-sS",       "-o",
                 "/dev/null", "-w",        "%{http_code}",
                 "--cacert",  a.ca_file(), c.url + "/api/v1/auth/config"};
    curl.timeout = std::chrono::seconds(30);
    auto out = testenv::RunProgram(curl);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->ok(), c.trusted) << c.url << ": " << out->err;
    if (c.trusted) {
      EXPECT_EQ(out->out, "200");
    }
  }
}

}  // namespace
}  // namespace pevrax::cloudenv
