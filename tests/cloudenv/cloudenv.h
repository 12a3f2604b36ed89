// The stand-in hosted service (tests/fakes/cloud) for tests: its listeners and its test
// controls, over the program's own HTTP client.
//
// Where the service comes from: the PEVRAX_TEST_CLOUD_* variables of scripts/testenv-cloud
// when set (a whole test run shares one), else the first call starts one with that script in
// a fresh directory, stopped when the process exits.
//
// Each Account is an isolated account at the service (its own API key, user, agents,
// targets, snapshots, faults, request log and agent channel), reached under its own base
// URL, so tests running at the same time never see each other's state. Give pevrax
// `account.url()` (or https_url() with SSL_CERT_FILE=account.ca_file()) as cloud.url.
//
// Failures of the service or of a control throw testenv::Failure. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pevrax::cloudenv {

using Json = nlohmann::json;
using Query = std::map<std::string, std::string>;

// The service's listeners (without an account prefix) and its test CA.
struct Service {
  std::string url;              // http://127.0.0.1:PORT
  std::string https_url;        // https, certificate for 127.0.0.1 and localhost from the CA
  std::string alt_url;          // a second http listener (a redirect target)
  std::string self_signed_url;  // https, self-signed certificate
  std::string wrong_host_url;   // https, CA-signed certificate for another host name
  std::string ca_file;          // the test CA, PEM
};
const Service& Shared();

// A fault for the next `count` requests (-1: every one) whose path, below the account's
// prefix, equals `path` (or starts with it when it ends in "*") and whose method matches
// (empty: any). What happens: after `delay_ms`, `drop` closes the connection without an
// answer; `redirect` ("alt" or a URL) answers 307 with that Location; `json` or `body` is
// sent with `status` (default 500); `status` alone sends the envelope with an error text;
// `cut` sends only that many bytes of the real answer (Content-Length stays) and closes.
struct Fault {
  std::string path;
  std::string method;
  int count = 1;
  int status = 0;
  std::optional<Json> json;
  std::optional<std::string> body;
  std::string content_type;
  int delay_ms = 0;
  long cut = -1;
  bool drop = false;
  std::string redirect;
};

class Account {
 public:
  // A fresh account named after `label`, the process id and a counter.
  explicit Account(std::string_view label = "test");

  const std::string& name() const { return name_; }
  // Base URLs of this account, for cloud.url.
  const std::string& url() const { return url_; }
  const std::string& https_url() const { return https_url_; }
  const std::string& alt_url() const { return alt_url_; }
  const std::string& self_signed_url() const { return self_signed_url_; }
  const std::string& wrong_host_url() const { return wrong_host_url_; }
  const std::string& ca_file() const { return Shared().ca_file; }
  // The channel address for a base URL of this account.
  static std::string WsURL(const std::string& base);
  // An API key valid from the start; the one `cloud.api_key` usually holds.
  const std::string& api_key() const { return api_key_; }
  // The client id the device endpoints accept (also listed by /api/v1/auth/config).
  const std::string& client_id() const { return client_id_; }
  const std::string& user_email() const { return user_email_; }

  // METHOD /_test/OP with a JSON body (none when null); answers the JSON. A status other than
  // 2xx throws, unless it is in `allowed`.
  Json Control(std::string_view method, std::string_view op, const Json& body = nullptr,
               const Query& query = {}, std::vector<int> allowed = {}) const;
  // Back to a fresh account (new key, no records); the URLs stay.
  void Reset();

  // Everything the service holds for this account (targets, snapshots with their stored
  // "stored_sha256" and "stored_size", agents, api_keys with the whole keys, devices,
  // sessions, settings...).
  Json State() const;
  // Adds records: {"targets": [...], "snapshots": [...], "agents": [...], "storage_profiles",
  // "api_keys", "members", "sso_groups": [...], "org", "sso", "user": {...}}; missing
  // members get defaults. Answers the records made.
  Json Seed(const Json& records) const;
  // "token_ttl" (seconds; negative gives sessions that are already expired), "presign_ttl",
  // "auth_enabled", "auth_config" (members replacing those of /api/v1/auth/config),
  // "device_expires_in", "device_interval".
  void Settings(const Json& settings) const;
  // Another valid API key.
  std::string NewAPIKey(const std::string& name = "extra key") const;
  // Registers an agent with the account's key, as `cloud register` would; answers its id.
  std::string RegisterAgent(const std::string& name = "test-agent") const;

