// Device login and the stored session. Login asks the service's authorization endpoint
// for a device code and a short user code, hands them to a prompt, polls the token
// endpoint until the user approved in the browser, and exchanges the one-time launch token
// for a session (access and refresh token, expiry, a few facts about the user). The
// session lives in "credentials.json" (mode 0600, directory 0700) in the configuration
// directory, replaced atomically; EnsureFresh refreshes an expired one; PerformLogout ends
// it at the service when it can and always removes the file.
//
// Every endpoint, discovered or configured, must pass ValidateSecureURL before anything is
// sent. Tokens and device codes never go into a log line or an error text.
//
// Everything runs on the caller's thread; nothing is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/cloud/client.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::cloud {

struct Session {
  std::string AccessToken{};   // "access_token"
  std::string RefreshToken{};  // "refresh_token"
  int64_t ExpiresAt = 0;       // "expires_at", Unix seconds
  std::string Email{};         // "email", omitted when empty
  std::string OrgID{};         // "org_id", omitted when empty
  std::string Role{};          // "role", omitted when empty

  // The current whole second is at or after ExpiresAt.
  bool Expired() const;
};
void to_json(nlohmann::ordered_json& j, const Session& v);
void from_json(const nlohmann::ordered_json& j, Session& v);

// The seams of the login: a wait (false when the context ended first) and a clock.
using SleepFunc = std::function<bool(const util::Context&, std::chrono::nanoseconds)>;
using NowFunc = std::function<std::chrono::system_clock::time_point()>;
using CodeFunc = std::function<void(const DeviceAuthorization&)>;

// The whole device flow; stores nothing. Empty functions mean: no prompt, a wait that the
// context cuts short, the system clock; a null logger logs nothing. Failures, in step
// order: "cloud URL is required to log in (set cloud.url)"; the guard's refusal of the
// cloud URL; FetchAuthConfig's error; "auth-service login is not enabled on this cloud
// deployment"; "no client_id available (set cloud.client_id or enable cloud discovery)";
// "auth-service device endpoints unavailable (set cloud.auth_url or enable cloud
// discovery)"; the guard's refusal of an endpoint; DeviceAuthorize's error; "login was
// denied in the browser"; "the login code expired before approval; run `pevrax login`
// again"; "device authorization failed: %s"; the context's error; ExchangeLaunchToken's
// error.
util::Result<Session> Login(const util::Context& ctx, const std::string& cloudURL,
                            const std::string& authURL, const std::string& clientID,
                            const std::string& scope, const CodeFunc& onCode,
                            const SleepFunc& sleep, const NowFunc& now,
                            std::shared_ptr<const util::Logger> logger);

// dir + "/credentials.json".
std::string CredentialsPath(const std::string& dir);
// Failures: "creating config dir: %w", "creating temp credentials file: %w", "setting
// credentials permissions: %w", "writing credentials: %w", "closing credentials file: %w",
// "saving credentials: %w". A failed save leaves the old file as it was.
util::Status SaveSession(const std::string& dir, const Session& session);
// No file: no session and no error. Failures: "reading credentials: %w", "parsing
// credentials: %w".
util::Result<std::optional<Session>> LoadSession(const std::string& dir);
// No file is no error; else "clearing credentials: %w".
util::Status ClearSession(const std::string& dir);

// Refreshes an expired session in place through `client`; true when it changed (the
// caller saves it). Failures: "session expired; run `pevrax login`"; "session expired and
// refresh failed; run `pevrax login`: %w".
util::Result<bool> EnsureFresh(const util::Context& ctx, const Client& client, Session& session,
                               const NowFunc& now = {});

// Ends the stored session: tells the service when the session is live and the URL passes
// the guard (failures there are only logged at debug), then removes the file. Returns the
// removed session (an empty one for a file that could not be read, which is removed with a
// warning), or none when there was none.
util::Result<std::optional<Session>> PerformLogout(const util::Context& ctx, const std::string& dir,
                                                   const std::string& cloudURL,
                                                   std::shared_ptr<const util::Logger> logger);

}  // namespace pevrax::cloud
