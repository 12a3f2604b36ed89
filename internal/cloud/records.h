// The records the hosted-service client sends and receives. JSON members keep the order
// of the fields; members marked "omitted when empty" are left out when the text or list is
// empty. Time stamps are kept as the text the service sends, never parsed. Decoding ignores
// unknown members and reads a missing one as the field's zero value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared/llm/llm.h"
#include "shared/schema/schema.h"

namespace pevrax::cloud {

struct RegisterRequest {
  std::string Name{};      // "name"
  std::string Version{};   // "version"
  std::string Hostname{};  // "hostname", omitted when empty
};

struct RegisterResponse {
  std::string ID{};         // "id"
  std::string OrgID{};      // "org_id"
  std::string Name{};       // "name"
  std::string Version{};    // "version"
  std::string CreatedAt{};  // "created_at"
};

struct UploadRequest {
  std::string TargetName{};    // "target_name"
  std::string SnapshotName{};  // "snapshot_name"
  std::string SnapshotType{};  // "snapshot_type"
  int64_t Size = 0;            // "size"
  std::string Checksum{};      // "checksum", omitted when empty
};

struct UploadResponse {
  std::string UploadURL{};   // "upload_url"
  std::string ObjectKey{};   // "object_key"
  std::string SnapshotID{};  // "snapshot_id"
  int64_t ExpiresAt = 0;     // "expires_at"
};

struct DownloadResponse {
  std::string DownloadURL{};  // "download_url"
  std::string ObjectKey{};    // "object_key"
  int64_t Size = 0;           // "size"
  std::string Checksum{};     // "checksum", omitted when empty
  int64_t ExpiresAt = 0;      // "expires_at"
};

struct CreateTargetRequest {
  std::string Name{};         // "name"
  std::string DBType{};       // "db_type", omitted when empty
  std::string Description{};  // "description", omitted when empty
};

// Every member omitted when empty, so that an update sends only what changes.
struct UpdateTargetRequest {
  std::string Name{};         // "name"
  std::string DBType{};       // "db_type"
  std::string Description{};  // "description"
};

struct CloudTarget {
  std::string ID{};           // "id"
  std::string OrgID{};        // "org_id"
  std::string AgentID{};      // "agent_id"
  std::string Name{};         // "name"
  std::string DBType{};       // "db_type"
  std::string Description{};  // "description"
  std::string CreatedAt{};    // "created_at"
  std::string UpdatedAt{};    // "updated_at"
};

struct CloudSnapshot {
  std::string ID{};                // "id"
  std::string OrgID{};             // "org_id"
  std::string TargetID{};          // "target_id"
  std::string AgentID{};           // "agent_id"
  std::string Name{};              // "name"
  std::string SnapshotType{};      // "snapshot_type"
  int64_t Size = 0;                // "size"
  std::string SizeHuman{};         // "size_human"
  std::string Checksum{};          // "checksum"
  std::string StorageKey{};        // "storage_key"
  std::string StorageProfileID{};  // "storage_profile_id"
  bool Shared = false;             // "shared"
  std::string CreatedAt{};         // "created_at"
};

struct CloudAgent {
  std::string ID{};          // "id"
  std::string OrgID{};       // "org_id"
  std::string Name{};        // "name"
  std::string Version{};     // "version"
  std::string Hostname{};    // "hostname"
  std::string LastSeenAt{};  // "last_seen_at"
  std::string CreatedAt{};   // "created_at"
};

struct CloudStorageProfile {
  std::string ID{};         // "id"
  std::string OrgID{};      // "org_id"
  std::string Name{};       // "name"
  std::string Provider{};   // "provider"
  std::string Region{};     // "region"
  std::string AccountID{};  // "account_id"
  std::string Endpoint{};   // "endpoint"
  std::string Bucket{};     // "bucket"
  std::string Prefix{};     // "prefix"
  std::string CreatedAt{};  // "created_at"
  std::string UpdatedAt{};  // "updated_at"
};

// "name", then every other member omitted when empty.
struct CreateCloudStorageProfileRequest {
  std::string Name{};       // "name"
  std::string Provider{};   // "provider"
  std::string AccessKey{};  // "access_key"
  std::string SecretKey{};  // "secret_key"
  std::string Region{};     // "region"
  std::string AccountID{};  // "account_id"
  std::string Endpoint{};   // "endpoint"
  std::string Bucket{};     // "bucket"
  std::string Prefix{};     // "prefix"
};

struct CloudOrganization {
  std::string ID{};         // "id"
  std::string Name{};       // "name"
  std::string Slug{};       // "slug"
  std::string Plan{};       // "plan"
  std::string CreatedAt{};  // "created_at"
  std::string UpdatedAt{};  // "updated_at"
};

struct CloudUser {
  std::string ID{};     // "id"
  std::string Email{};  // "email"
  std::string Name{};   // "name"
};

struct CloudOrgMember {
  std::string UserID{};    // "user_id"
  std::string OrgID{};     // "org_id"
  std::string Role{};      // "role"
  CloudUser User{};        // "user"
  std::string JoinedAt{};  // "joined_at"
};

struct CloudAPIKey {
  std::string ID{};                         // "id"
  std::string OrgID{};                      // "org_id"
  std::string UserID{};                     // "user_id", omitted when empty
  std::string Name{};                       // "name"
  std::string KeyPrefix{};                  // "key_prefix"
  std::vector<std::string> Permissions{};   // "permissions"
  std::optional<std::string> LastUsedAt{};  // "last_used_at", omitted when absent
  std::optional<std::string> ExpiresAt{};   // "expires_at", omitted when absent
  std::string CreatedAt{};                  // "created_at"
};

struct CreateAPIKeyRequest {
  std::string Name{};                      // "name"
  std::vector<std::string> Permissions{};  // "permissions", omitted when empty
};

struct CreateAPIKeyResponse {
  CloudAPIKey APIKey{};  // "api_key"
  std::string Key{};     // "key": the whole new key, shown by the service only here
};

struct SSOConfig {
  bool Enabled = false;    // "enabled"
  std::string Provider{};  // "provider"
  std::string Issuer{};    // "issuer"
};

struct SSOGroup {
  std::string ID{};          // "id"
  std::string OrgID{};       // "org_id"
  std::string ExternalID{};  // "external_id"
  std::string Name{};        // "name"
  std::string CreatedAt{};   // "created_at"
  std::string UpdatedAt{};   // "updated_at"
};

struct AnalyzeMetadataRequest {
  shared::schema::SchemaInfo Schema{};                  // "schema"
  std::optional<shared::schema::SampleData> Samples{};  // "samples", omitted when absent
};

struct AnalyzeMetadataResponse {
  std::string AnalysisID{};                               // "analysis_id"
  std::string Status{};                                   // "status"
  std::string Model{};                                    // "model"
  int Version = 0;                                        // "version"
  std::vector<shared::llm::ColumnSensitivity> Columns{};  // "columns"
  std::string SanitizeQuery{};                            // "sanitize_query", omitted when empty
  std::string ErrorMessage{};                             // "error_message", omitted when empty
};

#define PEVRAX_CLOUD_JSON(T)                           \
  void to_json(nlohmann::ordered_json& j, const T& v); \
  void from_json(const nlohmann::ordered_json& j, T& v)

PEVRAX_CLOUD_JSON(RegisterRequest);
PEVRAX_CLOUD_JSON(RegisterResponse);
PEVRAX_CLOUD_JSON(UploadRequest);
PEVRAX_CLOUD_JSON(UploadResponse);
PEVRAX_CLOUD_JSON(DownloadResponse);
PEVRAX_CLOUD_JSON(CreateTargetRequest);
PEVRAX_CLOUD_JSON(UpdateTargetRequest);
PEVRAX_CLOUD_JSON(CloudTarget);
PEVRAX_CLOUD_JSON(CloudSnapshot);
PEVRAX_CLOUD_JSON(CloudAgent);
PEVRAX_CLOUD_JSON(CloudStorageProfile);
PEVRAX_CLOUD_JSON(CreateCloudStorageProfileRequest);
PEVRAX_CLOUD_JSON(CloudOrganization);
PEVRAX_CLOUD_JSON(CloudUser);
PEVRAX_CLOUD_JSON(CloudOrgMember);
PEVRAX_CLOUD_JSON(CloudAPIKey);
PEVRAX_CLOUD_JSON(CreateAPIKeyRequest);
PEVRAX_CLOUD_JSON(CreateAPIKeyResponse);
PEVRAX_CLOUD_JSON(SSOConfig);
PEVRAX_CLOUD_JSON(SSOGroup);
PEVRAX_CLOUD_JSON(AnalyzeMetadataRequest);
PEVRAX_CLOUD_JSON(AnalyzeMetadataResponse);

#undef PEVRAX_CLOUD_JSON

}  // namespace pevrax::cloud
