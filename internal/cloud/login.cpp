/*
 * Implements device login, the stored session, its refresh and logout. Login checks the cloud URL,
 * takes the client id and endpoints from its arguments or from FetchAuthConfig, checks each
 * endpoint, asks for a device code, shows it through onCode, polls the token endpoint and
 * exchanges the launch token for a Session. SaveSession writes a randomly named temp file and
 * renames it over credentials.json; LoadSession and ClearSession treat a missing file as no
 * session. EnsureFresh updates a Session in place, and PerformLogout loads, tries the service,
 * then clears.
 */
#include "internal/cloud/login.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/util/files.h"
#include "internal/util/json.h"

namespace pevrax::cloud {
namespace {

using namespace std::chrono_literals;
using util::OrderedJSON;

// Used both for the server's expired_token and for running past the local deadline.
constexpr const char* kExpired = "the login code expired before approval; run `pevrax login` again";

util::Result<std::string> PollForLaunchToken(const util::Context& ctx, const Client& client,
                                             const std::string& endpoint,
                                             const std::string& clientID,
                                             const DeviceAuthorization& auth,
                                             const SleepFunc& sleep, const NowFunc& now,
                                             const util::Logger& log) {
  auto start = now();
  // A missing or non-positive lifetime means 10 minutes; the next line caps any lifetime at 15, so
  // 1800 seconds becomes 900.
  std::chrono::seconds lifetime = auth.ExpiresIn > 0 ? std::chrono::seconds(auth.ExpiresIn) : 10min;
  lifetime = std::min<std::chrono::seconds>(lifetime, 15min);
  auto deadline = start + lifetime;
  std::chrono::seconds interval(auth.Interval);
  // An interval of 0 becomes 5s and 90 becomes 60s.
  if (interval < 1s) interval = 5s;
  if (interval > 60s) interval = 60s;
  while (true) {
    // Sleep results are ignored, so an ended context is caught here before the next poll.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    std::string code;
    auto token = client.DeviceToken(ctx, endpoint, clientID, auth.DeviceCode, &code);
    if (token) return token;
    // A non-empty code means the server named an OAuth error; an empty one is some other failure,
    // logged and retried.
    if (!code.empty()) {
      if (code == "authorization_pending") {
      } else if (code == "slow_down") {
        // Each slow_down adds 5s, e.g. 5s to 10s, and never goes past 60s.
        interval = std::min<std::chrono::seconds>(interval + 5s, 60s);
      } else if (code == "access_denied") {
        return util::Fail("login was denied in the browser");
      } else if (code == "expired_token") {
        return util::Fail(kExpired);
      } else {
        // The code comes from the server, so control characters are escaped before it reaches the
        // message.
        return util::Failf("device authorization failed: {}", EscapeControl(code));
      }
    } else {
      log.Warn("device token poll failed; retrying", {{"error", token.error().message()}});
    }
    // Checked only after a poll, so the poll following the last sleep runs even if that sleep
    // crossed the deadline.
    if (now() >= deadline) return util::Fail(kExpired);
    (void)sleep(ctx, interval);  // an ended context shows at the top of the loop
  }
}

}  // namespace

bool Session::Expired() const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // At exactly ExpiresAt the session counts as expired; a zero ExpiresAt is always expired.
  return secs >= ExpiresAt;
}

// Both tokens and the expiry are always written; the descriptive fields only when they have a
// value.
void to_json(OrderedJSON& j, const Session& v) {
  j = OrderedJSON::object();
  j["access_token"] = v.AccessToken;
  j["refresh_token"] = v.RefreshToken;
  j["expires_at"] = v.ExpiresAt;
  if (!v.Email.empty()) j["email"] = v.Email;
  if (!v.OrgID.empty()) j["org_id"] = v.OrgID;
  if (!v.Role.empty()) j["role"] = v.Role;
}

void from_json(const OrderedJSON& j, Session& v) {
  util::ReadMember(j, "access_token", v.AccessToken);
  util::ReadMember(j, "refresh_token", v.RefreshToken);
  util::ReadMember(j, "expires_at", v.ExpiresAt);
  util::ReadMember(j, "email", v.Email);
  util::ReadMember(j, "org_id", v.OrgID);
  util::ReadMember(j, "role", v.Role);
}

