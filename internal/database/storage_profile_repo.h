// StorageProfileRepo keeps storage profiles in the `storage_profiles` table. The access key
// and secret key are encrypted on the way in and decrypted on the way out, so a record read
// here always carries plain keys.
//
// Errors: lookups of a missing profile fail with exactly "storage profile not found", Update
// and Delete with "storage profile not found: <id>" (kind kNotFound). Without a secret key a
// profile with a key is refused ("encrypting access_key: ..." pointing to
// `pevrax config init`); one without keys is saved. A stored key without the encryption marker
// fails the read. Deleting a profile that a target uses fails with the store's foreign-key
// error inside "deleting storage profile: %w".
//
// Stateless apart from the handle and key; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/db.h"
#include "internal/model/storage_profile.h"
#include "internal/util/error.h"

namespace pevrax::database {

class StorageProfileRepo {
 public:
  // `secret_key` is the configured field-encryption key; empty when none is configured.
  StorageProfileRepo(std::shared_ptr<DB> db, std::string secret_key)
      : db_(std::move(db)), secret_key_(std::move(secret_key)) {}

  // Fills ID when empty; sets CreatedAt and UpdatedAt; the caller's keys stay plain.
  util::Status Create(model::StorageProfile& profile) const;
  util::Result<model::StorageProfile> GetByID(std::string_view id) const;
  util::Result<model::StorageProfile> GetByName(std::string_view name) const;
  // Every profile in byte order of the names.
  util::Result<std::vector<model::StorageProfile>> GetAll() const;
  // Rewrites every column but id and created_at; sets UpdatedAt.
  util::Status Update(model::StorageProfile& profile) const;
  util::Status Delete(std::string_view id) const;

 private:
  util::Result<model::StorageProfile> Decode(const Row& row) const;
  util::Result<model::StorageProfile> GetOne(std::string_view column, std::string_view value) const;

  std::shared_ptr<DB> db_;
  std::string secret_key_;
};

inline StorageProfileRepo NewStorageProfileRepo(std::shared_ptr<DB> db, std::string secret_key) {
  return StorageProfileRepo(std::move(db), std::move(secret_key));
}

}  // namespace pevrax::database
