// The hosted-service client: the program's only way to talk to the hosted service. Every
// REST call goes through one request routine (Do): JSON bodies, the {"data", "error"}
// envelope, the agent API key as X-API-Key and a login access token as a bearer token.
//
// Credentials travel only over https, or over http to a loopback host: every request is
// checked on the URL exactly as it is sent (ValidateSecureURL), before anything is sent.
// Redirects are not followed (a 3xx answer fails), TLS peers and host names are always
// verified (a private CA is trusted through SSL_CERT_FILE), answers are read up to 16 MiB,
// and nothing is retried except the polling of a server-side analysis. Error texts never
// carry a credential, a query string or a token; texts the service sends are passed on
// with control characters escaped.
//
// Thread-safety: one client is shared by the heartbeat, the agent channel, command tasks
// and web handlers under serve. REST calls take no lock; the agent id and the access token
// sit behind a mutex, so Register may change the id while the heartbeat reads it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cloud/records.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/json.h"
#include "internal/util/log.h"
#include "shared/login.h"

namespace pevrax::cloud {

inline constexpr std::chrono::seconds kRequestTimeout{30};
// Larger answers fail rather than being read whole into memory.
inline constexpr size_t kMaxResponseBytes = 16 << 20;

// The credential guard: https passes; http passes only for a loopback host ("localhost", an
// address in 127.0.0.0/8, ::1, or an IPv4-mapped form of 127.0.0.0/8). Failures: "invalid
// cloud URL %q: %w"; "refusing to send credentials to %q over %q; https is required for
// non-loopback hosts". The URL is quoted without its user part and query.
util::Status ValidateSecureURL(std::string_view url);

// The text with control characters (C0, DEL, C1) written as escapes, for printing texts
// that come from the service.
std::string EscapeControl(std::string_view text);

// The URL without its trailing slashes, so that an API path can be appended to it.
std::string TrimTrailingSlashes(std::string url);

// The device authorization endpoint's answer.
struct DeviceAuthorization {
  std::string DeviceCode{};               // "device_code"
  std::string UserCode{};                 // "user_code"
  std::string VerificationURI{};          // "verification_uri"
  std::string VerificationURIComplete{};  // "verification_uri_complete"
  int64_t ExpiresIn = 0;                  // "expires_in", seconds
  int64_t Interval = 0;                   // "interval", seconds
};
void to_json(nlohmann::ordered_json& j, const DeviceAuthorization& v);
void from_json(const nlohmann::ordered_json& j, DeviceAuthorization& v);

// How a server-side analysis is polled: the first wait, the longest one, and the overall
// limit, after which the caller falls back to local analysis. Tests shorten them or replace
// the wait (which answers false when the context ended first).
struct AnalysisPolling {
  std::chrono::nanoseconds first = std::chrono::milliseconds(250);
  std::chrono::nanoseconds longest = std::chrono::seconds(2);
  std::chrono::nanoseconds deadline = std::chrono::minutes(10);
  std::function<bool(const util::Context&, std::chrono::nanoseconds)> sleep;
};

class Client {
 public:
  // Every trailing "/" of the base URL is removed. Checks nothing: an unusable URL shows at
  // the first call. A null logger logs nothing.
  Client(std::string baseURL, std::string apiKey, std::shared_ptr<const util::Logger> logger);

  // A base URL and an API key are both set.
  bool IsConfigured() const;
  const std::string& BaseURL() const { return base_url_; }
  // The agent channel sends it when it dials; it is never logged or shown.
  const std::string& APIKey() const { return api_key_; }
  std::string AgentID() const;
  void SetAgentID(std::string id);
  void SetAccessToken(std::string token);
  bool HasSession() const;
  // "" without a key; "****" for a key shorter than 24 characters; else its first 12
  // characters and "...". The only form in which the key is ever shown.
  std::string APIKeyPrefix() const;
  void SetAnalysisPolling(AnalysisPolling polling) { polling_ = std::move(polling); }
  const std::shared_ptr<const util::Logger>& logger() const { return logger_; }