util::Result<Session> Login(const util::Context& ctx, const std::string& cloudURL,
                            const std::string& authURL, const std::string& clientID,
                            const std::string& scope, const CodeFunc& onCode,
                            const SleepFunc& sleep, const NowFunc& now,
                            std::shared_ptr<const util::Logger> logger) {
  auto log = util::OrDiscard(std::move(logger));
  // The default wait converts the nanoseconds to the context clock's duration before sleeping.
  SleepFunc wait = sleep ? sleep : [](const util::Context& c, std::chrono::nanoseconds d) {
    return c.SleepFor(std::chrono::duration_cast<util::Context::Clock::duration>(d));
  };
  NowFunc clock = now ? now : [] { return std::chrono::system_clock::now(); };

  if (cloudURL.empty()) return util::Fail("cloud URL is required to log in (set cloud.url)");
  PEVRAX_TRY(ValidateSecureURL(cloudURL));
  // An empty API key: the device flow authenticates only by its codes.
  Client client(cloudURL, "", log);

  std::string id = clientID;
  std::string authorize, token;
  // A configured auth URL fixes both endpoints, even when discovery runs for the client id.
  std::string auth = TrimTrailingSlashes(authURL);
  if (!auth.empty()) {
    authorize = auth + "/api/v1/auth/device/authorize";
    token = auth + "/api/v1/auth/device/token";
  }
  // Discovery runs only when something is missing, and its values fill only what is missing.
  if (id.empty() || auth.empty()) {
    PEVRAX_TRY_ASSIGN(auto discovered, client.FetchAuthConfig(ctx));
    if (!discovered.Enabled) {
      return util::Fail("auth-service login is not enabled on this cloud deployment");
    }
    if (id.empty()) id = discovered.ClientID;
    if (auth.empty()) {
      authorize = discovered.DeviceAuthorizationEndpoint;
      token = discovered.TokenEndpoint;
    }
  }
  if (id.empty()) {
    return util::Fail("no client_id available (set cloud.client_id or enable cloud discovery)");
  }
  if (authorize.empty() || token.empty()) {
    return util::Fail(
        "auth-service device endpoints unavailable (set cloud.auth_url or enable cloud "
        "discovery)");
  }
  // Discovered endpoints come from the service, so they face the same guard as configured ones.
  PEVRAX_TRY(ValidateSecureURL(authorize));
  PEVRAX_TRY(ValidateSecureURL(token));

  PEVRAX_TRY_ASSIGN(auto device, client.DeviceAuthorize(ctx, authorize, id, scope));
  // The prompt is shown before polling starts, so the user can approve while the loop waits.
  if (onCode) onCode(device);
  PEVRAX_TRY_ASSIGN(auto launch,
                    PollForLaunchToken(ctx, client, token, id, device, wait, clock, *log));
  PEVRAX_TRY_ASSIGN(auto answer, client.ExchangeLaunchToken(ctx, launch));
  return Session{answer.AccessToken, answer.RefreshToken, answer.ExpiresAt,
                 answer.User.Email,  answer.OrgID,        answer.Role};
}

std::string CredentialsPath(const std::string& dir) { return dir + "/credentials.json"; }

util::Status SaveSession(const std::string& dir, const Session& session) {
  PEVRAX_TRY_WRAP(util::MakeDirs(dir, 0700), "creating config dir");
  std::string text = util::MarshalJSONIndent(OrderedJSON(session));
  // Six random bytes give a 12-hex-digit suffix, so two saves into the same directory use
  // different temp files.
  unsigned char r[6] = {0};
  if (RAND_bytes(r, sizeof r) != 1) {
    return util::Fail("creating temp credentials file: no random bytes");
  }
  std::string tmp = fmt::format("{}/credentials.json.tmp-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", dir,
                                r[0], r[1], r[2], r[3], r[4], r[5]);
  // The destructor unlinks the temp file on every return path; after a successful rename that name
  // no longer exists.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }  // after the rename nothing has this name
  } remove{tmp};
  // Created 0600 before the first byte is written.
  PEVRAX_TRY_WRAP(util::WritePrivateFile(tmp, text), "writing credentials");
  // The rename swaps the new file in within one directory, so readers see either the old content
  // or the new.
  if (::rename(tmp.c_str(), CredentialsPath(dir).c_str()) != 0) {
    return util::Wrap(util::PathError("rename", CredentialsPath(dir), errno), "saving credentials");
  }
  return util::Ok();
}

