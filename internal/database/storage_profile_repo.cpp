#include "internal/database/storage_profile_repo.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/database/field_crypt.h"
#include "shared/encryption/uuid.h"

namespace pevrax::database {
namespace {

constexpr const char* kStorageProfileColumns =
    "id, name, provider, awscli_profile, access_key, secret_key, region, account_id, endpoint, "
    "bucket, prefix, created_at, updated_at";

}  // namespace

util::Status StorageProfileRepo::Create(model::StorageProfile& p) const {
  if (p.ID.empty()) {
    auto id = encryption::NewUUID();
    if (!id) return util::Wrap(id.error(), "inserting storage profile");
    p.ID = *id;
  }
  auto access_key = EncryptField(p.AccessKey, secret_key_, "access_key");
  if (!access_key) return std::unexpected(std::move(access_key.error()));
  auto secret_key = EncryptField(p.SecretKey, secret_key_, "secret_key");
  if (!secret_key) return std::unexpected(std::move(secret_key.error()));
  auto now = std::chrono::system_clock::now();
  auto n = db_->Exec(
      fmt::format(
          "INSERT INTO storage_profiles ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          kStorageProfileColumns),
      {p.ID, p.Name, p.Provider, p.AWSCLIProfile, *access_key, *secret_key, p.Region, p.AccountID,
       p.Endpoint, p.Bucket, p.Prefix, now, now});
  if (!n) return util::Wrap(n.error(), "inserting storage profile");
  p.CreatedAt = now;
  p.UpdatedAt = now;
  return util::Ok();
}

util::Result<model::StorageProfile> StorageProfileRepo::Decode(const Row& row) const {
  model::StorageProfile p;
  auto st = row.Scan(p.ID, p.Name, p.Provider, p.AWSCLIProfile, p.AccessKey, p.SecretKey, p.Region,
                     p.AccountID, p.Endpoint, p.Bucket, p.Prefix, p.CreatedAt, p.UpdatedAt);
  if (!st) return util::Wrap(st.error(), "scanning storage profile");
  PEVRAX_TRY(DecryptField(p.AccessKey, secret_key_, "access_key"));
  PEVRAX_TRY(DecryptField(p.SecretKey, secret_key_, "secret_key"));
  return p;
}

util::Result<model::StorageProfile> StorageProfileRepo::GetOne(std::string_view column,
                                                               std::string_view value) const {
  auto row = db_->QueryRow(
      fmt::format("SELECT {} FROM storage_profiles WHERE {} = ?", kStorageProfileColumns, column),
      {value});
  if (!row) return util::Wrap(row.error(), "scanning storage profile");
  if (!row->has_value()) {
    return util::Fail("storage profile not found", util::ErrorKind::kNotFound);
  }
  return Decode(**row);
}

util::Result<model::StorageProfile> StorageProfileRepo::GetByID(std::string_view id) const {
  return GetOne("id", id);
}

util::Result<model::StorageProfile> StorageProfileRepo::GetByName(std::string_view name) const {
  return GetOne("name", name);
}

util::Result<std::vector<model::StorageProfile>> StorageProfileRepo::GetAll() const {
  auto rows = db_->Query(
      fmt::format("SELECT {} FROM storage_profiles ORDER BY name", kStorageProfileColumns));
  if (!rows) return util::Wrap(rows.error(), "querying storage profiles");
  std::vector<model::StorageProfile> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto p = Decode(row);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

util::Status StorageProfileRepo::Update(model::StorageProfile& p) const {
  auto access_key = EncryptField(p.AccessKey, secret_key_, "access_key");
  if (!access_key) return std::unexpected(std::move(access_key.error()));
  auto secret_key = EncryptField(p.SecretKey, secret_key_, "secret_key");
  if (!secret_key) return std::unexpected(std::move(secret_key.error()));
  auto now = std::chrono::system_clock::now();
  auto n = db_->Exec(
      "UPDATE storage_profiles SET name = ?, provider = ?, awscli_profile = ?, access_key = ?, "
      "secret_key = ?, region = ?, account_id = ?, endpoint = ?, bucket = ?, prefix = ?, "
      "updated_at = ? WHERE id = ?",
      {p.Name, p.Provider, p.AWSCLIProfile, *access_key, *secret_key, p.Region, p.AccountID,
       p.Endpoint, p.Bucket, p.Prefix, now, p.ID});
  if (!n) return util::Wrap(n.error(), "updating storage profile");
  if (*n == 0) return NotFoundWithID("storage profile", p.ID);
  p.UpdatedAt = now;
  return util::Ok();
}

util::Status StorageProfileRepo::Delete(std::string_view id) const {
  auto n = db_->Exec("DELETE FROM storage_profiles WHERE id = ?", {id});
  if (!n) return util::Wrap(n.error(), "deleting storage profile");
  if (*n == 0) return NotFoundWithID("storage profile", id);
  return util::Ok();
}

}  // namespace pevrax::database
