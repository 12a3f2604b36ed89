/*
 * Converts each hosted-service record to and from nlohmann::ordered_json, with one to_json and one
 * from_json per record type. Each to_json resets the target to an empty object and then inserts
 * keys one by one, so the JSON member order is simply the order of the assignments below. Two
 * local helpers decide whether an optional member is written at all. Every from_json reads member
 * by member through util::ReadMember, so decoding and encoding share key names but not code.
 * Nested records such as CloudUser inside CloudOrgMember are written through their own to_json,
 * which the library finds by argument-dependent lookup in this namespace.
 */
#include "internal/cloud/records.h"

#include "internal/util/json.h"

namespace pevrax::cloud {
namespace {

using nlohmann::ordered_json;

// Writes the key only when v.empty() is false, so it works for any type with empty(): here
// std::string and std::vector<std::string>. An empty string and an empty list are treated alike,
// so neither "" nor [] ever reaches the output for these keys.
template <class T>
void PutNonEmpty(ordered_json& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}

// Writes the key whenever the optional holds a value, even if that value is itself empty. For
// example, LastUsedAt holding "" still produces "last_used_at":"", while std::nullopt produces no
// key at all.
template <class T>
void PutPresent(ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

// Name and version are always written, even when empty. Only hostname depends on its value, so
// {"", "", ""} encodes as {"name":"","version":""}.
void to_json(ordered_json& j, const RegisterRequest& v) {
  // Resetting first discards anything already in j, and it keeps the result an object even when no
  // key is added. Without it, a null j would stay null instead of becoming {}.
  j = ordered_json::object();
  j["name"] = v.Name;
  j["version"] = v.Version;
  PutNonEmpty(j, "hostname", v.Hostname);
}

// Reads hostname whether or not the sender wrote it. Decoding does not distinguish an omitted
// member from one sent explicitly.
void from_json(const ordered_json& j, RegisterRequest& v) {
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "version", v.Version);
  util::ReadMember(j, "hostname", v.Hostname);
}

// Response records write every field unconditionally, so re-encoding a decoded response always
// yields all five keys.
void to_json(ordered_json& j, const RegisterResponse& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["org_id"] = v.OrgID;
  j["name"] = v.Name;
  j["version"] = v.Version;
  j["created_at"] = v.CreatedAt;
}

// Fields are assigned in place. Whatever v held before is kept for any member that ReadMember does
// not set.
void from_json(const ordered_json& j, RegisterResponse& v) {
  util::ReadMember(j, "id", v.ID);
  util::ReadMember(j, "org_id", v.OrgID);
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "version", v.Version);
  util::ReadMember(j, "created_at", v.CreatedAt);
}

// Size is an int64_t and is written as a JSON number. The checksum is the only conditional key, so
// a missing checksum leaves four keys.
void to_json(ordered_json& j, const UploadRequest& v) {
  j = ordered_json::object();
  j["target_name"] = v.TargetName;
  j["snapshot_name"] = v.SnapshotName;
  j["snapshot_type"] = v.SnapshotType;
  j["size"] = v.Size;
  PutNonEmpty(j, "checksum", v.Checksum);
}

// Mirrors the encoder key for key, including checksum, so a round trip through both functions
// preserves every field.
void from_json(const ordered_json& j, UploadRequest& v) {
  util::ReadMember(j, "target_name", v.TargetName);
  util::ReadMember(j, "snapshot_name", v.SnapshotName);
  util::ReadMember(j, "snapshot_type", v.SnapshotType);
  util::ReadMember(j, "size", v.Size);
  util::ReadMember(j, "checksum", v.Checksum);
}

// ExpiresAt is a plain integer here. This differs from the text time stamps used by the listing
// records below.
void to_json(ordered_json& j, const UploadResponse& v) {
  j = ordered_json::object();
  j["upload_url"] = v.UploadURL;
  j["object_key"] = v.ObjectKey;
  j["snapshot_id"] = v.SnapshotID;
  j["expires_at"] = v.ExpiresAt;
}

// The four keys are read in the same order as they are written, though ReadMember looks them up by
// name, so order in the input does not matter to it.
void from_json(const ordered_json& j, UploadResponse& v) {
  util::ReadMember(j, "upload_url", v.UploadURL);
  util::ReadMember(j, "object_key", v.ObjectKey);
  util::ReadMember(j, "snapshot_id", v.SnapshotID);
  util::ReadMember(j, "expires_at", v.ExpiresAt);
}

// The checksum sits between size and expires_at. Omitting it therefore does not shift the position
// of the later keys relative to one another.
void to_json(ordered_json& j, const DownloadResponse& v) {
  j = ordered_json::object();
  j["download_url"] = v.DownloadURL;
  j["object_key"] = v.ObjectKey;
  j["size"] = v.Size;
  PutNonEmpty(j, "checksum", v.Checksum);
  j["expires_at"] = v.ExpiresAt;
}

// Reads all five members, including the conditionally written checksum.
void from_json(const ordered_json& j, DownloadResponse& v) {
  util::ReadMember(j, "download_url", v.DownloadURL);
  util::ReadMember(j, "object_key", v.ObjectKey);
  util::ReadMember(j, "size", v.Size);
  util::ReadMember(j, "checksum", v.Checksum);
  util::ReadMember(j, "expires_at", v.ExpiresAt);
}

// Name is always sent. A request with only a name encodes as {"name":"…"}.
void to_json(ordered_json& j, const CreateTargetRequest& v) {
  j = ordered_json::object();
  j["name"] = v.Name;
  PutNonEmpty(j, "db_type", v.DBType);
  PutNonEmpty(j, "description", v.Description);
}

// Decoding is symmetric with the encoder.
void from_json(const ordered_json& j, CreateTargetRequest& v) {
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "db_type", v.DBType);
  util::ReadMember(j, "description", v.Description);
}