util::Result<std::optional<Session>> LoadSession(const std::string& dir) {
  std::string path = CredentialsPath(dir);
  if (!util::FileExists(path)) return std::optional<Session>{};
  auto text = util::ReadWholeFile(path);
  if (!text) return util::Wrap(text.error(), "reading credentials");
  auto s = util::UnmarshalJSON<Session>(*text);
  if (!s) return util::Wrap(s.error(), "parsing credentials");
  return std::optional<Session>(std::move(*s));
}

util::Status ClearSession(const std::string& dir) {
  std::string path = CredentialsPath(dir);
  // An absent file is the goal, so ENOENT counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return util::Wrap(util::PathError("remove", path, errno), "clearing credentials");
  }
  return util::Ok();
}

util::Result<bool> EnsureFresh(const util::Context& ctx, const Client& client, Session& session,
                               const NowFunc& now) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(
                     (now ? now() : std::chrono::system_clock::now()).time_since_epoch())
                     .count();
  // With ExpiresAt 1000, second 999 returns false untouched; second 1000 refreshes.
  if (secs < session.ExpiresAt) return false;
  if (session.RefreshToken.empty()) return util::Fail("session expired; run `pevrax login`");
  auto r = client.Refresh(ctx, session.RefreshToken);
  if (!r) return util::Wrap(r.error(), "session expired and refresh failed; run `pevrax login`");
  session.AccessToken = r->AccessToken;
  session.ExpiresAt = r->ExpiresAt;
  // Empty answer fields keep the old values, so a refresh that does not rotate the refresh token
  // keeps the current one.
  if (!r->RefreshToken.empty()) session.RefreshToken = r->RefreshToken;
  if (!r->OrgID.empty()) session.OrgID = r->OrgID;
  if (!r->Role.empty()) session.Role = r->Role;
  if (!r->User.Email.empty()) session.Email = r->User.Email;
  return true;
}

util::Result<std::optional<Session>> PerformLogout(const util::Context& ctx, const std::string& dir,
                                                   const std::string& cloudURL,
                                                   std::shared_ptr<const util::Logger> logger) {
  auto log = util::OrDiscard(std::move(logger));
  auto loaded = LoadSession(dir);
  // An unreadable file is still cleared, and an empty Session tells the caller something was
  // removed.
  if (!loaded) {
    // A stored login that cannot be read must still be removable.
    log->Warn("removing a stored session that cannot be read",
              {{"error", loaded.error().message()}});
    PEVRAX_TRY(ClearSession(dir));
    return std::optional<Session>(Session{});
  }
  auto session = std::move(*loaded);
  // No stored session: nothing to clear, and none is returned.
  if (!session) return session;
  // The service is told only when there is a URL and a live access token; an insecure URL is
  // skipped with a debug line.
  if (!cloudURL.empty() && !session->AccessToken.empty() && !session->Expired()) {
    if (auto st = ValidateSecureURL(cloudURL); !st) {
      log->Debug("skipping server-side logout over insecure URL",
                 {{"error", st.error().message()}});
    } else {
      Client client(cloudURL, "", log);
      client.SetAccessToken(session->AccessToken);
      if (auto out = client.Logout(ctx); !out) {
        log->Debug("server-side logout failed; clearing local session anyway",
                   {{"error", out.error().message()}});
      }
    }
  }
  // The file is removed whatever the service answered.
  PEVRAX_TRY(ClearSession(dir));
  return session;
}

}  // namespace pevrax::cloud