  // Device login. The user codes handed out so far, newest last.
  std::vector<std::string> UserCodes() const;
  // Waits until a device authorization has been handed out after `known` codes existed.
  std::string WaitUserCode(size_t known = 0,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Submits the verification page's form as a person would; answers the HTTP status (200
  // approved or denied, 404 for an unknown or used code).
  long EnterUserCode(const std::string& user_code, bool approve = true) const;
  // The next token polls of that code (empty: the newest pending) answer these error codes
  // ("slow_down", "access_denied", "expired_token", ...) before its real state.
  void DeviceAnswers(const std::vector<std::string>& codes,
                     const std::string& user_code = "") const;
  // "approve", "deny" or "expire" a code without the page.
  void DeviceAction(const std::string& action, const std::string& user_code = "") const;

  // Faults, the next presigned answers and the analyses.
  void AddFault(const Fault& fault) const;
  void FailNext(const std::string& path, int count, int status,
                const std::string& method = "") const;
  void ClearFaults() const;
  // Overrides for the next request-upload: {"upload_url", "object_key"}.
  void NextUpload(const Json& override_fields) const;
  // Overrides for the next request-download: {"download_url", "object_key", "size", "checksum"}.
  void NextDownload(const Json& override_fields) const;
  // A presigned URL at a host that never resolves, over plain http.
  std::string ForeignURL() const;
  // {"pending": polls answered "pending" (-1: for ever), "outcome": "completed"|"failed",
  // "error_message", "columns" (null: derived from the schema), "sanitize_query" (null:
  // derived), "model", "version"}.
  void SetAnalysis(const Json& settings) const;
  // Each analyze request with its "request" body, "created" and "polls" times.
  Json Analyses() const;

  // The request log (control calls excluded), oldest first: "seq", "time", "t_ms",
  // "listener", "method", "path" (below the account prefix, raw), "query", "headers" (names
  // in lower case), "body" (first 256 KiB), "body_size", "status", "duration_ms". `path`
  // may end in "*".
  Json Requests(const std::string& path = "", const std::string& method = "", long after = 0) const;
  // Waits until at least `count` requests match; answers them. Throws after `timeout`.
  Json WaitRequests(const std::string& path, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    const std::string& method = "") const;

  // The agent channel. Events ("seq", "time", "t_ms", "conn", "kind": "open", "in", "out",
  // "ping", "pong", "close" with "code" and "reason", "dropped", "error", "upgrade_refused",
  // "upgrade_stalled"; frames carry "data", "size", "binary", and "json", "type", "id" when
  // they parse). Query members: after, kind, type, id, status and command_id (of the
  // payload), conn.
  Json WsEvents(const Query& query = {}) const;
  // The first matching event, or none when `timeout` passes.
  std::optional<Json> WaitWs(const Query& query, std::chrono::milliseconds timeout) const;
  // The first frame from the agent of that type after event `after`; throws after `timeout`.
  Json WaitFrame(const std::string& type, long after = 0,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The last event number so far (for `after`).
  long WsLast() const;
  Json WsConns() const;
  // Sends a "command" frame; answers {"id", "command_id", "conn", "last"}. `extra` may set
  // "id", "command_id" ("" leaves it out), "timestamp", a whole "payload", or "repeat": N
  // for N frames back to back with ids of their own (listed in "sent").
  Json WsCommand(const std::string& action, const Json& params = Json::object(),
                 const Json& extra = Json::object()) const;
  // Sends a frame as JSON text; with pad_to > 0 a "padding" member makes it that many bytes.
  void WsSend(const Json& frame, size_t pad_to = 0) const;
  // Sends any text (invalid JSON too), as a text or a binary message.
  void WsSendText(const std::string& text, bool binary = false) const;
  void WsPong() const;
  void WsClose(int code, const std::string& reason = "") const;
  // Drops the TCP connection without a close frame (`rst`: with a reset).
  void WsDrop(bool rst = false) const;
  // "accept", "refuse" (answer `status`) or "stall" (never answer) the next `count`
  // upgrades (-1: all).
  void WsUpgrade(const std::string& mode, int status = 503, int count = -1) const;
  // Whether the agent's pings are answered.
  void WsAnswerPings(bool answer) const;
  // Stops (or resumes) reading from the newest connection.
  void WsReading(bool paused) const;

 private:
  void Load(const Json& info);
  std::string name_, url_, https_url_, alt_url_, self_signed_url_, wrong_host_url_;
  std::string api_key_, client_id_, user_email_;
};

}  // namespace pevrax::cloudenv
