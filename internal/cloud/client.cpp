/*
 * An HTTP client for the hosted service's JSON API. Every API call goes through Do: it checks the
 * URL with ValidateSecureURL (https, or http only to a loopback host), sends the JSON body with
 * the bearer token and X-API-Key headers when they are set, and reads the reply's "error" and
 * "data" members. Call turns "data" into the wanted type and prefixes errors with a context
 * string; CallNoData ignores "data". The agent id and access token live under mu_, so heartbeat
 * and channel tasks can read them while Register replaces the id. The device-flow posts use
 * PostRaw, which sends no credentials.
 */
#include "internal/cloud/client.h"

#include <arpa/inet.h>
#include <utf8proc.h>

#include "internal/util/http.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace pevrax::cloud {
namespace {

using util::OrderedJSON;

bool LoopbackHost(const std::string& host) {
  if (util::ToLower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The URL for messages: no user part, no query, no fragment.
std::string ForMessage(std::string_view url) {
  auto cut = url.find_first_of("?#");
  std::string head(url.substr(0, cut));
  auto at = head.find('@');
  auto scheme_end = head.find("://");
  if (at != std::string::npos && scheme_end != std::string::npos && at > scheme_end) {
    head = head.substr(0, scheme_end + 3) + head.substr(at + 1);
  }
  return head;
}

// The deleter does nothing, so the shared pointer never frees the static discard logger. This lets
// Client keep a non-null logger when it is given none.
const std::shared_ptr<const util::Logger>& Discard() {
  static const std::shared_ptr<const util::Logger> l(&util::DiscardLogger(),
                                                     [](const util::Logger*) {});
  return l;
}

// The first JSON value of a body, as a streaming decoder reads it: trailing text is ignored.
util::Result<OrderedJSON> FirstValue(const std::string& body) { return util::ParseFirstJSON(body); }

// Reads members of a body's first JSON value; no JSON, or a member of the wrong type, fails.
template <class F>
util::Status DecodeBody(const std::string& body, F read) {
  // A parse failure is returned unchanged. An exception thrown while reading members, such as a
  // member of the wrong type, becomes a failure carrying the exception's text.
  auto j = FirstValue(body);
  if (!j) return std::unexpected(j.error());
  try {
    read(*j);
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
  return util::Ok();
}

// Simple case folding, code point by code point: equal, or equal once both are lowered or
// both are raised (which also matches final and medial sigma).
bool EqualFold(std::string_view a, std::string_view b) {
  // Decodes one code point at i and moves i past it. An undecodable byte moves i by exactly one
  // and yields U+FFFD, so any two invalid bytes compare equal to each other.
  auto next = [](std::string_view s, size_t& i) -> utf8proc_int32_t {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      i += 1;
      return 0xFFFD;
    }
    i += static_cast<size_t>(n);
    return cp;
  };
  size_t i = 0, k = 0;
  // The loop stops as soon as either string runs out. The final check makes a proper prefix
  // unequal, so "ab" does not match "abc" even though every compared pair matched.
  while (i < a.size() && k < b.size()) {
    auto x = next(a, i);
    auto y = next(b, k);
    if (x == y) continue;
    if (utf8proc_tolower(x) == utf8proc_tolower(y)) continue;
    if (utf8proc_toupper(x) == utf8proc_toupper(y)) continue;
    return false;
  }
  return i == a.size() && k == b.size();
}

// The service's error text is escaped before it goes into the message, so control characters
// cannot break a log line.
util::Error AnalysisFailed(const AnalyzeMetadataResponse& r) {
  if (r.ErrorMessage.empty()) return util::Error("cloud analysis failed");
  return util::Error("cloud analysis failed: " + EscapeControl(r.ErrorMessage));
}

// A JSON POST of the device flow: no credential header, the whole answer up to the limit.
struct RawAnswer {
  long status = 0;
  std::string body;
};

// Only transport failures and URL refusals fail here. Any HTTP status is returned with its body,
// and callers judge the reply. No Authorization or X-API-Key header is added.
util::Result<RawAnswer> PostRaw(const util::Context& ctx, const std::string& endpoint,
                                const OrderedJSON& fields) {
  PEVRAX_TRY(ValidateSecureURL(endpoint));
  std::string text = util::MarshalJSON(fields);
  util::HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = text;
  req.max_body = kMaxResponseBytes;
  req.timeout = kRequestTimeout;
  auto resp = util::HttpDo(ctx, req);
  if (!resp) return util::Wrap(resp.error(), "executing request");
  return RawAnswer{resp->status, std::move(resp->body)};
}

// Uses the reply's "error" member only when it is a non-empty string. Otherwise, for example with
// a non-JSON body, the message falls back to "status N".
std::string OAuthErrorMessage(const RawAnswer& a) {
  auto j = FirstValue(a.body);
  if (j && j->is_object()) {
    auto* e = util::FindMember(*j, "error");
    if (e && e->is_string() && !e->get<std::string>().empty()) {
      return EscapeControl(e->get<std::string>());
    }
  }
  return fmt::format("status {}", a.status);
}

}  // namespace

// The checks run in order: the URL must parse; it must contain no backslash, space or tab; https
// must have a non-empty host; http must have a loopback host. Each refusal quotes the URL through
// ForMessage, so user info and query text stay out of errors.
util::Status ValidateSecureURL(std::string_view url) {
  auto u = util::ParseURL(url);
  if (!u) {
    return util::Wrapf(u.error(), "invalid cloud URL {}", util::Quote(ForMessage(url)));
  }
  // Our parser and the transport must see the same host: refuse what they could read apart.
  if (url.find_first_of("\\ \t") != std::string_view::npos) {
    return util::Failf(util::ErrorKind::kInvalidArgument, "invalid cloud URL {}: {}",
                       util::Quote(ForMessage(url)), "unexpected character in URL");
  }
  if (u->scheme == "https" && !u->Hostname().empty()) return util::Ok();
  if (u->scheme == "http" && LoopbackHost(u->Hostname())) return util::Ok();
  return util::Failf(util::ErrorKind::kInvalidArgument,
                     "refusing to send credentials to {} over {}; https is required for "
                     "non-loopback hosts",
                     util::Quote(ForMessage(url)), util::Quote(u->scheme));
}

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Writes the six members under the same JSON keys that from_json reads.
void to_json(OrderedJSON& j, const DeviceAuthorization& v) {
  j = OrderedJSON::object();
  j["device_code"] = v.DeviceCode;
  j["user_code"] = v.UserCode;
  j["verification_uri"] = v.VerificationURI;
  j["verification_uri_complete"] = v.VerificationURIComplete;
  j["expires_in"] = v.ExpiresIn;
  j["interval"] = v.Interval;
}

void from_json(const OrderedJSON& j, DeviceAuthorization& v) {
  util::ReadMember(j, "device_code", v.DeviceCode);
  util::ReadMember(j, "user_code", v.UserCode);
  util::ReadMember(j, "verification_uri", v.VerificationURI);
  util::ReadMember(j, "verification_uri_complete", v.VerificationURIComplete);
  util::ReadMember(j, "expires_in", v.ExpiresIn);
  util::ReadMember(j, "interval", v.Interval);
}

// The base URL is stored without trailing slashes, and a null logger is replaced by the discard
// logger, so logger_ can be dereferenced without a check.
Client::Client(std::string baseURL, std::string apiKey, std::shared_ptr<const util::Logger> logger)
    : base_url_(TrimTrailingSlashes(std::move(baseURL))),
      api_key_(std::move(apiKey)),
      logger_(logger ? std::move(logger) : Discard()) {}

std::shared_ptr<Client> NewClient(std::string baseURL, std::string apiKey,
                                  std::shared_ptr<const util::Logger> logger) {
  return std::make_shared<Client>(std::move(baseURL), std::move(apiKey), std::move(logger));
}

// Accepts a null client and reports it as not configured.
bool IsConfigured(const Client* client) { return client && client->IsConfigured(); }

// Needs only a base URL and an API key; the agent id and the session token play no part.
bool Client::IsConfigured() const { return !base_url_.empty() && !api_key_.empty(); }

// Returns a copy taken under mu_, because Register may replace the id while heartbeat or channel
// tasks are reading it.
std::string Client::AgentID() const {
  std::lock_guard lock(mu_);
  return agent_id_;
}

void Client::SetAgentID(std::string id) {
  std::lock_guard lock(mu_);
  agent_id_ = std::move(id);
}

void Client::SetAccessToken(std::string token) {
  std::lock_guard lock(mu_);
  access_token_ = std::move(token);
}

std::string Client::AccessToken() const {
  std::lock_guard lock(mu_);
  return access_token_;
}

bool Client::HasSession() const { return !AccessToken().empty(); }

// An empty key gives "". Keys shorter than 24 characters are fully masked. Longer keys show their
// first 12 characters followed by "...".
std::string Client::APIKeyPrefix() const {
  if (api_key_.empty()) return "";
  if (api_key_.size() < 24) return "****";
  return api_key_.substr(0, 12) + "...";
}

// Both the base URL and the full URL are validated, because the appended path could change what
// the parser reads. When status is given, it is set once a response arrives, even if the call then
// fails. A 204 reply succeeds without reading a body, and any 3xx fails. Otherwise the body is
// decoded even for 4xx and 5xx, so the service's error text can be reported. A non-empty "error"
// member makes even a 2xx reply fail. `data` is left untouched when "data" is null or absent.
util::Status Client::Do(const util::Context& ctx, const std::string& method,
                        const std::string& path, const OrderedJSON* body, OrderedJSON* data,
                        long* status) const {
  PEVRAX_TRY(ValidateSecureURL(base_url_));
  std::string url = base_url_ + path;
  PEVRAX_TRY(ValidateSecureURL(url));
  std::string text = body ? util::MarshalJSON(*body) : "";

  util::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  if (std::string token = AccessToken(); !token.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + token);
  }
  if (!api_key_.empty()) req.headers.emplace_back("X-API-Key", api_key_);
  req.body = text;
  req.max_body = kMaxResponseBytes;
  req.timeout = kRequestTimeout;
  auto resp = util::HttpDo(ctx, req);
  if (!resp) return util::Wrap(resp.error(), "executing request");
  if (status) *status = resp->status;
  if (resp->status == 204) return util::Ok();
  // A redirect is never followed, and its body is no answer of the service.
  if (resp->status >= 300 && resp->status < 400) {
    return util::Failf("cloud API error: request failed: {}", resp->status);
  }

  std::string error;
  OrderedJSON payload;
  auto decoded = DecodeBody(resp->body, [&](const OrderedJSON& j) {
    util::ReadMember(j, "error", error);
    util::ReadMember(j, "data", payload);
  });
  if (!decoded) return util::Wrap(decoded.error(), "decoding response");
  if (resp->status >= 400 || !error.empty()) {
    if (error.empty()) return util::Failf("cloud API error: request failed: {}", resp->status);
    return util::Failf("cloud API error: {}", EscapeControl(error));
  }
  if (data && !payload.is_null()) *data = std::move(payload);
  return util::Ok();
}

template <class T>
util::Result<T> Client::Call(const util::Context& ctx, const std::string& method,
                             const std::string& path, const OrderedJSON* body,
                             std::string_view context, bool* noData) const {
  // The error is prefixed with the context only when one is given; for example, "fetching auth
  // config: cloud API error: ..." when the service answers with an error.
  auto wrap = [&](const util::Error& e) -> util::Result<T> {
    if (context.empty()) return std::unexpected(e);
    return util::Wrap(e, context);
  };
  OrderedJSON data;
  if (auto st = Do(ctx, method, path, body, &data); !st) return wrap(st.error());
  // Tells callers of the list endpoints whether the reply had no "data" at all, which they can
  // tell apart from an empty list.
  if (noData) *noData = data.is_null();
  auto out = util::FromJSON<T>(data);
  if (!out) return wrap(out.error().Wrap("unmarshaling response data"));
  return out;
}

util::Status Client::CallNoData(const util::Context& ctx, const std::string& method,
                                const std::string& path, const OrderedJSON* body,
                                std::string_view context) const {
  // Calls Do with no output, so any "data" in the reply is ignored.
  auto st = Do(ctx, method, path, body, nullptr);
  if (!st && !context.empty()) return util::Wrap(st.error(), context);
  return st;
}

util::Result<shared::CloudAuthConfig> Client::FetchAuthConfig(const util::Context& ctx) const {
  return Call<shared::CloudAuthConfig>(ctx, "GET", "/api/v1/auth/config", nullptr,
                                       "fetching auth config");
}

util::Result<shared::LoginResponse> Client::Refresh(const util::Context& ctx,
                                                    const std::string& refreshToken) const {
  OrderedJSON body = shared::RefreshRequest{refreshToken};
  return Call<shared::LoginResponse>(ctx, "POST", "/api/v1/auth/refresh", &body,
                                     "refreshing session");
}

util::Status Client::Me(const util::Context& ctx) const {
  return CallNoData(ctx, "GET", "/api/v1/auth/me", nullptr, "validating session");
}

util::Status Client::Logout(const util::Context& ctx) const {
  return CallNoData(ctx, "POST", "/api/v1/auth/logout", nullptr, "logging out");
}

util::Result<CreateAPIKeyResponse> Client::ProvisionAgentKey(const util::Context& ctx) const {
  // An empty object is sent, so the request body is "{}" rather than empty.
  OrderedJSON body = OrderedJSON::object();
  return Call<CreateAPIKeyResponse>(ctx, "POST", "/api/v1/auth/agent-key", &body,
                                    "provisioning agent key");
}

util::Result<RegisterResponse> Client::Register(const util::Context& ctx, const std::string& name,
                                                const std::string& version,
                                                const std::string& hostname) {
  // On success the new id is stored before returning. The next Heartbeat and the next channel dial
  // both read it through AgentID.
  OrderedJSON body = RegisterRequest{name, version, hostname};
  auto r =
      Call<RegisterResponse>(ctx, "POST", "/api/v1/agents/register", &body, "registering agent");
  if (!r) return r;
  SetAgentID(r->ID);
  logger_->Info("registered with cloud", {{"agent_id", r->ID}, {"org_id", r->OrgID}});
  return r;
}

util::Status Client::Heartbeat(const util::Context& ctx, const std::string& version) const {
  // Without an agent id this fails locally, and no request is made. The id is path-escaped into
  // the URL. The empty context leaves Do's errors unwrapped.
  std::string id = AgentID();
  if (id.empty()) return util::Fail("agent not registered");
  OrderedJSON body = {{"version", version}};
  return CallNoData(ctx, "PUT", "/api/v1/agents/" + util::PathEscape(id) + "/heartbeat", &body, "");
}

util::Result<std::map<std::string, std::string>> Client::Status(const util::Context& ctx) const {
  return Call<std::map<std::string, std::string>>(ctx, "GET", "/api/v1/agents/status", nullptr,
                                                  "checking cloud status");
}

util::Result<std::vector<CloudSnapshot>> Client::ListSnapshots(const util::Context& ctx,
                                                               bool* noData) const {
  return Call<std::vector<CloudSnapshot>>(ctx, "GET", "/api/v1/agents/snapshots", nullptr,
                                          "listing cloud snapshots", noData);
}

util::Result<std::vector<CloudSnapshot>> Client::ListSharedSnapshots(const util::Context& ctx,
                                                                     bool* noData) const {
  return Call<std::vector<CloudSnapshot>>(ctx, "GET", "/api/v1/agents/snapshots/shared", nullptr,
                                          "listing shared snapshots", noData);
}

util::Result<std::vector<CloudTarget>> Client::ListTargets(const util::Context& ctx,
                                                           bool* noData) const {
  return Call<std::vector<CloudTarget>>(ctx, "GET", "/api/v1/agents/targets", nullptr,
                                        "listing cloud targets", noData);
}

util::Result<CloudTarget> Client::CreateTarget(const util::Context& ctx, const std::string& name,
                                               const std::string& dbType,
                                               const std::string& description) const {
  OrderedJSON body = CreateTargetRequest{name, dbType, description};
  return Call<CloudTarget>(ctx, "POST", "/api/v1/agents/targets", &body, "creating cloud target");
}

util::Result<CloudTarget> Client::UpdateTarget(const util::Context& ctx, const std::string& id,
                                               const std::string& name, const std::string& dbType,
                                               const std::string& description) const {
  OrderedJSON body = UpdateTargetRequest{name, dbType, description};
  return Call<CloudTarget>(ctx, "PUT", "/api/v1/agents/targets/" + util::PathEscape(id), &body,
                           "updating cloud target");
}

util::Status Client::DeleteTarget(const util::Context& ctx, const std::string& id) const {
  return CallNoData(ctx, "DELETE", "/api/v1/agents/targets/" + util::PathEscape(id), nullptr, "");
}

util::Result<std::vector<CloudAgent>> Client::ListAgents(const util::Context& ctx,
                                                         bool* noData) const {
  return Call<std::vector<CloudAgent>>(ctx, "GET", "/api/v1/agents/list", nullptr, "listing agents",
                                       noData);
}

util::Status Client::DeleteAgent(const util::Context& ctx, const std::string& id) const {
  return CallNoData(ctx, "DELETE", "/api/v1/agents/" + util::PathEscape(id), nullptr, "");
}

util::Result<std::vector<CloudStorageProfile>> Client::ListCloudStorageProfiles(
    const util::Context& ctx, bool* noData) const {
  return Call<std::vector<CloudStorageProfile>>(ctx, "GET", "/api/v1/agents/storage-profiles",
                                                nullptr, "listing cloud storage profiles", noData);
}

util::Result<CloudStorageProfile> Client::CreateCloudStorageProfile(
    const util::Context& ctx, const CreateCloudStorageProfileRequest& request) const {
  OrderedJSON body = request;
  return Call<CloudStorageProfile>(ctx, "POST", "/api/v1/agents/storage-profiles", &body,
                                   "creating cloud storage profile");
}

util::Status Client::DeleteCloudStorageProfile(const util::Context& ctx,
                                               const std::string& id) const {
  return CallNoData(ctx, "DELETE", "/api/v1/agents/storage-profiles/" + util::PathEscape(id),
                    nullptr, "");
}

util::Result<CloudOrganization> Client::GetOrganization(const util::Context& ctx) const {
  return Call<CloudOrganization>(ctx, "GET", "/api/v1/agents/org", nullptr, "getting organization");
}

util::Result<std::vector<CloudOrgMember>> Client::ListOrgMembers(const util::Context& ctx,
                                                                 bool* noData) const {
  return Call<std::vector<CloudOrgMember>>(ctx, "GET", "/api/v1/agents/org/members", nullptr,
                                           "listing org members", noData);
}

util::Result<std::vector<CloudAPIKey>> Client::ListAPIKeys(const util::Context& ctx,
                                                           bool* noData) const {
  return Call<std::vector<CloudAPIKey>>(ctx, "GET", "/api/v1/agents/org/api-keys", nullptr,
                                        "listing API keys", noData);
}

util::Result<CreateAPIKeyResponse> Client::CreateAPIKey(
    const util::Context& ctx, const std::string& name,
    const std::vector<std::string>& permissions) const {
  OrderedJSON body = CreateAPIKeyRequest{name, permissions};
  return Call<CreateAPIKeyResponse>(ctx, "POST", "/api/v1/agents/org/api-keys", &body,
                                    "creating API key");
}

util::Status Client::DeleteAPIKey(const util::Context& ctx, const std::string& id) const {
  return CallNoData(ctx, "DELETE", "/api/v1/agents/org/api-keys/" + util::PathEscape(id), nullptr,
                    "");
}

util::Result<SSOConfig> Client::GetSSOConfig(const util::Context& ctx) const {
  return Call<SSOConfig>(ctx, "GET", "/api/v1/agents/org/sso/config", nullptr,
                         "getting SSO config");
}

util::Result<std::vector<SSOGroup>> Client::ListSSOGroups(const util::Context& ctx,
                                                          bool* noData) const {
  return Call<std::vector<SSOGroup>>(ctx, "GET", "/api/v1/agents/org/sso/groups", nullptr,
                                     "listing SSO groups", noData);
}

util::Result<UploadResponse> Client::RequestUpload(const util::Context& ctx,
                                                   const std::string& targetName,
                                                   const std::string& snapshotName,
                                                   const std::string& snapshotType, int64_t size,
                                                   const std::string& checksum) const {
  OrderedJSON body = UploadRequest{targetName, snapshotName, snapshotType, size, checksum};
  return Call<UploadResponse>(ctx, "POST", "/api/v1/snapshots/request-upload", &body,
                              "requesting upload URL");
}

util::Status Client::ConfirmUpload(const util::Context& ctx, const std::string& snapshotID,
                                   int64_t size, const std::string& checksum) const {
  // The confirmation body is built member by member with three members: snapshot_id, size and
  // checksum.
  OrderedJSON body = OrderedJSON::object();
  body["snapshot_id"] = snapshotID;
  body["size"] = size;
  body["checksum"] = checksum;
  return CallNoData(ctx, "POST", "/api/v1/snapshots/confirm-upload", &body, "");
}

util::Result<DownloadResponse> Client::RequestDownload(const util::Context& ctx,
                                                       const std::string& snapshotID) const {
  return Call<DownloadResponse>(
      ctx, "POST", "/api/v1/snapshots/" + util::PathEscape(snapshotID) + "/request-download",
      nullptr, "requesting download URL");
}

util::Status Client::ShareSnapshot(const util::Context& ctx, const std::string& id) const {
  return CallNoData(ctx, "PUT", "/api/v1/snapshots/" + util::PathEscape(id) + "/share", nullptr,
                    "");
}

util::Status Client::UnshareSnapshot(const util::Context& ctx, const std::string& id) const {
  return CallNoData(ctx, "PUT", "/api/v1/snapshots/" + util::PathEscape(id) + "/unshare", nullptr,
                    "");
}

util::Result<std::string> Client::ResolveTargetID(const util::Context& ctx,
                                                  const std::string& name) const {
  // Errors from listing the targets are returned as they are. The first target whose name matches
  // under simple case folding wins, for example "App" for "app"; if none matches, the result is a
  // kNotFound error.
  PEVRAX_TRY_ASSIGN(auto targets, ListTargets(ctx));
  for (const auto& t : targets) {
    if (EqualFold(t.Name, name)) return t.ID;
  }
  return util::Failf(util::ErrorKind::kNotFound, "no cloud target named {}", util::Quote(name));
}

util::Result<AnalyzeMetadataResponse> Client::AnalyzeMetadata(
    const util::Context& ctx, const std::string& targetID,
    const AnalyzeMetadataRequest& request) const {
  OrderedJSON body = request;
  PEVRAX_TRY_ASSIGN(
      auto r, Call<AnalyzeMetadataResponse>(
                  ctx, "POST", "/api/v1/agents/targets/" + util::PathEscape(targetID) + "/analyze",
                  &body, "cloud analyze"));
  // "failed" becomes an error and "completed" is returned at once. Any other status needs an
  // analysis id, which is then polled until it reaches a final status.
  if (r.Status == "failed") return std::unexpected(AnalysisFailed(r));
  if (r.Status == "completed") return r;
  if (r.AnalysisID.empty()) return util::Fail("cloud analyze: server returned no analysis id");
  return PollAnalysis(ctx, targetID, r.AnalysisID);
}

util::Result<AnalyzeMetadataResponse> Client::PollAnalysis(const util::Context& ctx,
                                                           const std::string& targetID,
                                                           const std::string& analysisID) const {
  // One deadline, polling_.deadline, covers the whole poll. Each request runs under the same
  // limited context, so a hanging request also ends at the deadline.
  util::Context limited = ctx.WithTimeout(
      std::chrono::duration_cast<util::Context::Clock::duration>(polling_.deadline));
  std::string path = "/api/v1/agents/targets/" + util::PathEscape(targetID) +
                     "/analysis?analysis_id=" + util::QueryEscape(analysisID);
  // Called only once the limited context is done, which is what makes dereferencing Err() valid.
  auto timed_out = [&]() -> util::Result<AnalyzeMetadataResponse> {
    return util::Wrap(*limited.Err(), "cloud analysis timed out");
  };
  auto interval = polling_.first;
  while (true) {
    // The first wait comes before the first poll. A sleep that returns false, meaning the context
    // ended, stops polling at once.
    bool waited = polling_.sleep
                      ? polling_.sleep(limited, interval)
                      : limited.SleepFor(
                            std::chrono::duration_cast<util::Context::Clock::duration>(interval));
    if (!waited || limited.Done()) return timed_out();
    OrderedJSON data;
    long status = 0;
    // A reply that fails to decode, or carries a status other than "failed" or "completed", is
    // neither an error nor a result, so polling goes on.
    auto st = Do(limited, "GET", path, nullptr, &data, &status);
    if (st) {
      auto r = util::FromJSON<AnalyzeMetadataResponse>(data);
      if (r && r->Status == "failed") return std::unexpected(AnalysisFailed(*r));
      if (r && r->Status == "completed") return r;
    } else if (limited.Done()) {
      return timed_out();
    }
    // A failed poll (even a 4xx) is not the analysis failing: only the answer "failed" is.
    if (interval < polling_.longest) interval = std::min(interval * 2, polling_.longest);
  }
}

util::Result<DeviceAuthorization> Client::DeviceAuthorize(const util::Context& ctx,
                                                          const std::string& endpoint,
                                                          const std::string& clientID,
                                                          const std::string& scope) const {
  OrderedJSON fields = OrderedJSON::object();
  fields["client_id"] = clientID;
  // The scope is sent only when it is non-empty; client_id is always sent.
  if (!scope.empty()) fields["scope"] = scope;
  auto a = PostRaw(ctx, endpoint, fields);
  if (!a) return util::Wrap(a.error(), "device authorize");
  // Only a 200 reply is read as an authorization. Any other status reports the OAuth "error" text,
  // or "status N" when there is none.
  if (a->status != 200) return util::Failf("device authorize: {}", OAuthErrorMessage(*a));
  auto j = FirstValue(a->body);
  if (!j) return util::Wrap(j.error().Wrap("decoding response"), "device authorize");
  auto d = util::FromJSON<DeviceAuthorization>(*j);
  if (!d) return util::Wrap(d.error().Wrap("decoding response"), "device authorize");
  // The reply must carry both codes, since the user enters one and the token poll sends the other.
  if (d->DeviceCode.empty() || d->UserCode.empty()) {
    return util::Fail("device authorize: response missing device_code/user_code");
  }
  return d;
}

util::Result<std::string> Client::DeviceToken(const util::Context& ctx, const std::string& endpoint,
                                              const std::string& clientID,
                                              const std::string& deviceCode,
                                              std::string* code) const {
  OrderedJSON fields = {{"client_id", clientID}, {"device_code", deviceCode}};
  auto a = PostRaw(ctx, endpoint, fields);
  if (!a) return util::Wrap(a.error(), "device token");
  // The status is never checked here: the body alone decides the outcome. An "error" member wins
  // over a launch token, and a body with neither is an "unexpected response".
  std::string launch, error;
  auto decoded = DecodeBody(a->body, [&](const OrderedJSON& j) {
    util::ReadMember(j, "launch_token", launch);
    util::ReadMember(j, "error", error);
  });
  if (!decoded) return util::Wrap(decoded.error().Wrap("decoding response"), "device token");
  if (!error.empty()) {
    // The raw error code is handed back through `code`, unescaped, so the caller can tell one
    // OAuth error from another. The message itself carries the escaped text.
    if (code) *code = error;
    return util::Failf("device token: {}", EscapeControl(error));
  }
  if (!launch.empty()) return launch;
  return util::Fail("device token: unexpected response");
}

util::Result<shared::LoginResponse> Client::ExchangeLaunchToken(
    const util::Context& ctx, const std::string& launchToken) const {
  // The launch token travels query-escaped in the URL, which is validated before any request. No
  // credential header is sent.
  std::string url = base_url_ + "/auth/callback?auth_token=" + util::QueryEscape(launchToken);
  if (auto st = ValidateSecureURL(url); !st) return util::Wrap(st.error(), "exchange launch token");
  util::HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.max_body = kMaxResponseBytes;
  req.timeout = kRequestTimeout;
  auto resp = util::HttpDo(ctx, req);
  if (!resp) return util::Wrap(resp.error(), "exchange launch token");
  // As in Do, a redirect fails and is not followed.
  if (resp->status >= 300 && resp->status < 400) {
    return util::Failf("exchange launch token: status {}", resp->status);
  }
  std::string error;
  std::optional<shared::LoginResponse> data;
  auto decoded = DecodeBody(resp->body, [&](const OrderedJSON& j) {
    util::ReadMember(j, "error", error);
    util::ReadMember(j, "data", data);
  });
  if (!decoded) {
    return util::Wrap(decoded.error().Wrap("decoding response"), "exchange launch token");
  }
  // A 4xx or 5xx status, or a non-empty "error" member, fails. The message uses the escaped error
  // text, or "status N" when the reply gives none.
  if (resp->status >= 400 || !error.empty()) {
    std::string text = error.empty() ? fmt::format("status {}", resp->status) : error;
    return util::Failf("exchange launch token: {}", EscapeControl(text));
  }
  // A successful reply with no "data" member also fails, because there is no session to return.
  if (!data) return util::Fail("exchange launch token: empty response");
  return *data;
}

}  // namespace pevrax::cloud