// All three keys are conditional, and the object() reset matters most here: a default-constructed
// request encodes as {} rather than null. Setting only Description gives {"description":"…"}.
void to_json(ordered_json& j, const UpdateTargetRequest& v) {
  j = ordered_json::object();
  PutNonEmpty(j, "name", v.Name);
  PutNonEmpty(j, "db_type", v.DBType);
  PutNonEmpty(j, "description", v.Description);
}

// A received {} leaves all three strings untouched.
void from_json(const ordered_json& j, UpdateTargetRequest& v) {
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "db_type", v.DBType);
  util::ReadMember(j, "description", v.Description);
}

// Every field is written, including empty agent_id or description. Consumers therefore always see
// eight keys.
void to_json(ordered_json& j, const CloudTarget& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["org_id"] = v.OrgID;
  j["agent_id"] = v.AgentID;
  j["name"] = v.Name;
  j["db_type"] = v.DBType;
  j["description"] = v.Description;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

// Time stamps are read as strings, matching the std::string fields.
void from_json(const ordered_json& j, CloudTarget& v) {
  util::ReadMember(j, "id", v.ID);
  util::ReadMember(j, "org_id", v.OrgID);
  util::ReadMember(j, "agent_id", v.AgentID);
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "db_type", v.DBType);
  util::ReadMember(j, "description", v.Description);
  util::ReadMember(j, "created_at", v.CreatedAt);
  util::ReadMember(j, "updated_at", v.UpdatedAt);
}

// Shared is written as a JSON boolean and size as a number, alongside the text size_human.
// Thirteen keys are always present.
void to_json(ordered_json& j, const CloudSnapshot& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["org_id"] = v.OrgID;
  j["target_id"] = v.TargetID;
  j["agent_id"] = v.AgentID;
  j["name"] = v.Name;
  j["snapshot_type"] = v.SnapshotType;
  j["size"] = v.Size;
  j["size_human"] = v.SizeHuman;
  j["checksum"] = v.Checksum;
  j["storage_key"] = v.StorageKey;
  j["storage_profile_id"] = v.StorageProfileID;
  j["shared"] = v.Shared;
  j["created_at"] = v.CreatedAt;
}

// Reads shared into a bool, so the input must carry a JSON boolean for it.
void from_json(const ordered_json& j, CloudSnapshot& v) {
  util::ReadMember(j, "id", v.ID);
  util::ReadMember(j, "org_id", v.OrgID);
  util::ReadMember(j, "target_id", v.TargetID);
  util::ReadMember(j, "agent_id", v.AgentID);
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "snapshot_type", v.SnapshotType);
  util::ReadMember(j, "size", v.Size);
  util::ReadMember(j, "size_human", v.SizeHuman);
  util::ReadMember(j, "checksum", v.Checksum);
  util::ReadMember(j, "storage_key", v.StorageKey);
  util::ReadMember(j, "storage_profile_id", v.StorageProfileID);
  util::ReadMember(j, "shared", v.Shared);
  util::ReadMember(j, "created_at", v.CreatedAt);
}

// Unlike RegisterRequest, hostname is written unconditionally here.
void to_json(ordered_json& j, const CloudAgent& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["org_id"] = v.OrgID;
  j["name"] = v.Name;
  j["version"] = v.Version;
  j["hostname"] = v.Hostname;
  j["last_seen_at"] = v.LastSeenAt;
  j["created_at"] = v.CreatedAt;
}

// Decoding is symmetric with the encoder.
void from_json(const ordered_json& j, CloudAgent& v) {
  util::ReadMember(j, "id", v.ID);
  util::ReadMember(j, "org_id", v.OrgID);
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "version", v.Version);
  util::ReadMember(j, "hostname", v.Hostname);
  util::ReadMember(j, "last_seen_at", v.LastSeenAt);
  util::ReadMember(j, "created_at", v.CreatedAt);
}

