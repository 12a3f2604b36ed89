// The records of the hosted service's login answers. JSON rules as in shared/wire.h.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/util/timefmt.h"

namespace pevrax::shared {

struct User {
  std::string ID{};             // "id"
  std::string Email{};          // "email"
  std::string Name{};           // "name"
  std::string AvatarURL{};      // "avatar_url", omitted when empty
  util::TimePoint CreatedAt{};  // "created_at"

  bool operator==(const User&) const = default;
};

struct LoginResponse {
  std::string AccessToken{};   // "access_token"
  std::string RefreshToken{};  // "refresh_token"
  int64_t ExpiresAt = 0;       // "expires_at": Unix seconds
  shared::User User{};         // "user"
  std::string OrgID{};         // "org_id"
  std::string Role{};          // "role"

  bool operator==(const LoginResponse&) const = default;
};

struct CloudAuthConfig {
  bool Enabled = false;                       // "enabled"
  std::string AuthURL{};                      // "auth_url"
  std::string ClientID{};                     // "client_id"
  std::string DeviceAuthorizationEndpoint{};  // "device_authorization_endpoint"
  std::string TokenEndpoint{};                // "token_endpoint"

  bool operator==(const CloudAuthConfig&) const = default;
};

struct RefreshRequest {
  std::string RefreshToken{};  // "refresh_token"

  bool operator==(const RefreshRequest&) const = default;
};

void to_json(nlohmann::ordered_json& j, const User& v);
void from_json(const nlohmann::ordered_json& j, User& v);
void to_json(nlohmann::ordered_json& j, const LoginResponse& v);
void from_json(const nlohmann::ordered_json& j, LoginResponse& v);
void to_json(nlohmann::ordered_json& j, const CloudAuthConfig& v);
void from_json(const nlohmann::ordered_json& j, CloudAuthConfig& v);
void to_json(nlohmann::ordered_json& j, const RefreshRequest& v);
void from_json(const nlohmann::ordered_json& j, RefreshRequest& v);

}  // namespace pevrax::shared
