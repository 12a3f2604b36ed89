#include "shared/login.h"

#include "internal/util/json.h"

namespace pevrax::shared {

using nlohmann::ordered_json;
using util::ReadMember;

void to_json(ordered_json& j, const User& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["email"] = v.Email;
  j["name"] = v.Name;
  if (!v.AvatarURL.empty()) j["avatar_url"] = v.AvatarURL;
  j["created_at"] = util::FormatWireTime(v.CreatedAt);
}

void from_json(const ordered_json& j, User& v) {
  ReadMember(j, "id", v.ID);
  ReadMember(j, "email", v.Email);
  ReadMember(j, "name", v.Name);
  ReadMember(j, "avatar_url", v.AvatarURL);
  ReadMember(j, "created_at", v.CreatedAt);
}

void to_json(ordered_json& j, const LoginResponse& v) {
  j = ordered_json::object();
  j["access_token"] = v.AccessToken;
  j["refresh_token"] = v.RefreshToken;
  j["expires_at"] = v.ExpiresAt;
  j["user"] = v.User;
  j["org_id"] = v.OrgID;
  j["role"] = v.Role;
}

void from_json(const ordered_json& j, LoginResponse& v) {
  ReadMember(j, "access_token", v.AccessToken);
  ReadMember(j, "refresh_token", v.RefreshToken);
  ReadMember(j, "expires_at", v.ExpiresAt);
  ReadMember(j, "user", v.User);
  ReadMember(j, "org_id", v.OrgID);
  ReadMember(j, "role", v.Role);
}

void to_json(ordered_json& j, const CloudAuthConfig& v) {
  j = ordered_json::object();
  j["enabled"] = v.Enabled;
  j["auth_url"] = v.AuthURL;
  j["client_id"] = v.ClientID;
  j["device_authorization_endpoint"] = v.DeviceAuthorizationEndpoint;
  j["token_endpoint"] = v.TokenEndpoint;
}

void from_json(const ordered_json& j, CloudAuthConfig& v) {
  ReadMember(j, "enabled", v.Enabled);
  ReadMember(j, "auth_url", v.AuthURL);
  ReadMember(j, "client_id", v.ClientID);
  ReadMember(j, "device_authorization_endpoint", v.DeviceAuthorizationEndpoint);
  ReadMember(j, "token_endpoint", v.TokenEndpoint);
}

void to_json(ordered_json& j, const RefreshRequest& v) {
  j = ordered_json::object();
  j["refresh_token"] = v.RefreshToken;
}

void from_json(const ordered_json& j, RefreshRequest& v) {
  ReadMember(j, "refresh_token", v.RefreshToken);
}

}  // namespace pevrax::shared