// Eleven keys, always written. The listing form of a profile carries no key material.
void to_json(ordered_json& j, const CloudStorageProfile& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["org_id"] = v.OrgID;
  j["name"] = v.Name;
  j["provider"] = v.Provider;
  j["region"] = v.Region;
  j["account_id"] = v.AccountID;
  j["endpoint"] = v.Endpoint;
  j["bucket"] = v.Bucket;
  j["prefix"] = v.Prefix;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

// Decoding is symmetric with the encoder.
void from_json(const ordered_json& j, CloudStorageProfile& v) {
  util::ReadMember(j, "id", v.ID);
  util::ReadMember(j, "org_id", v.OrgID);
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "provider", v.Provider);
  util::ReadMember(j, "region", v.Region);
  util::ReadMember(j, "account_id", v.AccountID);
  util::ReadMember(j, "endpoint", v.Endpoint);
  util::ReadMember(j, "bucket", v.Bucket);
  util::ReadMember(j, "prefix", v.Prefix);
  util::ReadMember(j, "created_at", v.CreatedAt);
  util::ReadMember(j, "updated_at", v.UpdatedAt);
}

// Only name is unconditional. A profile with just a name and bucket encodes as
// {"name":"…","bucket":"…"}, and empty access_key and secret_key leave no key at all.
void to_json(ordered_json& j, const CreateCloudStorageProfileRequest& v) {
  j = ordered_json::object();
  j["name"] = v.Name;
  PutNonEmpty(j, "provider", v.Provider);
  PutNonEmpty(j, "access_key", v.AccessKey);
  PutNonEmpty(j, "secret_key", v.SecretKey);
  PutNonEmpty(j, "region", v.Region);
  PutNonEmpty(j, "account_id", v.AccountID);
  PutNonEmpty(j, "endpoint", v.Endpoint);
  PutNonEmpty(j, "bucket", v.Bucket);
  PutNonEmpty(j, "prefix", v.Prefix);
}

// Reads the key material fields as well, though the listing record above has no counterpart for
// them.
void from_json(const ordered_json& j, CreateCloudStorageProfileRequest& v) {
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "provider", v.Provider);
  util::ReadMember(j, "access_key", v.AccessKey);
  util::ReadMember(j, "secret_key", v.SecretKey);
  util::ReadMember(j, "region", v.Region);
  util::ReadMember(j, "account_id", v.AccountID);
  util::ReadMember(j, "endpoint", v.Endpoint);
  util::ReadMember(j, "bucket", v.Bucket);
  util::ReadMember(j, "prefix", v.Prefix);
}

// Six keys, always written.
void to_json(ordered_json& j, const CloudOrganization& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["slug"] = v.Slug;
  j["plan"] = v.Plan;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

// Decoding is symmetric with the encoder.
void from_json(const ordered_json& j, CloudOrganization& v) {
  util::ReadMember(j, "id", v.ID);
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "slug", v.Slug);
  util::ReadMember(j, "plan", v.Plan);
  util::ReadMember(j, "created_at", v.CreatedAt);
  util::ReadMember(j, "updated_at", v.UpdatedAt);
}

// This is used standalone and also nested inside CloudOrgMember.
void to_json(ordered_json& j, const CloudUser& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["email"] = v.Email;
  j["name"] = v.Name;
}

// Decoding is symmetric with the encoder.
void from_json(const ordered_json& j, CloudUser& v) {
  util::ReadMember(j, "id", v.ID);
  util::ReadMember(j, "email", v.Email);
  util::ReadMember(j, "name", v.Name);
}

void to_json(ordered_json& j, const CloudOrgMember& v) {
  j = ordered_json::object();
  j["user_id"] = v.UserID;
  j["org_id"] = v.OrgID;
  j["role"] = v.Role;
  // Assigning a CloudUser calls the to_json above, producing a nested object under "user".
  j["user"] = v.User;
  j["joined_at"] = v.JoinedAt;
}

// The user member is decoded into a CloudUser, relying on the from_json above being visible to the
// library.
void from_json(const ordered_json& j, CloudOrgMember& v) {
  util::ReadMember(j, "user_id", v.UserID);
  util::ReadMember(j, "org_id", v.OrgID);
  util::ReadMember(j, "role", v.Role);
  util::ReadMember(j, "user", v.User);
  util::ReadMember(j, "joined_at", v.JoinedAt);
}

// The mix of rules is deliberate: user_id is dropped when empty, permissions is always written (an
// empty list becomes []), and the two optional time stamps appear only when set.
void to_json(ordered_json& j, const CloudAPIKey& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["org_id"] = v.OrgID;
  PutNonEmpty(j, "user_id", v.UserID);
  j["name"] = v.Name;
  j["key_prefix"] = v.KeyPrefix;
  j["permissions"] = v.Permissions;
  PutPresent(j, "last_used_at", v.LastUsedAt);
  PutPresent(j, "expires_at", v.ExpiresAt);
  j["created_at"] = v.CreatedAt;
}