  // ---- Endpoints; failures carry the context named beside each. ----
  // A list call's `noData`, when given, tells an answer without "data" (or with a null one)
  // from an empty list: the local API passes the first on as null.
  // "fetching auth config: %w"
  util::Result<shared::CloudAuthConfig> FetchAuthConfig(const util::Context& ctx) const;
  // "refreshing session: %w"
  util::Result<shared::LoginResponse> Refresh(const util::Context& ctx,
                                              const std::string& refreshToken) const;
  // "validating session: %w"
  util::Status Me(const util::Context& ctx) const;
  // "logging out: %w"
  util::Status Logout(const util::Context& ctx) const;
  // "provisioning agent key: %w"
  util::Result<CreateAPIKeyResponse> ProvisionAgentKey(const util::Context& ctx) const;
  // "registering agent: %w"; stores the returned id as the agent id.
  util::Result<RegisterResponse> Register(const util::Context& ctx, const std::string& name,
                                          const std::string& version, const std::string& hostname);
  // "agent not registered" without an agent id; else the request's error as is.
  util::Status Heartbeat(const util::Context& ctx, const std::string& version) const;
  // "checking cloud status: %w"
  util::Result<std::map<std::string, std::string>> Status(const util::Context& ctx) const;
  // "listing cloud snapshots: %w"
  util::Result<std::vector<CloudSnapshot>> ListSnapshots(const util::Context& ctx,
                                                         bool* noData = nullptr) const;
  // "listing shared snapshots: %w"
  util::Result<std::vector<CloudSnapshot>> ListSharedSnapshots(const util::Context& ctx,
                                                               bool* noData = nullptr) const;
  // "listing cloud targets: %w"
  util::Result<std::vector<CloudTarget>> ListTargets(const util::Context& ctx,
                                                     bool* noData = nullptr) const;
  // "creating cloud target: %w"
  util::Result<CloudTarget> CreateTarget(const util::Context& ctx, const std::string& name,
                                         const std::string& dbType,
                                         const std::string& description) const;
  // "updating cloud target: %w"; empty arguments are not sent.
  util::Result<CloudTarget> UpdateTarget(const util::Context& ctx, const std::string& id,
                                         const std::string& name, const std::string& dbType,
                                         const std::string& description) const;
  util::Status DeleteTarget(const util::Context& ctx, const std::string& id) const;
  // "listing agents: %w"
  util::Result<std::vector<CloudAgent>> ListAgents(const util::Context& ctx,
                                                   bool* noData = nullptr) const;
  util::Status DeleteAgent(const util::Context& ctx, const std::string& id) const;
  // "listing cloud storage profiles: %w"
  util::Result<std::vector<CloudStorageProfile>> ListCloudStorageProfiles(
      const util::Context& ctx, bool* noData = nullptr) const;
  // "creating cloud storage profile: %w"
  util::Result<CloudStorageProfile> CreateCloudStorageProfile(
      const util::Context& ctx, const CreateCloudStorageProfileRequest& request) const;
  util::Status DeleteCloudStorageProfile(const util::Context& ctx, const std::string& id) const;
  // "getting organization: %w"
  util::Result<CloudOrganization> GetOrganization(const util::Context& ctx) const;
  // "listing org members: %w"
  util::Result<std::vector<CloudOrgMember>> ListOrgMembers(const util::Context& ctx,
                                                           bool* noData = nullptr) const;
  // "listing API keys: %w"
  util::Result<std::vector<CloudAPIKey>> ListAPIKeys(const util::Context& ctx,
                                                     bool* noData = nullptr) const;
  // "creating API key: %w"
  util::Result<CreateAPIKeyResponse> CreateAPIKey(
      const util::Context& ctx, const std::string& name,
      const std::vector<std::string>& permissions) const;
  util::Status DeleteAPIKey(const util::Context& ctx, const std::string& id) const;
  // "getting SSO config: %w"
  util::Result<SSOConfig> GetSSOConfig(const util::Context& ctx) const;
  // "listing SSO groups: %w"
  util::Result<std::vector<SSOGroup>> ListSSOGroups(const util::Context& ctx,
                                                    bool* noData = nullptr) const;
  // "requesting upload URL: %w"
  util::Result<UploadResponse> RequestUpload(const util::Context& ctx,
                                             const std::string& targetName,
                                             const std::string& snapshotName,
                                             const std::string& snapshotType, int64_t size,
                                             const std::string& checksum) const;
  // The request's error as is; the checksum is sent also when empty.
  util::Status ConfirmUpload(const util::Context& ctx, const std::string& snapshotID, int64_t size,
                             const std::string& checksum) const;
  // "requesting download URL: %w"
  util::Result<DownloadResponse> RequestDownload(const util::Context& ctx,
                                                 const std::string& snapshotID) const;
  util::Status ShareSnapshot(const util::Context& ctx, const std::string& id) const;
  util::Status UnshareSnapshot(const util::Context& ctx, const std::string& id) const;

