// TargetRepo keeps targets in the `targets` table. The three database URLs are encrypted on
// the way in and decrypted on the way out, so a record read here always carries plain URLs;
// list and map settings are stored as compact JSON (keys ascending), '' when empty.
//
// Errors: lookups of a missing target fail with exactly "target not found", Update and Delete
// with "target not found: <id>" (kind kNotFound). Create and Update refuse an unsafe name
// (model::ValidateTargetName) and, without a secret key, any non-empty URL ("encrypting
// src_url: ..." pointing to `pevrax config init`). A stored URL without the encryption marker
// fails the read ("decrypting src_url: data is not encrypted").
//
// Stateless apart from the handle and key; safe to share between threads. Each operation is
// one statement, so a read followed by an update is not atomic.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/db.h"
#include "internal/model/target.h"
#include "internal/util/error.h"

namespace pevrax::database {

class TargetRepo {
 public:
  // `secret_key` is the configured field-encryption key; empty when none is configured.
  TargetRepo(std::shared_ptr<DB> db, std::string secret_key)
      : db_(std::move(db)), secret_key_(std::move(secret_key)) {}

  // Inserts the target, filling ID when empty and setting CreatedAt and UpdatedAt. A
  // duplicate name fails inside "inserting target: %w"; the caller's URLs stay plain.
  util::Status Create(model::Target& target) const;
  util::Result<model::Target> GetByID(std::string_view id) const;
  // Exact, case-sensitive match.
  util::Result<model::Target> GetByName(std::string_view name) const;
  // Every target in byte order of the names; the first unreadable row fails the call.
  util::Result<std::vector<model::Target>> GetAll() const;
  // Rewrites every column but id and created_at; sets UpdatedAt.
  util::Status Update(model::Target& target) const;
  // Deletes the target and, through the schema, its snapshots, analyses, queries and runs.
  util::Status Delete(std::string_view id) const;

 private:
  struct Encrypted;
  util::Result<Encrypted> EncryptURLs(const model::Target& target) const;
  static Params WithFields(Params before, const model::Target& t, const Encrypted& enc,
                           Params after);
  util::Result<model::Target> Decode(const Row& row) const;
  util::Result<model::Target> GetOne(std::string_view column, std::string_view value) const;

  std::shared_ptr<DB> db_;
  std::string secret_key_;
};

inline TargetRepo NewTargetRepo(std::shared_ptr<DB> db, std::string secret_key) {
  return TargetRepo(std::move(db), std::move(secret_key));
}

}  // namespace pevrax::database