// The optional members are read into std::optional<std::string>, so how absence is represented
// rests on ReadMember.
void from_json(const ordered_json& j, CloudAPIKey& v) {
  util::ReadMember(j, "id", v.ID);
  util::ReadMember(j, "org_id", v.OrgID);
  util::ReadMember(j, "user_id", v.UserID);
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "key_prefix", v.KeyPrefix);
  util::ReadMember(j, "permissions", v.Permissions);
  util::ReadMember(j, "last_used_at", v.LastUsedAt);
  util::ReadMember(j, "expires_at", v.ExpiresAt);
  util::ReadMember(j, "created_at", v.CreatedAt);
}

// Unlike CloudAPIKey, an empty permissions list is left out entirely rather than sent as [].
void to_json(ordered_json& j, const CreateAPIKeyRequest& v) {
  j = ordered_json::object();
  j["name"] = v.Name;
  PutNonEmpty(j, "permissions", v.Permissions);
}

void from_json(const ordered_json& j, CreateAPIKeyRequest& v) {
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "permissions", v.Permissions);
}

// The nested api_key object comes from the CloudAPIKey encoder, followed by the full key text.
void to_json(ordered_json& j, const CreateAPIKeyResponse& v) {
  j = ordered_json::object();
  j["api_key"] = v.APIKey;
  j["key"] = v.Key;
}

// Decoding is symmetric with the encoder.
void from_json(const ordered_json& j, CreateAPIKeyResponse& v) {
  util::ReadMember(j, "api_key", v.APIKey);
  util::ReadMember(j, "key", v.Key);
}

// Enabled is written as a JSON boolean, and provider and issuer are written even when empty.
void to_json(ordered_json& j, const SSOConfig& v) {
  j = ordered_json::object();
  j["enabled"] = v.Enabled;
  j["provider"] = v.Provider;
  j["issuer"] = v.Issuer;
}

// Decoding is symmetric with the encoder.
void from_json(const ordered_json& j, SSOConfig& v) {
  util::ReadMember(j, "enabled", v.Enabled);
  util::ReadMember(j, "provider", v.Provider);
  util::ReadMember(j, "issuer", v.Issuer);
}

// Six keys, always written.
void to_json(ordered_json& j, const SSOGroup& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["org_id"] = v.OrgID;
  j["external_id"] = v.ExternalID;
  j["name"] = v.Name;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

// Decoding is symmetric with the encoder.
void from_json(const ordered_json& j, SSOGroup& v) {
  util::ReadMember(j, "id", v.ID);
  util::ReadMember(j, "org_id", v.OrgID);
  util::ReadMember(j, "external_id", v.ExternalID);
  util::ReadMember(j, "name", v.Name);
  util::ReadMember(j, "created_at", v.CreatedAt);
  util::ReadMember(j, "updated_at", v.UpdatedAt);
}

// Encoding schema requires a to_json for shared::schema::SchemaInfo that the library can find.
// Samples use the same mechanism, but only when present.
void to_json(ordered_json& j, const AnalyzeMetadataRequest& v) {
  j = ordered_json::object();
  j["schema"] = v.Schema;
  PutPresent(j, "samples", v.Samples);
}

// Decoding is symmetric with the encoder.
void from_json(const ordered_json& j, AnalyzeMetadataRequest& v) {
  util::ReadMember(j, "schema", v.Schema);
  util::ReadMember(j, "samples", v.Samples);
}

// Columns are written through the llm ColumnSensitivity serializer, and an empty vector becomes
// [].
void to_json(ordered_json& j, const AnalyzeMetadataResponse& v) {
  j = ordered_json::object();
  j["analysis_id"] = v.AnalysisID;
  j["status"] = v.Status;
  j["model"] = v.Model;
  j["version"] = v.Version;
  j["columns"] = v.Columns;
  PutNonEmpty(j, "sanitize_query", v.SanitizeQuery);
  PutNonEmpty(j, "error_message", v.ErrorMessage);
}

// Decoding is symmetric with the encoder.
void from_json(const ordered_json& j, AnalyzeMetadataResponse& v) {
  util::ReadMember(j, "analysis_id", v.AnalysisID);
  util::ReadMember(j, "status", v.Status);
  util::ReadMember(j, "model", v.Model);
  util::ReadMember(j, "version", v.Version);
  util::ReadMember(j, "columns", v.Columns);
  util::ReadMember(j, "sanitize_query", v.SanitizeQuery);
  util::ReadMember(j, "error_message", v.ErrorMessage);
}

}  // namespace pevrax::cloud