  // The id of the first listed cloud target whose name equals `name` under simple case
  // folding; "no cloud target named %q"; ListTargets' failure as is.
  util::Result<std::string> ResolveTargetID(const util::Context& ctx,
                                            const std::string& name) const;
  // Server-side analysis: posts the schema and samples, then polls while the answer is
  // neither "completed" nor "failed" (waits of 250 ms, 500 ms, 1 s, then 2 s). Polling
  // ends with the context, after 10 minutes, or at a 4xx answer other than 429. Failures:
  // "cloud analyze: %w"; "cloud analyze: server returned no analysis id"; "cloud analysis
  // failed[: %s]"; "cloud analysis timed out: %w"; "cloud analysis poll: %w".
  util::Result<AnalyzeMetadataResponse> AnalyzeMetadata(
      const util::Context& ctx, const std::string& targetID,
      const AnalyzeMetadataRequest& request) const;

  // ---- Device login (no credential header). ----
  // Failures: "device authorize: %w"; "device authorize: decoding response: %w"; "device
  // authorize: response missing device_code/user_code"; "device authorize: %s" (the
  // service's "error", else "status %d").
  util::Result<DeviceAuthorization> DeviceAuthorize(const util::Context& ctx,
                                                    const std::string& endpoint,
                                                    const std::string& clientID,
                                                    const std::string& scope) const;
  // The launch token. A code in the answer's "error" fails with "device token: <code>" and
  // is stored in `*code` (the poller tells codes from other failures by it). Other
  // failures: "device token: %w"; "device token: decoding response: %w"; "device token:
  // unexpected response".
  util::Result<std::string> DeviceToken(const util::Context& ctx, const std::string& endpoint,
                                        const std::string& clientID, const std::string& deviceCode,
                                        std::string* code = nullptr) const;
  // GET <base>/auth/callback?auth_token=...; failures: "exchange launch token: %w",
  // "exchange launch token: decoding response: %w", "exchange launch token: %s",
  // "exchange launch token: empty response".
  util::Result<shared::LoginResponse> ExchangeLaunchToken(const util::Context& ctx,
                                                          const std::string& launchToken) const;

 private:
  // One REST call. `body` null: no body; `data` null: "data" is not read. `status` gets the
  // HTTP status when an answer came.
  util::Status Do(const util::Context& ctx, const std::string& method, const std::string& path,
                  const util::OrderedJSON* body, util::OrderedJSON* data,
                  long* status = nullptr) const;
  template <class T>
  util::Result<T> Call(const util::Context& ctx, const std::string& method, const std::string& path,
                       const util::OrderedJSON* body, std::string_view context,
                       bool* noData = nullptr) const;
  util::Status CallNoData(const util::Context& ctx, const std::string& method,
                          const std::string& path, const util::OrderedJSON* body,
                          std::string_view context) const;
  util::Result<AnalyzeMetadataResponse> PollAnalysis(const util::Context& ctx,
                                                     const std::string& targetID,
                                                     const std::string& analysisID) const;
  std::string AccessToken() const;

  std::string base_url_;
  std::string api_key_;
  std::shared_ptr<const util::Logger> logger_;
  AnalysisPolling polling_;
  mutable std::mutex mu_;  // guards agent_id_ and access_token_
  std::string agent_id_;
  std::string access_token_;
};

// A client as the start-up, login and the web settings make it.
std::shared_ptr<Client> NewClient(std::string baseURL, std::string apiKey,
                                  std::shared_ptr<const util::Logger> logger);

// A client exists and IsConfigured holds.
bool IsConfigured(const Client* client);
inline bool IsConfigured(const std::shared_ptr<Client>& client) {
  return IsConfigured(client.get());
}

}  // namespace pevrax::cloud
